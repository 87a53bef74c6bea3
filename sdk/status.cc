// The status endpoint: finds the caller's pending transaction, asks the relay for it, verifies a
// completed result against the kept secrets, hands the identity to OnIdentity and issues a
// session. Without a pending transaction it reports the current session.
#include "lib/base/strings.h"
#include "sdk/auth.h"
#include "sdk/oauth.h"
#include "sdk/tokens.h"

namespace vantor::sdk {
namespace {

json::object statusOnly(const char* status) { return json::object{{"status", status}}; }

// The message key is left out when empty, so the unknown_method answer carries only status and
// error.
json::object errorAnswer(const std::string& code, const std::string& message) {
  json::object o{{"status", "error"}, {"error", code}};
  if (!message.empty()) o["message"] = message;
  return o;
}

// The code of a verification failure: the error's own code when it is (not wraps) an SDK or
// relay error, else "verification_failed".
std::string codeOf(const vantor::Error& e) {
  // Payload is asked for the error's own payload, so a RelayError or sdk::Error that is only
  // wrapped inside another error still falls through to "verification_failed".
  if (const RelayError* re = e.Payload<RelayError>()) return re->Code;
  if (const sdk::Error* se = e.Payload<sdk::Error>()) return se->Code;
  return "verification_failed";
}

// The pending method a completed result belongs to.
const pendingMethod* pickMethod(const pendingTxn& t, const TxnRes& res) {
  // This dereferences Result unchecked; handleStatus calls this only after checking that a
  // completed answer has a Result.
  const TxnResult& result = *res.Result;
  // OAuth results are matched by their state value, not by index, so the relay's Method is
  // ignored. With no state match the caller answers 401 unknown_method.
  if (result.Type == "oauth") {
    for (const pendingMethod& m : t.methods) {
      if (m.kind == "oauth" && m.state == result.State) return &m;
    }
    return nullptr;
  }
  // An in-range Method index is used as given. Otherwise the first passkey method is taken. For
  // example, Method -1 with methods [oauth, passkey] picks the passkey.
  if (res.Method >= 0 && static_cast<size_t>(res.Method) < t.methods.size()) return &t.methods[res.Method];
  for (const pendingMethod& m : t.methods) {
    if (m.kind == "passkey") return &m;
  }
  return nullptr;
}

}  // namespace

void Auth::handleStatus(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") {
    writeJSON(w, 405, json::object{{"error", "method_not_allowed"}});
    return;
  }
  std::string pid = cookieValue(r, pendingName);
  // The pending store is consulted only when the cookie is present; an empty id goes straight to
  // the session report.
  std::shared_ptr<pendingTxn> txn = pid.empty() ? nullptr : takePending(pid);
  if (!txn) {
    // session(r) yields an error, a user, or nothing. These give failure, "ok" with the user, and
    // "none" respectively.
    auto s = session(r);
    if (!s) {
      failure(w, s.error());
    } else if (s->has_value()) {
      writeJSON(w, 200, json::object{{"status", "ok"}, {"user", ToJSON((*s)->User)}});
    } else {
      writeJSON(w, 200, statusOnly("none"));
    }
    return;
  }
  // This is shared by local expiry and relay answers that mean the transaction is gone: it drops
  // the pending entry, clears the cookie, and still answers 200.
  auto expire = [&] {
    dropPending(pid);
    setCookie(w, r, pendingName, "", -1);
    writeJSON(w, 200, statusOnly("expired"));
  };
  // The local deadline is checked before any relay call, so a stale transaction costs no request.
  if (txn->expires < now()) return expire();
  auto res = client->GetTransaction(r.ctx, txn->txnID);
  if (!res) {
    const RelayError* re = res.error().As<RelayError>();
    if (re != nullptr && (re->Code == "transaction_expired" || re->Code == "not_found" ||
                          re->Code == "transaction_consumed")) {
      return expire();
    }
    failure(w, res.error());
    return;
  }
  if (res->Status == "pending") {
    // A relay RetryAfter of 0 or below is sent as 1.
    writeJSON(w, 200, json::object{{"status", "pending"}, {"retry_after", res->RetryAfter > 0 ? res->RetryAfter : 1}});
    return;
  }
  // Every non-pending answer ends the transaction here, before verification. A failed verification
  // therefore cannot be polled again with the same cookie.
  dropPending(pid);
  setCookie(w, r, pendingName, "", -1);
  if (res->Status != "completed" || !res->Result) {
    // "cancelled" reads as denied. Any other status, or "completed" without a Result, reads as
    // expired.
    writeJSON(w, 200, statusOnly(res->Status == "cancelled" ? "denied" : "expired"));
    return;
  }
  const pendingMethod* m = pickMethod(*txn, *res);
  if (m == nullptr) {
    writeJSON(w, 401, errorAnswer("unknown_method", ""));
    return;
  }
  // Passkey registrations are finished by finishRegistration and skip identityOf, OnIdentity and
  // session issuance here.
  if (res->Result->Type == "passkey" && res->Result->Action == "register") {
    finishRegistration(w, r, *res->Result, *m);
    return;
  }
  auto identity = identityOf(r.ctx, *res->Result, *m);
  if (!identity) {
    writeJSON(w, 401, errorAnswer(codeOf(identity.error()), identity.error().Text()));
    return;
  }
  auto user = cfg.OnIdentity(r.ctx, *identity);
  if (!user) {
    failure(w, user.error());
    return;
  }
  // An empty user from OnIdentity is a refusal: 403 and no session.
  if (!user->has_value()) {
    writeJSON(w, 403, statusOnly("denied"));
    return;
  }
  if (auto s = issueSession(w, r, **user); !s) {
    failure(w, s.error());
    return;
  }
  // The hook runs only once the session cookie has been set.
  if (cfg.AfterLogin) cfg.AfterLogin(r.ctx, **user, *identity);
  writeJSON(w, 200, json::object{{"status", "ok"}, {"user", ToJSON(**user)}});
}

