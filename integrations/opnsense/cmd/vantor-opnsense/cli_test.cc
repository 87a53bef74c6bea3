// The option checks and the setup command.
#include "integrations/opnsense/cmd/vantor-opnsense/cli.h"

#include "integrations/bridge/files.h"
#include "integrations/opnsense/cmd/vantor-opnsense/cli_testing.h"
#include "lib/jose/key.h"

namespace vantor::opnsense {
namespace {

// Runs are keyed by the program and its arguments joined with spaces.
const std::string kAdminLine =
    "/usr/local/bin/php /usr/local/opnsense/scripts/vantor/admin.php ann@example.org";
const std::string kAppURLError = "--app-url: expected https://<this device>:7443";
const std::string kRelayError = "--relay: expected https://<sign-in address>";
// With the sandbox's default web GUI port, the "Open" line carries no port.
const std::string kFirstRun =
    "The login page offers Vantor.\n"
    "Added ann (ann@example.org) as an administrator.\n"
    "Open https://fw.example.org and choose \"Login using Vantor\".\n";

TEST(AppURL, NormalFormAndRefusals) {
  struct Case {
    std::string text, want;  // want "" means refused
  } cases[] = {
      {"https://fw.example.org:7443", "https://fw.example.org:7443"},
      // Capitals and a trailing "/" are stored in lower case without the "/".
      {"  HTTPS://FW.Example.ORG:7443/ ", "https://fw.example.org:7443"},
      {"https://fw.example.org:7443//", "https://fw.example.org:7443"},
      {"https://fw.example.org:7443#top", "https://fw.example.org:7443"},  // fragment ignored
      {"https://[FD00::1]:7443", "https://[fd00::1]:7443"},
      {"https://192.0.2.1:7443/", "https://192.0.2.1:7443"},
      {"https://fw.example.org", ""},             // no port: the service is not on 443
      {"https://fw.example.org:443", ""},         // another port
      {"https://fw.example.org:07443", ""},       // port text must be exact
      {"https://fw.example.org:", ""},            // empty port
      {"http://fw.example.org:7443", ""},         // not https
      {"https://fw.example.org:7443/ui", ""},     // a path would be dropped silently
      {"https://fw.example.org:7443/?a=1", ""},   // query text
      {"https://admin@fw.example.org:7443", ""},  // user information
      {"https://@fw.example.org:7443", ""},       // empty user information
      {"https://:7443", ""},                      // no host
      {"https://fw%2eexample.org:7443", ""},      // escaped host
      {"https://[v1.x]:7443", ""},                // IPvFuture literal
      {"fw.example.org:7443", ""},                // no scheme
      {"https://fw.example.org:7443/a b", ""},    // not a URL
      {"", ""},
  };
  // Every refusal carries the single AppURL error, whatever its cause.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::string> got = AppURL(c.text, 7443);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().Text(), kAppURLError);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(RelayOrigin, NormalFormAndRefusals) {
  struct Case {
    std::string text;
    bool ok;
    std::string want;
  } cases[] = {
      {"", true, ""},  // derived from the slug later
      {" \t", true, ""},
      {"https://Login.Example.ORG/", true, "https://login.example.org"},
      {"https://login.example.org:8443", true, "https://login.example.org:8443"},  // any port
      {"http://login.example.org", false, ""},                                     // not https
      {"https://login.example.org/fw", false, ""},                                 // a path
      {"https://login.example.org?x", false, ""},                                  // query text
      {"https://u:p@login.example.org", false, ""},  // user information
      {"https://", false, ""},                       // no host
      {"login.example.org", false, ""},              // no scheme
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::string> got = RelayOrigin(c.text);
    // A blank relay is accepted and yields "".
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().Text(), kRelayError);
    }
  }
}

