// The file steps of the engine, on UTF-16 paths passed to the W calls as they are.
#pragma once

#include <windows.h>

#include <string>

namespace ktupdate {

// True only if a directory search for the exact path finds an entry that is not a directory.
// A path with wildcard characters names no single file and never exists.
bool FileExists(const std::wstring& path);

// Blocks the thread; no messages are handled meanwhile.
void Pause(DWORD milliseconds);

// Removes whatever file or link stands at `path`, clearing a read-only attribute first.
// Returns true when nothing stands there afterwards.
bool RemoveFileOrLink(const std::wstring& path);

// Copies `source` to `destination` as a file that did not exist before (so that a link planted
// at `destination` is never written through) and flushes it to disk. Whatever stood at
// `destination` is removed first. On failure a partial copy is removed and false is returned.
bool CopyToFreshFile(const std::wstring& source, const std::wstring& destination);

// True when both paths name one existing file (the same path, another spelling of it, or a hard
// link to it).
bool NameSameFile(const std::wstring& first, const std::wstring& second);

}  // namespace ktupdate