vantor::Result<Identity> Auth::identityOf(const Context& ctx, const TxnResult& result, const pendingMethod& m) {
  if (result.Type == "passkey") {
    // A passkey result must belong to a passkey method with the same action. The challenge stored
    // with that method is the one the response is verified against.
    if (m.kind != "passkey" || m.action != result.Action) return VerificationFailed("passkey method mismatch");
    if (!cfg.Passkeys) return ConfigError("passkeys are not configured");
    auto cred = verifyAuthentication(ctx, *cfg.Passkeys->Store, result.Response, m.challenge, origin, rpID);
    if (!cred) return cred.error();
    Identity id;
    id.Provider = "passkey";
    id.Sub = cred->UserID;
    id.CredentialID = cred->CredentialID;
    return id;
  }
  // An OAuth result must match the pending method's provider and mode.
  if (m.kind != "oauth" || m.provider != result.Provider || m.mode != result.Mode) {
    return VerificationFailed("oauth method mismatch");
  }
  auto table = providerTable(ctx);
  if (!table) return table.error();
  auto it = (*table)->find(result.Provider);
  if (it == (*table)->end()) return ConfigError("provider " + Quote(result.Provider) + " is not configured");
  const resolved& p = it->second;
  const std::string q = Quote(p.meta.ID);
  // In "byo" mode the SDK exchanges the code itself with the stored PKCE verifier. In the other
  // mode the relay delivers the tokens inside the result.
  if (result.Mode == "byo") {
    auto tokens = exchangeCode(ctx, p, result.Code, m.verifier, redirectURI);
    if (!tokens) return tokens.error();
    if (p.kind == "oidc") {
      if (tokens->IDToken.empty()) return VerificationFailed("no id_token from " + q);
      auto claims = verifyIDToken(ctx, p, tokens->IDToken, p.cfg.clientID(), m.nonce);
      if (!claims) return claims.error();
      return identityFromClaims(p.meta.ID, *claims);
    }
    if (tokens->AccessToken.empty()) return VerificationFailed("no access_token from " + q);
    return oauth2Identity(ctx, p, tokens->AccessToken);
  }
  if (p.kind == "oidc") {
    // Managed ID tokens are checked against managedClientID as audience rather than the configured
    // client ID.
    if (result.IDToken.empty() || p.managedClientID.empty()) {
      return VerificationFailed("no managed id_token for " + q);
    }
    auto claims = verifyIDToken(ctx, p, result.IDToken, p.managedClientID, m.nonce);
    if (!claims) return claims.error();
    return identityFromClaims(p.meta.ID, *claims);
  }
  if (result.AccessToken.empty()) return VerificationFailed("no managed access_token for " + q);
  return oauth2Identity(ctx, p, result.AccessToken);
}

vantor::Result<> Auth::issueSession(http::ResponseWriter& w, http::Request& r, const User& u) {
  // Any earlier session is deleted first; a failed delete is ignored and does not stop login.
  if (std::string old = cookieValue(r, cookieName); !old.empty()) (void)store->Delete(r.ctx, old);
  std::string id = randomString(32);
  // The record's expiry is now plus ttl, in Unix seconds.
  SessionRecord rec{u, UnixSeconds(Now() + ttl)};
  // The record is stored before the cookie is written, so a store failure leaves the browser
  // without a cookie.
  if (auto s = store->Set(r.ctx, id, rec); !s) return s;
  std::string value = id;
  // A store that is also an Encoder gets its sealed record as the cookie value; otherwise the
  // cookie holds the bare id.
  if (auto* enc = dynamic_cast<Encoder*>(store.get())) {
    auto sealed = enc->Encode(r.ctx, id, rec);
    if (!sealed) return sealed.error();
    value = *sealed;
  }
  setCookie(w, r, cookieName, value, std::chrono::duration_cast<std::chrono::seconds>(ttl).count());
  return Ok();
}

}  // namespace vantor::sdk
