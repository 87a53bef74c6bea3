#include "integrations/opnsense/cmd/vantor-opnsense/server.h"

#include <gtest/gtest.h>

#include "integrations/opnsense/cmd/vantor-opnsense/config.h"
#include "lib/base/encoding.h"
#include "lib/base/files.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/http/testing/pki.h"
#include "lib/jose/jws.h"
#include "standins/opnsense_root.h"
#include "standins/relay.h"

namespace vantor::opnsense {
namespace {

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/vantor-srv-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    standins::SandboxOptions opts;
    opts.hostname = "fw";
    opts.domain = "example.test";
    opts.users = {{"alice", "alice@example.test", "", ""}};
    ASSERT_TRUE(standins::MakeOPNsenseRoot(root_, opts).ok());
    pki_ = std::move(*http::testing::PKI::New());
    auto relay = standins::Relay::Start(*pki_, {"api.example.test", "acme.login.example.test"});
    ASSERT_TRUE(relay.ok());
    relay_ = std::move(*relay);
    sdk::ProviderInfo google;
    google.ID = "google";
    google.Kind = "oidc";
    google.Managed = true;
    google.ManagedClientID = "relay-google-client";
    relay_->SetProviders({google}, false);
    ASSERT_TRUE(MakeDirs(settingsDir(root_), 0755).ok());
    config c;
    c.Slug = "acme";
    c.Relay = "https://acme.login.example.test:" + std::to_string(relay_->Port());
    c.AppURL = "https://fw.example.test:7443";
    // With google managed, the sign-in offers google and then passkey, as the accepted cases
    // check.
    c.Providers["google"] = bridge::Managed();
    ASSERT_TRUE(c.save(settingsDir(root_)).ok());
    std::string port = std::to_string(relay_->Port());
    http::ClientOptions co;
    co.caFile = pki_->CAFile();
    // Sends api.example.test at the relay's port to loopback, so no name lookup is needed.
    co.connectTo["api.example.test:" + port] = "127.0.0.1:" + port;
    client_ = http::NewClient(co);
  }
  void TearDown() override { ASSERT_TRUE(RemoveAll(root_).ok()); }

  // EXPECT rather than ASSERT because gtest's ASSERT only works in functions returning void;
  // callers ASSERT the result, which is nullptr on failure.
  std::unique_ptr<server> make() {
    auto s = server::newServer(root_, client_);
    EXPECT_TRUE(s.ok()) << (s ? "" : s.error().Text());
    return s ? std::move(*s) : nullptr;
  }

  // Splits target at the first '?' into path and raw query and sends it as a TLS request for
  // fw.example.test:7443; the Recorder keeps the status, headers and body.
  http::Recorder get(server& s, const std::string& target, const std::string& method = "GET") {
    http::Request r;
    r.method = method;
    size_t q = target.find('?');
    r.path = r.rawPath = target.substr(0, q);
    r.rawQuery = q == std::string::npos ? "" : target.substr(q + 1);
    r.host = "fw.example.test:7443";
    r.tls = true;
    r.remoteAddr = "127.0.0.1:5555";
    http::Recorder w;
    s.ServeHTTP(w, r);
    return w;
  }

  std::string root_;
  std::unique_ptr<http::testing::PKI> pki_;
  std::unique_ptr<standins::Relay> relay_;
  std::shared_ptr<http::Client> client_;
};

TEST_F(ServerTest, NotSetUp) {
  config empty;
  // Saving an empty config over the fixture's leaves Slug empty.
  ASSERT_TRUE(empty.save(settingsDir(root_)).ok());
  auto s = server::newServer(root_, client_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "not set up: run vantor-opnsense setup");
}

TEST_F(ServerTest, ReadyPageRoutesAndRequestLog) {
  auto s = make();
  ASSERT_TRUE(s);
  std::vector<std::string> lines;
  log::Sink old = log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  http::Recorder ready = get(*s, "/");
  http::Recorder missing = get(*s, "/x");
  http::Recorder post = get(*s, "/signin", "POST");
  log::SetSink(std::move(old));
  EXPECT_EQ(ready.status(), 200);
  EXPECT_NE(ready.body().find("Ready. Sign in from the OPNsense login page."), std::string::npos);
  // An empty Back renders no back button.
  EXPECT_EQ(ready.body().find("Back to OPNsense"), std::string::npos);  // no back button
  EXPECT_EQ(missing.status(), 404);
  // Only GET is registered for /signin, so POST gets 405 rather than 404.
  EXPECT_EQ(post.status(), 405);
  // lines[0] is the ready page's request line.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("INFO request method=GET host=fw.example.test:7443 path=/x status=404 "
                          "remote=127.0.0.1:5555"),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("method=POST host=fw.example.test:7443 path=/signin status=405"),
            std::string::npos);
}

