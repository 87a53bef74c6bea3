// The status, uninstall and passkeys commands.
#include "integrations/bridge/links.h"
#include "integrations/opnsense/cmd/vantor-opnsense/cli.h"
#include "integrations/opnsense/cmd/vantor-opnsense/cli_testing.h"

namespace vantor::opnsense {
namespace {

// The probe error that stopService installs, which statusReport expects after "answering  no: ".
const std::string kRefused = "dial tcp 127.0.0.1:7443: connect: connection refused";
const std::string kStopped = "vantor is not running.";

// Two passkeys of ann, the newer one first in the file.
const char* kTwoPasskeys = R"({
  "AAAAAAAAAAAAAAAAAAAA": {"UserID": "ann@example.org", "CredentialID": "AAAAAAAAAAAAAAAAAAAA",
    "PublicKey": "pk", "Counter": 3, "Transports": [], "BackedUp": false, "Name": "Safari on iPhone",
    "Added": "2026-06-01T08:00:00Z"},
  "BBBBBBBBBBBBBBBBBBBB": {"UserID": "ann@example.org", "CredentialID": "BBBBBBBBBBBBBBBBBBBB",
    "PublicKey": "pk", "Counter": 0, "Transports": ["usb"], "BackedUp": true, "Name": "",
    "Added": "2026-05-01T08:00:00Z"}
})";

// What status prints for a service that runs (as pid 4242, answering) or is stopped (its port
// refusing), before any providers line.
std::string statusReport(bool running, const std::string& signIn, const std::string& appURL,
                         int passkeys) {
  // AlignTabs pads each label to the longest one, "answering", plus two spaces, so every value
  // starts at column 11.
  return "version    1.0.0\n" +
         std::string(running ? "service    vantor is running as pid 4242.\n"
                               "answering  yes\n"
                             : "service    vantor is not running.\n"
                               "answering  no: " +
                                   kRefused + "\n") +
         "sign-in    " + signIn + "\n" + "app URL    " + appURL + "\n" + "passkeys   " +
         std::to_string(passkeys) + "\n";
}

class AdminTest : public CliTest {
 protected:
  // Each helper builds a fresh Sys from the fixture, so commands and output are recorded in calls_
  // and takeOut.
  Result<> runStatus() {
    Sys s = sys();
    return status(s);
  }
  Result<> runUninstall() {
    Sys s = sys();
    return uninstall(s);
  }
  Result<> runPasskeys(const std::vector<std::string>& args) {
    Sys s = sys();
    return passkeys(s, args);
  }
  void stopService() {
    // The command line joined with spaces is the key; the output is set alongside the error so the
    // report can still show it.
    answers_["service vantor status"] = {
        kStopped + "\n", Error("service vantor status: exit status 1: " + kStopped)};
    // Every probe fails with kRefused from here on.
    probeResult_ = Error(kRefused);
  }
  void writeSetting(const std::string& name, const std::string& text) {
    // An ASSERT inside this void helper only ends the helper, not the test.
    ASSERT_TRUE(MakeDirs(settings(), 0755).ok());
    ASSERT_TRUE(WriteFile(settings() + "/" + name, text).ok());
  }
};

TEST_F(AdminTest, StatusBeforeSetup) {
  // Without this, the fixture answers as a running service with pid 4242.
  stopService();
  ASSERT_TRUE(runStatus().ok());
  EXPECT_EQ(takeOut(), statusReport(false, "not set up", "", 0));
  EXPECT_EQ(calls_, std::vector<std::string>{"service vantor status"});
  // Status probes once, with 1.
  EXPECT_EQ(probes_, std::vector<int>{1});
  EXPECT_FALSE(Exists(settings()));  // a report writes nothing
}

