// The stand-in relay's browser pages (routes and refusals in relay.h).
#include <charconv>

#include "lib/base/strings.h"
#include "sdk/oauth.h"
#include "standins/pages.h"
#include "standins/relay.h"

namespace vantor::standins {
namespace {

constexpr std::string_view kBanner = "Stand-in sign-in relay for development";

// Every page goes through here. The content type and no-store are set before WriteHeader, so a
// browser never shows a cached page for a transaction whose state has since moved on. The body is
// then wrapped by Document with the title and kBanner.
void writePage(http::ResponseWriter& w, int status, std::string_view title,
               const std::string& body) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  w.Write(Document(title, kBanner, body));
}

// A page with a heading, one paragraph and, when back is set, a link back to it.
void writeNotice(http::ResponseWriter& w, int status, std::string_view heading,
                 std::string_view text, std::string_view back = "") {
  // The heading and text are escaped here, so callers may pass a provider's error or an error text
  // as they are, as handleOAuthCallback does.
  std::string body =
      "<h1>" + HTMLEscape(heading) + "</h1><p id=\"notice\">" + HTMLEscape(text) + "</p>";
  // back is a relay path such as "/t/<id>"; the button reopens the transaction page with a GET.
  if (!back.empty()) {
    body += "<form method=\"get\" action=\"" + HTMLEscape(back) +
            "\"><button>Back to the sign-in</button></form>";
  }
  writePage(w, status, heading, body);
}

// "/t/<id>", "/t/<id>/<action>" or "/t/<id>/<action>/<index>".
struct PagePath {
  std::string id;
  std::string action;
  // Set only when the path has a third segment that parses as a whole non-negative integer.
  std::optional<int64_t> index;
};

// Splits what follows "/t/" at every slash and keeps empty segments. For example, "/t/abc/" yields
// {"abc", ""}, which is then served like "/t/abc" with an empty action.
std::optional<PagePath> parsePagePath(std::string_view path) {
  // rfind from position 0 is a prefix test.
  if (path.rfind("/t/", 0) != 0) return std::nullopt;
  std::vector<std::string> parts;
  for (size_t start = 3;;) {
    size_t slash = path.find('/', start);
    // When slash is npos, slash - start wraps to a huge count, and substr clamps it to the rest of
    // the path.
    parts.emplace_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // The loop always adds at least one segment. "/t/" and "/t//oauth" fail on the empty id, and a
  // fourth segment fails on the count.
  if (parts.empty() || parts.size() > 3 || parts[0].empty()) return std::nullopt;
  PagePath p{parts[0], parts.size() > 1 ? parts[1] : "", std::nullopt};
  if (parts.size() == 3) {
    int64_t i = -1;
    const std::string& s = parts[2];
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
    // from_chars stops early on input like "3x", so the end check rejects it. "-1" parses, but i <
    // 0 rejects it, and servePage then returns false.
    if (ec != std::errc() || end != s.data() + s.size() || i < 0) return std::nullopt;
    p.index = i;
  }
  return p;
}

// Falls back to the raw id when the provider is missing from the catalogue or has no name, so a
// provider "oidc" shows as "Continue with oidc".
std::string displayName(const std::vector<sdk::ProviderInfo>& catalogue, const std::string& id) {
  for (const sdk::ProviderInfo& p : catalogue) {
    if (p.ID == id && !p.Name.empty()) return p.Name;
  }
  return id;
}

// The page script of the passkey buttons: the ceremony with the method's options, then the
// browser's answer posted back; the relay answers where to go next.
constexpr std::string_view kPasskeyScript = R"(<script>
for (const b of document.querySelectorAll('button[data-passkey]')) {
  b.addEventListener('click', async () => {
    const status = document.getElementById('status');
    status.textContent = '';
    try {
      const options = JSON.parse(document.getElementById('options-' + b.dataset.passkey).textContent);
      const cred = b.dataset.action === 'register'
        ? await navigator.credentials.create({publicKey: PublicKeyCredential.parseCreationOptionsFromJSON(options)})
        : await navigator.credentials.get({publicKey: PublicKeyCredential.parseRequestOptionsFromJSON(options)});
      const res = await fetch(location.pathname + '/passkey/' + b.dataset.passkey, {
        method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(cred.toJSON())});
      if (!res.ok) throw new Error('the relay answered ' + res.status);
      location.assign((await res.json()).next);
    } catch (e) {
      status.textContent = 'The passkey was not used: ' + e.message;
    }
  });
}
</script>)";

// The index i is the method's position in req.Methods. It goes into the URL and the element ids,
// and the handlers later check it against that same list. Types other than oauth and passkey
// produce no markup.
std::string methodButton(const Relay::Txn& t, size_t i,
                         const std::vector<sdk::ProviderInfo>& catalogue) {
  const sdk::MethodReq& m = t.req.Methods[i];
  std::string index = std::to_string(i);
  if (m.Type == "oauth") {
    return "<form method=\"get\" action=\"/t/" + HTMLEscape(t.id) + "/oauth/" + index +
           "\"><button class=\"primary\">Continue with " +
           HTMLEscape(displayName(catalogue, m.Provider)) + "</button></form>";
  }
  if (m.Type != "passkey") return "";
  // Any action but "register" gets the sign-in label, matching the script, which calls
  // credentials.get for anything but "register".
  bool create = m.Action == "register";
  // The options go in unescaped inside an application/json script element, because the page script
  // reads them back with JSON.parse of its textContent.
  return "<script type=\"application/json\" id=\"options-" + index + "\">" +
         json::Marshal(m.Options) + "</script><button type=\"button\" data-passkey=\"" + index +
         "\" data-action=\"" + HTMLEscape(m.Action) + "\">" +
         (create ? "Create a passkey" : "Sign in with a passkey") + "</button>";
}

}  // namespace

