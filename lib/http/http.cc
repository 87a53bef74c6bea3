// Header fields, query and form values, escaping and status texts.
#include "lib/http/http.h"

#include <algorithm>

#include "lib/http/internal/text.h"

namespace vantor::http {
namespace {

// Unreserved bytes pass through both QueryEscape and PathEscape unchanged; taking unsigned char
// keeps bytes of 0x80 and above out of every range here, so they are always escaped.
bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Returns -1 for any byte that is not a hex digit, which unescape treats as a malformed escape;
// both letter cases are accepted.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The high nibble then the low one, upper-case: byte 0xC3 gives "%C3". The caller passes unsigned
// char so c >> 4 stays within 0..15 for bytes above 0x7F.
void appendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Shared by QueryUnescape (plusIsBlank true) and PathUnescape (false). One bad escape anywhere
// makes the whole result nullopt, never a half-decoded string.
std::optional<std::string> unescape(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two characters must follow the '%': for "%4", i=0 and 2 >= 2, so it is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%3D" gives 3*16+13 = 61, the byte '='.
      out += static_cast<char>(hi * 16 + lo);
      // Skips both hex digits, so a decoded '%' or '+' is never examined again: "%2B" stays '+'
      // even when plusIsBlank.
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

bool internal::EqualASCIIFold(std::string_view a, std::string_view b) {
  // Unequal lengths can never match, so the per-byte loop runs only on equal sizes.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (internal::AsciiLowerChar(a[i]) != internal::AsciiLowerChar(b[i])) return false;
  }
  return true;
}

std::string CanonicalName(std::string_view name) {
  // Any non-token byte returns the name untouched, so "bad name" keeps its case; an empty name
  // returns "".
  for (unsigned char c : name) {
    if (!internal::IsTokenChar(c)) return std::string(name);  // left as is, like unknown names
  }
  std::string out(name);
  // Upper-cases the first letter and each letter after '-', lower-cases the rest:
  // "WWW-AUTHENTICATE" becomes "Www-Authenticate".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    // Case-insensitive and in insertion order, so the earliest added value wins.
    if (internal::EqualASCIIFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (internal::EqualASCIIFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return internal::EqualASCIIFold(f.first, name); });
}

void Header::Set(std::string_view name, std::string_view value) {
  // Del before Add, so the replacement lands at the end of Fields, not where the old values stood.
  Del(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
  // Names are stored canonicalised; lookups still fold case, so the stored form matters only for
  // Fields.
  fields_.emplace_back(CanonicalName(name), std::string(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return internal::EqualASCIIFold(f.first, name); });
}

Values Values::Parse(std::string_view query) {
  Values v;
  // Splits on '&' only; empty pairs from "&&" or a trailing '&' are skipped.
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // A ";" separator is refused as a whole pair rather than guessed at.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    // With no '=', substr(0, npos) makes the whole pair the name, and the value below becomes "".
    auto name = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    // A failed decode or an empty name drops only this pair: "bad=%zz&ok=1" keeps ok=1.
    if (!name || !value || name->empty()) continue;
    v.Add(*name, *value);
  }
  return v;
}

std::string Values::Get(std::string_view name) const {
  for (const auto& [k, val] : entries_) {
    // Exact, case-sensitive comparison, unlike Header.
    if (k == name) return val;
  }
  return "";
}

std::vector<std::string> Values::All(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, val] : entries_) {
    if (k == name) out.push_back(val);
  }
  return out;
}

bool Values::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const auto& e) { return e.first == name; });
}

void Values::Add(std::string_view name, std::string_view value) {
  entries_.emplace_back(std::string(name), std::string(value));
}

void Values::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Values::Del(std::string_view name) {
  std::erase_if(entries_, [&](const auto& e) { return e.first == name; });
}

std::string Values::Encode() const {
  // Pointers are sorted so the entries themselves are not copied or reordered.
  std::vector<const std::pair<std::string, std::string>*> sorted;
  sorted.reserve(entries_.size());
  for (const auto& e : entries_) sorted.push_back(&e);
  // stable_sort keeps the values of one name in insertion order: m=1 stays before m=2.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out;
  for (const auto* e : sorted) {
    if (!out.empty()) out += '&';
    out += QueryEscape(e->first);
    out += '=';
    out += QueryEscape(e->second);
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      // Only a blank becomes '+'; a literal '+' is escaped as %2B, so QueryUnescape restores both.
      out += '+';
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // '/' is not kept, so an escaped segment can never split into two; these sub-delimiters
    // survive as is.
    bool keep =
        isUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string internal::EscapePath(std::string_view path) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    // On the last segment slash is npos, and substr clamps the length to the rest: "a b/c" gives
    // "a%20b/c".
    out += PathEscape(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

// '+' decodes to a blank here but stays '+' in PathUnescape.
std::optional<std::string> QueryUnescape(std::string_view s) { return unescape(s, true); }

std::optional<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    // Any code not listed, such as 299, has no reason phrase and gives "".
    default:
      return "";
  }
}

}  // namespace vantor::http