TEST_F(AdminTest, StatusAfterSetup) {
  // takeOut discards setup's own lines so only the report is compared.
  ASSERT_TRUE(setupOK().ok());
  takeOut();
  writeSetting("passkeys.json", kTwoPasskeys);
  ASSERT_TRUE(runStatus().ok());
  EXPECT_EQ(takeOut(),
            statusReport(true, "https://fw.login.vantor.io", "https://fw.example.org:7443", 2));

  // A stopped service is reported, not an error; a stored relay is shown as it is.
  ASSERT_TRUE(setupOK({"--relay", "https://login.example.org"}).ok());
  takeOut();
  stopService();
  ASSERT_TRUE(runStatus().ok());
  EXPECT_EQ(takeOut(),
            statusReport(false, "https://login.example.org", "https://fw.example.org:7443", 2));
}

TEST_F(AdminTest, StatusProvidersLineAndUnreadablePasskeys) {
  // github has a clientId and is noted as an own client; google is empty and is not.
  writeSetting("config.json", R"({"slug":"fw","appUrl":"https://fw.example.org:7443",)"
                              R"("providers":{"github":{"clientId":"id"},"google":{}}})");
  writeSetting("passkeys.json", "{not json");  // counted as none, the report goes on
  ASSERT_TRUE(runStatus().ok());
  EXPECT_EQ(takeOut(),
            statusReport(true, "https://fw.login.vantor.io", "https://fw.example.org:7443", 0) +
                "providers  github: own OAuth client, redirect URI "
                "https://fw.login.vantor.io/oauth/cb\n");
}

TEST_F(AdminTest, StatusFailsOnABrokenSettingsFile) {
  // Truncated JSON: the error begins with the file's path, and nothing is printed.
  writeSetting("config.json", "{\"slug\":");
  Result<> r = runStatus();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().rfind(settings() + "/config.json: ", 0), 0u) << r.error().Text();
  EXPECT_EQ(takeOut(), "");
}

TEST_F(AdminTest, UninstallTwice) {
  ASSERT_TRUE(setupOK().ok());
  writeSetting("passkeys.json", kTwoPasskeys);
  // A stored link means the links folder exists too when uninstall runs.
  ASSERT_TRUE(bridge::NewLink(settings(), "ann@example.org", now_).ok());
  takeOut();
  calls_.clear();
  const std::string line =
      "Removed Vantor from the login page, with its settings and passkeys; users stay. Remove the "
      "package with: pkg delete os-vantor\n";
  // The second round finds nothing left to remove and must still succeed.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The stop's result is ignored: a service that is not running fails it.
    answers_["service vantor onestop"] = {"vantor not running?\n", Error("exit status 1")};
    ASSERT_TRUE(runUninstall().ok());
    EXPECT_EQ(takeOut(), line);
    EXPECT_FALSE(Exists(root_ + "/etc/rc.conf.d/vantor"));
    EXPECT_FALSE(Exists(settings()));
    EXPECT_TRUE(Exists(root_ + "/etc/rc.conf.d"));    // only the file is ours
    EXPECT_TRUE(Exists(root_ + "/conf/config.xml"));  // OPNsense's users stay
    EXPECT_TRUE(Exists(root_ + "/usr/local/opnsense/scripts/vantor/admin.php"));  // and the plugin
  }
  // One onestop per round, and no other command.
  EXPECT_EQ(calls_, (std::vector<std::string>{"service vantor onestop", "service vantor onestop"}));
}

TEST_F(AdminTest, PasskeysListAndRemoveUseTheSettingsFolder) {
  // With no passkeys file, the list is empty and no file is created.
  ASSERT_TRUE(runPasskeys({}).ok());
  EXPECT_EQ(takeOut(), "No passkeys.\n");
  writeSetting("passkeys.json", kTwoPasskeys);
  ASSERT_TRUE(runPasskeys({"list"}).ok());
  // The user is shown as stored; oldest first.
  EXPECT_EQ(takeOut(),
            "USER             PASSKEY           ADDED       ID\n"
            "ann@example.org                    2026-05-01  BBBBBBBBBBBB\n"
            "ann@example.org  Safari on iPhone  2026-06-01  AAAAAAAAAAAA\n");
  // The 12-character ID shown by list is enough to remove the passkey; afterwards the file no
  // longer holds the full 20-character ID.
  ASSERT_TRUE(runPasskeys({"remove", "AAAAAAAAAAAA"}).ok());
  EXPECT_EQ(takeOut(), "Removed ann@example.org's passkey Safari on iPhone.\n");
  EXPECT_EQ(readSetting("passkeys.json").find("AAAAAAAAAAAAAAAAAAAA"), std::string::npos);
}

