// The update request as the host passes it on the command line: the main file path and the new
// file path, and the kind of the new file. Portable: no Windows header, so that it also builds
// natively for fuzzing.
#pragma once

#include <string>
#include <string_view>

namespace ktupdate {

enum class NewFileKind {
  kReplacement,  // ".temp": replaces the main file
  kArchive,      // ".zip": refused
  kOther,        // anything else: ignored
};

// Kind of the new file, by its extension compared after lowering.
NewFileKind NewFileKindOf(std::wstring_view newPath);

struct UpdateRequest {
  std::wstring mainPath;  // empty unless argCount > 0
  std::wstring newPath;   // empty unless argCount > 1
};

// Reads the two trimmed paths from `commandLine` (split as CountArguments does); an argument is
// read only when `argCount` (counted once, when the window is first shown) says it is there.
UpdateRequest ReadUpdateRequest(std::wstring_view commandLine, int argCount);

}  // namespace ktupdate
