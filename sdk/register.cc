// Passkey registration for the signed-in user: a relay transaction with one "register" method,
// completed through the status endpoint.
#include "sdk/auth.h"

namespace vantor::sdk {

// The method check, then the same-origin check, then the passkeys setting, then the signed-in user
// are tested in that order, so a cross-origin POST gets 403 even when passkeys are off.
void Auth::handlePasskeyRegister(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    writeJSON(w, 405, json::object{{"error", "method_not_allowed"}});
    return;
  }
  if (!sameOrigin(r)) {
    writeJSON(w, 403, json::object{{"error", "cross_origin"}});
    return;
  }
  if (!cfg.Passkeys) {
    writeJSON(w, 400, json::object{{"status", "error"}, {"error", "passkeys_disabled"}});
    return;
  }
  auto user = CurrentUser(r);
  // CurrentUser can fail or find no user; both cases answer 401 without starting a relay
  // transaction.
  if (!user || !user->has_value()) {
    writeJSON(w, 401, json::object{{"error", "unauthenticated"}});
    return;
  }
  const User& u = **user;
  // The display name comes from the configured UserName callback when set, otherwise the email,
  // and falls back to the subject when that is empty.
  std::string name = cfg.Passkeys->UserName ? cfg.Passkeys->UserName(u) : u.Email;
  if (name.empty()) name = u.Sub;
  auto opts = registrationOptions(r.ctx, rpID, rpID, origin, u.Sub, name, *cfg.Passkeys->Store);
  if (!opts) {
    failure(w, opts.error());
    return;
  }
  MethodReq m;
  m.Type = "passkey";
  m.Action = "register";
  m.Options = std::move(opts->Options);
  // The pending method keeps the challenge and the user's subject, which finishRegistration later
  // checks against the session and passes to verifyRegistration.
  startTxn(w, r, {std::move(m)}, {pendingMethod{"passkey", "", "", "", "", "", "register", opts->Challenge, u.Sub}});
}

void Auth::finishRegistration(http::ResponseWriter& w, http::Request& r, const TxnResult& result,
                              const pendingMethod& m) {
  auto s = session(r);
  // The session must still belong to the same subject that started the registration; a different
  // or missing session, or a non-passkey pending method, is answered as unauthenticated.
  if (!cfg.Passkeys || !s || !s->has_value() || m.kind != "passkey" || m.userID.empty() ||
      (*s)->User.Sub != m.userID) {
    writeJSON(w, 401, json::object{{"status", "error"}, {"error", "unauthenticated"}});
    return;
  }
  auto done = verifyRegistration(r.ctx, *cfg.Passkeys->Store, result.Response, m.challenge, origin, rpID, m.userID);
  if (!done) {
    std::string code = "verification_failed";
    // An sdk::Error payload's code wins over a RelayError's, and either replaces the default
    // "verification_failed".
    if (const RelayError* re = done.error().Payload<RelayError>()) code = re->Code;
    if (const sdk::Error* se = done.error().Payload<sdk::Error>()) code = se->Code;
    writeJSON(w, 401, json::object{{"status", "error"}, {"error", code}, {"message", done.error().Text()}});
    return;
  }
  writeJSON(w, 200, json::object{{"status", "ok"}, {"user", ToJSON((*s)->User)}});
}

}  // namespace vantor::sdk
