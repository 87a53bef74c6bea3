// The service as a browser meets it: the real HTTPS listener on a sandbox firewall (web GUI
// certificate from a test CA, settings as setup writes them), the stand-in relay and providers
// behind it, a browser that speaks TLS to it and keeps its cookies. Sign-ins end at OPNsense's
// callback with a token that verifies with the published key; passkeys are added during a
// sign-in and through an enrolment link made by the passkeys command.
#include <gtest/gtest.h>

#include "integrations/opnsense/cmd/vantor-opnsense/service_testing.h"

namespace vantor::opnsense::testing {
namespace {

class ServiceTest : public Firewall {
 protected:
  void SetUp() override {
    Firewall::SetUp();
    writeSettings();
    startService();
  }
};

TEST_F(ServiceTest, SignInThroughTheListenerEndsAtTheCallback) {
  std::vector<std::string> listening = logsOf("listening");
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_EQ(listening[0].rfind(
                "INFO listening browser=127.0.0.1:0 relay=https://acme.login.example.test:", 0),
            0u)
      << listening[0];
  EXPECT_NE(listening[0].find(" app_url=https://fw.example.test:7443 hosts="), std::string::npos)
      << listening[0];

  http::ClientResponse started = Begin(*browser_);
  ASSERT_EQ(started.status, 302) << started.body;
  EXPECT_EQ(started.header.Get("Location").rfind("https://api.example.test:", 0), 0u);
  proveWithGoogle("Alice@Example.test");
  http::ClientResponse offer = Return(*browser_);
  ASSERT_EQ(offer.status, 200) << offer.body;
  EXPECT_NE(offer.body.find(R"(action="/passkey")"), std::string::npos);
  json::object payload = verifiedResult(answerOffer(*browser_, "skip"));
  EXPECT_EQ(payload.at("sub").as_string(), "alice");
  EXPECT_EQ(payload.at("state").as_string(), kState);
  EXPECT_EQ(browser_->jar.count("opnsense_passkey_later"), 1u);

  // One request line per request, with the status that was sent.
  std::vector<std::string> requests = logsOf("request");
  ASSERT_EQ(requests.size(), 3u);
  const char* want[][2] = {{"GET", "/signin"}, {"GET", "/done"}, {"POST", "/passkey"}};
  const int statuses[] = {302, 200, 302};
  for (size_t i = 0; i < 3; ++i) {
    std::string expected = std::string("INFO request method=") + want[i][0] +
                           " host=fw.example.test:" + std::to_string(service_->Port()) +
                           " path=" + want[i][1] + " status=" + std::to_string(statuses[i]) +
                           " remote=127.0.0.1:";
    EXPECT_EQ(requests[i].rfind(expected, 0), 0u) << requests[i];
  }

  // The next sign-in from this browser goes straight to the callback.
  ASSERT_EQ(Begin(*browser_, "second-state-0123456789").status, 302);
  proveWithGoogle("alice@example.test");
  EXPECT_EQ(verifiedResult(Return(*browser_)).at("state").as_string(), "second-state-0123456789");
}

TEST_F(ServiceTest, APasskeyAddedDuringSignInThenSignsInAlone) {
  ASSERT_EQ(Begin(*browser_).status, 302);
  proveWithGoogle("alice@example.test");
  ASSERT_EQ(Return(*browser_).status, 200);
  http::ClientResponse toRelay = answerOffer(*browser_, "add");
  ASSERT_EQ(toRelay.status, 303) << toRelay.body;
  usePasskey("register");
  EXPECT_EQ(verifiedResult(Return(*browser_)).at("sub").as_string(), "alice");

  // Another browser (no cookies) signs in with the passkey alone.
  std::string port = std::to_string(service_->Port());
  http::ClientOptions bo;
  bo.caFile = pki_->CAFile();
  bo.connectTo["fw.example.test:" + port] = "127.0.0.1:" + port;
  Browser other(origin_, bo);
  ASSERT_EQ(Begin(other, "passkey-state-0123456789").status, 302);
  usePasskey("authenticate");
  json::object payload = verifiedResult(Return(other));
  EXPECT_EQ(payload.at("sub").as_string(), "alice");
  EXPECT_EQ(payload.at("state").as_string(), "passkey-state-0123456789");
}

TEST_F(ServiceTest, AnEnrolmentLinkFromThePasskeysCommandWorksOnce) {
  std::ostringstream out;
  Sys sys{root_, out, Now, nullptr, nullptr};
  std::string link = must(PasskeyLink(sys, "alice@example.test"));
  std::string code = link.substr(link.find("code=") + 5);
  ASSERT_EQ(link, "https://fw.example.test:7443/passkey/add?code=" + code);
  http::ClientResponse page = browser_->Get("/passkey/add?code=" + code);
  EXPECT_EQ(page.status, 200);
  http::Values form;
  form.Set("code", code);
  http::ClientResponse toRelay = browser_->Post("/passkey/add", form);
  ASSERT_EQ(toRelay.status, 303) << toRelay.body;
  usePasskey("register");
  http::ClientResponse done = Return(*browser_);
  EXPECT_EQ(done.status, 200);
  EXPECT_NE(done.body.find("Passkey added."), std::string::npos) << done.body;
  http::ClientResponse again = browser_->Post("/passkey/add", form);
  EXPECT_EQ(again.status, 400);
  EXPECT_NE(again.body.find("This link expired or was already used."), std::string::npos);

  // The passkey signs alice in.
  ASSERT_EQ(Begin(*browser_).status, 302);
  usePasskey("authenticate");
  EXPECT_EQ(verifiedResult(Return(*browser_)).at("sub").as_string(), "alice");
}

TEST_F(ServiceTest, RefusedAccountsAndRequests) {
  ASSERT_EQ(Begin(*browser_).status, 302);
  proveWithGoogle("bob@example.test");  // a disabled OPNsense user
  http::ClientResponse refused = Return(*browser_);
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.body.find("bob@example.test has no OPNsense account here."), std::string::npos);

