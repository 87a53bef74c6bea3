// Text helpers shared by every layer: trimming, Unicode-aware lower-casing and case-insensitive
// comparison (simple case folding), UTF-8 checks, double-quoted and HTML escaping.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantor {

// Without leading and trailing white space (ASCII white space, U+0085 and U+00A0).
std::string_view TrimSpace(std::string_view s);
// The words of s separated by runs of white space.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// Every occurrence of `from` replaced by `to`.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// Lower case under Unicode simple case mapping; invalid UTF-8 bytes are kept as they are.
std::string ToLower(std::string_view s);
// ASCII-only lower case.
std::string AsciiLower(std::string_view s);
// Equal under Unicode simple case folding ("K" matches "k" and the Kelvin sign).
bool EqualFold(std::string_view a, std::string_view b);

bool ValidUTF8(std::string_view s);
// s in double quotes with backslash escapes for quotes, backslashes, control characters and
// invalid bytes (the form "%q" stands for in messages).
std::string Quote(std::string_view s);
// Lowercase hexadecimal, two characters a byte.
std::string HexLower(std::string_view bytes);
// s safe as HTML text and inside a quoted attribute value: & < > " ' as character references.
std::string HTMLEscape(std::string_view s);

}  // namespace vantor
