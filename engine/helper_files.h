// The names of the updater's own files beside the main file: every part that makes, finds or
// tidies them takes them from here. Portable. (The pause after each step: engine/settle_time.h.)
#pragma once

#include <string>
#include <string_view>

namespace ktupdate {

// The main file path with ".kttempfile" appended to the whole name: the old program, kept until
// the new one is in place.
std::wstring BackupPathFor(std::wstring_view mainPath);

// The main file path with ".ktnewfile" appended: the new file, staged beside the main file before
// it is moved into place.
std::wstring StagingPathFor(std::wstring_view mainPath);

}  // namespace ktupdate
