/*
 * Builds each log event as one text line and delivers it to the current sink, or to standard error
 * when none is set. Info, Warn and Error pass their level to emit, which puts a local timestamp in
 * front of FormatLine's output. emit then takes the shared State mutex, so deliveries from
 * different threads never interleave. SetSink swaps the sink under that same mutex.
 */
#include "lib/base/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "lib/base/strings.h"

namespace vantor::log {
namespace {

struct State {
  std::mutex mu;
  Sink sink;
};

// The state is a function-local static, so the mutex and sink are built on first use.
State& state() {
  static State s;
  return s;
}

bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  if (!ValidUTF8(s)) return true;
  for (unsigned char c : s) {
    // c <= ' ' covers the blank and every control byte below it, and 0x7f is DEL; bytes from 0x80
    // up pass here because ValidUTF8 has already judged them.
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
  }
  return false;
}

void writeStderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    // A write interrupted by a signal is retried; any other error or a zero-byte write silently
    // drops the rest of the line.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

template <class Attrs>
void emit(std::string_view level, std::string_view msg, const Attrs& attrs) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  (void)std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  // The line is fully formatted before the lock, so the critical section covers only delivery.
  std::string line = stamp + FormatLine(level, msg, attrs);
  State& s = state();
  // The non-recursive mutex is held while the sink runs, so a sink that logs or calls SetSink
  // deadlocks.
  std::lock_guard lock(s.mu);
  if (s.sink) {
    s.sink(line);
  } else {
    writeStderr(line);
  }
}

}  // namespace

// {"a","b"} becomes "[a b]"; the blank later makes FormatValue quote it.
Value::Value(const std::vector<std::string>& list) {
  text_ = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) text_ += ' ';
    text_ += list[i];
  }
  text_ += ']';
}

std::string FormatValue(std::string_view text) {
  if (!needsQuoting(text)) return std::string(text);
  return Quote(text);
}

std::string FormatLine(std::string_view level, std::string_view msg,
                       std::initializer_list<Attr> attrs) {
  return FormatLine(level, msg, std::vector<Attr>(attrs));
}

std::string FormatLine(std::string_view level, std::string_view msg, const std::vector<Attr>& attrs) {
  std::string line(level);
  line += ' ';
  line += msg;
  for (const Attr& a : attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    line += FormatValue(a.value.Text());
  }
  line += '\n';
  return line;
}

void Info(std::string_view msg, std::initializer_list<Attr> attrs) { emit("INFO", msg, attrs); }
void Warn(std::string_view msg, std::initializer_list<Attr> attrs) { emit("WARN", msg, attrs); }
void Error(std::string_view msg, std::initializer_list<Attr> attrs) { emit("ERROR", msg, attrs); }
void Info(std::string_view msg, const std::vector<Attr>& attrs) { emit("INFO", msg, attrs); }

// A concurrent emit sees either the old sink or the new one, never a half-assigned function.
Sink SetSink(Sink sink) {
  State& s = state();
  std::lock_guard lock(s.mu);
  Sink old = std::move(s.sink);
  s.sink = std::move(sink);
  return old;
}

}  // namespace vantor::log
