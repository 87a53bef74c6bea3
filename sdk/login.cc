// The login endpoint: offers the configured methods in a relay transaction and keeps their
// secrets in a pending record that the browser's pending cookie names.
#include "lib/base/strings.h"
#include "sdk/auth.h"
#include "sdk/oauth.h"

namespace vantor::sdk {
namespace {

json::object errorObject(const std::string& code, const std::string& message) {
  json::object o;
  o["status"] = "error";
  o["error"] = code;
  o["message"] = message;
  return o;
}

}  // namespace

// Only GET, HEAD and POST are served. The "provider" query narrows the offer to one catalogue id
// or to "passkey".
void Auth::handleLogin(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD" && r.method != "POST") {
    writeJSON(w, 405, json::object{{"error", "method_not_allowed"}});
    return;
  }
  std::string only = r.Query().Get("provider");
  auto table = providerTable(r.ctx);
  if (!table) {
    failure(w, table.error());
    return;
  }
  std::vector<MethodReq> methods;
  std::vector<pendingMethod> secrets;
  // Each OAuth method gets its own fresh state and nonce. The methods and secrets vectors are
  // pushed together, so the i-th pending record always belongs to the i-th offered method.
  for (const auto& [id, p] : **table) {  // ascending byte order of ids
    if (!only.empty() && only != id) continue;
    std::string state = randomString(18), nonce = randomString(18);
    MethodReq m;
    m.Type = "oauth";
    m.Provider = id;
    m.State = state;
    pendingMethod pm{"oauth", id, "", state, nonce, "", "", "", ""};
    // For byo the SDK builds the authorization URL itself with a PKCE challenge and keeps the
    // verifier, and the nonce travels only inside that URL; for managed the nonce goes to the
    // relay and no URL is sent.
    if (p.cfg.mode() == "byo") {
      pkcePair pk = pkce();
      m.Mode = pm.mode = "byo";
      m.AuthorizeURL = authorizeURL(p, p.cfg.clientID(), redirectURI, state, nonce, pk.challenge);
      pm.verifier = pk.verifier;
    } else {
      m.Mode = pm.mode = "managed";
      m.Nonce = nonce;
    }
    methods.push_back(std::move(m));
    secrets.push_back(std::move(pm));
  }
  // The passkey method comes after every OAuth method; its options go to the relay, and its
  // challenge is kept in the pending record.
  if (cfg.Passkeys && (only.empty() || only == "passkey")) {
    auto opts = authenticationOptions(rpID, origin);
    if (!opts) {
      failure(w, opts.error());
      return;
    }
    MethodReq m;
    m.Type = "passkey";
    m.Action = "authenticate";
    m.Options = std::move(opts->Options);
    methods.push_back(std::move(m));
    secrets.push_back(pendingMethod{"passkey", "", "", "", "", "", "authenticate", opts->Challenge, ""});
  }
  // Nothing was offered: either no methods are configured, or the filter matched none of them.
  if (methods.empty()) {
    writeJSON(w, 400, errorObject("no_methods", only.empty() ? "no login methods configured"
                                                               : "no login method " + only));
    return;
  }
  startTxn(w, r, std::move(methods), std::move(secrets));
}

void Auth::startTxn(http::ResponseWriter& w, http::Request& r, std::vector<MethodReq> methods,
                    std::vector<pendingMethod> pendingMethods) {
  CreateTxnReq req;
  req.Methods = std::move(methods);
  // 300 seconds here matches the fallback expiry below.
  req.TTLSec = 300;
  // The query's message wins over the configured one; both are cleaned, and an empty cleaned query
  // falls back to the configured text.
  req.Message = cleanMessage(r.Query().Get("message"));
  if (req.Message.empty()) req.Message = cleanMessage(cfg.Message);
  req.ReturnURL = returnURLFor(r);
  auto res = client->CreateTransaction(r.ctx, req);
  if (!res) {
    failure(w, res.error());
    return;
  }
  SysTime start = now();
  auto txn = std::make_shared<pendingTxn>();
  txn->txnID = res->ID;
  std::optional<ZonedTime> exp = ParseRFC3339(res->ExpiresAt);
  // When the relay's expires_at does not parse as RFC 3339, expiry falls back to 300 seconds from
  // now, the TTL that was requested.
  txn->expires = exp ? exp->t : start + std::chrono::seconds(300);
  txn->methods = std::move(pendingMethods);
  std::string id = randomString(18);
  {
    std::lock_guard lock(mu);
    // Expired entries are pruned under the lock each time a record is inserted, so the map does
    // not grow with abandoned logins.
    std::erase_if(pending, [&](const auto& kv) { return kv.second->expires < start; });
    pending[id] = std::move(txn);
  }
  // The 900-second cookie outlives the 300-second transaction.
  setCookie(w, r, pendingName, id, 900);
  // A POST, or an Accept header that asks for JSON, gets the browser URL as JSON; any other
  // request is redirected with 302.
  if (r.method == "POST" || r.header.Get("Accept").find("application/json") != std::string::npos) {
    json::object o;
    o["url"] = res->BrowserURL;
    o["transaction_id"] = res->ID;
    o["expires_at"] = res->ExpiresAt;
    writeJSON(w, 200, o);
    return;
  }
  w.header().Set("Cache-Control", "no-store");
  http::Redirect(w, res->BrowserURL, 302);
}

// Looks the record up without removing it; dropPending is what removes one.
std::shared_ptr<pendingTxn> Auth::takePending(const std::string& id) {
  std::lock_guard lock(mu);
  auto it = pending.find(id);
  return it == pending.end() ? nullptr : it->second;
}

void Auth::dropPending(const std::string& id) {
  std::lock_guard lock(mu);
  pending.erase(id);
}

}  // namespace vantor::sdk
