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

// The prefix of a path, as the system reads it. Only "\\?\" written with backslashes passes the
// rest to the file system unchanged, and only before a drive ("\\?\C:\"), "UNC\" in any case,
// or a volume name ("Volume{" in any case); any other "\\?\", "\\.\" or their spellings with
// '/' name devices, pipes or the object namespace.
enum class PathPrefix {
  kNone,     // "C:\App\App.exe", "App.exe", "\App\App.exe"
  kUnc,      // "\\server\share\App.exe" (either separator)
  kLong,     // "\\?\C:\App\App.exe", "\\?\Volume{...}\App.exe"
  kLongUnc,  // "\\?\UNC\server\share\App.exe"
  kDevice,   // "\\.\pipe\x", "\\?\pipe\x", "//?/C:/App.exe", "\\?\GLOBALROOT\..."
};
PathPrefix PrefixOf(std::wstring_view path);

// The long-path form of a full path written with backslashes ("\\?\" before a drive path,
// "\\?\UNC\" in place of a UNC path's leading "\\"), which the system takes beyond MAX_PATH
// characters; a path that already has a long or device prefix, as it is.
std::wstring LongPathForm(std::wstring_view fullPath);

// True when the path has the form of a file on a disk: not empty, no wildcard ('*', '?'), not a
// device path, no UNC path to the share "pipe" or "mailslot" (in any case, with or without
// trailing dots or spaces), and no ':' after the drive part (a stream of a file). A device prefix
// (PathPrefix::kDevice) is refused.
bool IsDiskFilePathForm(std::wstring_view path);

// The folder part of the path with its trailing separator ("C:\App\" for "C:\App\App.exe"), or
// empty when the path has no separator.
std::wstring FolderOf(std::wstring_view path);

}  // namespace ktupdate
