// The process-wide structured logger: one text line per event on standard error,
//
//   2026/12/16 05:57:18 INFO message key=value key="quoted value"
//
// local date and time, the level (INFO, WARN or ERROR), the message, then the attributes in the
// order given. A value is quoted (with backslash escapes) when it is empty or contains blanks,
// quotes, "=", control characters or invalid UTF-8. No level is filtered.
// Thread-safe: every line is built first and written with one call under a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::log {

// One attribute value: text, a number, a boolean, null, or a list of texts (printed "[a b c]").
class Value {
 public:
  // NOLINTBEGIN(google-explicit-constructor): attributes are written {"key", value}
  Value(std::string_view text) : text_(text) {}
  Value(const char* text) : text_(text == nullptr ? "" : text) {}
  Value(const std::string& text) : text_(text) {}
  Value(bool b) : text_(b ? "true" : "false") {}
  Value(int n) : text_(std::to_string(n)) {}
  Value(long n) : text_(std::to_string(n)) {}
  Value(long long n) : text_(std::to_string(n)) {}
  Value(unsigned n) : text_(std::to_string(n)) {}
  Value(unsigned long n) : text_(std::to_string(n)) {}
  Value(unsigned long long n) : text_(std::to_string(n)) {}
  Value(std::nullptr_t) : text_("null") {}
  Value(const std::vector<std::string>& list);
  // NOLINTEND(google-explicit-constructor)

  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

struct Attr {
  std::string_view key;
  Value value;
};

void Info(std::string_view msg, std::initializer_list<Attr> attrs = {});
void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {});
void Error(std::string_view msg, std::initializer_list<Attr> attrs = {});
// The same with attributes made at run time.
void Info(std::string_view msg, const std::vector<Attr>& attrs);

// The line as the logger writes it (with a final newline), without the date and time.
std::string FormatLine(std::string_view level, std::string_view msg,
                       std::initializer_list<Attr> attrs);
std::string FormatLine(std::string_view level, std::string_view msg, const std::vector<Attr>& attrs);
// A value as it appears after "key=".
std::string FormatValue(std::string_view text);

// Where lines go: standard error unless replaced. Returns the previous sink; an empty function
// restores standard error. Meant for tests and for the process entry.
using Sink = std::function<void(std::string_view line)>;
Sink SetSink(Sink sink);

}  // namespace vantor::log