// The first run calls admin.php and the restart, then probes once with 40.
TEST_F(CliTest, SetupFirstAndSecondRun) {
  ASSERT_TRUE(setupOK().ok());
  EXPECT_EQ(takeOut(), kFirstRun);
  EXPECT_EQ(calls_, (std::vector<std::string>{kAdminLine, "service vantor restart"}));
  EXPECT_EQ(probes_, std::vector<int>{40});

  // Members are written in the order slug, appUrl, providers; no relay member appears when none
  // was given.
  EXPECT_EQ(readSetting("config.json"),
            "{\n  \"slug\": \"fw\",\n  \"appUrl\": \"https://fw.example.org:7443\",\n"
            "  \"providers\": [\n    \"google\"\n  ]\n}\n");
  // The folder is 0755, the secrets 0600, and webgui.json 0644.
  EXPECT_EQ(modeOf("usr/local/etc/vantor-opnsense"), 0755u);
  EXPECT_EQ(modeOf("usr/local/etc/vantor-opnsense/config.json"), 0600u);
  EXPECT_EQ(modeOf("usr/local/etc/vantor-opnsense/result.key"), 0600u);
  EXPECT_EQ(modeOf("usr/local/etc/vantor-opnsense/webgui.json"), 0644u);
  EXPECT_EQ(read("etc/rc.conf.d/vantor"), "vantor_enable=\"YES\"\n");
  EXPECT_EQ(modeOf("etc/rc.conf.d/vantor"), 0644u);

  // webgui.json: compact, members in order, the public half of result.key as SPKI PEM.
  Result<jose::Key> key = bridge::LoadKey(settings() + "/result.key");
  ASSERT_TRUE(key.ok());
  std::string pem = jose::PublicKeyPEM(*key);
  EXPECT_EQ(pem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  const std::string webgui = readSetting("webgui.json");
  EXPECT_EQ(webgui,
            "{\"appUrl\":\"https://fw.example.org:7443\",\"key\":" + json::Quote(pem) + "}");

  // A second run keeps the key and says the administrator exists.
  const std::string keyBytes = readSetting("result.key");
  // admin.php now reports an existing user, which changes the second output line.
  answers_[kAdminLine].output = R"({"name":"ann","created":false})";
  calls_.clear();
  ASSERT_TRUE(setupOK().ok());
  EXPECT_EQ(takeOut(),
            "The login page offers Vantor.\n"
            "ann (ann@example.org) is an administrator.\n"
            "Open https://fw.example.org and choose \"Login using Vantor\".\n");
  // The key and webgui.json are byte for byte the same as after the first run.
  EXPECT_EQ(readSetting("result.key"), keyBytes);
  EXPECT_EQ(readSetting("webgui.json"), webgui);
  EXPECT_EQ(calls_.size(), 2u);
}

TEST_F(CliTest, SetupNormalisesItsOptions) {
  // Single and double dashes, the "=" form and trailing positional arguments are all accepted; the
  // relay is lower-cased and its "/" dropped.
  ASSERT_TRUE(
      runSetup({"-slug=7", "-app-url", "HTTPS://FW.EXAMPLE.ORG:7443/", "--admin",
                "  Ann@Example.ORG ", "--relay=https://Login.Example.ORG:8443/", "rest", "ignored"})
          .ok());
  EXPECT_EQ(calls_.at(0), kAdminLine);  // trimmed and lower-cased
  EXPECT_EQ(readSetting("config.json"),
            "{\n  \"slug\": \"7\",\n  \"relay\": \"https://login.example.org:8443\",\n"
            "  \"appUrl\": \"https://fw.example.org:7443\",\n"
            "  \"providers\": [\n    \"google\"\n  ]\n}\n");
}

TEST_F(CliTest, SetupWithoutRelayDropsTheStoredOne) {
  ASSERT_TRUE(setupOK({"--relay", "https://login.example.org"}).ok());
  ASSERT_NE(readSetting("config.json").find("\"relay\""), std::string::npos);
  // Setup without --relay removes the stored relay.
  ASSERT_TRUE(setupOK().ok());
  EXPECT_EQ(readSetting("config.json").find("\"relay\""), std::string::npos);
}

TEST_F(CliTest, SetupRefusesBeforeWritingAnything) {
  // 63 characters are accepted and 64 refused, matching the pattern's first character, up to 61
  // more and a last character.
  const std::string slug63(63, 'a'), slug64(64, 'a');
  struct Case {
    const char* why;
    std::vector<std::string> args;  // replaces the working options of the same name
    standins::SandboxOptions box;
    std::string want;  // "" for the config.xml read error
  } cases[] = {
      {"upper-case slug", {"--slug", "Fw"}, sandbox(), "--slug: not a service slug"},
      {"slug starts with -", {"--slug", "-fw"}, sandbox(), "--slug: not a service slug"},
      {"slug ends with -", {"--slug", "fw-"}, sandbox(), "--slug: not a service slug"},
      {"64-character slug", {"--slug", slug64}, sandbox(), "--slug: not a service slug"},
      {"slug with blanks", {"--slug", " fw"}, sandbox(), "--slug: not a service slug"},
      {"no slug", {"--slug", ""}, sandbox(), "--slug: not a service slug"},
      // The slug is checked first even when the app address is wrong as well.
      {"slug before app URL",
       {"--slug", "F", "--app-url", "x"},
       sandbox(),
       "--slug: not a service slug"},
      {"app URL without port", {"--app-url", "https://fw.example.org"}, sandbox(), kAppURLError},
      {"app URL with a path",
       {"--app-url", "https://fw.example.org:7443/x"},
       sandbox(),
       kAppURLError},
      {"app URL before relay", {"--app-url", "", "--relay", "http://x"}, sandbox(), kAppURLError},
      {"relay over http", {"--relay", "http://login.example.org"}, sandbox(), kRelayError},
      {"relay with a path", {"--relay", "https://login.example.org/a"}, sandbox(), kRelayError},
      {"relay before admin", {"--relay", "https://a/b", "--admin", "x"}, sandbox(), kRelayError},
      {"admin without dot", {"--admin", "ann@example"}, sandbox(), "--admin: not an email address"},
      {"admin with a blank",
       {"--admin", "ann smith@example.org"},
       sandbox(),
       "--admin: not an email address"},
      {"no admin", {"--admin", ""}, sandbox(), "--admin: not an email address"},
      {"no sign-in hook",
       {},
       [] {
         auto o = sandbox();
         o.signInHook = false;
         return o;
       }(),
       "this OPNsense has no sign-in hook for plugins: update to 25.1.9 or later"},
      {"no plugin",
       {},
       [] {
         auto o = sandbox();
         o.plugin = false;
         return o;
       }(),
       "the os-vantor package is not installed"},
      {"web GUI over http",
       {},
       [] {
         auto o = sandbox();
         o.protocol = "http";
         return o;
       }(),
       "the web GUI runs over http: set System › Settings › Administration › Protocol to HTTPS "
       "first"},
      {"web GUI protocol in capitals",
       {},
       [] {
         auto o = sandbox();
         o.protocol = "HTTPS";
         return o;
       }(),
       "the web GUI runs over http: set System › Settings › Administration › Protocol to HTTPS "
       "first"},
      {"no config.xml", {}, sandbox(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case starts from a fresh sandbox built from its own options.
    remakeRoot(c.box);
    if (c.want.empty()) {
      // An empty want marks the case without config.xml, so the conf folder is removed.
      ASSERT_TRUE(RemoveAll(root_ + "/conf").ok());
    }
    // The map orders the flags by name, so command-line order never decides which error wins;
    // checkSetup's fixed order does.
    std::map<std::string, std::string> opts = {{"--slug", "fw"},
                                               {"--app-url", "https://fw.example.org:7443"},
                                               {"--admin", "ann@example.org"}};
    // Each pair in the case replaces the working option of the same name.
    for (size_t i = 0; i + 1 < c.args.size(); i += 2) opts[c.args[i]] = c.args[i + 1];
    std::vector<std::string> args;
    for (const auto& [name, value] : opts) args.insert(args.end(), {name, value});
    Result<> r = runSetup(args);
    ASSERT_FALSE(r.ok());
    std::string want = c.want;
    if (want.empty()) {
      want = ReadFile(root_ + "/conf/config.xml").error().Text() + ": run this on OPNsense";
    }
    EXPECT_EQ(r.error().Text(), want);
    // A refusal leaves no settings folder, no rc.conf.d, no command run and no output.
    EXPECT_FALSE(Exists(settings()));
    EXPECT_FALSE(Exists(root_ + "/etc/rc.conf.d"));
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(takeOut(), "");
  }
  // The accepted limits of the slug.
  remakeRoot(sandbox());
  // Slugs at the accepted limits: a digit alone, 63 characters, and an inner "-".
  for (const std::string& slug : {std::string("7"), slug63, std::string("a-b")}) {
    SCOPED_TRACE(slug);
    Result<> r = runSetup(
        {"--slug", slug, "--app-url", "https://fw.example.org:7443", "--admin", "ann@example.org"});
    EXPECT_TRUE(r.ok()) << r.error().Text();
  }
}

TEST_F(CliTest, SetupOptionErrorsGoToTheDiagnosticStream) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--nope", "x"}, "flag provided but not defined: -nope"},  // unknown option
      {{"--slug"}, "flag needs an argument: -slug"},              // missing value
      {{"-h"}, "flag: help requested"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ::testing::internal::CaptureStderr();
    Result<> r = runSetup(c.args);
    std::string diag = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want);
    // The option list with its help texts follows the complaint.
    EXPECT_NE(diag.find("Usage of setup:\n"), std::string::npos) << diag;
    EXPECT_NE(diag.find("  -admin string\n    \temail of the OPNsense administrator to sign in\n"),
              std::string::npos);
    EXPECT_NE(diag.find("  -relay string\n    \tthe service's sign-in address from the dashboard "
                        "(default: the slug address)\n"),
              std::string::npos);
    // Option errors stop setup before anything is written.
    EXPECT_FALSE(Exists(settings()));
  }
}

TEST_F(CliTest, SetupNamesAnInactiveAdministratorAndGoesOn) {
  // In the sandbox's config.xml bob is disabled and carol has expired.
  for (const char* who : {"bob", "carol"}) {  // disabled, expired
    SCOPED_TRACE(who);
    std::string email = std::string(who) + "@example.org";
    // admin.php reports an existing user, so the inactive note follows the "is an administrator"
    // line.
    answers_["/usr/local/bin/php /usr/local/opnsense/scripts/vantor/admin.php " + email] = {
        std::string(R"({"name":")") + who + R"(","created":false})", std::nullopt};
    ASSERT_TRUE(
        runSetup({"--slug", "fw", "--app-url", "https://fw.example.org:7443", "--admin", email})
            .ok());
    EXPECT_EQ(takeOut(), "The login page offers Vantor.\n" + std::string(who) + " (" + email +
                             ") is an administrator.\n" + who +
                             " is disabled or expired: enable it under System › Access › Users "
                             "to sign in.\nOpen https://fw.example.org and choose \"Login using "
                             "Vantor\".\n");
  }
}

TEST_F(CliTest, SetupFinalLineShowsTheWebGUIPort) {
  struct Case {
    std::string appURL, guiPort, want;
  } cases[] = {
      {"https://fw.example.org:7443", "", "https://fw.example.org"},
      {"https://fw.example.org:7443", "443", "https://fw.example.org"},
      {"https://fw.example.org:7443", "8443", "https://fw.example.org:8443"},
      {"https://[fd00::1]:7443", "", "https://[fd00::1]"},
      {"https://[fd00::1]:7443", "8443", "https://[fd00::1]:8443"},
      {"https://192.0.2.1:7443", "4443", "https://192.0.2.1:4443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.appURL + " " + c.guiPort);
    standins::SandboxOptions box = sandbox();
    box.port = c.guiPort;
    // The web GUI port comes from the sandbox's config.xml, not from the app URL.
    remakeRoot(box);
    ASSERT_TRUE(
        runSetup({"--slug", "fw", "--app-url", c.appURL, "--admin", "ann@example.org"}).ok());
    std::string out = takeOut();
    std::string last = out.substr(out.rfind("Open "));
    EXPECT_EQ(last, "Open " + c.want + " and choose \"Login using Vantor\".\n");
  }
}

TEST_F(CliTest, SetupFailsWhenTheServiceDoesNotAnswer) {
  // The probe's text ends up inside the parentheses of setup's error.
  probeResult_ = Error("https://127.0.0.1:7443/ answered 503");
  Result<> r = setupOK();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "the service does not answer (https://127.0.0.1:7443/ answered 503); see "
            "/var/log/system/latest.log");
  EXPECT_EQ(probes_, std::vector<int>{40});
  // Nothing is rolled back: the settings and the rc.conf.d file stay for the next run.
  EXPECT_EQ(read("etc/rc.conf.d/vantor"), "vantor_enable=\"YES\"\n");
  EXPECT_TRUE(Exists(settings() + "/webgui.json"));
  EXPECT_EQ(takeOut().find("Open "), std::string::npos);
}

TEST_F(CliTest, SetupStopsOnAFailedRestart) {
  // The runner's error comes back unchanged, and no probe follows.
  answers_["service vantor restart"] = {"", Error("service vantor restart: exit status 1: ")};
  Result<> r = setupOK();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "service vantor restart: exit status 1: ");
  EXPECT_TRUE(probes_.empty());
}

TEST_F(CliTest, SetupRefusesWhatAdminPHPAnswers) {
  const std::string& line = kAdminLine;
  struct Case {
    const char* why;
    RunResult answer;
    std::string want;
  } cases[] = {
      // The runner's own error (command, status, output) is passed on unchanged.
      {"script failed",
       {"no such user\n", Error(line + ": exit status 1: no such user")},
       line + ": exit status 1: no such user"},
      {"not JSON", {"  PHP Warning: x\n", std::nullopt}, "admin.php: PHP Warning: x"},
      {"no name", {"{\"created\":true}\n", std::nullopt}, "admin.php: {\"created\":true}"},
      {"empty name", {"{\"name\":\"\"}", std::nullopt}, "admin.php: {\"name\":\"\"}"},
      {"name of another type", {"{\"name\":1}", std::nullopt}, "admin.php: {\"name\":1}"},
      {"created of another type",
       {"{\"name\":\"ann\",\"created\":\"yes\"}", std::nullopt},
       "admin.php: {\"name\":\"ann\",\"created\":\"yes\"}"},
      {"an array", {"[\"ann\"]", std::nullopt}, "admin.php: [\"ann\"]"},
      {"nothing", {"", std::nullopt}, "admin.php: "},
  };
  // Each case runs only admin.php; rc.conf.d is never written and the service never restarted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    answers_[line] = c.answer;
    calls_.clear();
    Result<> r = setupOK();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_EQ(takeOut(), "The login page offers Vantor.\n");
    EXPECT_EQ(calls_.size(), 1u);  // the service is not restarted
    EXPECT_FALSE(Exists(root_ + "/etc/rc.conf.d/vantor"));
  }
}

