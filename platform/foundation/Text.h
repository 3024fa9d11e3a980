// Text helpers: trimming of horizontal white space, Unicode lower-casing, and making outside text
// safe to put on one protocol line.
#pragma once

#include <string>
#include <string_view>

// True for the horizontal space characters: tab and Unicode's space separators. Line breaks are
// not horizontal space.
bool isHorizontalSpace(char32_t c);

// Removes horizontal space at both ends of UTF-8 text.
std::string trimmed(std::string_view text);

// Lower-cases UTF-8 text letter by letter; bytes that are not valid UTF-8 are kept as they are.
std::string lowercased(std::string_view text);

// Text that stays on one line: control characters (C0 but tab, DEL, C1), the Unicode line and
// paragraph separators and bytes that are not valid UTF-8 become U+FFFD. A tab cannot end a line
// and stays, so an echoed word keeps it.
std::string oneLine(std::string_view text);

// Decodes one UTF-8 character at text[i]; returns its length in bytes, or 0 when the bytes there
// are not a valid UTF-8 character.
size_t decodeUtf8(std::string_view text, size_t i, char32_t& out);
void appendUtf8(std::string& out, char32_t c);
