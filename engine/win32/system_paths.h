// Paths as the system resolves them: a path made full, and the updater's own executable.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "engine/disk_file_path.h"

namespace ktupdate {

// The path as the system resolves it, against the current folder; empty when it has none.
std::wstring FullPathOf(const std::wstring& path);

// The same for a disk file's path, into `full`, when what the system makes of it still has that
// form: the resolution may make a device of a name (a reserved name such as "CON" resolves to
// "\\.\CON"), so its answer is parsed as any text from outside. Returns the error: the
// system's, or ERROR_BAD_PATHNAME for an answer of another form.
DWORD FullPathOf(const DiskFilePath& path, std::optional<DiskFilePath>& full);

// The path of the running executable, of any length; empty when the system cannot tell it.
std::wstring OwnExecutablePath();

}  // namespace ktupdate