TEST_F(ServerTest, SignInEntryChecks) {
  auto s = make();
  ASSERT_TRUE(s);
  // The pattern's minimum length.
  const std::string state = "abcdefghijklmnop";  // 16 characters
  const std::string cb = "https://fw.example.test/api/vantor/auth/callback";
  struct Case {
    std::string redirect, state;
    bool accepted;
    const char* why;
  } cases[] = {
      {cb, state, true, "the web GUI on https with no port set"},
      {"https://fw.example.test:443/api/vantor/auth/callback", state, true, "the port written out"},
      {"https://fw.example.test:7443/api/vantor/auth/callback", state, false, "the service's port"},
      {"http://fw.example.test/api/vantor/auth/callback", state, false, "http"},
      {cb + "?a=b", state, false, "query text"},
      {cb + "#frag", state, false, "a fragment"},
      {cb + "/", state, false, "a trailing slash"},
      {"https://fw.example.test/API/vantor/auth/callback", state, false, "another letter case"},
      {cb + "?", state, true, "a bare question mark"},
      {"https://evil.example/api/vantor/auth/callback", state, false, "a foreign host"},
      {"https://user@fw.example.test/api/vantor/auth/callback", state, false, "user information"},
      {"https://FW.example.test./api/vantor/auth/callback", state, true,
       "host case and trailing dot"},
      {cb, std::string(15, 'a'), false, "a state of 15 characters"},
      {cb, std::string(128, 'a'), true, "a state of 128 characters"},
      {cb, std::string(129, 'a'), false, "a state of 129 characters"},
      {cb, "abcdefghijklmnop.", false, "a state with a dot"},
      {cb, "abcdefghijklmnop=", false, "a state with ="},
      {cb, "", false, "no state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string target = "/signin?redirect_uri=" + http::QueryEscape(c.redirect);
    // An empty state leaves the parameter out entirely.
    if (!c.state.empty()) target += "&state=" + http::QueryEscape(c.state);
    std::vector<std::string> lines;
    log::Sink old = log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
    http::Recorder w = get(*s, target);
    log::SetSink(std::move(old));
    if (c.accepted) {
      EXPECT_EQ(w.status(), 302);  // on to the relay's page of the new transaction
      auto txn = relay_->Last();
      ASSERT_TRUE(txn.has_value());
      // The last path segment of Location is the relay transaction's id.
      EXPECT_EQ(w.headers().Get("Location").substr(w.headers().Get("Location").rfind('/') + 1),
                txn->id);
      // The relay shows the host as the browser wrote it, without the port.
      std::string host = c.redirect.substr(8, c.redirect.find('/', 8) - 8);
      host = host.substr(0, host.find(':'));
      EXPECT_EQ(txn->req.Message, "OPNsense on " + host);
      EXPECT_EQ(txn->req.ReturnURL.rfind("https://fw.example.test:7443/done?flow=", 0), 0u)
          << txn->req.ReturnURL;
      // The flow id after the prefix is 48 characters.
      EXPECT_EQ(txn->req.ReturnURL.size(),
                std::string("https://fw.example.test:7443/done?flow=").size() + 48);
      ASSERT_EQ(txn->req.Methods.size(), 2u);  // google, then passkey
      EXPECT_EQ(txn->req.Methods[0].Provider, "google");
      EXPECT_EQ(txn->req.Methods[1].Type, "passkey");
      std::string cookies = Join(w.headers().Values("Set-Cookie"), "\n");
      EXPECT_NE(cookies.find("opnsense_flow="), std::string::npos) << cookies;
      EXPECT_NE(cookies.find("opnsense_session_pending="), std::string::npos) << cookies;
    } else {
      EXPECT_EQ(w.status(), 400);
      // The message is matched in two parts around its apostrophe, however the page writes that
      // character.
      EXPECT_NE(w.body().find("This sign-in request isn"), std::string::npos);
      EXPECT_NE(w.body().find("t from OPNsense on this firewall."), std::string::npos);
      ASSERT_FALSE(lines.empty());
      EXPECT_NE(lines[0].find("WARN sign-in request refused redirect_uri="), std::string::npos)
          << lines[0];
      EXPECT_NE(lines[0].find(std::string(" state=") + (c.state.empty() ? "false" : "true") +
                              " web_gui_port=443 allowed_hosts="),
                std::string::npos)
          << lines[0];
    }
  }
}

TEST_F(ServerTest, UnreadableConfigRefusesEveryEntry) {
  auto s = make();
  ASSERT_TRUE(s);
  // Removed after newServer succeeded; handleSignIn rereads the file on each request.
  ASSERT_TRUE(RemoveAll(root_ + "/conf/config.xml").ok());
  std::vector<std::string> lines;
  log::Sink old = log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  http::Recorder w =
      get(*s, "/signin?redirect_uri=" +
                  http::QueryEscape("https://fw.example.test/api/vantor/auth/callback") +
                  "&state=abcdefghijklmnop");
  log::SetSink(std::move(old));
  EXPECT_EQ(w.status(), 400);
  // The empty port is logged quoted.
  EXPECT_NE(lines[0].find("web_gui_port=\"\""), std::string::npos) << lines[0];
}

TEST_F(ServerTest, ResultToken) {
  auto s = make();
  ASSERT_TRUE(s);
  // 900 ms past a whole second shows that iat and exp are truncated.
  s->now = [] { return FromUnixSeconds(1800000000) + std::chrono::milliseconds(900); };
  Result<std::string> token = s->result("alice", "state-1234567890ab");
  ASSERT_TRUE(token.ok()) << token.error().Text();
  auto jws = jose::Parse(*token);
  ASSERT_TRUE(jws.ok());
  EXPECT_EQ(json::Marshal(jws->header), R"({"alg":"RS256","typ":"JWT"})");
  EXPECT_EQ(jws->payload,
            R"({"exp":1800000060,"iat":1800000000,"state":"state-1234567890ab","sub":"alice"})");
  // It verifies with the public half of result.key, as setup publishes it.
  auto pub = jose::Key::FromSPKI(s->key->SPKI());
  ASSERT_TRUE(pub.ok());
  EXPECT_TRUE(jose::Verify(*jws, *pub, {"RS256"}).ok());
}

}  // namespace
}  // namespace vantor::opnsense

