#include "bench/service/firewall.h"

#include <stdlib.h>

#include <charconv>
#include <vector>

#include "integrations/opnsense/cmd/vantor-opnsense/config.h"
#include "integrations/opnsense/cmd/vantor-opnsense/sandbox_testing.h"
#include "lib/base/context.h"
#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "lib/jose/jws.h"
#include "standins/opnsense_root.h"

namespace vantor::bench {
namespace {

// SignIn sends this as redirect_uri, and checkResult requires the final Location to start with it
// plus "?result=", so the two uses must agree.
constexpr const char* kCallback = "https://fw.example.test/api/vantor/auth/callback";
constexpr const char* kEmail = "alice@example.test";
// The relay's certificate is issued for these names; the "acme.login" one is the host in the relay
// origin that New writes into the settings.
const std::vector<std::string> kRelayNames = {"api.example.test", "acme.login.example.test"};

}  // namespace

Result<> MakeFirewall(const std::string& root, const std::string& certFile,
                      const std::string& keyFile, const std::string& relay) {
  standins::SandboxOptions opts;
  opts.users = {{"alice", kEmail, "", ""}};
  if (Result<> r = standins::MakeOPNsenseRoot(root, opts); !r) return r;
  if (Result<> r = opnsense::testing::WriteWebGUICert(root, certFile, keyFile); !r) return r;
  return opnsense::testing::WriteSettings(root, relay);
}

Browser::Browser(std::string origin, const http::ClientOptions& opts)
    : origin_(std::move(origin)), client_(http::NewClient(opts)) {}

Result<http::ClientResponse> Browser::Get(const std::string& target) {
  return send("GET", target, "");
}

Result<http::ClientResponse> Browser::Post(const std::string& target, const http::Values& form) {
  return send("POST", target, form.Encode());
}

Result<http::ClientResponse> Browser::send(const std::string& method, const std::string& target,
                                           const std::string& body) {
  // Absolute https URLs, such as the relay's ReturnURL, are used as they are; anything else is a
  // path on origin_.
  std::string url = target.rfind("https://", 0) == 0 ? target : origin_ + target;
  http::ClientRequest req = opnsense::testing::BrowserRequest(origin_, method, url, jar, body);
  Result<http::ClientResponse> res = client_->Do(Context(), req, 1 << 20);
  // Cookies are taken only from responses that arrived; a failed request leaves the jar as it was.
  if (res) opnsense::testing::KeepCookies(jar, *res);
  return res;
}

Result<std::unique_ptr<Firewall>> Firewall::New() {
  std::unique_ptr<Firewall> f(new Firewall());
  // mkdtemp fills in the XXXXXX in place, so tmpl then names the new folder; root_ is set only
  // after that succeeds, so the destructor removes it on any later error and removes nothing when
  // mkdtemp failed.
  char tmpl[] = "/tmp/vantor-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return Error("cannot make a folder under /tmp");
  f->root_ = tmpl;
  auto pki = http::testing::PKI::New();
  if (!pki) return pki.error();
  f->pki_ = std::move(*pki);
  auto gui = f->pki_->Issue("webgui", {"fw.example.test"});
  if (!gui) return gui.error();
  auto relay = standins::Relay::Start(*f->pki_, kRelayNames);
  if (!relay) return relay.error();
  f->relay_ = std::move(*relay);
  auto idps = standins::Providers::Start(*f->pki_);
  if (!idps) return idps.error();
  f->idps_ = std::move(*idps);
  sdk::ProviderInfo google;
  google.ID = "google";
  google.Managed = true;
  // This is the audience proveWithGoogle puts in the ID tokens it mints, so the service's check of
  // them matches.
  google.ManagedClientID = "relay-google-client";
  f->relay_->SetProviders({google}, true);
  std::string relayOrigin = "https://acme.login.example.test:" + std::to_string(f->relay_->Port());
  if (Result<> r = MakeFirewall(f->root_, gui->cert, gui->key, relayOrigin); !r) return r.error();
  return f;
}

// The child is stopped and reaped first, so the service is no longer running in root_ when the
// folder is removed.
Firewall::~Firewall() {
  service_.reset();
  if (!root_.empty()) (void)RemoveAll(root_);
}

Result<std::chrono::nanoseconds> Firewall::StartService(const std::string& serviceBinary) {
  http::ClientOptions co = idps_->ClientOptions();
  std::string relayPort = std::to_string(relay_->Port());
  // The service's client keeps the relay's host name for the TLS check but connects to loopback at
  // the relay's port.
  co.connectTo["api.example.test:" + relayPort] = "127.0.0.1:" + relayPort;
  // Port 0 lets the system choose a free port; the service reports the one it got on its standard
  // output.
  std::vector<std::string> argv = {serviceBinary, root_, "127.0.0.1:0", "--ca", co.caFile};
  for (const auto& [from, to] : co.connectTo) {
    argv.emplace_back("--connect-to");
    argv.push_back(from + "=" + to);
  }
  std::string errFile = JoinPath(root_, "service.log");
  auto spawned = std::chrono::steady_clock::now();
  auto child = Child::Spawn(argv, errFile);
  if (!child) return child.error();
  service_.emplace(std::move(*child));
  std::optional<std::string> line = service_->ReadLine(std::chrono::seconds(20));
  unsigned port = 0;
  if (line && line->rfind("port ", 0) == 0) {
    // Parses what follows "port " (five characters): "port 8443" gives 8443, while "port 84x" or
    // "port 70000" become 0 and count as a failure, as does a missing or timed-out line.
    auto [end, ec] = std::from_chars(line->data() + 5, line->data() + line->size(), port);
    if (ec != std::errc() || end != line->data() + line->size() || port > 65535) port = 0;
  }
  if (port == 0) {
    // The child is stopped before its standard error file is read, and that text goes into the
    // error.
    service_.reset();
    Result<std::string> log = ReadFile(errFile);
    return Error("service did not report its port: " +
                 (log ? std::string(TrimSpace(*log)) : std::string()));
  }
  // Measured before the key is read, so took covers only the time from the spawn to the port line.
  std::chrono::nanoseconds took = std::chrono::steady_clock::now() - spawned;
  port_ = static_cast<uint16_t>(port);
  Result<std::string> pem = ReadFile(JoinPath(opnsense::settingsDir(root_), "result.key"));
  if (!pem) return pem.error();
  auto key = jose::Key::FromPEM(*pem);
  if (!key) return key.error();
  // checkResult verifies every result token with this key.
  resultKey_ = std::move(*key);
  return took;
}

std::unique_ptr<Browser> Firewall::NewBrowser() const {
  std::string port = std::to_string(port_);
  http::ClientOptions bo;
  bo.caFile = pki_->CAFile();
  // The browser keeps fw.example.test for SNI and the certificate check while the connection goes
  // to the service on loopback.
  bo.connectTo["fw.example.test:" + port] = "127.0.0.1:" + port;
  return std::make_unique<Browser>("https://fw.example.test:" + port, bo);
}

Result<> Firewall::proveWithGoogle() {
  // Only the relay's latest transaction is used, so one sign-in at a time; the /signin request
  // before this call must have created it.
  std::optional<standins::Relay::Txn> t = relay_->Last();
  if (!t) return Error("relay: no transaction");
  // The first oauth method wins, and its index i tells the relay which method was completed.
  for (size_t i = 0; i < t->req.Methods.size(); ++i) {
    const sdk::MethodReq& m = t->req.Methods[i];
    if (m.Type != "oauth") continue;
    standins::IDTokenSpec claims;
    claims.provider = "google";
    claims.audience = "relay-google-client";
    // The method's nonce is copied into the ID token so that the service's nonce check passes.
    claims.nonce = m.Nonce;
    claims.user.email = kEmail;
    Result<std::string> idToken = idps_->MintIDToken(claims);
    if (!idToken) return idToken.error();
    sdk::TxnResult r;
    r.Type = "oauth";
    r.Mode = m.Mode;
    r.Provider = m.Provider;
    r.State = m.State;
    r.IDToken = *idToken;
    relay_->Complete(t->id, static_cast<int64_t>(i), r);
    return Ok();
  }
  return Error("relay: transaction " + t->id + " offers no oauth method");
}

Result<> Firewall::checkResult(const http::ClientResponse& at, const std::string& state) {
  std::string loc = at.header.Get("Location");
  std::string prefix = std::string(kCallback) + "?result=";
  if (at.status != 302 || loc.rfind(prefix, 0) != 0) {
    return Error("callback: status " + std::to_string(at.status) + " to \"" + loc + "\"");
  }
  // The query after the first '?' is parsed and its result parameter is taken as a compact JWS.
  auto jws = jose::Parse(http::Values::Parse(loc.substr(loc.find('?') + 1)).Get("result"));
  if (!jws) return jws.error().Wrap("result token");
  if (Result<> v = jose::Verify(*jws, *resultKey_, {"RS256"}); !v)
    return v.error().Wrap("result token");
  auto payload = json::Parse(jws->payload);
  if (!payload || !payload->is_object()) return Error("result token: payload is not an object");
  const json::object& o = payload->as_object();
  const json::value* sub = o.if_contains("sub");
  const json::value* st = o.if_contains("state");
  // True only for a present string value equal to want; a missing claim or a claim of another type
  // fails.
  auto is = [](const json::value* v, std::string_view want) {
    return v != nullptr && v->is_string() && v->get_string() == want;
  };
  if (!is(sub, "alice") || !is(st, state)) {
    return Error("result token: " + jws->payload);
  }
  return Ok();
}

Result<> Firewall::SignIn(Browser& b) {
  // signIns_ makes each state distinct, for example "bench-state-0-0123456789" on the first
  // sign-in; checkResult requires it back in the token.
  std::string state = "bench-state-" + std::to_string(signIns_++) + "-0123456789";
  http::Values q;
  q.Set("redirect_uri", kCallback);
  q.Set("state", state);
  Result<http::ClientResponse> started = b.Get("/signin?" + q.Encode());
  if (!started) return started.error().Wrap("signin");
  if (started->status != 302) return Error("signin: status " + std::to_string(started->status));
  if (Result<> r = proveWithGoogle(); !r) return r;
  // Last() has a value here because proveWithGoogle has just succeeded with it.
  std::string back = relay_->Last()->req.ReturnURL;
  Result<http::ClientResponse> done = b.Get(back);
  if (!done) return done.error().Wrap("done");
  if (done->status == 200) {  // the passkey offer, to a browser that never declined it
    http::Values skip;
    // The flow is everything after "flow=" in the return URL: ".../done?flow=abc" gives "abc".
    skip.Set("flow", back.substr(back.find("flow=") + 5));
    skip.Set("choice", "skip");
    done = b.Post("/passkey", skip);
    if (!done) return done.error().Wrap("passkey");
  }
  return checkResult(*done, state);
}

}  // namespace vantor::bench