// Copies the fields that tie a result to its method, above all the method's own state, so the
// result can be matched back to it. The caller fills in the code or tokens.
sdk::TxnResult OAuthResult(const sdk::MethodReq& m) {
  sdk::TxnResult r;
  r.Type = "oauth";
  r.Mode = m.Mode;
  r.Provider = m.Provider;
  r.State = m.State;
  return r;
}

// Returns false only when the path is neither the callback nor a parseable "/t/" path, leaving the
// request to the caller. Every parsed "/t/" path is answered here, with a 404 page when no route
// fits.
bool Relay::servePage(http::ResponseWriter& w, http::Request& r) {
  // POST answers are read from the form body by handleOAuthCallback.
  if (r.path == "/oauth/cb" && (r.method == "GET" || r.method == "POST")) {
    handleOAuthCallback(w, r);
    return true;
  }
  std::optional<PagePath> p = parsePagePath(r.path);
  if (!p) return false;
  if (r.method == "GET" && p->action.empty()) {
    handleTxnPage(w, p->id);
  } else if (r.method == "GET" && p->action == "oauth" && p->index) {
    handleOAuthStart(w, r, p->id, *p->index);
  } else if (r.method == "POST" && p->action == "passkey" && p->index) {
    handlePasskey(w, r, p->id, *p->index);
  } else if (r.method == "POST" && p->action == "cancel" && !p->index) {
    handleCancel(w, p->id);
  } else {
    writeNotice(w, 404, "Not found", "The relay has no such page.");
  }
  return true;
}

// Writes the refusal itself and returns nullopt, so callers only return. The checks run in order,
// so an ended transaction answers 409 even when it has also expired. clock_ is read under mu_ like
// the other shared fields.
std::optional<Relay::Txn> Relay::livePage(http::ResponseWriter& w, const std::string& id) {
  std::optional<Txn> t = Get(id);
  SysTime now = [&] {
    std::lock_guard l(mu_);
    return clock_();
  }();
  if (!t) {
    writeNotice(w, 404, "Unknown sign-in", "The relay knows no such sign-in.");
  } else if (!t->errorCode.empty() || t->state.Status != "pending") {
    writeNotice(w, 409, "Sign-in ended", "This sign-in has already ended.");
  } else if (t->expires != SysTime{} && now > t->expires) {
    writeNotice(w, 410, "Sign-in expired", "This sign-in expired. Start again.");
  } else {
    return t;
  }
  return std::nullopt;
}

void Relay::handleTxnPage(http::ResponseWriter& w, const std::string& id) {
  std::optional<Txn> t = livePage(w, id);
  if (!t) return;
  // providers_ is copied under the lock, and the page is built without holding it.
  std::vector<sdk::ProviderInfo> catalogue;
  {
    std::lock_guard l(mu_);
    catalogue = providers_;
  }
  std::string body = "<h1>Sign in</h1>";
  if (!t->req.Message.empty()) body += "<p id=\"message\">" + HTMLEscape(t->req.Message) + "</p>";
  for (size_t i = 0; i < t->req.Methods.size(); ++i) body += methodButton(*t, i, catalogue);
  body += "<p class=\"status\" id=\"status\" role=\"alert\"></p>";
  body += "<form method=\"post\" action=\"/t/" + HTMLEscape(t->id) +
          "/cancel\"><button>Cancel</button></form>";
  // The script goes after the buttons, since it looks them up once while the page is parsed.
  body += kPasskeyScript;
  writePage(w, 200, "Sign in", body);
}