TEST_F(AdminTest, PasskeysUsageErrors) {
  const std::string usage = "usage: vantor-opnsense passkeys [list | remove <id> | add <email>]";
  // Extra or missing arguments and unknown or wrongly capitalised subcommands all give the same
  // usage text.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"list", "extra"}, {"remove"}, {"add"}, {"add", "a@b.c", "d@e.f"}, {"List"}, {"nope"}}) {
    SCOPED_TRACE(args[0]);
    Result<> r = runPasskeys(args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), usage);
    EXPECT_EQ(takeOut(), "");
  }
  // Usage errors create no settings folder.
  EXPECT_FALSE(Exists(settings()));
}

TEST_F(AdminTest, PasskeysAddPrintsAOneTimeLink) {
  ASSERT_TRUE(setupOK().ok());
  takeOut();
  // Blanks and capitals are removed before the email is printed and stored.
  ASSERT_TRUE(runPasskeys({"add", "  Ann@Example.ORG "}).ok());
  const std::string prefix =
      "Open this link to add a passkey for ann@example.org (valid 10 minutes, once):\n"
      "https://fw.example.org:7443/passkey/add?code=";
  std::string out = takeOut();
  ASSERT_EQ(out.rfind(prefix, 0), 0u) << out;
  // A 48-character code followed by the newline.
  ASSERT_EQ(out.size(), prefix.size() + 48 + 1);
  std::string code = out.substr(prefix.size(), 48);
  EXPECT_EQ(out.back(), '\n');

  // The code opens the link stored for the lower-cased email, valid for ten minutes.
  bridge::link got;
  // Take returns the stored link for the code, with its email and expiry.
  ASSERT_TRUE(bridge::links(settings()).Take(code, got));
  EXPECT_EQ(got.Email, "ann@example.org");
  EXPECT_EQ(got.Exp.t, now_ + std::chrono::minutes(10));
  // The links folder is made with mode 0700.
  EXPECT_EQ(modeOf("usr/local/etc/vantor-opnsense/links"), 0700u);
}

TEST_F(AdminTest, PasskeysAddRefusals) {
  const auto notActive = [](const std::string& email) {
    return email +
           " is not the email of an active OPNsense user; set it under System › Access › Users "
           "first";
  };
  // Before setup there is no app address to send anybody to.
  Result<> r = runPasskeys({"add", "ann@example.org"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "not set up: run vantor-opnsense setup");
  writeSetting("config.json", "{broken");
  r = runPasskeys({"add", "ann@example.org"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "not set up: run vantor-opnsense setup");

  // Only the app address is set; the users come from the sandbox's config.xml.
  writeSetting("config.json", R"({"slug":"fw","appUrl":"https://fw.example.org:7443"})");
  struct Case {
    const char* why;
    std::string email;
  } cases[] = {
      {"no such user", "nobody@example.org"},
      {"disabled user", "bob@example.org"},
      {"expired user", "carol@example.org"},
      {"two users share the email", "team@example.org"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    r = runPasskeys({"add", c.email});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), notActive(c.email));
    EXPECT_EQ(takeOut(), "");
  }
  // No refusal leaves a links folder behind.
  EXPECT_FALSE(Exists(settings() + "/links"));  // no link was made

  // Without config.xml the reader's error is passed on.
  ASSERT_TRUE(RemoveAll(root_ + "/conf/config.xml").ok());
  r = runPasskeys({"add", "ann@example.org"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), ReadFile(root_ + "/conf/config.xml").error().Text());
}

}  // namespace
}  // namespace vantor::opnsense
