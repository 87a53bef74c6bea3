// Set-Cookie lines and the parsing of Cookie headers (RFC 6265 syntax, lenient where browsers
// are: quoted values are unquoted, malformed pairs skipped).
#include <string>

#include "lib/base/strings.h"
#include "lib/http/http.h"
#include "lib/http/internal/text.h"

namespace vantor::http {
namespace {

// cookie-octet of RFC 6265 plus the blank and the comma that browsers accept.
bool validValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

// Invalid bytes dropped; a value with a blank or a comma is sent quoted.
std::string sanitizeValue(std::string_view v) {
  std::string out;
  bool quote = false;
  for (unsigned char c : v) {
    if (!validValueByte(c)) continue;
    if (c == ' ' || c == ',') quote = true;
    out += static_cast<char>(c);
  }
  return quote ? "\"" + out + "\"" : out;
}

// A path attribute value: control characters and ";" dropped.
std::string sanitizePath(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (c >= 0x20 && c < 0x7f && c != ';') out += static_cast<char>(c);
  }
  return out;
}

// The value of one cookie pair: surrounding quotes removed; nullopt when a byte is invalid.
std::optional<std::string> parseValue(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  for (unsigned char c : v) {
    if (!validValueByte(c)) return std::nullopt;
  }
  return std::string(v);
}

}  // namespace

std::string Cookie::String() const {
  if (!internal::IsToken(name)) return "";
  std::string out = name + "=" + sanitizeValue(value);
  if (!path.empty()) out += "; Path=" + sanitizePath(path);
  if (maxAge > 0) out += "; Max-Age=" + std::to_string(maxAge);
  if (maxAge < 0) out += "; Max-Age=0";
  if (httpOnly) out += "; HttpOnly";
  if (secure) out += "; Secure";
  switch (sameSite) {
    case SameSite::kDefault:
      break;
    case SameSite::kLax:
      out += "; SameSite=Lax";
      break;
    case SameSite::kStrict:
      out += "; SameSite=Strict";
      break;
    case SameSite::kNone:
      out += "; SameSite=None";
      break;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseCookies(
    const std::vector<std::string>& headerValues) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& line : headerValues) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = part.find('=');
      if (part.empty() || eq == std::string_view::npos) continue;
      std::string_view name = part.substr(0, eq);
      if (!internal::IsToken(name)) continue;
      auto value = parseValue(part.substr(eq + 1));
      if (!value) continue;
      out.emplace_back(std::string(name), std::move(*value));
    }
  }
  return out;
}

std::optional<std::string> Request::CookieValue(std::string_view name) const {
  if (name.empty()) return std::nullopt;
  for (auto& [k, v] : ParseCookies(header.Values("Cookie"))) {
    if (k == name) return v;
  }
  return std::nullopt;
}

void Request::AddCookie(std::string_view name, std::string_view value) {
  if (!internal::IsToken(name)) return;
  std::string pair = std::string(name) + "=" + sanitizeValue(value);
  std::string existing = header.Get("Cookie");
  header.Set("Cookie", existing.empty() ? pair : existing + "; " + pair);
}

}  // namespace vantor::http
