/*
 * Implements the vantor-opnsense setup, status, uninstall and passkeys commands, along with the
 * AppURL, RelayOrigin and PasskeyLink helpers they rely on. Setup runs in a fixed order: parse the
 * flags, then checkSetup validates everything without writing, then writeSettings fills the
 * settings folder, then ensureAdmin runs admin.php, then startService enables, restarts and probes
 * the service, and finally the address to open is printed. Every file path is joined under
 * sys.root and every program goes through sys.run or sys.probe, so a test's Sys can redirect all
 * of them. A failing step returns its error at once and leaves earlier writes in place.
 */
#include "integrations/opnsense/cmd/vantor-opnsense/cli.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <exception>
#include <iostream>
#include <optional>

#include "integrations/bridge/commands.h"
#include "integrations/bridge/files.h"
#include "integrations/bridge/links.h"
#include "integrations/bridge/passkeys.h"
#include "integrations/bridge/relay.h"
#include "integrations/opnsense/cmd/vantor-opnsense/config.h"
#include "integrations/opnsense/cmd/vantor-opnsense/opnsense.h"
#include "lib/base/files.h"
#include "lib/base/flags.h"
#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "lib/base/tabs.h"
#include "lib/jose/key.h"

namespace vantor::opnsense {
namespace {

// Relative paths joined to sys.root; checkSetup only tests that they exist.
constexpr const char* kHookFile =
    "usr/local/opnsense/mvc/app/library/OPNsense/Auth/SSOProviders/ISSOContainer.php";
constexpr const char* kPluginFile =
    "usr/local/opnsense/mvc/app/controllers/OPNsense/Vantor/Api/AuthController.php";
// Absolute, not joined to sys.root, because they are handed to sys.run as a program and its
// argument.
constexpr const char* kPHP = "/usr/local/bin/php";
constexpr const char* kAdminScript = "/usr/local/opnsense/scripts/vantor/admin.php";
constexpr const char* kRcConfDir = "etc/rc.conf.d";
// startService writes this one file and uninstall removes it; the kRcConfDir folder is created but
// never removed.
constexpr const char* kRcConf = "etc/rc.conf.d/vantor";
constexpr const char* kRcConfText = "vantor_enable=\"YES\"\n";

// Both patterns are anchored with ^ and $, so a partial match here still means the whole text must
// match.
bool matches(const RE2& re, std::string_view text) { return RE2::PartialMatch(text, re); }

const RE2& slugRE() {
  // Built once on first call and never freed, so the static is never destroyed at exit; RE2::Quiet
  // turns off RE2's error logging.
  static const RE2* re = new RE2(slugPattern, RE2::Quiet);
  return *re;
}

const RE2& emailRE() {
  static const RE2* re = new RE2(emailPattern, RE2::Quiet);
  return *re;
}

// An https address reduced to its origin: what AppURL and RelayOrigin share.
struct origin {
  // Taken from encoded_host_and_port and lower-cased, so a port comes along with it.
  std::string hostPort;  // lower case, IPv6 hosts in brackets
  std::optional<std::string> port;
};

// True for an empty path as well.
bool onlySlashes(std::string_view path) { return path.find_first_not_of('/') == std::string_view::npos; }

// The origin of text when it is https with a plain host (no percent escapes, no IPvFuture), a
// path of nothing but "/", no query text and no user information.
std::optional<origin> httpsOrigin(std::string_view text) {
  // Any exception from the parser or its accessors becomes a plain refusal.
  try {
    auto u = boost::urls::parse_uri(text);
    if (!u) return std::nullopt;
    std::string_view host = u->encoded_host();
    if (AsciiLower(u->scheme()) != "https" || host.empty() ||
        host.find('%') != std::string_view::npos ||
        u->host_type() == boost::urls::host_type::ipvfuture || !onlySlashes(u->encoded_path()) ||
        !u->encoded_query().empty() || u->has_userinfo()) {
      return std::nullopt;
    }
    origin o{AsciiLower(u->encoded_host_and_port()), std::nullopt};
    if (u->has_port()) o.port = std::string(u->port());
    return o;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Flushing before checking the stream turns a failed output into an error instead of losing it.
Result<> write(std::ostream& out, const std::string& text) {
  out << text;
  out.flush();
  if (!out) return Error("write: output failed");
  return Ok();
}

// "<cause>: run this on OPNsense", and the other ways an error gets its context after it.
Error suffixed(const Error& cause, std::string_view after) {
  // The cause is kept inside the new error as well as in its text.
  return Error(cause.Text() + std::string(after), cause);
}

struct setupOptions {
  std::string slug, relay, appURL, admin;
};

Result<setupOptions> parseSetup(const std::vector<std::string>& args) {
  // FlagSet prints its complaint and the usage list to std::cerr; the tests show it accepts
  // "-slug=7" and "--admin x" alike.
  FlagSet flags("setup", std::cerr);
  setupOptions o;
  std::string& slug = flags.String("slug", "", "service slug from the dashboard");
  std::string& relay = flags.String(
      "relay", "", "the service's sign-in address from the dashboard (default: the slug address)");
  std::string& appURL =
      flags.String("app-url", "", "the service's app URL, https://<this firewall>:<port>");
  std::string& admin = flags.String("admin", "", "email of the OPNsense administrator to sign in");
  // Positional arguments left after the flags are ignored.
  if (Result<std::vector<std::string>> rest = flags.Parse(args); !rest) return rest.error();
  return setupOptions{slug, relay, appURL, admin};
}

// What setup's checks leave for the later steps.
struct checked {
  std::string appURL, relay, email;
  opnConfig opn;
};

// Steps 2 to 10: every check, before anything is written.
Result<checked> checkSetup(const Sys& sys, const setupOptions& o) {
  // Both addresses are parsed up front, but the returns below check slug, app URL, relay and email
  // in that order, and the tests rely on that order; all option checks come before config.xml is
  // read.
  Result<std::string> appURL = AppURL(o.appURL, browserPort());
  Result<std::string> relay = RelayOrigin(o.relay);
  std::string email = ToLower(TrimSpace(o.admin));
  if (!matches(slugRE(), o.slug)) return Error("--slug: not a service slug");
  if (!appURL) return appURL.error();
  if (!relay) return relay.error();
  if (!matches(emailRE(), email)) return Error("--admin: not an email address");
  Result<opnConfig> opn = readConfig(sys.root);
  // The reader's own text is kept with ": run this on OPNsense" added after it.
  if (!opn) return suffixed(opn.error(), ": run this on OPNsense");
  if (!Exists(JoinPath(sys.root, kHookFile))) {
    return Error("this OPNsense has no sign-in hook for plugins: update to 25.1.9 or later");
  }
  if (!Exists(JoinPath(sys.root, kPluginFile))) {
    return Error("the os-vantor package is not installed");
  }
  // An exact comparison, so "HTTPS" is refused too.
  if (opn->System.WebGUI.Protocol != "https") {
    return Error(
        "the web GUI runs over http: set System › Settings › Administration › Protocol to HTTPS "
        "first");
  }
  // Nothing has been written up to this point.
  return checked{*appURL, *relay, email, std::move(*opn)};
}

// Steps 11 to 14: the settings folder, config.json, result.key and webgui.json. Returns the
// settings as saved.
Result<config> writeSettings(const Sys& sys, const setupOptions& o, const checked& c) {
  std::string dir = settingsDir(sys.root);
  if (Result<> r = MakeDirs(dir, 0755); !r) return r.error();
  // The chmod sets 0755 even on a folder that already existed with another mode.
  if (::chmod(dir.c_str(), 0755) != 0) return SysErr("chmod", dir, errno);
  // Loading the existing config keeps fields this function never sets, such as Providers; an empty
  // c.relay overwrites a stored relay, which drops it from config.json.
  Result<config> cfg = loadConfig(dir);
  if (!cfg) return cfg.error();
  cfg->Slug = o.slug;
  cfg->Relay = c.relay;
  cfg->AppURL = c.appURL;
  if (Result<> r = cfg->save(dir); !r) return r.error();
  // Nothing here writes result.key, yet the tests find it after the first run and unchanged after
  // the second, so LoadKey supplies the key and keeps it.
  Result<jose::Key> key = bridge::LoadKey(JoinPath(dir, "result.key"));
  if (!key) return key.error();
  json::object webgui;
  webgui["appUrl"] = c.appURL;
  // Only the public half goes into webgui.json, which the tests expect at mode 0644 while
  // result.key stays at 0600.
  webgui["key"] = jose::PublicKeyPEM(*key);
  if (Result<> r = writePublic(JoinPath(dir, "webgui.json"), json::Marshal(webgui)); !r) {
    return r.error();
  }
  return cfg;
}

struct adminAnswer {
  std::string name;
  bool created = false;
};

// Output that is not JSON, not an object, has a member of the wrong type, or has a missing or
// empty name gives nullopt, and ensureAdmin then reports the raw output.
std::optional<adminAnswer> parseAnswer(std::string_view output) {
  Result<json::value> v = json::Parse(output);
  if (!v) return std::nullopt;
  Result<json::Reader> r = json::Reader::Of(*v, "adminAnswer");
  if (!r) return std::nullopt;
  adminAnswer a;
  r->Str("name", a.name).Bool("created", a.created);
  if (!r->Done() || a.name.empty()) return std::nullopt;
  return a;
}

// Steps 15 to 19: the offer line, the administrator through admin.php, and its state.
Result<> ensureAdmin(Sys& sys, const std::string& email) {
  // Printed before admin.php runs, so it appears even when the script fails.
  sys.out << "The login page offers " << productName << ".\n";
  RunResult ran = sys.run(kPHP, {kAdminScript, email});
  // The runner's error is passed on unchanged, and the service is not touched.
  if (ran.err) return *ran.err;
  std::optional<adminAnswer> answer = parseAnswer(ran.output);
  // Example: "  PHP Warning: x\n" becomes "admin.php: PHP Warning: x".
  if (!answer) return Error("admin.php: " + std::string(TrimSpace(ran.output)));
  if (answer->created) {
    sys.out << "Added " << answer->name << " (" << email << ") as an administrator.\n";
  } else {
    sys.out << answer->name << " (" << email << ") is an administrator.\n";
  }
  // This is only a note. If config.xml can't be read the note is skipped, and setup goes on either
  // way.
  if (Result<opnConfig> opn = readConfig(sys.root); opn && !opn->account(email, sys.now()).second) {
    sys.out << answer->name
            << " is disabled or expired: enable it under System › Access › Users to sign in.\n";
  }
  return Ok();
}

// Steps 20 to 22: enable the rc.d service at boot, restart it and wait until it answers.
Result<> startService(Sys& sys) {
  if (Result<> r = MakeDirs(JoinPath(sys.root, kRcConfDir), 0755); !r) return r;
  if (Result<> r = writePublic(JoinPath(sys.root, kRcConf), kRcConfText); !r) return r;
  // A failed restart returns here, before any probe.
  if (RunResult ran = sys.run("service", {"vantor", "restart"}); ran.err) return *ran.err;
  // The probe is given 40 here and 1 in status.
  if (Result<> r = sys.probe(40); !r) {
    return Error(
        "the service does not answer (" + r.error().Text() + "); see /var/log/system/latest.log",
        r.error());
  }
  return Ok();
}

// The address to open: the host of the app address at the web GUI's port, the port left out
// when it is 443 and IPv6 hosts in brackets.
std::string guiAddress(const std::string& appURL, const std::string& port) {
  std::string host = appURL.substr(std::string_view("https://").size());
  host.resize(host.rfind(':'));  // AppURL always writes the port
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return port == "443" ? host : host + ":" + port;
}

}  // namespace

Result<std::string> AppURL(std::string_view text, int port) {
  std::optional<origin> o = httpsOrigin(TrimSpace(text));
  // An absent port never equals the expected text, so an address without a port is refused.
  if (!o || o->port != std::to_string(port)) {
    return Error("--app-url: expected https://<this device>:" + std::to_string(port));
  }
  return "https://" + o->hostPort;
}

Result<std::string> RelayOrigin(std::string_view text) {
  text = TrimSpace(text);
  // Blank text stores no relay; the config's relay() then gives the slug-based address, as status
  // shows.
  if (text.empty()) return std::string();
  std::optional<origin> o = httpsOrigin(text);
  if (!o) return Error("--relay: expected https://<sign-in address>");
  return "https://" + o->hostPort;
}

Result<> setup(Sys& sys, const std::vector<std::string>& args) {
  Result<setupOptions> opts = parseSetup(args);
  if (!opts) return opts.error();
  Result<checked> c = checkSetup(sys, *opts);
  if (!c) return c.error();
  Result<config> cfg = writeSettings(sys, *opts, *c);
  if (!cfg) return cfg.error();
  if (Result<> r = ensureAdmin(sys, c->email); !r) return r;
  if (Result<> r = startService(sys); !r) return r;
  // The address is computed only once the service answers, and the tests show an unset web GUI
  // port comes out as 443 here.
  std::string address = guiAddress(c->appURL, c->opn.webPort());
  // The note goes out just before the final "Open" line.
  if (std::string note = bridge::OwnClientNote(cfg->relay(), cfg->Providers); !note.empty()) {
    sys.out << note << " (providers in " << JoinPath(settingsDir(sys.root), "config.json")
            << ").\n";
  }
  return write(sys.out,
               "Open https://" + address + " and choose \"Login using " + productName + "\".\n");
}

Result<> status(Sys& sys) {
  std::string dir = settingsDir(sys.root);
  Result<config> cfg = loadConfig(dir);
  if (!cfg) return cfg.error();
  // "not set up" depends only on an empty slug, not on whether the settings folder exists.
  std::string signIn = cfg->Slug.empty() ? "not set up" : cfg->relay();
  // A failed probe is reported in the text, not returned as an error.
  Result<> probed = sys.probe(1);
  std::string answering = probed ? "yes" : "no: " + probed.error().Text();
  // The run's error is ignored: a stopped service fails "status", but its output is still shown.
  std::string service(TrimSpace(sys.run("service", {"vantor", "status"}).output));
  size_t count = 0;
  bridge::Passkeys store(JoinPath(dir, "passkeys.json"), sys.now);
  // An unreadable passkeys file counts as zero instead of failing the report.
  if (Result<std::vector<bridge::Passkey>> all = store.All()) count = all->size();
  std::string report = std::string("version\t") + version + "\nservice\t" + service +
                       "\nanswering\t" + answering + "\nsign-in\t" + signIn + "\napp URL\t" +
                       cfg->AppURL + "\npasskeys\t" + std::to_string(count) + "\n";
  if (std::string note = bridge::OwnClientNote(cfg->relay(), cfg->Providers); !note.empty()) {
    report += "providers\t" + note + "\n";
  }
  return write(sys.out, AlignTabs(report));
}

Result<> uninstall(Sys& sys) {
  (void)sys.run("service", {"vantor", "onestop"});  // stops it even when it is not enabled
  // The tests show a second uninstall succeeding, so missing paths are no error here; the settings
  // folder takes the key, passkeys and links with it.
  if (Result<> r = RemoveAll(JoinPath(sys.root, kRcConf)); !r) return r;
  if (Result<> r = RemoveAll(settingsDir(sys.root)); !r) return r;
  return write(sys.out, std::string("Removed ") + productName +
                            " from the login page, with its settings and passkeys; users stay. "
                            "Remove the package with: pkg delete os-vantor\n");
}

Result<std::string> PasskeyLink(Sys& sys, const std::string& email) {
  std::string dir = settingsDir(sys.root);
  Result<config> cfg = loadConfig(dir);
  // An unreadable config.json is reported as "not set up", the same as a missing app URL.
  if (!cfg || cfg->AppURL.empty()) return Error("not set up: run vantor-opnsense setup");
  Result<opnConfig> opn = readConfig(sys.root);
  if (!opn) return opn.error();
  SysTime now = sys.now();
  // The tests refuse an unknown user, a disabled one, an expired one, and an email shared by two
  // users.
  if (!opn->account(email, now).second) {
    return Error(email +
                 " is not the email of an active OPNsense user; set it under System › Access › "
                 "Users first");
  }
  // The link is stored in the settings folder; the tests find it valid for ten minutes from now.
  Result<std::string> code = bridge::NewLink(dir, email, now);
  if (!code) return code.error();
  return cfg->AppURL + "/passkey/add?code=" + *code;
}

Result<> passkeys(Sys& sys, const std::vector<std::string>& args) {
  bridge::Passkeys store(JoinPath(settingsDir(sys.root), "passkeys.json"), sys.now);
  // Users are shown as stored, and the link maker captures sys by reference for the duration of
  // the call.
  return bridge::PasskeysCommand(
      sys.out, "vantor-opnsense", store, args, [](const std::string& user) { return user; },
      [&sys](const std::string& email) { return PasskeyLink(sys, email); });
}

}  // namespace vantor::opnsense
