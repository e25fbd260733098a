// Rules on the text of a path: its extension, its folder, and whether it has the form of a file on
// a disk. Portable: no Windows header, so that it also builds natively for fuzzing.
#pragma once

#include <string>
#include <string_view>

namespace ktupdate {

// The text from the last '.' to the end, if the last of '.', '\\' and ':' is a '.'; else empty.
std::wstring_view ExtensionOf(std::wstring_view path);

// `text` with 'A' to 'Z' changed to 'a' to 'z' and every other character left alone.
std::wstring LowerAscii(std::wstring_view text);

// True when the path has the form of a file on a disk: not empty, no wildcard ('*', '?'), not a
// device path, no UNC path to the share "pipe" or "mailslot" (in any case, with or without
// trailing dots or spaces), and no ':' after the drive part (a stream of a file). A leading "\\?\"
// is the long-path form only before a drive ("\\?\C:\"), "UNC\" or a volume name ("Volume{");
// any other "\\?\", "\\.\" or their spellings with '/' name devices, pipes or the object
// namespace.
bool IsDiskFilePathForm(std::wstring_view path);

// The folder part of the path with its trailing separator ("C:\App\" for "C:\App\App.exe"), or
// empty when the path has no separator.
std::wstring FolderOf(std::wstring_view path);

}  // namespace ktupdate