  http::Values q;
  q.Set("redirect_uri", "https://evil.example.test/api/vantor/auth/callback");
  q.Set("state", kState);
  http::ClientResponse evil = browser_->Get("/signin?" + q.Encode());
  EXPECT_EQ(evil.status, 400);
  EXPECT_EQ(logsOf("sign-in request refused").size(), 1u);
}

TEST_F(ServiceTest, APortInUseStartsNothing) {
  std::string address = "127.0.0.1:" + std::to_string(service_->Port());
  Result<std::unique_ptr<listening>> second = listen(root_, address);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Text().rfind("listen tcp " + address + ": ", 0), 0u)
      << second.error().Text();
  EXPECT_EQ(logsOf("listening").size(), 1u);  // only the first service's
}

TEST_F(ServiceTest, ServeRefusesWhenNotSetUp) {
  ASSERT_TRUE(config{}.save(settingsDir(root_)).ok());
  Result<std::unique_ptr<listening>> s = listen(root_, "127.0.0.1:0");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "not set up: run vantor-opnsense setup");
}

// An administrator's whole life cycle against the sandbox, with the service restarted by setup
// standing in for the rc.d service: setup, status, a passkey link used in the browser, the list,
// removal, uninstall.
class LifeCycleTest : public Firewall {
 protected:
  // The command context: the system's programs answer as on a firewall where the service runs.
  Sys sys(std::ostringstream& out) {
    return Sys{root_, out, Now,
               [this](const std::string& program, const std::vector<std::string>& args) {
                 std::string line = program;
                 for (const std::string& a : args) line += " " + a;
                 calls_.push_back(line);
                 if (program == "/usr/local/bin/php")
                   return RunResult{R"({"name":"alice","created":false})", std::nullopt};
                 if (line == "service vantor status")
                   return RunResult{"vantor is running as pid 4242.\n", std::nullopt};
                 return RunResult{};
               },
               [](int) { return Ok(); }};
  }
  std::string command(Result<> (*cmd)(Sys&, const std::vector<std::string>&),
                      const std::vector<std::string>& args) {
    std::ostringstream out;
    Sys s = sys(out);
    Result<> r = cmd(s, args);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return out.str();
  }
  std::string command(Result<> (*cmd)(Sys&)) {
    std::ostringstream out;
    Sys s = sys(out);
    Result<> r = cmd(s);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return out.str();
  }
  std::vector<std::string> calls_;
};

