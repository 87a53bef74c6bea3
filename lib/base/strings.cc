/*
 * Implements the text helpers on a small UTF-8 decoder. decodeRune reports -1 with length 1 for
 * any malformed, overlong, surrogate or out-of-range sequence, so callers can step over a bad byte
 * and go on. lowerRune and upperRune map ASCII directly and otherwise use the C library's
 * wide-character tables under a C.UTF-8 locale created once; without that locale, non-ASCII code
 * points keep their case. appendRune re-encodes mapped code points. TrimSpace returns a view into
 * its argument, and the other functions build new strings.
 */
#include "lib/base/strings.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace vantor {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or -1 and 1 for an
// invalid byte.
std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i) {
  // Reads a byte as unsigned so the range tests below never see a negative char.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t n = 0;
  int32_t cp = 0;
  int32_t min = 0;
  // The lead byte's high bits give the sequence length and its low bits start the payload; min is
  // the smallest code point that needs this length, so overlong forms fail the check below.
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  // A sequence cut off by the end of s is invalid, and only its lead byte is consumed.
  if (i + n > s.size()) return {-1, 1};
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // C0 80 decodes to 0, below min 0x80, and is rejected; ED A0 80 decodes to 0xD800, a surrogate,
  // and is rejected too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, n};
}

// Writes the shortest encoding: 0xE9 becomes C3 A9 (0xC0|3, then 0x80|0x29).
void appendRune(std::string& out, int32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The Unicode case tables of the C library, independent of the process locale.
locale_t utf8Locale() {
  // Initialised once as a function-local static, trying the second spelling of the locale name if
  // the first fails and staying null if both do.
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

int32_t lowerRune(int32_t cp) {
  // ASCII is mapped without the locale, so ASCII text lowers even when no UTF-8 locale exists.
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  locale_t l = utf8Locale();
  if (l == static_cast<locale_t>(0)) return cp;
  return static_cast<int32_t>(towlower_l(static_cast<wint_t>(cp), l));
}

int32_t upperRune(int32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
  locale_t l = utf8Locale();
  if (l == static_cast<locale_t>(0)) return cp;
  return static_cast<int32_t>(towupper_l(static_cast<wint_t>(cp), l));
}

bool isSpaceRune(int32_t cp) {
  // Tab, line feed, vertical tab, form feed and carriage return are 0x09 to 0x0D; the -1 of a bad
  // byte is never space.
  return cp == ' ' || (cp >= '\t' && cp <= '\r') || cp == 0x85 || cp == 0xA0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto [cp, n] = decodeRune(s, start);
    if (!isSpaceRune(cp)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last rune.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    auto [cp, n] = decodeRune(s, k);
    // Trimming stops unless the bytes from k decode as exactly one rune ending at end: for "café"
    // ending C3 A9, k stops on C3, which decodes to é of length 2, and é is not space.
    if (k + n != end || !isSpaceRune(cp)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = decodeRune(s, i);
    if (isSpaceRune(cp)) {
      // clear() leaves the moved-from string reliably empty for the next word.
      if (!cur.empty()) out.push_back(std::move(cur)), cur.clear();
    } else {
      // The original bytes are copied, so invalid bytes stay in the word unchanged.
      cur.append(s.substr(i, n));
    }
    i += n;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty pattern would match at every position without advancing, so s is returned unchanged.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    // The search resumes after the match, so inserted text is never rescanned: ReplaceAll("aa",
    // "a", "aa") gives "aaaa".
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = decodeRune(s, i);
    // An invalid byte is copied unchanged, and the loop advances one byte.
    if (cp < 0) {
      out += s[i];
    } else {
      appendRune(out, lowerRune(cp));
    }
    i += n;
  }
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto [ra, na] = decodeRune(a, i);
    auto [rb, nb] = decodeRune(b, j);
    if (ra < 0 || rb < 0) {
      // Invalid bytes compare as themselves.
      if (ra >= 0 || rb >= 0 || a[i] != b[j]) return false;
    } else if (ra != rb && lowerRune(ra) != lowerRune(rb) && upperRune(ra) != upperRune(rb)) {
      // Runes differ only when they are unequal and share neither a lower nor an upper form; the
      // upper test lets σ and ς match, since both uppercase to Σ.
      return false;
    }
    i += na;
    j += nb;
  }
  // Both strings must be used up, so a string that is merely a prefix of the other does not match.
  return i == a.size() && j == b.size();
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = decodeRune(s, i);
    if (cp < 0) return false;
    i += n;
  }
  return true;
}

std::string Quote(std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = decodeRune(s, i);
    // The raw lead byte feeds the \x escape, where cp is -1 for an invalid byte.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\a') {
      out += "\\a";
    } else if (cp == '\b') {
      out += "\\b";
    } else if (cp == '\f') {
      out += "\\f";
    } else if (cp == '\v') {
      out += "\\v";
    } else if (cp < 0x20 || cp == 0x7f) {  // a control, or a byte that is not UTF-8 (cp < 0)
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 15];
    } else {
      // Everything else, valid multi-byte runes included, is copied as its original bytes.
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string HexLower(std::string_view bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High nibble first: 0x1f becomes "1f".
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Working byte by byte is enough: every escaped character is ASCII, and all UTF-8 lead and
    // continuation bytes are 0x80 or above.
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace vantor
