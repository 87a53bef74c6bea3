// Small text rules of HTTP shared by the model, the router and the server: token characters,
// ASCII case folding and path escaping. Internal to lib/http. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace vantor::http::internal {

// A character of an RFC 9110 token (header names, methods, cookie names).
inline bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

inline bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

inline char AsciiLowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// a and b equal when ASCII letters are compared without case.
bool EqualASCIIFold(std::string_view a, std::string_view b);

// A decoded path escaped segment by segment with PathEscape, keeping the "/" separators.
std::string EscapePath(std::string_view path);

}  // namespace vantor::http::internal
