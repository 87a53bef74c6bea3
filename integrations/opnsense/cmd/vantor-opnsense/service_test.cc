// The service as a browser meets it: the real HTTPS listener on a sandbox firewall (web GUI
// certificate from a test CA, settings as setup writes them), the stand-in relay and providers
// behind it, a browser that speaks TLS to it and keeps its cookies. Sign-ins end at OPNsense's
// callback with a token that verifies with the published key; passkeys are added during a
// sign-in and through an enrolment link made by the passkeys command.
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

#include "integrations/bridge/files.h"
#include "integrations/opnsense/cmd/vantor-opnsense/cli.h"
#include "integrations/opnsense/cmd/vantor-opnsense/commands.h"
#include "integrations/opnsense/cmd/vantor-opnsense/config.h"
#include "integrations/opnsense/cmd/vantor-opnsense/main.h"
#include "integrations/opnsense/cmd/vantor-opnsense/server.h"
#include "lib/base/files.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/base/tabs.h"
#include "lib/http/testing/pki.h"
#include "lib/jose/jws.h"
#include "lib/webauthn/testing/authenticator.h"
#include "standins/opnsense_root.h"
#include "standins/providers.h"
#include "standins/relay.h"

namespace vantor::opnsense {
namespace {

namespace wt = webauthn::testing;

template <typename T>
T must(Result<T> r) {
  if (!r) {
    ADD_FAILURE() << r.error().Text();
    std::abort();
  }
  return std::move(*r);
}

constexpr const char* kCallback = "https://fw.example.test/api/vantor/auth/callback";
constexpr const char* kState = "opnsense-state-0123456789";

// A browser at https://fw.example.test:<port> over real TLS: it trusts the test CA, keeps the
// cookies it is given (dropping those with Max-Age=0) and sends them back, and sends Origin on
// POST as a browser does for a form of the same origin.
class Browser {
 public:
  Browser(std::string origin, const http::ClientOptions& opts) : origin_(std::move(origin)), client_(http::NewClient(opts)) {}

  http::ClientResponse Get(const std::string& target) { return send("GET", target, ""); }
  http::ClientResponse Post(const std::string& target, const http::Values& form) {
    return send("POST", target, form.Encode());
  }
  // The path and query of an absolute address on the service's origin.
  std::string Local(const std::string& url) const {
    EXPECT_EQ(url.rfind(origin_ + "/", 0), 0u) << url << " is not on " << origin_;
    return url.substr(std::min(url.size(), origin_.size()));
  }

  std::map<std::string, std::string> jar;

 private:
  http::ClientResponse send(const std::string& method, const std::string& target, const std::string& body) {
    http::ClientRequest req;
    req.method = method;
    req.url = origin_ + target;
    req.header.Set("User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0");
    req.header.Set("Accept", "text/html");
    std::vector<std::string> cookies;
    for (const auto& [name, value] : jar) cookies.push_back(name + "=" + value);
    if (!cookies.empty()) req.header.Set("Cookie", Join(cookies, "; "));
    if (method == "POST") {
      req.header.Set("Origin", origin_);
      req.header.Set("Content-Type", "application/x-www-form-urlencoded");
      req.body = body;
    }
    Result<http::ClientResponse> res = client_->Do(Context(), req, 1 << 20);
    EXPECT_TRUE(res.ok()) << res.error().Text();
    if (!res) return {};
    for (const std::string& line : res->header.Values("Set-Cookie")) {
      std::string pair = line.substr(0, line.find(';'));
      size_t eq = pair.find('=');
      if (eq == std::string::npos) continue;
      if (line.find("Max-Age=0") != std::string::npos) {
        jar.erase(pair.substr(0, eq));
      } else {
        jar[pair.substr(0, eq)] = pair.substr(eq + 1);
      }
    }
    return *res;
  }

