/*
 * Writes Boost.JSON values as text, parses text into them, and reads object members into typed
 * fields. write recurses over the tree, sending strings and keys through appendEscaped and doubles
 * through FormatNumber, which uses toChars for shortest round-trip digits. Parse runs a
 * depth-limited Boost.JSON parser and maps its errors to two message shapes. Reader holds a
 * pointer to an object and a first-error slot that the typed accessors fill, and Done reports that
 * error.
 */
#include "lib/base/json.h"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/parser.hpp>
#include <charconv>
#include <cmath>
#include <limits>

namespace vantor::json {
namespace {

void appendEscaped(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Multi-byte sequence: validate, copy, or replace with U+FFFD.
    size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool valid = n != 0 && i + n <= s.size();
    uint32_t cp = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    // Each continuation byte must be 10xxxxxx and adds six bits. For E2 80 A8 the code point
    // builds up as 0x2, then 0x80, then 0x2028.
    for (size_t k = 1; valid && k < n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      valid = (d & 0xC0) == 0x80;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (valid) {
      static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      // kMin rejects overlong forms: C0 80 decodes to 0, which is below 0x80 for two bytes. Code
      // points above U+10FFFF or in the surrogate range are refused too.
      valid = cp >= kMin[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!valid) {
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

void newline(std::string& out, int indent, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(indent) * static_cast<size_t>(depth), ' ');
}

void write(std::string& out, const value& v, int indent, int depth) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); break;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case boost::json::kind::double_: out += FormatNumber(v.get_double()); break;
    case boost::json::kind::string: appendEscaped(out, v.get_string()); break;
    case boost::json::kind::array: {
      const array& a = v.get_array();
      out += '[';
      for (size_t i = 0; i < a.size(); ++i) {
        if (i > 0) out += ',';
        if (indent > 0) newline(out, indent, depth + 1);
        write(out, a[i], indent, depth + 1);
      }
      // The closing newline is written only for non-empty containers, so empty ones stay "[]" and
      // "{}" even when indented.
      if (indent > 0 && !a.empty()) newline(out, indent, depth);
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      const object& o = v.get_object();
      out += '{';
      bool first = true;
      // Members come out in the object's stored order; Sorted is how to get key order.
      for (const auto& kv : o) {
        if (!first) out += ',';
        first = false;
        if (indent > 0) newline(out, indent, depth + 1);
        appendEscaped(out, kv.key());
        out += indent > 0 ? ": " : ":";
        write(out, kv.value(), indent, depth + 1);
      }
      if (indent > 0 && !o.empty()) newline(out, indent, depth);
      out += '}';
      break;
    }
  }
}

std::string toChars(double d, std::chars_format fmt) {
  // 400 bytes hold any shortest form. Fixed notation of the largest double has 309 integer digits,
  // and of the smallest subnormal about 330 characters.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, fmt);
  VT_CHECK(r.ec == std::errc());
  return std::string(buf, r.ptr);
}

}  // namespace

std::string Marshal(const value& v, int indent) {
  std::string out;
  write(out, v, indent, 0);
  return out;
}

value Sorted(const value& v) {
  if (v.is_array()) {
    array a;
    a.reserve(v.get_array().size());
    for (const value& e : v.get_array()) a.push_back(Sorted(e));
    return a;
  }
  // Scalars come back as copies; only arrays and objects are rebuilt.
  if (!v.is_object()) return v;
  std::vector<std::pair<std::string_view, const value*>> members;
  for (const auto& kv : v.get_object()) members.emplace_back(kv.key(), &kv.value());
  std::sort(members.begin(), members.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  object o;
  o.reserve(members.size());
  for (const auto& [k, m] : members) o.emplace(k, Sorted(*m));
  return o;
}

std::string Quote(std::string_view s) {
  std::string out;
  appendEscaped(out, s);
  return out;
}

std::string FormatNumber(double d) {
  // NaN and infinities have no JSON form and are written as null.
  if (!std::isfinite(d)) return "null";
  double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string s = toChars(d, std::chars_format::scientific);
    // "1e-07" -> "1e-7": a negative two-digit exponent loses its leading zero.
    size_t n = s.size();
    // to_chars prints at least two exponent digits. A two-digit negative exponent loses its
    // leading zero, while "1e+21" and three-digit exponents stay as they are.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  return toChars(d, std::chars_format::fixed);
}

std::string FormatPlain(double d) {
  if (!std::isfinite(d)) return "";
  return toChars(d, std::chars_format::fixed);
}

Result<value> Parse(std::string_view text) {
  boost::json::parse_options opts;
  opts.max_depth = 64;
  boost::system::error_code ec;
  boost::json::parser p({}, opts);
  // This write overload expects the whole text to be one value, so characters after it are an
  // error, and max_depth 64 makes deeper nesting fail.
  size_t n = p.write(text.data(), text.size(), ec);
  if (ec) {
    // Input that stops mid-value reports incomplete. Whitespace-only input, empty included, counts
    // as an early end too, so "" and "{\"a\":" share one message.
    if (ec == boost::json::error::incomplete || text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return Error("unexpected end of JSON input");
    }
    return Error("invalid JSON: " + ec.message() + " at offset " + std::to_string(n));
  }
  return p.release();
}

std::string_view KindName(const value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

Result<Reader> Reader::Of(const value& v, std::string_view what) {
  if (!v.is_object()) {
    return Error("json: cannot unmarshal " + std::string(KindName(v)) + " into " + std::string(what));
  }
  // The Reader keeps a pointer into v, so v must outlive it.
  return Reader(&v.get_object());
}

const value* Reader::Get(std::string_view key) const {
  auto it = obj_->find(key);
  if (it == obj_->end() || it->value().is_null()) return nullptr;
  return &it->value();
}

void Reader::fail(std::string_view key, const value& v, std::string_view type) {
  // Only the first mismatch is recorded; later accessors still run but cannot replace it.
  if (err_) return;
  err_ = Error("json: cannot unmarshal " + std::string(KindName(v)) + " into field \"" +
               std::string(key) + "\" of type " + std::string(type));
}

Reader& Reader::Str(std::string_view key, std::string& out) {
  if (const value* v = Get(key)) {
    if (v->is_string()) {
      out = std::string(v->get_string());
    } else {
      fail(key, *v, "string");
    }
  }
  return *this;
}

Reader& Reader::Bool(std::string_view key, bool& out) {
  if (const value* v = Get(key)) {
    if (v->is_bool()) {
      out = v->get_bool();
    } else {
      fail(key, *v, "bool");
    }
  }
  return *this;
}

Reader& Reader::Int(std::string_view key, int64_t& out) {
  if (const value* v = Get(key)) {
    if (v->is_int64()) {
      out = v->get_int64();
    } else if (v->is_uint64() && v->get_uint64() <= uint64_t(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(v->get_uint64());
    } else if (v->is_double() && std::trunc(v->get_double()) == v->get_double() &&
               std::fabs(v->get_double()) < 9.2e18) {
      out = static_cast<int64_t>(v->get_double());
    } else {
      fail(key, *v, "int64");
    }
  }
  return *this;
}

Reader& Reader::Uint32(std::string_view key, uint32_t& out) {
  if (const value* v = Get(key)) {
    // n starts at -1, so a kind that matched nothing, or a negative integer, reaches fail. For
    // 4294967296 the int64 branch sets n above 0xFFFFFFFF, and it fails too.
    int64_t n = -1;
    if (v->is_int64()) n = v->get_int64();
    if (v->is_uint64() && v->get_uint64() <= 0xFFFFFFFFu) n = static_cast<int64_t>(v->get_uint64());
    if (v->is_double() && std::trunc(v->get_double()) == v->get_double() && v->get_double() >= 0 &&
        v->get_double() <= 4294967295.0) {
      n = static_cast<int64_t>(v->get_double());
    }
    if (n >= 0 && n <= 0xFFFFFFFFll) {
      out = static_cast<uint32_t>(n);
    } else {
      fail(key, *v, "uint32");
    }
  }
  return *this;
}

Reader& Reader::StrList(std::string_view key, std::vector<std::string>& out) {
  auto it = obj_->find(key);
  if (it == obj_->end()) return *this;
  const value& v = it->value();
  // Unlike Get, an explicit null clears the list instead of leaving it.
  if (v.is_null()) {
    out.clear();
    return *this;
  }
  if (!v.is_array()) {
    fail(key, v, "[]string");
    return *this;
  }
  // Elements collect in a local list, so a non-string element leaves out unchanged and the error
  // names that element's kind.
  std::vector<std::string> list;
  for (const value& e : v.get_array()) {
    if (!e.is_string()) {
      fail(key, e, "string");
      return *this;
    }
    list.emplace_back(e.get_string());
  }
  out = std::move(list);
  return *this;
}

Result<> Reader::Done() const {
  if (err_) return *err_;
  return Ok();
}

}  // namespace vantor::json