TEST_F(LifeCycleTest, SetupStatusPasskeysUninstall) {
  EXPECT_EQ(command(setup, {"--slug", "acme", "--app-url", "https://fw.example.test:7443",
                            "--relay", relayOrigin(), "--admin", "Alice@Example.test"}),
            "The login page offers Vantor.\n"
            "alice (alice@example.test) is an administrator.\n"
            "Open https://fw.example.test and choose \"Login using Vantor\".\n");
  EXPECT_EQ(
      calls_,
      (std::vector<std::string>{
          "/usr/local/bin/php /usr/local/opnsense/scripts/vantor/admin.php alice@example.test",
          "service vantor restart"}));
  startService();  // what the restart did

  EXPECT_EQ(command(status),
            "version    1.0.0\n"
            "service    vantor is running as pid 4242.\n"
            "answering  yes\n"
            "sign-in    " +
                relayOrigin() +
                "\n"
                "app URL    https://fw.example.test:7443\n"
                "passkeys   0\n");

  // A sign-in ends with a token that verifies with the key setup published.
  ASSERT_EQ(Begin(*browser_).status, 302);
  proveWithGoogle("alice@example.test");
  browser_->jar["opnsense_passkey_later"] = "1";
  EXPECT_EQ(verifiedResult(Return(*browser_)).at("sub").as_string(), "alice");

  // passkeys add prints a link that the running service accepts once.
  std::string printed = command(passkeys, {"add", "alice@example.test"});
  std::string code = printed.substr(std::min(printed.size(), printed.find("code=") + 5));
  code = code.substr(0, code.find('\n'));
  EXPECT_EQ(printed,
            "Open this link to add a passkey for alice@example.test (valid 10 minutes, once):\n"
            "https://fw.example.test:7443/passkey/add?code=" +
                code + "\n");
  ASSERT_EQ(code.size(), 48u);
  http::Values form;
  form.Set("code", code);
  ASSERT_EQ(browser_->Post("/passkey/add", form).status, 303);
  usePasskey("register");
  EXPECT_EQ(Return(*browser_).status, 200);

  std::string listed = command(passkeys, {"list"});
  std::vector<bridge::Passkey> all =
      must(bridge::Passkeys(JoinPath(settingsDir(root_), "passkeys.json")).All());
  ASSERT_EQ(all.size(), 1u);
  const std::string id = all[0].CredentialID;
  EXPECT_EQ(all[0].Name, "Firefox on Linux");
  EXPECT_EQ(listed, AlignTabs("USER\tPASSKEY\tADDED\tID\nalice@example.test\tFirefox on Linux\t" +
                              DateOf(*all[0].Added) + "\t" + id.substr(0, 12) + "\n"));
  EXPECT_EQ(command(passkeys, {"remove", id.substr(0, 6)}),
            "Removed alice@example.test's passkey Firefox on Linux.\n");
  EXPECT_EQ(command(passkeys, {}), "No passkeys.\n");

  EXPECT_EQ(
      command(uninstall),
      "Removed Vantor from the login page, with its settings and passkeys; users stay. Remove the "
      "package with: pkg delete os-vantor\n");
  EXPECT_FALSE(Exists(settingsDir(root_)));
  EXPECT_EQ(calls_.back(), "service vantor onestop");
}

}  // namespace
}  // namespace vantor::opnsense::testing
