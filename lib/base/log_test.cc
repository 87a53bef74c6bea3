/*
 * Checks the logger's output: the plain line format, the quoting and escaping of single values,
 * list and null values, and a whole timestamped line delivered through a replaced sink.
 */
#include "lib/base/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace vantor::log {
namespace {

TEST(Log, LineFormat) {
  EXPECT_EQ(FormatLine("INFO", "request",
                       {{"method", "GET"}, {"path", "/done"}, {"status", 302}, {"ok", true}}),
            "INFO request method=GET path=/done status=302 ok=true\n");
}

TEST(Log, ValueQuoting) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},                       // empty values are quoted
      {"two words", "\"two words\""},     // blanks
      {"a=b", "\"a=b\""},                 // "="
      {"say \"hi\"", "\"say \\\"hi\\\"\""},  // quotes escaped
      {"line\nbreak", "\"line\\nbreak\""},  // control characters
      {"tab\there", "\"tab\\there\""},
      {"bell\x07", "\"bell\\a\""},
      {"esc\x1b", "\"esc\\x1b\""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},     // valid UTF-8 stays
      {"bad\xff", "\"bad\\xff\""},        // invalid UTF-8 is quoted and escaped
      {"https://x/y?a", "https://x/y?a"},
  };
  for (const Case& c : cases) {
    // The cases share one EXPECT, so the trace labels any failure with its input.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(FormatValue(c.in), c.want);
  }
}

TEST(Log, ListsAndNull) {
  EXPECT_EQ(FormatLine("INFO", "listening",
                       {{"hosts", std::vector<std::string>{"10.0.0.1", "a", "b"}},
                        {"error", nullptr}}),
            "INFO listening hosts=\"[10.0.0.1 a b]\" error=null\n");
}

TEST(Log, SinkGetsWholeLinesWithLocalTime) {
  std::vector<std::string> lines;
  // The previous sink is kept and restored afterwards, so later tests in the process write where
  // they did before.
  Sink old = SetSink([&](std::string_view l) { lines.emplace_back(l); });
  Warn("sign-in refused: no verified email", {{"provider", "google"}});
  SetSink(std::move(old));
  ASSERT_EQ(lines.size(), 1u);
  // Only the shape of the timestamp is matched, as its value depends on the clock and local zone.
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d WARN sign-in refused: no verified email provider=google\n)")))
      << lines[0];
}

}  // namespace
}  // namespace vantor::log