void Relay::handleOAuthStart(http::ResponseWriter& w, http::Request& r, const std::string& id,
                             int64_t method) {
  std::optional<Txn> t = livePage(w, id);
  if (!t) return;
  // The parser already rejects negative indices. The cast keeps the comparison unsigned.
  if (static_cast<size_t>(method) >= t->req.Methods.size() ||
      t->req.Methods[method].Type != "oauth") {
    return writeNotice(w, 404, "Unknown method", "This sign-in has no such method.");
  }
  const sdk::MethodReq& m = t->req.Methods[method];
  // A byo method redirects to its own authorize URL unchanged. The entry is recorded under the
  // method's state with an empty verifier, because the code is handed back unexchanged.
  if (m.Mode == "byo") {
    if (m.AuthorizeURL.empty()) {
      return writeNotice(w, 400, "Unusable method", "The method has no authorization address.");
    }
    std::lock_guard l(mu_);
    // A second start of the same byo method overwrites the entry under its state.
    started_[m.State] = {id, method, ""};
    return http::Redirect(w, m.AuthorizeURL, 302);
  }
  std::optional<sdk::ProviderInfo> info;
  std::optional<ManagedClient> client;
  {
    std::lock_guard l(mu_);
    for (const sdk::ProviderInfo& p : providers_) {
      // If two catalogue entries share an ID, the last one wins.
      if (p.ID == m.Provider) info = p;
    }
    if (auto it = managed_.find(m.Provider); it != managed_.end()) client = it->second;
  }
  if (!info || !client || info->AuthorizationEndpoint.empty()) {
    return writeNotice(w, 502, "Provider not available",
                       "The relay has no managed client for " + m.Provider + ".");
  }
  // A managed start uses a fresh state and PKCE pair of the relay's own. The provider never sees
  // the method's state, and the callback maps the relay state back through started_.
  std::string state = sdk::randomString(18);
  sdk::pkcePair pair = sdk::pkce();
  http::Values q;
  q.Set("client_id", client->clientID);
  // exchangeManaged builds the same redirect URI from r.host, as the token endpoint expects it to
  // match.
  q.Set("redirect_uri", "https://" + r.host + "/oauth/cb");
  q.Set("response_type", "code");
  q.Set("scope", Join(info->Scopes.empty() ? std::vector<std::string>{"openid", "email", "profile"}
                                           : info->Scopes,
                      " "));
  q.Set("state", state);
  q.Set("code_challenge", pair.challenge);
  q.Set("code_challenge_method", "S256");
  // The method's nonce is passed on, so the ID token carries the SDK's nonce.
  if (!m.Nonce.empty()) q.Set("nonce", m.Nonce);
  {
    std::lock_guard l(mu_);
    // Recorded before redirecting, so the callback can find it.
    started_[state] = {id, method, pair.verifier};
  }
  const std::string& endpoint = info->AuthorizationEndpoint;
  // Appends with "&" when the endpoint already has a query.
  http::Redirect(w, endpoint + (endpoint.find('?') == std::string::npos ? "?" : "&") + q.Encode(),
                 302);
}

void Relay::handleOAuthCallback(http::ResponseWriter& w, http::Request& r) {
  http::Values v = r.method == "POST" ? r.PostForm() : r.Query();
  std::optional<Started> s;
  {
    std::lock_guard l(mu_);
    // An empty state never matches, even though a byo method with an empty State would be stored
    // under the empty key.
    if (auto it = started_.find(v.Get("state")); it != started_.end() && !v.Get("state").empty()) {
      s = it->second;
      // The entry is removed before the answer is checked. A provider error or a failed exchange
      // therefore also consumes it, and the back link starts a new attempt.
      started_.erase(it);  // one answer per start
    }
  }
  if (!s) {
    return writeNotice(w, 400, "Unknown answer", "This answer belongs to no sign-in in progress.");
  }
  std::optional<Txn> t = livePage(w, s->txn);
  if (!t) return;
  const sdk::MethodReq& m = t->req.Methods[s->method];
  std::string back = "/t/" + s->txn;
  // An error takes precedence; a missing code with no error reports "no code".
  if (v.Has("error") || v.Get("code").empty()) {
    return writeNotice(w, 400, "Not signed in",
                       "The provider answered: " + (v.Has("error") ? v.Get("error") : "no code"),
                       back);
  }
  sdk::TxnResult result = OAuthResult(m);
  if (m.Mode == "byo") {
    result.Code = v.Get("code");
  } else {
    // A failed exchange leaves the transaction pending and offers the way back.
    Result<sdk::TxnResult> tokens =
        exchangeManaged(m, v.Get("code"), "https://" + r.host + "/oauth/cb", s->verifier);
    if (!tokens) {
      return writeNotice(w, 502, "Not signed in",
                         "The relay could not finish the sign-in: " + tokens.error().Text(), back);
    }
    result = std::move(*tokens);
  }
  finishInBrowser(w, s->txn, s->method, std::move(result));
}

