// The passkey offer after a first sign-in, passkey registration, and one-time enrolment links.
#include "integrations/bridge/links.h"
#include "integrations/bridge/signin.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"

namespace vantor::bridge {
namespace {

// The cookie that keeps the offer away from a browser for 30 days.
http::Cookie laterCookie(const std::string& prefix) {
  // The name takes the configured prefix, so a prefix "app" gives "app_passkey_later"; 2592000
  // seconds is 30 × 86400, the 30 days above.
  http::Cookie c;
  c.name = prefix + "_passkey_later";
  c.value = "1";
  c.path = "/";
  c.maxAge = 2592000;
  c.secure = true;
  c.httpOnly = true;
  c.sameSite = http::SameSite::kLax;
  return c;
}

// A member of the SDK's answer for a log line: its text, null when absent.
log::Value memberText(const json::object& answer, const char* key) {
  // A string member is logged as its text and any other JSON value as its serialized JSON, so a
  // number or object still shows up; a missing or null member becomes a log null.
  const json::value* v = answer.if_contains(key);
  if (v == nullptr || v->is_null()) return log::Value(nullptr);
  if (v->is_string()) return log::Value(std::string(v->get_string()));
  return log::Value(json::Marshal(*v));
}

}  // namespace

void SignIn::handleOffer(http::ResponseWriter& w, http::Request& r) {
  std::string id = r.FormValue("flow");
  std::shared_ptr<Flow> f = bound(r, id);
  std::string email;
  // The flow's email is read under mu, and only this copy is used afterwards.
  if (f) {
    std::lock_guard lock(mu);
    email = f->Email;
  }
  // An unbound flow, or one without an email yet, ends here before any passkey work.
  if (!f || email.empty()) return expiredPage(w);
  // Only the "add" choice starts registration; any other choice, including none, sets the later
  // cookie and finishes sign-in.
  if (r.FormValue("choice") == "add") {
    // The return path carries the same flow id, so handlePasskeyDone finishes this sign-in after
    // registration.
    std::string url = registerPasskey(w, r, email, "/passkey/done?flow=" + id);
    // With no registration URL, control falls through to finish, without the later cookie.
    if (!url.empty()) {
      http::Redirect(w, url, 303);
      return;
    }
  } else {
    w.header().Add("Set-Cookie", laterCookie(c.Cookie).String());
  }
  finish(w, r, id);
}

// PK is told to expect a credential for this email and User-Agent before the SDK starts
// registration; the result is the SDK's "url", or "" when it is absent or not a string.
std::string SignIn::registerPasskey(http::ResponseWriter& w, http::Request& r,
                                    const std::string& email, const std::string& returnPath) {
  PK->Expect(email, r.header.Get("User-Agent"));
  http::Values params;
  params.Set("return", returnPath);
  json::object answer = sdk(w, r, "POST", "/auth/passkey/register", &params);
  const json::value* url = answer.if_contains("url");
  std::string out = url != nullptr && url->is_string() ? std::string(url->get_string()) : "";
  if (out.empty())
    log::Warn("passkey registration not started", {{"answer", json::Marshal(answer)}});
  return out;
}

void SignIn::handlePasskeyDone(http::ResponseWriter& w, http::Request& r) {
  // The store records a credential saved during this very call: an "ok" that only reports an
  // existing session is no proof that a passkey was added.
  http::Request call = r;
  // The slot travels in a copy's context, so r stays unchanged and saved can be read after the
  // call.
  auto saved = std::make_shared<savedKey::Value>();
  call.ctx.Put<savedKey>(saved);
  json::object answer = sdk(w, call, "GET", "/auth/status", nullptr);
  const json::value* status = answer.if_contains("status");
  // Only a string status equal to "ok" counts; a missing or non-string status is a failure.
  bool ok = status != nullptr && status->is_string() && status->get_string() == "ok";
  log::Info("passkey registration", {{"ok", ok},
                                     {"answer", memberText(answer, "status")},
                                     {"error", memberText(answer, "error")}});
  // With a flow id, no result page is shown: the sign-in finishes whatever the outcome.
  if (std::string id = r.Query().Get("flow"); !id.empty()) {
    if (!bound(r, id)) return expiredPage(w);
    return finish(w, r, id);
  }
  if (ok && !saved->empty()) {
    c.Pages->Render(w, 200, "message",
                    {{"Message", c.Pages->Text("passkeyAdded")}, {"Bad", false}, {"Back", ""}});
  } else {
    c.Pages->Render(w, 400, "message",
                    {{"Message", c.Pages->Text("passkeyFailed")}, {"Bad", true}, {"Back", ""}});
  }
}

// The code is only shown in the page; nothing is consumed until handleLink.
void SignIn::handleLinkPage(http::ResponseWriter& w, http::Request& r) {
  c.Pages->Render(w, 200, "link", {{"Code", r.Query().Get("code")}});
}

void SignIn::handleLink(http::ResponseWriter& w, http::Request& r) {
  link l;
  bool taken = links(c.Dir).Take(r.FormValue("code"), l);  // used up before any further check
  // The link must exist, not be past Exp, and still name an account; otherwise the expired-link
  // page shows.
  if (taken && !(l.Exp.t < Now()) && c.Account(l.Email).second) {
    sdk::SessionRecord rec;
    rec.User.Sub = l.Email;
    rec.User.Email = l.Email;
    // Ten minutes here matches the cookie's maxAge of 600 below.
    rec.Exp = UnixSeconds(Now() + std::chrono::minutes(10));
    Result<std::string> sealed = Store->Encode(r.ctx, "", rec);
    if (!sealed) {
      c.Pages->Render(w, 500, "message",
                      {{"Message", c.Pages->Text("error")}, {"Bad", true}, {"Back", ""}});
      return;
    }
    http::Cookie session;
    session.name = c.Cookie + "_session";
    session.value = *sealed;
    session.path = "/";
    session.maxAge = 600;
    session.secure = true;
    session.httpOnly = true;
    session.sameSite = http::SameSite::kLax;
    w.header().Add("Set-Cookie", session.String());
    // The SDK's registration call below reads this session: put it first, ahead of any older one.
    std::string old = Join(r.header.Values("Cookie"), "; ");
    // Example: old cookies "a=1; b=2" become "<name>=<sealed>; a=1; b=2"; with none, just
    // "<name>=<sealed>".
    r.header.Set("Cookie", session.name + "=" + *sealed + (old.empty() ? "" : "; " + old));
    log::Info("passkey link used", {{"user", label(l.Email)}});
    // No flow in the return path, so handlePasskeyDone shows the added or failed message.
    std::string url = registerPasskey(w, r, l.Email, "/passkey/done");
    if (!url.empty()) {
      http::Redirect(w, url, 303);
      return;
    }
    c.Pages->Render(w, 503, "message",
                    {{"Message", c.Pages->Text("error")}, {"Bad", true}, {"Back", ""}});
    return;
  }
  c.Pages->Render(w, 400, "message",
                  {{"Message", c.Pages->Text("linkExpired")}, {"Bad", true}, {"Back", ""}});
}

}  // namespace vantor::bridge