  std::string origin_;
  std::shared_ptr<http::Client> client_;
};

// A sandbox firewall with its web GUI certificate, the stand-in relay and Google behind it. The
// service is started by startService, on settings that writeSettings or setup wrote.
class Firewall : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(logMu_);
      logs_.emplace_back(line.substr(std::min<size_t>(line.size(), 20)));  // without date and time
    });
    char tmpl[] = "/tmp/vantor-service-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    standins::SandboxOptions opts;
    opts.users = {{"alice", "alice@example.test", "", ""}, {"bob", "bob@example.test", "1", ""}};
    ASSERT_TRUE(standins::MakeOPNsenseRoot(root_, opts).ok());
    pki_ = must(http::testing::PKI::New());
    // The web GUI's certificate, which the service answers with.
    http::testing::LeafFiles gui = must(pki_->Issue("webgui", {"fw.example.test"}));
    std::string guiDir = JoinPath(root_, "usr/local/etc/lighttpd_webgui");
    ASSERT_TRUE(MakeDirs(guiDir, 0755).ok());
    ASSERT_TRUE(WriteFile(JoinPath(guiDir, "cert.pem"), must(ReadFile(gui.cert))).ok());
    ASSERT_TRUE(WriteFile(JoinPath(guiDir, "key.pem"), must(ReadFile(gui.key))).ok());

    relay_ = must(standins::Relay::Start(*pki_, {"api.example.test", "acme.login.example.test"}));
    idps_ = must(standins::Providers::Start(*pki_));
    sdk::ProviderInfo google;
    google.ID = "google";
    google.Managed = true;
    google.ManagedClientID = "relay-google-client";
    relay_->SetProviders({google}, true);
  }

  std::string relayOrigin() const { return "https://acme.login.example.test:" + std::to_string(relay_->Port()); }

  void writeSettings() {
    ASSERT_TRUE(MakeDirs(settingsDir(root_), 0755).ok());
    config c;
    c.Slug = "acme";
    c.Relay = relayOrigin();
    c.AppURL = "https://fw.example.test:7443";
    c.Providers["google"] = bridge::Managed();
    ASSERT_TRUE(c.save(settingsDir(root_)).ok());
  }

  void startService() {
    http::ClientOptions co = idps_->ClientOptions();
    std::string relayPort = std::to_string(relay_->Port());
    co.connectTo["api.example.test:" + relayPort] = "127.0.0.1:" + relayPort;
    service_ = must(listen(root_, "127.0.0.1:0", http::NewClient(co)));
    std::string port = std::to_string(service_->Port());
    http::ClientOptions bo;
    bo.caFile = pki_->CAFile();
    bo.connectTo["fw.example.test:" + port] = "127.0.0.1:" + port;
    origin_ = "https://fw.example.test:" + port;
    browser_ = std::make_unique<Browser>(origin_, bo);
    wt::AuthenticatorConfig dc;
    dc.origin = service_->srv->signIn->Auth->Origin();
    device_ = std::make_unique<wt::Authenticator>(dc);
  }

  void TearDown() override {
    service_.reset();
    log::SetSink(nullptr);
    EXPECT_TRUE(RemoveAll(root_).ok());
  }

  // OPNsense's login link.
  http::ClientResponse Begin(Browser& b, const std::string& state = kState) {
    http::Values q;
    q.Set("redirect_uri", kCallback);
    q.Set("state", state);
    return b.Get("/signin?" + q.Encode());
  }
  // The method of the last transaction of type ("oauth" or "passkey"), and its index.
  const sdk::MethodReq* method(const standins::Relay::Txn& t, const std::string& type, int64_t& index) {
    for (size_t i = 0; i < t.req.Methods.size(); ++i) {
      if (t.req.Methods[i].Type == type) {
        index = static_cast<int64_t>(i);
        return &t.req.Methods[i];
      }
    }
    ADD_FAILURE() << "no " << type << " method in transaction " << t.id;
    return nullptr;
  }
  void proveWithGoogle(const std::string& email) {
    standins::Relay::Txn t = *relay_->Last();
    int64_t index = 0;
    const sdk::MethodReq* m = method(t, "oauth", index);
    ASSERT_NE(m, nullptr);
    sdk::TxnResult r;
    r.Type = "oauth";
    r.Mode = m->Mode;
    r.Provider = m->Provider;
    r.State = m->State;
    standins::IDTokenSpec claims;
    claims.provider = "google";
    claims.audience = "relay-google-client";
    claims.nonce = m->Nonce;
    claims.user.email = email;
    r.IDToken = must(idps_->MintIDToken(claims));
    relay_->Complete(t.id, index, r);
  }
  // The device answers the last transaction's passkey method (a registration or an assertion).
  void usePasskey(const std::string& action) {
    standins::Relay::Txn t = *relay_->Last();
    int64_t index = 0;
    const sdk::MethodReq* m = method(t, "passkey", index);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->Action, action);
    sdk::TxnResult r;
    r.Type = "passkey";
    r.Action = action;
    r.Response = must(action == "register" ? device_->Register(json::value(m->Options), {})
                                           : device_->Assert(json::value(m->Options)));
    relay_->Complete(t.id, index, r);
  }
  // The relay sends the browser back to the last transaction's return address.
  http::ClientResponse Return(Browser& b) { return b.Get(b.Local(relay_->Last()->req.ReturnURL)); }

  // The callback's token verified with the key setup publishes (the public half of result.key);
  // returns its payload.
  json::object verifiedResult(const http::ClientResponse& at) {
    EXPECT_EQ(at.status, 302) << at.body;
    std::string loc = at.header.Get("Location");
    std::string prefix = std::string(kCallback) + "?result=";
    EXPECT_EQ(loc.rfind(prefix, 0), 0u) << loc;
    if (loc.rfind(prefix, 0) != 0) return {};
    http::Values q = http::Values::Parse(loc.substr(loc.find('?') + 1));
    jose::JWS jws = must(jose::Parse(q.Get("result")));
    // The key as setup publishes it for the web GUI; before any setup, the public half of result.key.
    std::string webgui = JoinPath(settingsDir(root_), "webgui.json");
    jose::Key published =
        Exists(webgui)
            ? must(jose::Key::FromPEM(std::string(must(json::Parse(must(ReadFile(webgui)))).at("key").as_string())))
            : must(jose::Key::FromSPKI(must(bridge::LoadKey(JoinPath(settingsDir(root_), "result.key"))).SPKI()));
    EXPECT_TRUE(jose::Verify(jws, published, {"RS256"}).ok());
    EXPECT_EQ(json::Marshal(jws.header), R"({"alg":"RS256","typ":"JWT"})");
    json::object payload = must(json::Parse(jws.payload)).as_object();
    EXPECT_EQ(payload.at("exp").to_number<int64_t>() - payload.at("iat").to_number<int64_t>(), 60);
    return payload;
  }

  std::vector<std::string> logsOf(const std::string& msg) {
    std::lock_guard lock(logMu_);
    std::vector<std::string> out;
    for (const std::string& l : logs_) {
      if (l.find(" " + msg + " ") != std::string::npos || l.find(" " + msg + "\n") != std::string::npos) {
        out.push_back(l);
      }
    }
    return out;
  }

  std::string root_, origin_;
  std::unique_ptr<http::testing::PKI> pki_;
  std::unique_ptr<standins::Relay> relay_;
  std::unique_ptr<standins::Providers> idps_;
  std::unique_ptr<listening> service_;
  std::unique_ptr<Browser> browser_;
  std::unique_ptr<wt::Authenticator> device_;
  std::mutex logMu_;
  std::vector<std::string> logs_;
};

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
  EXPECT_EQ(listening[0].rfind("INFO listening browser=127.0.0.1:0 relay=https://acme.login.example.test:", 0), 0u)
      << listening[0];
  EXPECT_NE(listening[0].find(" app_url=https://fw.example.test:7443 hosts="), std::string::npos) << listening[0];

  http::ClientResponse started = Begin(*browser_);
  ASSERT_EQ(started.status, 302) << started.body;
  EXPECT_EQ(started.header.Get("Location").rfind("https://api.example.test:", 0), 0u);
  proveWithGoogle("Alice@Example.test");
  http::ClientResponse offer = Return(*browser_);
  ASSERT_EQ(offer.status, 200) << offer.body;
  EXPECT_NE(offer.body.find(R"(action="/passkey")"), std::string::npos);
  http::Values skip;
  skip.Set("flow", relay_->Last()->req.ReturnURL.substr(relay_->Last()->req.ReturnURL.find("flow=") + 5));
  skip.Set("choice", "skip");
  json::object payload = verifiedResult(browser_->Post("/passkey", skip));
  EXPECT_EQ(payload.at("sub").as_string(), "alice");
  EXPECT_EQ(payload.at("state").as_string(), kState);
  EXPECT_EQ(browser_->jar.count("opnsense_passkey_later"), 1u);

  // One request line per request, with the status that was sent.
  std::vector<std::string> requests = logsOf("request");
  ASSERT_EQ(requests.size(), 3u);
  const char* want[][2] = {{"GET", "/signin"}, {"GET", "/done"}, {"POST", "/passkey"}};
  const int statuses[] = {302, 200, 302};
  for (size_t i = 0; i < 3; ++i) {
    std::string expected = std::string("INFO request method=") + want[i][0] + " host=fw.example.test:" +
                           std::to_string(service_->Port()) + " path=" + want[i][1] +
                           " status=" + std::to_string(statuses[i]) + " remote=127.0.0.1:";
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
  std::string ret = relay_->Last()->req.ReturnURL;
  ASSERT_EQ(Return(*browser_).status, 200);
  http::Values add;
  add.Set("flow", ret.substr(ret.find("flow=") + 5));
  add.Set("choice", "add");
  http::ClientResponse toRelay = browser_->Post("/passkey", add);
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
  EXPECT_EQ(second.error().Text().rfind("listen tcp " + address + ": ", 0), 0u) << second.error().Text();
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
                 if (program == "/usr/local/bin/php") return RunResult{R"({"name":"alice","created":false})", std::nullopt};
                 if (line == "service vantor status") return RunResult{"vantor is running as pid 4242.\n", std::nullopt};
                 return RunResult{};
               },
               [](int) { return Ok(); }};
  }
  std::string command(Result<> (*cmd)(Sys&, const std::vector<std::string>&), const std::vector<std::string>& args) {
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
  EXPECT_EQ(command(setup, {"--slug", "acme", "--app-url", "https://fw.example.test:7443", "--relay", relayOrigin(),
                            "--admin", "Alice@Example.test"}),
            "The login page offers Vantor.\n"
            "alice (alice@example.test) is an administrator.\n"
            "Open https://fw.example.test and choose \"Login using Vantor\".\n");
  EXPECT_EQ(calls_, (std::vector<std::string>{
                        "/usr/local/bin/php /usr/local/opnsense/scripts/vantor/admin.php alice@example.test",
                        "service vantor restart"}));
  startService();  // what the restart did

  EXPECT_EQ(command(status), "version    1.0.0\n"
                             "service    vantor is running as pid 4242.\n"
                             "answering  yes\n"
                             "sign-in    " + relayOrigin() + "\n"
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
  EXPECT_EQ(printed, "Open this link to add a passkey for alice@example.test (valid 10 minutes, once):\n"
                     "https://fw.example.test:7443/passkey/add?code=" + code + "\n");
  ASSERT_EQ(code.size(), 48u);
  http::Values form;
  form.Set("code", code);
  ASSERT_EQ(browser_->Post("/passkey/add", form).status, 303);
  usePasskey("register");
  EXPECT_EQ(Return(*browser_).status, 200);

  std::string listed = command(passkeys, {"list"});
  std::vector<bridge::Passkey> all = must(bridge::Passkeys(JoinPath(settingsDir(root_), "passkeys.json")).All());
  ASSERT_EQ(all.size(), 1u);
  const std::string id = all[0].CredentialID;
  EXPECT_EQ(all[0].Name, "Firefox on Linux");
  EXPECT_EQ(listed, AlignTabs("USER\tPASSKEY\tADDED\tID\nalice@example.test\tFirefox on Linux\t" +
                              DateOf(*all[0].Added) + "\t" + id.substr(0, 12) + "\n"));
  EXPECT_EQ(command(passkeys, {"remove", id.substr(0, 6)}), "Removed alice@example.test's passkey Firefox on Linux.\n");
  EXPECT_EQ(command(passkeys, {}), "No passkeys.\n");

  EXPECT_EQ(command(uninstall),
            "Removed Vantor from the login page, with its settings and passkeys; users stay. Remove the "
            "package with: pkg delete os-vantor\n");
  EXPECT_FALSE(Exists(settingsDir(root_)));
  EXPECT_EQ(calls_.back(), "service vantor onestop");
}

}  // namespace
}  // namespace vantor::opnsense
