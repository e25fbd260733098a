// The command line as the host passes it: split into items by the rules of the classic Windows
// runtime reader, and the trimming of an item. Portable: no Windows header, so that it also builds
// natively for fuzzing.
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

}  // namespace ktupdate
