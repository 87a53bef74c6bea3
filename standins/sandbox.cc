/*
 * Starts a fresh test CA, the relay and the providers on loopback, then has both sides agree on
 * the same client IDs and secrets and writes the CA, a web GUI leaf and a JSON description into a
 * folder. Description reads live ports, so it needs relay_ and providers_ set by Start first. A
 * loopback control server holds a pointer to the same Standins and takes the relay down or up. The
 * free functions read the root and serve options, copy certificates into a sandbox root, and
 * answer for the programs that the administrative commands would run.
 */
#include "standins/sandbox.h"

#include "integrations/opnsense/cmd/vantor-opnsense/opnsense.h"
#include "lib/base/files.h"
#include "lib/base/strings.h"

namespace vantor::standins {
namespace {

// The relay's own client at Google for managed sign-ins, and the firewall's own clients.
constexpr const char* kManagedClient = "relay-google-client";
// The managed secret goes to the relay and to the providers only; Description's "google" entry
// stays empty.
constexpr const char* kManagedSecret = "relay-google-secret";
constexpr const char* kOIDCClient = "fw-oidc-client";
constexpr const char* kOIDCSecret = "fw-oidc-secret";
constexpr const char* kGitHubClient = "fw-github-client";
constexpr const char* kGitHubSecret = "fw-github-secret";

// The picture path is built from sub, so each distinct sub gets its own picture; publicEmail is
// always false here.
ProviderUser account(std::string sub, std::string name, std::string email, bool verified) {
  ProviderUser u;
  u.sub = std::move(sub);
  u.name = std::move(name);
  u.email = std::move(email);
  u.emailVerified = verified;
  u.picture = "https://cdn.example.test/u/" + u.sub + ".png";
  u.publicEmail = false;
  return u;
}

// The relay's catalogue: Google managed by the relay, GitHub and the generic provider for the
// firewall's own clients.
std::vector<sdk::ProviderInfo> catalogue() {
  sdk::ProviderInfo google;
  google.ID = "google";
  google.Name = "Google";
  google.Kind = "oidc";
  google.Managed = true;
  google.ManagedClientID = kManagedClient;
  google.AuthorizationEndpoint = "https://accounts.google.com/o/oauth2/v2/auth";
  google.TokenEndpoint = "https://oauth2.googleapis.com/token";
  google.Issuer = "https://accounts.google.com";
  google.JWKSURI = "https://www.googleapis.com/oauth2/v3/certs";
  google.Scopes = {"openid", "email", "profile"};
  sdk::ProviderInfo github;
  github.ID = "github";
  github.Name = "GitHub";
  github.Kind = "oauth2";
  sdk::ProviderInfo oidc;
  oidc.ID = "oidc";
  oidc.Name = "Example IdP";
  oidc.Kind = "oidc";
  return {google, github, oidc};
}

// The whole file is read into memory first, so a read error returns before the destination is
// written.
Result<> copyFile(const std::string& from, const std::string& to) {
  Result<std::string> text = ReadFile(from);
  if (!text) return text.error();
  return WriteFile(to, *text);
}

// "host:port" with a non-empty host and a port of digits.
bool isHostPort(std::string_view s) {
  // rfind takes the last colon, so "::1:443" splits into host "::1" and port "443"; a leading or
  // trailing colon is refused.
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == s.size()) return false;
  std::string_view port = s.substr(colon + 1);
  // Only the length (at most five) and the digits are checked.
  return port.size() <= 5 && port.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::vector<LoginChoice> TestAccounts() {
  return {
      {"Alice", account("1001", "Alice Example", "alice@example.test", true)},
      {"Alice, email not verified", account("1002", "Alice Example", "alice@example.test", false)},
      {"Shared address (two OPNsense users)",
       account("1003", "Team Mailbox", "shared@example.test", true)},
      {"Dave (disabled in OPNsense)", account("1004", "Dave Example", "dave@example.test", true)},
      {"Erin", account("1005", "Erin Example", "erin@example.test", true)},
  };
}

// On any early return the partly built Standins is released through s.
Result<std::unique_ptr<Standins>> Standins::Start(const std::string& dir) {
  std::unique_ptr<Standins> s(new Standins());
  s->dir_ = dir;
  if (Result<> r = MakeDirs(dir, 0755); !r) return r.error();
  auto pki = http::testing::PKI::New();
  if (!pki) return pki.error();
  s->pki_ = std::move(*pki);
  // The leaf names the firewall, localhost and both loopback addresses, so a GUI served with it
  // verifies under any of them.
  auto gui = s->pki_->Issue("webgui", {kFirewallHost, "localhost", "127.0.0.1", "::1"});
  if (!gui) return gui.error();
  for (auto [from, to] :
       {std::pair{s->pki_->CAFile(), "ca.pem"}, std::pair{gui->cert, "webgui.pem"},
        std::pair{gui->key, "webgui-key.pem"}}) {
    if (Result<> r = copyFile(from, JoinPath(dir, to)); !r) return r.error();
  }
  auto relay = Relay::Start(*s->pki_, {kRelayAPIHost, kRelayHost});
  if (!relay) return relay.error();
  s->relay_ = std::move(*relay);
  auto providers = Providers::Start(*s->pki_);
  if (!providers) return providers.error();
  s->providers_ = std::move(*providers);

  Relay& r = *s->relay_;
  Providers& p = *s->providers_;
  // The origin needs the relay's real port, known only after Relay::Start has bound it.
  r.SetBrowserOrigin(std::string("https://") + kRelayHost + ":" + std::to_string(r.Port()));
  r.SetProviders(catalogue(), true);
  r.SetManagedClient("google", {kManagedClient, kManagedSecret});
  // The relay's outgoing client is built from the providers' ClientOptions.
  r.SetHTTPClient(http::NewClient(p.ClientOptions()));
  // Each registration reuses a constant that is also given to the relay or written into
  // Description, so both sides agree; note the generic provider registers as "idp" while the
  // catalogue ID is "oidc".
  p.RegisterClient("google", kManagedClient, kManagedSecret);
  p.RegisterClient("idp", kOIDCClient, kOIDCSecret);
  p.RegisterClient("github", kGitHubClient, kGitHubSecret);
  p.SetLoginChoices(TestAccounts());

  // The raw pointer is safe to use while control_ runs: ~Standins stops control_ in its body,
  // before any member is destroyed.
  Standins* self = s.get();
  auto control = http::Server::Start(
      "127.0.0.1:0", [self](http::ResponseWriter& w, http::Request& q) { self->control(w, q); },
      nullptr);
  if (!control) return control.error();
  s->control_ = std::move(*control);
  // Written after control_ starts so the file's controlPort is the bound port, not 0.
  std::string description = json::Marshal(s->Description(), 2) + "\n";
  if (Result<> w = WriteFile(JoinPath(dir, "standins.json"), description); !w) return w.error();
  return s;
}

// The other members are released afterwards in reverse declaration order: providers_, relay_, then
// pki_.
Standins::~Standins() {
  if (control_) control_->Stop();
}

json::object Standins::Description() const {
  std::string relayPort = std::to_string(relay_->Port());
  std::string providersPort = std::to_string(providers_->Port());
  json::object connectTo;
  for (const char* host : {kRelayAPIHost, kRelayHost})
    connectTo[std::string(host) + ":" + relayPort] = "127.0.0.1:" + relayPort;
  for (const std::string& host : Providers::HostNames())
    connectTo[host + ":443"] = "127.0.0.1:" + providersPort;
  json::object providers;
  providers["github"] = json::object{{"clientId", kGitHubClient}, {"clientSecret", kGitHubSecret}};
  // Empty because the relay holds Google's client; the firewall needs no ID or secret of its own.
  providers["google"] = json::object{};
  providers["oidc"] = json::object{
      {"clientId", kOIDCClient}, {"clientSecret", kOIDCSecret}, {"issuer", Providers::kIssuer}};
  json::object d;
  d["ca"] = JoinPath(dir_, "ca.pem");
  d["webguiCert"] = JoinPath(dir_, "webgui.pem");
  d["webguiKey"] = JoinPath(dir_, "webgui-key.pem");
  d["relay"] = std::string("https://") + kRelayHost + ":" + relayPort;
  d["relayPort"] = relay_->Port();
  d["providersPort"] = providers_->Port();
  d["controlPort"] = control_ ? control_->Port() : 0;
  d["connectTo"] = std::move(connectTo);
  d["providers"] = std::move(providers);
  return d;
}

// Only POST to the two paths is accepted; GET /relay/down or any other path gets 404. Down reports
// nothing, so only Up can fail (500 with its text); success is 204 with no body.
void Standins::control(http::ResponseWriter& w, http::Request& r) {
  Result<> done = Ok();
  if (r.method == "POST" && r.path == "/relay/down") {
    relay_->Down();
  } else if (r.method == "POST" && r.path == "/relay/up") {
    done = relay_->Up();
  } else {
    return http::Error(w, "no such control", 404);
  }
  if (!done) return http::Error(w, done.error().Text(), 500);
  w.WriteHeader(204);
}

Result<http::ClientOptions> ServeClientOptions(const std::vector<std::string>& args) {
  http::ClientOptions o;
  // Arguments come in name/value pairs, so i steps by two. A repeated --ca, or a repeated
  // --connect-to key, keeps the last value.
  for (size_t i = 0; i < args.size(); i += 2) {
    const std::string& name = args[i];
    if (name != "--ca" && name != "--connect-to") return Error("unknown option " + name);
    if (i + 1 == args.size()) return Error(name + " needs a value");
    const std::string& value = args[i + 1];
    if (name == "--ca") {
      o.caFile = value;
      continue;
    }
    size_t eq = value.find('=');
    if (eq == std::string::npos || !isHostPort(value.substr(0, eq)) ||
        !isHostPort(std::string_view(value).substr(eq + 1))) {
      return Error("--connect-to: expected host:port=address:port, got " + value);
    }
    o.connectTo[value.substr(0, eq)] = value.substr(eq + 1);
  }
  return o;
}

Result<RootArgs> ParseRootArgs(const std::vector<std::string>& args) {
  RootArgs out;
  size_t i = 0;
  // Options are read while an argument starts with "--"; the first one that does not begins the
  // user list.
  for (; i < args.size() && args[i].rfind("--", 0) == 0; i += 2) {
    const std::string& name = args[i];
    if (name != "--webgui-port" && name != "--webgui-cert" && name != "--webgui-key")
      return Error("unknown option " + name);
    if (i + 1 == args.size()) return Error(name + " needs a value");
    // into binds to the field that the option names, so a repeated option overwrites it.
    std::string& into = name == "--webgui-port"   ? out.options.port
                        : name == "--webgui-cert" ? out.cert
                                                  : out.key;
    into = args[i + 1];
  }
  // Fails when exactly one of cert and key is set.
  if (out.cert.empty() != out.key.empty())
    return Error("--webgui-cert and --webgui-key go together");
  for (; i < args.size(); ++i) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : args[i] + ":") {
      if (c != ':') {
        cur += c;
        continue;
      }
      parts.push_back(std::move(cur));
      cur.clear();
    }
    if (parts.size() < 2 || parts.size() > 4 || parts[0].empty() || parts[1].empty())
      return Error("user " + args[i] + ": expected name:email[:disabled[:expires]]");
    // Pads a missing disabled or expires with empty strings.
    parts.resize(4);
    out.options.users.push_back({parts[0], parts[1], parts[2], parts[3]});
  }
  return out;
}

