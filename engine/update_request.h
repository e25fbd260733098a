// The update request as the host passes it on the command line: the main file path, the new file
// path, the backup path derived from the first and the kind of the second. Portable: no Windows
// header, so that it also builds natively for fuzzing.
#pragma once

#include <string>
#include <string_view>

namespace ktupdate {

// Number of command-line items after item 0 (the program's own path). Items are split by the
// rules of the classic Windows runtime reader, not by CommandLineToArgvW:
//  - before each item, characters 1 to 32 and pairs of double quotes are skipped;
//  - an item ends at a character of code 32 or less outside double quotes; a double quote opens
//    a stretch that ends at the next double quote or at the end; quotes are dropped; there is no
//    escape character;
//  - counting stops at the first item that comes out empty.
// A NUL character ends the line.
int CountArguments(std::wstring_view commandLine);

// Item `index` (0 is the program's own path) by the same rules, or the empty string when the
// line has fewer items before its first empty one.
std::wstring ArgumentAt(std::wstring_view commandLine, int index);

// `text` without the characters of code 0 to 32 at either end.
std::wstring TrimSpaceAndControls(std::wstring_view text);

// The text from the last '.' to the end, if the last of '.', '\\' and ':' is a '.'; else empty.
std::wstring_view ExtensionOf(std::wstring_view path);

// `text` with 'A' to 'Z' changed to 'a' to 'z' and every other character left alone.
std::wstring LowerAscii(std::wstring_view text);

// True when the path has the form of a file on a disk: not empty, no wildcard ('*', '?'), and not
// a device path. A leading "\\?\" is the long-path form only before a drive ("\\?\C:\"), "UNC\"
// or a volume name ("Volume{"); any other "\\?\", "\\.\" or their spellings with '/' name
// devices, pipes or the object namespace.
bool IsDiskFilePathForm(std::wstring_view path);

// The folder part of the path with its trailing separator ("C:\App\" for "C:\App\App.exe"), or
// empty when the path has no separator.
std::wstring FolderOf(std::wstring_view path);

// The main file path with ".kttempfile" appended to the whole name.
std::wstring BackupPathFor(std::wstring_view mainPath);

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

// Reads the two trimmed paths from `commandLine`; an argument is read only when `argCount`
// (counted once, when the window is first shown) says it is there.
UpdateRequest ReadUpdateRequest(std::wstring_view commandLine, int argCount);

}  // namespace ktupdate