namespace vantor::opnsense {
namespace {

TEST(HostNames, FromTheFirewallsConfigurationAndInterfaces) {
  char tmpl[] = "/tmp/vantor-hosts-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
  standins::SandboxOptions opts;
  opts.hostname = "FW";
  opts.domain = "Example.test";
  // A double space and a trailing dot; both names should come out plain.
  opts.altHostnames = "gui.example.test  vpn.example.test.";
  ASSERT_TRUE(standins::MakeOPNsenseRoot(root, opts).ok());
  char machine[256] = {};
  // The zeroed buffer and size-1 leave a terminating zero even if the name is truncated.
  ASSERT_EQ(gethostname(machine, sizeof machine - 1), 0);

  bridge::Names names = hostNames(root);
  // The web GUI's names as OPNsense knows them, in normal form, and this machine's own.
  for (const char* want : {"fw", "fw.example.test", "gui.example.test", "vpn.example.test",
                           "localhost", "127.0.0.1"}) {
    EXPECT_TRUE(names.Contains(want)) << want;
  }
  EXPECT_TRUE(names.Contains(machine)) << machine;
  EXPECT_FALSE(names.Contains("example.test"));  // the domain alone names no host

  // Without a readable config.xml the machine's own names remain, and nothing of OPNsense's.
  ASSERT_TRUE(RemoveAll(root + "/conf/config.xml").ok());
  bridge::Names bare = hostNames(root);
  EXPECT_TRUE(bare.Contains("localhost"));
  EXPECT_TRUE(bare.Contains("127.0.0.1"));
  EXPECT_TRUE(bare.Contains(machine)) << machine;
  EXPECT_FALSE(bare.Contains("gui.example.test"));
  EXPECT_FALSE(bare.Contains("fw.example.test"));
  ASSERT_TRUE(RemoveAll(root).ok());
}

}  // namespace
}  // namespace vantor::opnsense
