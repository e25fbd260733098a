// A path that has the form of a file on a disk (IsDiskFilePathForm), as a value of its own type.
// Parsing a text is the only way to make one, so a function that takes one never sees a device
// path, the pipe or mailslot share, a stream of a file, a wildcard or a NUL, and does not check
// again. The names made from one (its folder, a name beside it) keep that form by how they are
// made. Portable: no Windows header.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ktupdate {

class DiskFilePath {
 public:
  // The text exactly as it is (not trimmed, not made full), when it has the form of a disk file;
  // nothing otherwise.
  static std::optional<DiskFilePath> Parse(std::wstring_view text);

  const std::wstring& Text() const { return text_; }

  // The folder that holds the entry, as it is opened: the path up to its last separator ('\' or
  // '/'), without that separator but for a drive's root ("C:\", "\\?\C:\") and a lone "\".
  // Nothing when the path has no separator, or its last separator lies within its root (a UNC
  // path's server and share, a volume's name): there is no folder before its name.
  std::optional<DiskFilePath> Folder() const;

  // The path of the entry `name` in the same folder ("C:\App\~kt1" beside "C:\App\Main.exe").
  // Nothing when there is no folder (as for Folder), or `name` is no single plain name: empty,
  // "." or "..", or holding a separator, ':', '*' or '?'.
  std::optional<DiskFilePath> Beside(std::wstring_view name) const;

 private:
  DiskFilePath(std::wstring text, std::size_t root) : text_(std::move(text)), root_(root) {}

  // Where the path's last separator is, when a folder comes before its name.
  std::optional<std::size_t> FolderEnd() const;

  std::wstring text_;
  // The length of the part no folder may cut: the drive ("C:", "\\?\C:"), the server and share
  // ("\\server\share", "\\?\UNC\server\share") or the volume ("\\?\Volume{...}"); 0 for a path
  // without one ("App\Main.exe", "\App\Main.exe").
  std::size_t root_;
};

}  // namespace ktupdate