TEST_F(CliTest, SetupKeepsProvidersAndNotesOwnClients) {
  // A 0700 folder with three providers; setup must widen the folder and keep the providers.
  ASSERT_TRUE(MakeDirs(settings(), 0700).ok());
  ASSERT_TRUE(WriteFile(settings() + "/config.json",
                        R"({"slug":"old","appUrl":"https://old:7443","providers":)"
                        R"({"google":{},"github":{"clientId":"id","clientSecret":"s"},)"
                        R"("apple":{"clientId":"a.b"}}})")
                  .ok());
  ASSERT_TRUE(setupOK().ok());
  EXPECT_EQ(modeOf("usr/local/etc/vantor-opnsense"), 0755u);  // set even when it existed
  // apple and github have clientIds and are noted as own clients; google is not.
  EXPECT_EQ(takeOut(),
            "The login page offers Vantor.\n"
            "Added ann (ann@example.org) as an administrator.\n"
            "apple, github: own OAuth client, redirect URI https://fw.login.vantor.io/oauth/cb "
            "(providers in " +
                settings() +
                "/config.json).\n"
                "Open https://fw.example.org and choose \"Login using Vantor\".\n");
  // The stored client secret survives the rewrite of config.json.
  EXPECT_NE(readSetting("config.json").find("\"clientSecret\": \"s\""), std::string::npos);
}

}  // namespace
}  // namespace vantor::opnsense
