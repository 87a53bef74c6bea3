// Test support for the service's tests: a sandbox firewall (OPNsense's files, the web GUI
// certificate of a test CA), the stand-in relay and Google behind it, the real HTTPS listener,
// and a browser that speaks TLS to it and keeps its cookies; the relay's part of a sign-in (an
// ID token, a software authenticator's answer) and the check of the callback's token with the
// key setup publishes. One fixture per test; the browser is used from one thread at a time.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

#include "integrations/bridge/files.h"
#include "integrations/opnsense/cmd/vantor-opnsense/cli.h"
#include "integrations/opnsense/cmd/vantor-opnsense/commands.h"
#include "integrations/opnsense/cmd/vantor-opnsense/config.h"
#include "integrations/opnsense/cmd/vantor-opnsense/main.h"
#include "integrations/opnsense/cmd/vantor-opnsense/sandbox_testing.h"
#include "integrations/opnsense/cmd/vantor-opnsense/server.h"
#include "lib/base/files.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/base/tabs.h"
#include "lib/base/testing/must.h"
#include "lib/http/testing/pki.h"
#include "lib/jose/jws.h"
#include "lib/webauthn/testing/authenticator.h"
#include "standins/opnsense_root.h"
#include "standins/providers.h"
#include "standins/relay.h"

namespace vantor::opnsense::testing {

namespace wt = webauthn::testing;

using vantor::testing::must;

inline constexpr const char* kCallback = "https://fw.example.test/api/vantor/auth/callback";
inline constexpr const char* kState = "opnsense-state-0123456789";

// A browser at https://fw.example.test:<port> over real TLS: it trusts the test CA, keeps the
// cookies it is given (dropping those with Max-Age=0) and sends them back, and sends Origin on
// POST as a browser does for a form of the same origin.
class Browser {
 public:
  Browser(std::string origin, const http::ClientOptions& opts)
      : origin_(std::move(origin)), client_(http::NewClient(opts)) {}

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
  http::ClientResponse send(const std::string& method, const std::string& target,
                            const std::string& body) {
    http::ClientRequest req = BrowserRequest(origin_, method, origin_ + target, jar, body);
    Result<http::ClientResponse> res = client_->Do(Context(), req, 1 << 20);
    EXPECT_TRUE(res.ok()) << res.error().Text();
    if (!res) return {};
    KeepCookies(jar, *res);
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
    ASSERT_TRUE(WriteWebGUICert(root_, gui.cert, gui.key).ok());

    relay_ = must(standins::Relay::Start(*pki_, {"api.example.test", "acme.login.example.test"}));
    idps_ = must(standins::Providers::Start(*pki_));
    sdk::ProviderInfo google;
    google.ID = "google";
    google.Managed = true;
    google.ManagedClientID = "relay-google-client";
    relay_->SetProviders({google}, true);
  }

  std::string relayOrigin() const {
    return "https://acme.login.example.test:" + std::to_string(relay_->Port());
  }

  void writeSettings() { ASSERT_TRUE(WriteSettings(root_, relayOrigin()).ok()); }

  // The options of the service's HTTP client: the providers' CA and host names, and the relay's
  // API host, all on loopback.
  http::ClientOptions serviceClientOptions() const {
    http::ClientOptions co = idps_->ClientOptions();
    std::string relayPort = std::to_string(relay_->Port());
    co.connectTo["api.example.test:" + relayPort] = "127.0.0.1:" + relayPort;
    return co;
  }