void Relay::handlePasskey(http::ResponseWriter& w, http::Request& r, const std::string& id,
                          int64_t method) {
  std::optional<Txn> t = livePage(w, id);
  if (!t) return;
  // The body is parsed before the method checks; any failure gives the same 400 page.
  Result<json::value> body = json::Parse(r.body);
  if (static_cast<size_t>(method) >= t->req.Methods.size() ||
      t->req.Methods[method].Type != "passkey" || !body || !body->is_object()) {
    return writeNotice(w, 400, "Not signed in", "The relay could not use this passkey answer.");
  }
  sdk::TxnResult result;
  result.Type = "passkey";
  result.Action = t->req.Methods[method].Action;
  // The whole credential object is stored as the answer.
  result.Response = body->get_object();
  Complete(id, method, std::move(result));
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Cache-Control", "no-store");
  // The page script follows next with location.assign, so the browser lands on ReturnURL.
  w.Write(json::Marshal(json::object{{"next", t->req.ReturnURL}}));
}

void Relay::handleCancel(http::ResponseWriter& w, const std::string& id) {
  if (!livePage(w, id)) return;
  // With no result, finishInBrowser marks the transaction cancelled. The 0 is never stored, since
  // only a completion writes Method.
  finishInBrowser(w, id, 0, std::nullopt);
}

Result<sdk::TxnResult> Relay::exchangeManaged(const sdk::MethodReq& m, const std::string& code,
                                              const std::string& redirectURI,
                                              const std::string& verifier) {
  std::string endpoint;
  ManagedClient client;
  std::shared_ptr<http::Client> hc;
  {
    std::lock_guard l(mu_);
    for (const sdk::ProviderInfo& p : providers_) {
      if (p.ID == m.Provider) endpoint = p.TokenEndpoint;
    }
    // The managed client, endpoint and HTTP client are copied under the lock, and the request is
    // made without holding it.
    client = managed_[m.Provider];
    hc = hc_;
  }
  if (endpoint.empty() || hc == nullptr) return Error("no token endpoint for " + m.Provider);
  http::Values form;
  form.Set("grant_type", "authorization_code");
  form.Set("code", code);
  form.Set("redirect_uri", redirectURI);
  form.Set("code_verifier", verifier);
  form.Set("client_id", client.clientID);
  form.Set("client_secret", client.secret);
  http::ClientRequest req{"POST", endpoint, {}, form.Encode()};
  req.header.Set("Accept", "application/json");
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  Result<http::ClientResponse> resp = hc->Do(Context(), req, 1 << 20);
  if (!resp) return resp.error();
  Result<json::value> doc = json::Parse(resp->body);
  sdk::TxnResult out = OAuthResult(m);
  std::string failure;
  Result<json::Reader> reader =
      doc ? json::Reader::Of(*doc, "token answer") : Result<json::Reader>(doc.error());
  if (reader) {
    reader->Str("id_token", out.IDToken).Str("access_token", out.AccessToken);
    reader->Str("token_type", out.TokenType).Str("error", failure);
  }
  // Success needs a status below 400, a readable answer, no error field and a non-empty access
  // token; the ID token may be empty. For example, 200 with {"error":"invalid_grant"} gives "token
  // endpoint answered 200: invalid_grant".
  if (resp->status >= 400 || !reader || !failure.empty() || out.AccessToken.empty()) {
    return Error("token endpoint answered " + std::to_string(resp->status) +
                 (failure.empty() ? "" : ": " + failure));
  }
  return out;
}

void Relay::finishInBrowser(http::ResponseWriter& w, const std::string& id, int64_t method,
                            std::optional<sdk::TxnResult> result) {
  std::string returnURL;
  {
    std::lock_guard l(mu_);
    // The status change and the read of the return URL happen in one locked section.
    Txn& t = txns_[id];
    returnURL = t.req.ReturnURL;
    if (result) {
      t.state.Status = "completed";
      t.state.Method = method;
      t.state.Result = std::move(result);
    } else {
      t.state.Status = "cancelled";
    }
  }
  if (returnURL.empty()) {
    return writeNotice(w, 200, "Done", "You can close this window.");
  }
  // A 303 turns the cancel POST into a GET at the return address.
  http::Redirect(w, returnURL, 303);
}

}  // namespace vantor::standins
