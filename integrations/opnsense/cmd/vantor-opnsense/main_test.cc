#include "integrations/opnsense/cmd/vantor-opnsense/main.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace vantor::opnsense {
namespace {

struct Outcome {
  int code;
  std::string out, err;
};

Outcome runMain(const std::vector<std::string>& args, uid_t euid) {
  std::ostringstream out, err;
  int code = Main(args, out, err, euid);
  return {code, out.str(), err.str()};
}

TEST(Main, UsageVersionAndRootCheck) {
  const std::string usageText =
      "usage: vantor-opnsense <command>\n"
      "  setup --slug <slug> [--relay <sign-in address>] --app-url https://<host>:7443 --admin <email>\n"
      "  status\n"
      "  passkeys [list | remove <id> | add <email>]\n"
      "  uninstall\n"
      "  serve    (run by the rc.d service)\n";
  struct Case {
    std::vector<std::string> args;
    uid_t euid;
    Outcome want;
  } cases[] = {
      {{}, 1000, {2, "", usageText}},  // no command: usage for anybody
      {{}, 0, {2, "", usageText}},
      {{"version"}, 1000, {0, "1.0.0\n", ""}},  // version needs no root
      {{"--version", "extra"}, 1000, {0, "1.0.0\n", ""}},
      {{"status"}, 1000, {1, "", "vantor-opnsense: run as root\n"}},
      // The root check comes before the name is looked at.
      {{"Status"}, 1000, {1, "", "vantor-opnsense: run as root\n"}},
      {{"Status"}, 0, {2, "", usageText}},
      {{"nope"}, 0, {2, "", usageText}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " as " + std::to_string(c.euid));
    Outcome got = runMain(c.args, c.euid);
    EXPECT_EQ(got.code, c.want.code);
    EXPECT_EQ(got.out, c.want.out);
    EXPECT_EQ(got.err, c.want.err);
  }
}

TEST(Run, CapturesOutputInOrderAndExitStatus) {
  RunResult ok = run("sh", {"-c", "echo one; echo two >&2; echo three"});
  EXPECT_FALSE(ok.err.has_value());
  EXPECT_EQ(ok.output, "one\ntwo\nthree\n");

  RunResult failed = run("sh", {"-c", "echo ' bad news '; exit 3"});
  ASSERT_TRUE(failed.err.has_value());
  EXPECT_EQ(failed.output, " bad news \n");  // the output itself is not trimmed
  EXPECT_EQ(failed.err->Text(), "sh -c echo ' bad news '; exit 3: exit status 3: bad news");

  // A failure without output ends in ": " and nothing after it.
  RunResult silent = run("false", {});
  ASSERT_TRUE(silent.err.has_value());
  EXPECT_EQ(silent.err->Text(), "false: exit status 1: ");

  RunResult missing = run("no-such-program-vantor", {"x"});
  ASSERT_TRUE(missing.err.has_value());
  EXPECT_EQ(missing.err->Text(),
            "no-such-program-vantor x: exec: \"no-such-program-vantor\": executable file not "
            "found in $PATH: ");

  RunResult killed = run("sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(killed.err.has_value());
  EXPECT_EQ(killed.err->Text(), "sh -c kill -9 $$: signal: killed: ");
}

// The real binary, as a process: the paths that need no root folder of their own.
TEST(Binary, RunsAsAProcess) {
  std::string exe = VANTOR_EXE;
  RunResult v = run(exe, {"version"});
  EXPECT_FALSE(v.err.has_value());
  EXPECT_EQ(v.output, "1.0.0\n");
  RunResult u = run(exe, {});
  ASSERT_TRUE(u.err.has_value());
  EXPECT_NE(u.err->Text().find("exit status 2"), std::string::npos);
  EXPECT_EQ(u.output.rfind("usage: vantor-opnsense <command>\n", 0), 0u);
  if (geteuid() == 0) {
    // As root, drop to an unprivileged user with setpriv when it is there.
    RunResult s = run("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", exe, "status"});
    if (s.output.find("setpriv") == std::string::npos) {
      ASSERT_TRUE(s.err.has_value());
      EXPECT_NE(s.err->Text().find("exit status 1"), std::string::npos);
      EXPECT_EQ(s.output, "vantor-opnsense: run as root\n");
    }
  }
}

}  // namespace
}  // namespace vantor::opnsense
