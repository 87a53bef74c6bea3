#include "standins/providers.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <set>

#include "lib/base/encoding.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/jose/idtoken.h"
#include "lib/jose/jwks.h"
#include "lib/jose/jws.h"
#include "standins/pages.h"

namespace vantor::standins {
namespace {

// Every endpoint served, under the URL the provider publishes.
struct Route {
  const char* provider;
  const char* role;
  const char* url;
};
constexpr Route kRoutes[] = {
    {"google", "authorize", "https://accounts.google.com/o/oauth2/v2/auth"},
    {"google", "token", "https://oauth2.googleapis.com/token"},
    {"google", "jwks", "https://www.googleapis.com/oauth2/v3/certs"},
    {"apple", "authorize", "https://appleid.apple.com/auth/authorize"},
    {"apple", "token", "https://appleid.apple.com/auth/token"},
    {"apple", "jwks", "https://appleid.apple.com/auth/keys"},
    {"microsoft", "authorize", "https://login.microsoftonline.com/common/oauth2/v2.0/authorize"},
    {"microsoft", "token", "https://login.microsoftonline.com/common/oauth2/v2.0/token"},
    {"microsoft", "jwks", "https://login.microsoftonline.com/common/discovery/v2.0/keys"},
    {"github", "authorize", "https://github.com/login/oauth/authorize"},
    {"github", "token", "https://github.com/login/oauth/access_token"},
    {"github", "userinfo", "https://api.github.com/user"},
    {"github", "emails", "https://api.github.com/user/emails"},
    {"gitlab", "authorize", "https://gitlab.com/oauth/authorize"},
    {"gitlab", "token", "https://gitlab.com/oauth/token"},
    {"gitlab", "jwks", "https://gitlab.com/oauth/discovery/keys"},
    {"discord", "authorize", "https://discord.com/oauth2/authorize"},
    {"discord", "token", "https://discord.com/api/oauth2/token"},
    {"discord", "userinfo", "https://discord.com/api/v10/users/@me"},
    {"slack", "authorize", "https://slack.com/openid/connect/authorize"},
    {"slack", "token", "https://slack.com/api/openid.connect.token"},
    {"slack", "jwks", "https://slack.com/openid/connect/keys"},
    {"twitch", "authorize", "https://id.twitch.tv/oauth2/authorize"},
    {"twitch", "token", "https://id.twitch.tv/oauth2/token"},
    {"twitch", "jwks", "https://id.twitch.tv/oauth2/keys"},
    {"orcid", "authorize", "https://orcid.org/oauth/authorize"},
    {"orcid", "token", "https://orcid.org/oauth/token"},
    {"orcid", "jwks", "https://orcid.org/oauth/jwks"},
    {"amazon", "authorize", "https://www.amazon.com/ap/oa"},
    {"amazon", "token", "https://api.amazon.com/auth/o2/token"},
    {"amazon", "userinfo", "https://api.amazon.com/user/profile"},
    {"idp", "discovery", "https://idp.example.test/.well-known/openid-configuration"},
    {"idp", "authorize", "https://idp.example.test/authorize"},
    {"idp", "token", "https://idp.example.test/token"},
    {"idp", "jwks", "https://idp.example.test/jwks"},
    {"idp", "userinfo", "https://idp.example.test/userinfo"},
};

// Only providers listed here get an ID token from the token endpoint. For the others (github,
// discord, amazon) IssuerOf returns "" and the answer carries just an access token. "{tenant}" is
// filled from the user's tenant.
const std::map<std::string, std::string> kIssuers = {
    {"google", "https://accounts.google.com"},
    {"apple", "https://appleid.apple.com"},
    {"microsoft", "https://login.microsoftonline.com/{tenant}/v2.0"},
    {"gitlab", "https://gitlab.com"},
    {"slack", "https://slack.com"},
    {"twitch", "https://id.twitch.tv/oauth2"},
    {"orcid", "https://orcid.org"},
    {"idp", Providers::kIssuer},
};
// The aud that a signed client secret must carry.
constexpr const char* kAppleAudience = "https://appleid.apple.com";

std::string_view hostOf(std::string_view url) {
  url.remove_prefix(std::string_view("https://").size());
  return url.substr(0, url.find('/'));
}
std::string_view pathOf(std::string_view url) {
  url.remove_prefix(std::string_view("https://").size());
  return url.substr(url.find('/'));
}

// A linear scan of kRoutes. MintIDToken uses it to reject provider names that have no route.
bool isProvider(const std::string& id) {
  for (const Route& r : kRoutes) {
    if (id == r.provider) return true;
  }
  return false;
}

// Signing keys by family; each generation has one key of every family.
enum class Family { kRSA, kP256, kP384, kP521, kEd25519 };
// The order matches the Family enum values, which kidOf and jwkAlgOf use as array indexes.
constexpr Family kFamilies[] = {Family::kRSA, Family::kP256, Family::kP384, Family::kP521,
                                Family::kEd25519};

// Any unrecognized alg, including "none" and "HS256", maps to RSA. For HS256, MintIDToken then
// uses that key's public PEM as the HMAC secret.
Family familyOf(std::string_view alg) {
  if (alg == "ES256") return Family::kP256;
  if (alg == "ES384") return Family::kP384;
  if (alg == "ES512") return Family::kP521;
  if (alg == "EdDSA") return Family::kEd25519;
  return Family::kRSA;  // RS*, PS*, and the RSA public key behind HS256
}

// P-384 in generation 2 gives "p384-2". A token header and the key-set entry of the same
// generation agree because both take their kid from here.
std::string kidOf(Family f, int generation) {
  static const char* kNames[] = {"rsa", "p256", "p384", "p521", "ed25519"};
  return std::string(kNames[static_cast<int>(f)]) + "-" + std::to_string(generation);
}

// The "alg" a key-set entry names: none for RSA, whose key serves RS*, PS* alike.
std::string jwkAlgOf(Family f) {
  static const char* kAlgs[] = {"", "ES256", "ES384", "ES512", "EdDSA"};
  return kAlgs[static_cast<int>(f)];
}

// Keys made once per process (RSA generation is slow); index 0 is never published.
jose::Key pooledKey(Family f, int index) {
  static std::mutex mu;
  static std::map<std::pair<Family, int>, jose::Key> pool;
  std::lock_guard lock(mu);
  auto it = pool.find({f, index});
  // The lock stays held while a key is generated, so two threads asking for the same missing key
  // end up with one key. The cost is that every lookup waits behind a slow RSA generation.
  if (it != pool.end()) return it->second;
  Result<jose::Key> k = f == Family::kRSA    ? jose::Key::GenerateRSA(2048)
                        : f == Family::kP256 ? jose::Key::GenerateEC(jose::Curve::kP256)
                        : f == Family::kP384 ? jose::Key::GenerateEC(jose::Curve::kP384)
                        : f == Family::kP521 ? jose::Key::GenerateEC(jose::Curve::kP521)
                                             : jose::Key::GenerateEd25519();
  VT_CHECK(k.ok());  // key generation fails only when OpenSSL itself is broken
  return pool.emplace(std::pair{f, index}, *k).first->second;
}

// One-shot HMAC through EVP_Q_mac, which returns nullptr on failure. For SHA-256, len comes back
// as 32.
Result<std::string> hmacSHA256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, sizeof out,
                &len) == nullptr) {
    return Error("HMAC-SHA256 failed");
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

// The PKCE S256 transform: the base64url form of the SHA-256 digest, compared in redeem against
// the stored code_challenge.
std::string sha256URL(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  VT_CHECK(SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest) !=
           nullptr);
  return Base64URL(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Every JSON answer goes through here, errors included, and each one carries no-store.
void writeJSON(http::ResponseWriter& w, int status, const json::value& v) {
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  w.Write(json::Marshal(v));
}

// The status is the caller's to choose, so the kErrorMember fault can send an OAuth error body
// with 200.
void writeOAuthError(http::ResponseWriter& w, int status, const char* code,
                     const std::string& description) {
  json::object o;
  o["error"] = code;
  o["error_description"] = description;
  writeJSON(w, status, o);
}

// GitHub sends numeric ids as JSON numbers.
json::value idValue(const std::string& sub) {
  // "12345" becomes the number 12345. "", "abc" and any string of 16 or more characters stay
  // strings; capping at 15 digits keeps stoll within long long range.
  if (!sub.empty() && sub.size() < 16 && sub.find_first_not_of("0123456789") == std::string::npos) {
    return json::value(std::stoll(sub));
  }
  return json::value(sub);
}

// github reports the email only when publicEmail is set (null otherwise), derives login as "user"
// plus sub and sends a numeric id when it can. discord keeps id as a string. Any provider not
// named here gets OpenID-style claims keyed by sub.
json::value userinfoOf(const std::string& provider, const ProviderUser& u) {
  json::object o;
  if (provider == "github") {
    o["avatar_url"] = u.picture;
    o["email"] = u.publicEmail ? json::value(u.email) : json::value(nullptr);
    o["id"] = idValue(u.sub);
    o["login"] = "user" + u.sub;
    o["name"] = u.name;
  } else if (provider == "discord") {
    o["avatar"] = nullptr;
    o["email"] = u.email;
    o["global_name"] = u.name;
    o["id"] = u.sub;
    o["username"] = "user" + u.sub;
    o["verified"] = u.emailVerified;
  } else if (provider == "amazon") {
    o["email"] = u.email;
    o["name"] = u.name;
    o["user_id"] = u.sub;
  } else {
    o["email"] = u.email;
    o["email_verified"] = u.emailVerified;
    o["name"] = u.name;
    o["picture"] = u.picture;
    o["sub"] = u.sub;
  }
  return o;
}

// When the user lists no emails, one entry is built from email as the primary address. Primary
// entries get visibility "public" and all others get null.
json::value emailsOf(const ProviderUser& u) {
  json::array list;
  auto add = [&](const ProviderUser::Email& e) {
    json::object o;
    o["email"] = e.email;
    o["primary"] = e.primary;
    o["verified"] = e.verified;
    o["visibility"] = e.primary ? json::value("public") : json::value(nullptr);
    list.push_back(std::move(o));
  };
  if (u.emails.empty()) add({u.email, true, u.emailVerified});
  for (const ProviderUser::Email& e : u.emails) add(e);
  return list;
}

}  // namespace

// Shared by every handler and setter. Read or write any member only while holding mu.
struct Providers::State {
  struct Client {
    std::string secret;
    bool signedSecret = false;
    std::string teamID, keyID;
    std::optional<jose::Key> key;
  };
  struct Code {
    std::string provider, clientID, redirectURI, challenge, nonce;
    ProviderUser user;
  };

  std::mutex mu;
  Clock clock = Now;
  // generation is the newest key generation; published holds the generations whose keys the key
  // set lists. Both start at 1, and pooledKey's index 0 stays outside them.
  int generation = 1;
  std::set<int> published = {1};
  ProviderUser user;
  std::map<std::pair<std::string, std::string>, Client> clients;  // (provider, client id)
  // A code is removed on its first redemption attempt, whatever that attempt's outcome.
  std::map<std::string, Code> codes;
  // Nothing here ever removes an access token, so each one stays valid for the life of the server.
  std::map<std::string, std::pair<std::string, ProviderUser>> accessTokens;  // -> provider, user
  TokenFault tokenFault = TokenFault::kNone;
  // Zero means a normal answer. Any other value replaces the document with that HTTP status.
  int userinfoStatus = 0, emailsStatus = 0, discoveryStatus = 0;
  std::string discoveryIssuer = kIssuer;
  // Keyed by role, not provider, so "token" counts token requests to all providers together.
  std::map<std::string, int> counts;
  std::map<std::string, Request> last;
  std::string lastCode;
  std::vector<LoginChoice> choices;
};

namespace {

using State = Providers::State;
using TokenFault = Providers::TokenFault;

// The client's secret check; "" when the client may use the token endpoint.
std::string checkSignedSecret(const State::Client& c, const std::string& clientID,
                              std::string_view jwt, SysTime now) {
  Result<jose::JWS> jws = jose::Parse(jwt);
  if (!jws) return "client secret: " + jws.error().Text();
  if (jws->kid != c.keyID) return "client secret names another key";
  if (Result<> ok = jose::Verify(*jws, *c.key, {"ES256"}); !ok)
    return "client secret: " + ok.error().Text();
  Result<json::value> claims = json::Parse(jws->payload);
  if (!claims || !claims->is_object()) return "client secret has no claims";
  const json::object& o = claims->get_object();
  auto str = [&](const char* k) {
    const json::value* v = o.if_contains(k);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  // exp must be an integer strictly later than the State clock's now. A missing, non-integer or
  // past value is reported as "expired".
  const json::value* exp = o.if_contains("exp");
  if (str("iss") != c.teamID || str("sub") != clientID || str("aud") != kAppleAudience) {
    return "client secret has the wrong iss, sub or aud";
  }
  if (exp == nullptr || !exp->is_int64() || exp->get_int64() <= UnixSeconds(now))
    return "client secret expired";
  return "";
}

// The client id and secret of a token request: HTTP Basic (both halves form-escaped) or the
// form. Sets `error` when the request uses both.
std::pair<std::string, std::string> credentialsOf(const http::Request& r, const http::Values& form,
                                                  std::string& error) {
  // rfind at position 0 is a prefix test for "Basic ".
  std::string auth = r.header.Get("Authorization");
  if (auth.rfind("Basic ", 0) != 0) return {form.Get("client_id"), form.Get("client_secret")};
  // The error is set, but decoding continues; redeem returns as soon as error is non-empty.
  if (form.Has("client_secret")) error = "two client authentications";
  std::optional<std::string> decoded = DecodeBase64Std(auth.substr(6));
  size_t colon = decoded ? decoded->find(':') : std::string::npos;
  if (colon == std::string::npos) {
    error = "malformed Basic credentials";
    return {};
  }
  // The decoded text is split at its first colon, then each half is unescaped. "a%3Ab:s" gives id
  // "a:b" and secret "s".
  std::optional<std::string> id = http::QueryUnescape(decoded->substr(0, colon));
  std::optional<std::string> secret = http::QueryUnescape(decoded->substr(colon + 1));
  if (!id || !secret) error = "malformed Basic credentials";
  return {id.value_or(""), secret.value_or("")};
}

// The index of a login page's choice; none when text is not a decimal below count.
std::optional<size_t> choiceIndex(const std::string& text, size_t count) {
  // The four-digit cap keeps stoul in range. "2" with count 3 gives 2, while "3", "-1" and "" give
  // none.
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  size_t i = std::stoul(text);
  if (i >= count) return std::nullopt;
  return i;
}

// The user an authorization request signs in: SetUser's, or the login page's choice. None when
// the answer is already written (the login page itself, or a choice out of range).
std::optional<ProviderUser> userOf(State& st, const std::string& provider, http::ResponseWriter& w,
                                   const http::Request& r, const http::Values& q) {
  std::vector<LoginChoice> choices;
  {
    std::lock_guard lock(st.mu);
    // With no login choices configured, SetUser's user signs in directly and no page is shown.
    if (st.choices.empty()) return st.user;
    // The choices are copied under the lock so the page can be rendered after releasing it.
    choices = st.choices;
  }
  if (!q.Has("standin_user")) {
    std::vector<Choice> buttons;
    for (const LoginChoice& c : choices) buttons.push_back({c.label, c.user.email});
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.header().Set("Cache-Control", "no-store");
    // The form's action is the request path, so a click returns to this same authorize endpoint
    // with the original query plus standin_user.
    w.Write(LoginPage(Providers::NameOf(provider), r.path, q, buttons));
    return std::nullopt;
  }
  std::optional<size_t> index = choiceIndex(q.Get("standin_user"), choices.size());
  if (!index) {
    writeOAuthError(w, 400, "invalid_request", "no such test account");
    return std::nullopt;
  }
  return choices[*index].user;
}

void handleAuthorize(State& st, const std::string& provider, http::ResponseWriter& w,
                     const http::Request& r) {
  http::Values q = r.Query();
  std::string redirect = q.Get("redirect_uri");
  std::string why;
  {
    std::lock_guard lock(st.mu);
    // The request is recorded before any check, so rejected requests still show up in
    // Last("authorize").
    st.last["authorize"] = {provider, r.method, r.header, q};
    if (!st.clients.contains({provider, q.Get("client_id")})) why = "unknown client_id";
  }
  // Later checks overwrite why, so the reported reason is the last one that failed. With an
  // unknown client and no redirect_uri, the answer is "redirect_uri is required".
  if (q.Get("response_type") != "code") why = "response_type must be code";
  if (q.Get("code_challenge").empty() || q.Get("code_challenge_method") != "S256")
    why = "PKCE S256 is required";
  if (redirect.empty()) why = "redirect_uri is required";
  // Errors are answered as JSON 400 here rather than redirected, since redirect_uri may be missing
  // or the client unknown.
  if (!why.empty()) return writeOAuthError(w, 400, "invalid_request", why);
  std::optional<ProviderUser> user = userOf(st, provider, w, r, q);
  if (!user) return;
  std::string code = "code-" + Random();
  {
    std::lock_guard lock(st.mu);
    // The code remembers everything redeem must match later: provider, client, redirect_uri,
    // challenge, the nonce for the ID token, and the signed-in user.
    st.codes[code] = {
        provider, q.Get("client_id"), redirect, q.Get("code_challenge"), q.Get("nonce"), *user};
    st.lastCode = code;
  }
  http::Values back;
  back.Set("code", code);
  back.Set("state", q.Get("state"));
  // form_post answers with a self-submitting POST form; every other mode gets a 302. The redirect
  // appends code and state with "?", or with "&" when redirect_uri already has a query.
  if (q.Get("response_mode") != "form_post") {
    return http::Redirect(
        w, redirect + (redirect.find('?') == std::string::npos ? "?" : "&") + back.Encode(), 302);
  }
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.Write("<!doctype html><form method=\"post\" action=\"" + HTMLEscape(redirect) + "\">" +
          "<input type=\"hidden\" name=\"code\" value=\"" + HTMLEscape(code) + "\">" +
          "<input type=\"hidden\" name=\"state\" value=\"" + HTMLEscape(q.Get("state")) + "\">" +
          "</form><script>document.forms[0].submit()</script>");
}

// Checks a token request under the lock and consumes its code; "" and the code when it passes.
std::string redeem(State& st, const std::string& provider, const http::Request& r,
                   const http::Values& form, State::Code& out) {
  std::string why;
  auto [clientID, secret] = credentialsOf(r, form, why);
  if (!why.empty()) return why;
  auto client = st.clients.find({provider, clientID});
  if (client == st.clients.end()) return "unknown client";
  if (client->second.signedSecret) {
    // The signed secret is checked against the State clock, which SetClock can replace.
    why = checkSignedSecret(client->second, clientID, secret, st.clock());
    if (!why.empty()) return why;
  } else if (!jose::ConstantTimeEqual(secret, client->second.secret)) {
    return "wrong client secret";
  }
  // grant_type is checked only after client authentication passes, so a bad client is reported
  // first.
  if (form.Get("grant_type") != "authorization_code") return "unsupported grant_type";
  auto code = st.codes.find(form.Get("code"));
  if (code == st.codes.end()) return "unknown or used code";
  State::Code c = code->second;
  st.codes.erase(code);  // one use, even when the rest fails
  // Any mismatch from here on still consumes the code, so a retry with corrected values gets
  // "unknown or used code".
  if (c.provider != provider || c.clientID != clientID) return "code of another client";
  if (c.redirectURI != form.Get("redirect_uri")) return "redirect_uri differs";
  // The verifier is hashed with sha256URL and must equal the stored challenge exactly.
  if (sha256URL(form.Get("code_verifier")) != c.challenge) return "code_verifier does not match";
  out = std::move(c);
  return "";
}

void handleToken(Providers& p, State& st, const std::string& provider, http::ResponseWriter& w,
                 const http::Request& r) {
  http::Values form = r.PostForm();
  TokenFault fault;
  State::Code code;
  std::string why;
  {
    std::lock_guard lock(st.mu);
    st.last["token"] = {provider, r.method, r.header, form};
    // When a fault is set, redeem is skipped, so the code is neither checked nor consumed and can
    // still be redeemed after the fault is cleared.
    fault = st.tokenFault;
    if (fault == TokenFault::kNone)
      why = r.method != "POST" ? "POST only" : redeem(st, provider, r, form, code);
  }
  switch (fault) {
    case TokenFault::kErrorMember:
      // kErrorMember sends an OAuth error body with HTTP 200.
      return writeOAuthError(w, 200, "bad_verification_code",
                             "The code passed is incorrect or expired.");
    case TokenFault::kBadGateway:
      w.header().Set("Content-Type", "text/html");
      w.WriteHeader(502);
      return w.Write("<html><body><h1>502 Bad Gateway</h1></body></html>");
    case TokenFault::kNotJSON:
      // kNotJSON sends a form-encoded body with no JSON content type.
      return w.Write("access_token=abc&token_type=bearer");
    case TokenFault::kNone:
      break;
  }
  // Every redeem failure, including a non-POST method, is reported as invalid_grant with 400.
  if (!why.empty()) return writeOAuthError(w, 400, "invalid_grant", why);
  json::object answer;
  // IssueAccessToken takes st.mu itself, so it must run after the block above has released it;
  // std::mutex cannot be locked twice by one thread.
  answer["access_token"] = p.IssueAccessToken(provider, code.user);
  answer["token_type"] = "Bearer";
  answer["expires_in"] = 3600;
  // The ID token's audience is the client id and its nonce is the one from the authorization
  // request, signed with the current generation's key.
  if (!Providers::IssuerOf(provider, code.user).empty()) {
    IDTokenSpec spec;
    spec.provider = provider;
    spec.audience = code.clientID;
    spec.nonce = code.nonce;
    spec.user = code.user;
    Result<std::string> idToken = p.MintIDToken(spec);
    if (!idToken) return writeOAuthError(w, 500, "server_error", idToken.error().Text());
    answer["id_token"] = *idToken;
  }
  writeJSON(w, 200, answer);
}

// userinfo and emails: the document of the bearer token's user.
void handleUserData(State& st, const std::string& provider, const std::string& role,
                    http::ResponseWriter& w, const http::Request& r) {
  std::string auth = r.header.Get("Authorization");
  std::optional<ProviderUser> user;
  int status;
  {
    std::lock_guard lock(st.mu);
    st.last[role] = {provider, r.method, r.header, r.Query()};
    status = role == "emails" ? st.emailsStatus : st.userinfoStatus;
    // The token is looked up only behind a "Bearer " prefix. A token issued for another provider
    // counts as unknown.
    auto it = auth.rfind("Bearer ", 0) == 0 ? st.accessTokens.find(auth.substr(7))
                                            : st.accessTokens.end();
    if (it != st.accessTokens.end() && it->second.first == provider) user = it->second.second;
  }
  // A missing or unknown token yields 401, which overrides any configured status.
  if (!user) status = 401;
  // A configured nonzero status fails even a valid token, with the message "failure".
  if (status != 0) {
    json::object o;
    o["message"] = status == 401 ? "Bad credentials" : "failure";
    return writeJSON(w, status, o);
  }
  writeJSON(w, 200, role == "emails" ? emailsOf(*user) : userinfoOf(provider, *user));
}

// Lists one entry per family for every published generation. After RotateKeys(true) from
// generation 1, it holds 10 entries, "rsa-1" through "ed25519-2".
json::value keySetDocument(State& st) {
  std::vector<jose::KeyEntry> entries;
  std::lock_guard lock(st.mu);
  for (int generation : st.published) {
    for (Family f : kFamilies)
      entries.push_back({kidOf(f, generation), jwkAlgOf(f), pooledKey(f, generation).Public()});
  }
  // MarshalKeySet returns text, so it is parsed back into a json::value for writeJSON.
  Result<json::value> doc = json::Parse(jose::MarshalKeySet(entries));
  VT_CHECK(doc.ok());  // our own writer's output
  return *doc;
}

void handleDiscovery(State& st, http::ResponseWriter& w) {
  json::object doc;
  int status;
  {
    std::lock_guard lock(st.mu);
    status = st.discoveryStatus;
    // The issuer is configurable, so tests can make it differ from kIssuer. The endpoint URLs are
    // always built from kIssuer.
    doc["issuer"] = st.discoveryIssuer;
  }
  if (status != 0) return writeJSON(w, status, json::object{{"error", "unavailable"}});
  std::string base = Providers::kIssuer;
  doc["authorization_endpoint"] = base + "/authorize";
  doc["token_endpoint"] = base + "/token";
  doc["userinfo_endpoint"] = base + "/userinfo";
  doc["jwks_uri"] = base + "/jwks";
  doc["response_types_supported"] = json::array{"code"};
  doc["code_challenge_methods_supported"] = json::array{"S256"};
  doc["claims_parameter_supported"] = false;
  writeJSON(w, 200, doc);
}

}  // namespace

Result<std::unique_ptr<Providers>> Providers::Start(http::testing::PKI& pki) {
  std::vector<std::string> sans = HostNames();
  sans.emplace_back("127.0.0.1");
  Result<http::testing::LeafFiles> leaf = pki.Issue("providers", sans);
  if (!leaf) return leaf.error();
  std::unique_ptr<Providers> p(new Providers());
  p->state_ = std::make_unique<State>();
  p->caFile_ = pki.CAFile();
  p->certs_ = std::make_unique<http::Certs>(
      std::vector<std::pair<std::string, std::string>>{{leaf->cert, leaf->key}});
  // Port 0 lets the system pick a free port, read back through Port(). The handler holds a raw
  // pointer to this object, which the destructor covers by stopping the server.
  auto srv = http::Server::Start(
      "127.0.0.1:0",
      [raw = p.get()](http::ResponseWriter& w, http::Request& r) { raw->serve(w, r); },
      p->certs_.get());
  if (!srv) return srv.error();
  p->server_ = std::move(*srv);
  p->port_ = p->server_->Port();
  return p;
}

// Stop runs in the destructor body, before any member is destroyed, so no handler can reach a
// freed state_ or certs_.
Providers::~Providers() {
  if (server_) server_->Stop();
}

// Built once from kRoutes: sorted, with duplicates removed.
const std::vector<std::string>& Providers::HostNames() {
  static const std::vector<std::string> kHosts = [] {
    std::set<std::string> hosts;
    for (const Route& r : kRoutes) hosts.emplace(hostOf(r.url));
    return std::vector<std::string>(hosts.begin(), hosts.end());
  }();
  return kHosts;
}

std::string Providers::IssuerOf(const std::string& provider, const ProviderUser& user) {
  auto it = kIssuers.find(provider);
  if (it == kIssuers.end()) return "";
  return ReplaceAll(it->second, "{tenant}", user.tenant);
}

// connectTo sends each public host's port 443 to the local server, so a client can use the real
// provider URLs and trust this server through caFile.
http::ClientOptions Providers::ClientOptions() const {
  http::ClientOptions o;
  o.caFile = caFile_;
  o.timeout = std::chrono::seconds(10);
  for (const std::string& host : HostNames())
    o.connectTo[host + ":443"] = "127.0.0.1:" + std::to_string(port_);
  return o;
}

// insert_or_assign lets re-registration replace the client, which also turns a signed client back
// into one with a plain secret.
void Providers::RegisterClient(const std::string& provider, const std::string& clientID,
                               const std::string& secret) {
  std::lock_guard lock(state_->mu);
  State::Client c;
  c.secret = secret;
  state_->clients.insert_or_assign({provider, clientID}, std::move(c));
}

// checkSignedSecret verifies the client's ES256 secret JWT with publicKey and requires keyID as
// its kid and teamID as its iss.
void Providers::RegisterSignedClient(const std::string& provider, const std::string& clientID,
                                     const std::string& teamID, const std::string& keyID,
                                     jose::Key publicKey) {
  std::lock_guard lock(state_->mu);
  State::Client c;
  c.signedSecret = true;
  c.teamID = teamID;
  c.keyID = keyID;
  c.key = std::move(publicKey);
  state_->clients.insert_or_assign({provider, clientID}, std::move(c));
}

void Providers::SetUser(ProviderUser u) {
  std::lock_guard lock(state_->mu);
  state_->user = std::move(u);
}

// Tokens come from Random with an "at-" prefix and stay valid for the rest of the server's life.
std::string Providers::IssueAccessToken(const std::string& provider, const ProviderUser& u) {
  std::string token = "at-" + Random();
  std::lock_guard lock(state_->mu);
  state_->accessTokens[token] = {provider, u};
  return token;
}

// From generation 1, RotateKeys(false) returns 2 and publishes only {2}, while RotateKeys(true)
// publishes {1, 2}. ID tokens minted afterwards use generation 2 unless the spec names another.
int Providers::RotateKeys(bool keepOld) {
  std::lock_guard lock(state_->mu);
  int next = ++state_->generation;
  if (!keepOld) state_->published.clear();
  state_->published.insert(next);
  return next;
}

Result<std::string> Providers::MintIDToken(const IDTokenSpec& s) {
  if (!isProvider(s.provider)) return Error("unknown provider " + Quote(s.provider));
  SysTime now;
  int generation;
  {
    std::lock_guard lock(state_->mu);
    now = state_->clock();
    // A spec generation of 0 means the current one. A nonzero value can name a generation that is
    // not published.
    generation = s.generation != 0 ? s.generation : state_->generation;
  }
  json::object claims;
  claims["iss"] = s.issuer.value_or(IssuerOf(s.provider, s.user));
  claims["sub"] = s.user.sub;
  claims["aud"] = s.audience;
  claims["exp"] = UnixSeconds(now + s.expiresIn);
  claims["iat"] = UnixSeconds(now);
  if (s.notBefore) claims["nbf"] = UnixSeconds(now + *s.notBefore);
  if (!s.nonce.empty()) claims["nonce"] = s.nonce;
  claims["email"] = s.user.email;
  claims["email_verified"] = s.user.emailVerified;
  claims["name"] = s.user.name;
  claims["picture"] = s.user.picture;
  if (!s.user.tenant.empty()) claims["tid"] = s.user.tenant;
  // extra members are assigned last, so they override the standard claims of the same name.
  for (const auto& member : s.extra) claims[member.key()] = member.value();
  std::string payload = json::Marshal(claims);

  Family family = familyOf(s.alg);
  // Index 0 is never in published, so its keys are absent from every key set.
  bool unpublished = s.unpublishedKey || s.kid == IDTokenSpec::Kid::kUnknown;
  jose::Key key = pooledKey(family, unpublished ? 0 : generation);
  json::object header;
  // kPublished names the generation's kid and kUnknown names "unknown-kid". Any other kid setting
  // leaves the header without a kid.
  if (s.kid == IDTokenSpec::Kid::kPublished) header["kid"] = kidOf(family, generation);
  if (s.kid == IDTokenSpec::Kid::kUnknown) header["kid"] = "unknown-kid";
  header["typ"] = "JWT";
  // Every other alg goes through jose::Sign with the family's key.
  if (s.alg != "none" && s.alg != "HS256") return jose::Sign(s.alg, key, header, payload);

  // For "none" and HS256 the header is built by hand, with alg first followed by the members
  // above.
  json::object full;
  full["alg"] = s.alg;
  for (const auto& member : header) full[member.key()] = member.value();
  std::string input = Base64URL(json::Marshal(full)) + "." + Base64URL(payload);
  // For "none", the signature part is empty and the token ends with a dot.
  if (s.alg == "none") return input + ".";
  // Key confusion: the public key's PEM text, which anyone can fetch, as the HMAC secret.
  Result<std::string> mac = hmacSHA256(jose::PublicKeyPEM(key), input);
  if (!mac) return mac.error();
  return input + "." + Base64URL(*mac);
}

// An empty list restores direct sign-in as SetUser's user.
void Providers::SetLoginChoices(std::vector<LoginChoice> choices) {
  std::lock_guard lock(state_->mu);
  state_->choices = std::move(choices);
}

// An unknown id is returned unchanged.
std::string Providers::NameOf(const std::string& provider) {
  static const std::map<std::string, std::string> kNames = {
      {"google", "Google"}, {"apple", "Apple"},     {"microsoft", "Microsoft"},
      {"github", "GitHub"}, {"gitlab", "GitLab"},   {"discord", "Discord"},
      {"slack", "Slack"},   {"twitch", "Twitch"},   {"orcid", "ORCID"},
      {"amazon", "Amazon"}, {"idp", "Example IdP"},
  };
  auto it = kNames.find(provider);
  return it == kNames.end() ? provider : it->second;
}

void Providers::SetClock(Clock c) {
  std::lock_guard lock(state_->mu);
  state_->clock = std::move(c);
}
void Providers::SetTokenFault(TokenFault f) {
  std::lock_guard lock(state_->mu);
  state_->tokenFault = f;
}
void Providers::SetUserinfoStatus(int status) {
  std::lock_guard lock(state_->mu);
  state_->userinfoStatus = status;
}
void Providers::SetEmailsStatus(int status) {
  std::lock_guard lock(state_->mu);
  state_->emailsStatus = status;
}
void Providers::SetDiscoveryStatus(int status) {
  std::lock_guard lock(state_->mu);
  state_->discoveryStatus = status;
}
void Providers::SetDiscoveryIssuer(std::string issuer) {
  std::lock_guard lock(state_->mu);
  state_->discoveryIssuer = std::move(issuer);
}

// serve counts every request that matches a route, before dispatch, so rejected requests are
// counted too. Requests answered with 404 are not counted.
int Providers::Requests(const std::string& role) {
  std::lock_guard lock(state_->mu);
  auto it = state_->counts.find(role);
  return it == state_->counts.end() ? 0 : it->second;
}

std::optional<Providers::Request> Providers::Last(const std::string& role) {
  std::lock_guard lock(state_->mu);
  auto it = state_->last.find(role);
  if (it == state_->last.end()) return std::nullopt;
  return it->second;
}

void Providers::serve(http::ResponseWriter& w, http::Request& r) {
  std::string_view host = r.host;
  // The port is cut at the last colon, so "oauth2.googleapis.com:443" matches the route host.
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  const Route* route = nullptr;
  for (const Route& candidate : kRoutes) {
    // The scan does not stop early, so if two routes match, the last one wins.
    if (hostOf(candidate.url) == host && pathOf(candidate.url) == r.path) route = &candidate;
  }
  if (route == nullptr) return writeJSON(w, 404, json::object{{"error", "not_found"}});
  std::string provider = route->provider, role = route->role;
  {
    std::lock_guard lock(state_->mu);
    ++state_->counts[role];
  }
  if (role == "authorize") return handleAuthorize(*state_, provider, w, r);
  if (role == "token") return handleToken(*this, *state_, provider, w, r);
  if (role == "userinfo" || role == "emails") return handleUserData(*state_, provider, role, w, r);
  if (role == "jwks") return writeJSON(w, 200, keySetDocument(*state_));
  // Discovery is the only role left in kRoutes.
  handleDiscovery(*state_, w);
}

// Empty until an authorization request has issued a code.
std::string Providers::LastCode() {
  std::lock_guard lock(state_->mu);
  return state_->lastCode;
}

}  // namespace vantor::standins
