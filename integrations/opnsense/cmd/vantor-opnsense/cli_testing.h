// Test fixture of the administrative commands: a sandbox OPNsense root folder, a fixed clock, and
// a program runner and probe that record their calls and answer what the test sets.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "integrations/opnsense/cmd/vantor-opnsense/cli.h"
#include "integrations/opnsense/cmd/vantor-opnsense/config.h"
#include "lib/base/files.h"
#include "standins/opnsense_root.h"

namespace vantor::opnsense {

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantor-cli-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_TRUE(standins::MakeOPNsenseRoot(root_, sandbox()).ok());
    answers_["/usr/local/bin/php /usr/local/opnsense/scripts/vantor/admin.php ann@example.org"] = {
        R"({"name":"ann","created":true})"
        "\n",
        std::nullopt};
    answers_["service vantor status"] = {"vantor is running as pid 4242.\n", std::nullopt};
  }
  void TearDown() override { ASSERT_TRUE(RemoveAll(root_).ok()); }

  // The users of every sandbox: one active, one disabled, one expired, two sharing an email.
  static standins::SandboxOptions sandbox() {
    standins::SandboxOptions o;
    o.users = {{"ann", "ann@example.org", "", ""},
               {"bob", "bob@example.org", "1", ""},
               {"carol", "carol@example.org", "", "01/31/2025"},
               {"dup1", "team@example.org", "", ""},
               {"dup2", "Team@Example.org", "", ""}};
    return o;
  }
  void remakeRoot(const standins::SandboxOptions& o) {
    ASSERT_TRUE(RemoveAll(root_).ok());
    ASSERT_TRUE(standins::MakeOPNsenseRoot(root_, o).ok());
  }

  Sys sys() {
    return Sys{root_, out_, [this] { return now_; },
               [this](const std::string& program, const std::vector<std::string>& args) {
                 std::string line = program;
                 for (const std::string& a : args) line += " " + a;
                 calls_.push_back(line);
                 auto it = answers_.find(line);
                 return it == answers_.end() ? RunResult{} : it->second;
               },
               [this](int attempts) {
                 probes_.push_back(attempts);
                 return probeResult_;
               }};
  }

  Result<> runSetup(const std::vector<std::string>& args) {
    Sys s = sys();
    return setup(s, args);
  }
  // setup with the options of a working first run, plus more.
  Result<> setupOK(std::vector<std::string> more = {}) {
    std::vector<std::string> args = {
        "--slug", "fw", "--app-url", "https://fw.example.org:7443", "--admin", "ann@example.org"};
    args.insert(args.end(), more.begin(), more.end());
    return runSetup(args);
  }
  // The output so far, and a fresh start for the next command.
  std::string takeOut() {
    std::string s = out_.str();
    out_.str("");
    return s;
  }

  std::string settings() const { return settingsDir(root_); }
  std::string read(const std::string& rel) const {
    Result<std::string> text = ReadFile(JoinPath(root_, rel));
    return text ? *text : "(missing: " + text.error().Text() + ")";
  }
  std::string readSetting(const std::string& name) const {
    return read("usr/local/etc/vantor-opnsense/" + name);
  }
  mode_t modeOf(const std::string& rel) const {
    struct stat st {};
    EXPECT_EQ(stat(JoinPath(root_, rel).c_str(), &st), 0) << rel;
    return st.st_mode & 07777;
  }

  std::string root_;
  std::ostringstream out_;
  SysTime now_ = FromUnixSeconds(1781524800);  // 2026-06-15 12:00:00 UTC
  std::map<std::string, RunResult> answers_;   // "<program> <args>" -> what the program leaves
  std::vector<std::string> calls_;
  Result<> probeResult_ = Ok();
  std::vector<int> probes_;
};

}  // namespace vantor::opnsense
