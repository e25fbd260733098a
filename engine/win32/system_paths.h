// Paths as the system resolves them: a path made full, the updater's own executable, and the entry
// a path leads to, for its identity.
#pragma once

#include <string>

#include "base/unique_handle.h"

namespace ktupdate {

// The path as the system resolves it, against the current folder; empty when it has none.
std::wstring FullPathOf(const std::wstring& path);

// The path of the running executable, of any length; empty when the system cannot tell it.
std::wstring OwnExecutablePath();

// The file or folder `path` leads to, opened for its attributes and identity only: it opens
// whoever else holds the entry, and a server behind the path may at most identify the updater.
// Empty when it cannot be opened.
UniqueFile OpenForIdentity(const std::wstring& path);

}  // namespace ktupdate
