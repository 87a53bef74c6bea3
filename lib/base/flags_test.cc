/*
 * Tests the option parser through a helper that declares slug and relay on a fresh FlagSet and
 * parses. The helper captures the values, the leftover words, the error text and the diagnostic
 * output. The cases cover the four accepted spellings, where parsing stops, and each failure
 * message.
 */
#include "lib/base/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vantor {
namespace {

struct Parsed {
  std::string slug, relay;
  std::vector<std::string> rest;
  std::string err, diag;
};

// The option values are read even when Parse fails, and diag holds whatever was printed.
Parsed parse(const std::vector<std::string>& args) {
  std::ostringstream diag;
  FlagSet fs("setup", diag);
  std::string& slug = fs.String("slug", "", "service slug from the dashboard");
  std::string& relay = fs.String("relay", "", "the service's sign-in address");
  Parsed p;
  auto r = fs.Parse(args);
  if (r) {
    p.rest = *r;
  } else {
    p.err = r.error().Text();
  }
  p.slug = slug;
  p.relay = relay;
  p.diag = diag.str();
  return p;
}

TEST(Flags, Syntaxes) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-slug", "fw"}, {"--slug", "fw"}, {"-slug=fw"}, {"--slug=fw"}}) {
    SCOPED_TRACE(args[0]);
    Parsed p = parse(args);
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.slug, "fw");
  }
  EXPECT_EQ(parse({"-slug="}).slug, "");  // an explicit empty value
  EXPECT_EQ(parse({"-relay", "-slug"}).relay, "-slug");  // the next word is the value
}

TEST(Flags, StopsAtFirstNonOption) {
  // Parsing stops at "extra", so the "-relay" after it is returned rather than applied.
  Parsed p = parse({"-slug", "fw", "extra", "-relay", "x"});
  EXPECT_EQ(p.rest, (std::vector<std::string>{"extra", "-relay", "x"}));
  EXPECT_EQ(p.relay, "");
  // A "--" is consumed and ends the options. A lone "-" also ends them but stays in the rest.
  EXPECT_EQ(parse({"--", "-slug", "x"}).rest, (std::vector<std::string>{"-slug", "x"}));
  EXPECT_EQ(parse({"-", "x"}).rest, (std::vector<std::string>{"-", "x"}));
}

TEST(Flags, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-nope", "x"}, "flag provided but not defined: -nope"},
      {{"-slug"}, "flag needs an argument: -slug"},
      {{"---slug", "x"}, "bad flag syntax: ---slug"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-h"}, "flag: help requested"},
      {{"--help"}, "flag: help requested"},
  };
  // Options are listed in name order, so relay comes before slug in every diagnostic. That
  // includes the help cases, which print no complaint line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Parsed p = parse(c.args);
    EXPECT_EQ(p.err, c.err);
    // Every failure shows the option list with the help texts.
    EXPECT_NE(p.diag.find("Usage of setup:\n  -relay string\n    \tthe service's sign-in address\n"
                          "  -slug string\n    \tservice slug from the dashboard\n"),
              std::string::npos)
        << p.diag;
  }
}

}  // namespace
}  // namespace vantor