  void startService() { startService(serviceClientOptions()); }
  // The service through listen(), its sign-in using a client with these options.
  void startService(const http::ClientOptions& co) {
    service_ = must(listen(root_, "127.0.0.1:0", http::NewClient(co)));
    afterStart();
  }
  // The service's server (routes, certificate files) behind a listener with these limits, its
  // certificate source reading the time from certClock; otherwise what listen() starts, without
  // the host refresh.
  void startServiceWith(const http::ServerOptions& limits, Clock certClock) {
    std::shared_ptr<server> srv =
        must(server::newServer(root_, http::NewClient(serviceClientOptions())));
    srv->certs = std::make_unique<http::Certs>(srv->certs->Pairs, std::move(certClock));
    auto l = std::make_unique<listening>();
    l->srv = srv;
    l->https = must(http::Server::Start(
        "127.0.0.1:0", [srv](http::ResponseWriter& w, http::Request& q) { srv->ServeHTTP(w, q); },
        srv->certs.get(), limits));
    service_ = std::move(l);
    afterStart();
  }
  void afterStart() {
    std::string port = std::to_string(service_->Port());
    origin_ = "https://fw.example.test:" + port;
    browser_ = newBrowser();
    wt::AuthenticatorConfig dc;
    dc.origin = service_->srv->signIn->Auth->Origin();
    device_ = std::make_unique<wt::Authenticator>(dc);
  }
  // Another browser of the service's origin, with no cookies.
  std::unique_ptr<Browser> newBrowser() const {
    std::string port = std::to_string(service_->Port());
    http::ClientOptions bo;
    bo.caFile = pki_->CAFile();
    bo.connectTo["fw.example.test:" + port] = "127.0.0.1:" + port;
    return std::make_unique<Browser>(origin_, bo);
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
  const sdk::MethodReq* method(const standins::Relay::Txn& t, const std::string& type,
                               int64_t& index) {
    for (size_t i = 0; i < t.req.Methods.size(); ++i) {
      if (t.req.Methods[i].Type == type) {
        index = static_cast<int64_t>(i);
        return &t.req.Methods[i];
      }
    }
    ADD_FAILURE() << "no " << type << " method in transaction " << t.id;
    return nullptr;
  }
  void proveWithGoogle(const std::string& email) { proveWithGoogleAt(relay_->Last()->id, email); }
  // The relay's transaction id in the address a sign-in's start sent the browser to.
  static std::string txnOf(const http::ClientResponse& started) {
    std::string loc = started.header.Get("Location");
    size_t at = loc.rfind("/t/");
    EXPECT_NE(at, std::string::npos) << "no transaction in " << loc;
    return at == std::string::npos ? "" : loc.substr(at + 3);
  }
  // Google's answer to transaction txn for email, its ID token signed with the keys of that
  // generation (0: the current one).
  void proveWithGoogleAt(const std::string& txn, const std::string& email, int generation = 0) {
    std::optional<standins::Relay::Txn> found = relay_->Get(txn);
    ASSERT_TRUE(found.has_value()) << "no transaction " << txn;
    const standins::Relay::Txn& t = *found;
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
    claims.generation = generation;
    r.IDToken = must(idps_->MintIDToken(claims));
    relay_->Complete(t.id, index, r);
  }
  // The device answers the last transaction's passkey method (a registration or an assertion).
  void usePasskey(const std::string& action) { usePasskeyAt(relay_->Last()->id, action); }
  void usePasskeyAt(const std::string& txn, const std::string& action) {
    std::optional<standins::Relay::Txn> found = relay_->Get(txn);
    ASSERT_TRUE(found.has_value()) << "no transaction " << txn;
    const standins::Relay::Txn& t = *found;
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
  // The browser answers the passkey offer of the last transaction's flow with choice ("add"
  // or "skip").
  http::ClientResponse answerOffer(Browser& b, const std::string& choice) {
    std::string ret = relay_->Last()->req.ReturnURL;
    size_t at = ret.find("flow=");
    EXPECT_NE(at, std::string::npos) << "no flow in " << ret;
    http::Values form;
    form.Set("flow", at == std::string::npos ? "" : ret.substr(at + 5));
    form.Set("choice", choice);
    return b.Post("/passkey", form);
  }
  // The relay sends the browser back to the last transaction's return address.
  http::ClientResponse Return(Browser& b) { return ReturnFrom(b, relay_->Last()->id); }
  http::ClientResponse ReturnFrom(Browser& b, const std::string& txn) {
    std::optional<standins::Relay::Txn> t = relay_->Get(txn);
    EXPECT_TRUE(t.has_value()) << "no transaction " << txn;
    return t ? b.Get(b.Local(t->req.ReturnURL)) : http::ClientResponse{};
  }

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
    // The key as setup publishes it for the web GUI; before any setup, the public half of
    // result.key.
    std::string webgui = JoinPath(settingsDir(root_), "webgui.json");
    jose::Key published =
        Exists(webgui)
            ? must(jose::Key::FromPEM(
                  std::string(must(json::Parse(must(ReadFile(webgui)))).at("key").as_string())))
            : must(jose::Key::FromSPKI(
                  must(bridge::LoadKey(JoinPath(settingsDir(root_), "result.key"))).SPKI()));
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
      if (l.find(" " + msg + " ") != std::string::npos ||
          l.find(" " + msg + "\n") != std::string::npos) {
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

}  // namespace vantor::opnsense::testing
