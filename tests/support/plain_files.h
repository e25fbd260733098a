// The part of the tests' support that needs no test framework, for the bench's programs as well
// as the tests: a text in UTF-8 and a file's bytes read whole. Failures are returned, never
// reported: each caller reports them its own way.
#pragma once

#include <optional>
#include <string>

namespace ktupdate::testing {

// `text` in UTF-8, for messages.
std::string Utf8(const std::wstring& text);

// The file's bytes, or nothing when it cannot be read (missing, a folder, locked). It is opened
// sharing everything, so that a reader in a test never stands in another program's way.
std::optional<std::string> ReadBytes(const std::wstring& path);

}  // namespace ktupdate::testing
