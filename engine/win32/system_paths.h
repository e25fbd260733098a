// Paths as the system resolves them: a path made full, and the updater's own executable.
#pragma once

#include <string>

namespace ktupdate {

// The path as the system resolves it, against the current folder; empty when it has none.
std::wstring FullPathOf(const std::wstring& path);

// The path of the running executable, of any length; empty when the system cannot tell it.
std::wstring OwnExecutablePath();

}  // namespace ktupdate