Result<> MakeRoot(const std::string& dir, const RootArgs& args) {
  if (Result<> r = MakeOPNsenseRoot(dir, args.options); !r) return r;
  // Relies on key being set whenever cert is, as ParseRootArgs enforces.
  if (args.cert.empty()) return Ok();
  std::string gui = JoinPath(dir, "usr/local/etc/lighttpd_webgui");
  if (Result<> r = MakeDirs(gui, 0755); !r) return r;
  if (Result<> r = copyFile(args.cert, JoinPath(gui, "cert.pem")); !r) return r;
  return copyFile(args.key, JoinPath(gui, "key.pem"));
}

opnsense::RunResult SandboxRun(const std::string& root, const std::string& program,
                               const std::vector<std::string>& args) {
  std::string line = program;
  for (const std::string& a : args) line += " " + a;
  auto fail = [&](const std::string& output) {
    return opnsense::RunResult{output, Error(line + ": exit status 1: " + output)};
  };
  // Checked before the admin.php match, so "service vantor ..." succeeds whatever its further
  // arguments.
  if (program == "service" && !args.empty() && args[0] == "vantor") {
    return {"vantor: the sandbox has no service command; nothing done\n", std::nullopt};
  }
  // Accepts only this exact program path with exactly two arguments: the script and one email.
  if (program != "/usr/local/bin/php" || args.size() != 2 ||
      args[0] != "/usr/local/opnsense/scripts/vantor/admin.php") {
    return opnsense::RunResult{"", Error(line + ": not in the sandbox")};
  }
  Result<opnsense::opnConfig> cfg = opnsense::readConfig(root);
  if (!cfg) return fail(cfg.error().Text());
  std::string email = ToLower(TrimSpace(args[1]));
  std::vector<std::string> names;
  for (const opnsense::opnUser& u : cfg->System.Users) {
    if (ToLower(TrimSpace(u.Email)) == email) names.push_back(u.Name);
  }
  // Two users sharing the address fail just as no user does; e.g. "shared@" and "Shared@" count as
  // one address.
  if (names.size() != 1) return fail("no single user with the email " + email + " in the sandbox");
  // created is always false because the sandbox never adds a user.
  return {json::Marshal(json::object{{"name", names[0]}, {"created", false}}) + "\n", std::nullopt};
}

}  // namespace vantor::standins
