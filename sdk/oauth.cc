// The OAuth code flow: random values, PKCE, authorization URLs, the code exchange, and signed
// client secrets with their cache.
#include "sdk/oauth.h"

#include <openssl/sha.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "lib/base/encoding.h"
#include "lib/base/files.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/jose/jws.h"
#include "lib/jose/key.h"
#include "lib/jose/pem.h"
#include "sdk/auth.h"

namespace vantor::sdk {
namespace {

// Token answers are read up to 1 MiB.
constexpr size_t kTokenAnswerLimit = 1 << 20;
// A signed client secret is valid for 48 hours and sent during its first 24.
constexpr std::chrono::hours kSecretValidity{48};
// Reusing a secret only during its first 24 of 48 hours leaves every secret that is sent at least
// 24 hours of validity.
constexpr std::chrono::hours kSecretReuse{24};

// The members of a token answer that are JSON strings; anything unreadable leaves them empty.
tokenResponse readTokenResponse(std::string_view body) {
  // Members that are missing or are not strings stay empty, and so does every member when the body
  // is not a JSON object.
  tokenResponse t;
  vantor::Result<json::value> v = json::Parse(body);
  if (!v || !v->is_object()) return t;
  const json::object& o = v->get_object();
  auto str = [&](const char* key, std::string& out) {
    const json::value* m = o.if_contains(key);
    if (m != nullptr && m->is_string()) out = m->get_string();
  };
  str("access_token", t.AccessToken);
  str("id_token", t.IDToken);
  str("token_type", t.TokenType);
  str("error", t.Error);
  str("error_description", t.ErrorDescription);
  return t;
}

// Any change to the provider id, client id, team id, key id or key path yields a new key and
// therefore a fresh signature.
std::string secretCacheKey(const resolved& p) {
  return Join({p.meta.ID, p.cfg.clientID(), p.cfg.teamID(), p.cfg.keyID(), p.cfg.privateKeyPath()},
              "\n");
}

}  // namespace

// The unpadded length is ceil(4n/3): 18 bytes give 24 characters, and 32 bytes give 43.
std::string randomString(size_t n) { return Base64URL(RandomBytes(n)); }

std::string s256Challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // SHA256 returns its output pointer; it cannot fail on memory input.
  VT_CHECK(SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(),
                  digest) != nullptr);
  return Base64URL(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

pkcePair pkce() {
  pkcePair p;
  // 32 bytes give a 43-character verifier, the shortest length PKCE allows.
  p.verifier = randomString(32);
  p.challenge = s256Challenge(p.verifier);
  return p;
}

std::string authorizeURL(const resolved& p, const std::string& clientID,
                         const std::string& redirectURI, const std::string& state,
                         const std::string& nonce, const std::string& challenge) {
  auto parsed = boost::urls::parse_uri_reference(p.authorizeURL);
  // An endpoint that does not parse is returned without any parameters added.
  if (!parsed) return p.authorizeURL;
  boost::urls::url u(*parsed);
  // The endpoint's own query is kept, AuthorizeParams overwrite any names they share with it, and
  // the fixed parameters below overwrite both.
  http::Values q = http::Values::Parse(u.encoded_query());
  for (const auto& [name, value] : p.meta.AuthorizeParams) q.Set(name, value);
  q.Set("client_id", clientID);
  q.Set("redirect_uri", redirectURI);
  q.Set("response_type", "code");
  q.Set("scope", Join(p.scopes, " "));
  q.Set("state", state);
  q.Set("code_challenge", challenge);
  q.Set("code_challenge_method", "S256");
  // The nonce is added only for OIDC providers.
  if (p.kind == "oidc") q.Set("nonce", nonce);
  // Form encoding uses only unreserved characters, "%XX", "+", "=" and "&": a valid query.
  u.set_encoded_query(q.Encode());
  return std::string(u.buffer());
}

vantor::Result<std::string> signClientSecret(const clientSecretJWT& spec, const Provider& cfg,
                                             SysTime now) {
  const std::string& path = cfg.privateKeyPath();
  vantor::Result<std::string> text = ReadFile(path);
  if (!text) return ConfigError("cannot read " + path + ": " + text.error().Text());
  vantor::Result<jose::PemBlock> block = jose::DecodePEM(*text);
  if (!block) return ConfigError(path + " is not a PEM file");
  vantor::Result<jose::Key> key = jose::Key::FromPKCS8(block->bytes);
  if (!key) return ConfigError(path + " is not a PKCS#8 private key: " + key.error().Text());
  // Only the key type is checked here; a key on the wrong curve is refused later by jose::Sign.
  if (key->Type() != jose::KeyType::kEC)
    return ConfigError(path + " is not an " + spec.Alg + " private key");

  json::object header;
  header["kid"] = cfg.keyID();
  header["typ"] = "JWT";
  json::object claims;
  claims["aud"] = spec.Audience;
  // The JWT expires 48 hours after now, while Auth reuses it only for the first 24.
  claims["exp"] = UnixSeconds(now + kSecretValidity);
  claims["iat"] = UnixSeconds(now);
  claims["iss"] = cfg.teamID();
  claims["sub"] = cfg.clientID();
  return jose::Sign(spec.Alg, *key, header, json::Marshal(claims));
}

// The lock covers only the cache lookup and the insert, never the signing, so two callers may both
// sign; the later insert wins, and both secrets are valid.
vantor::Result<std::string> Auth::clientSecretFor(const resolved& p) {
  if (!p.meta.ClientSecretJWT) {
    return ConfigError("provider " + Quote(p.meta.ID) + " does not sign its client secret");
  }
  if (p.cfg.teamID().empty() || p.cfg.keyID().empty() || p.cfg.privateKeyPath().empty()) {
    return ConfigError(
        "provider " + Quote(p.meta.ID) +
        " signs its client secret: WithApple(teamID, keyID, privateKeyPath) is required");
  }
  std::string key = secretCacheKey(p);
  {
    std::lock_guard lock(mu);
    auto it = secrets.find(key);
    // A cached secret is reused while it is younger than 24 hours by Auth's clock.
    if (it != secrets.end() && now() - it->second.at < kSecretReuse) return it->second.jwt;
  }
  SysTime signedAt = now();
  vantor::Result<std::string> jwt = signClientSecret(*p.meta.ClientSecretJWT, p.cfg, signedAt);
  if (!jwt) return jwt.error();
  std::lock_guard lock(mu);
  secrets.insert_or_assign(key, mintedSecret{*jwt, signedAt});
  return *jwt;
}

vantor::Result<tokenResponse> Auth::exchangeCode(const Context& ctx, const resolved& p,
                                                 const std::string& code,
                                                 const std::string& verifier,
                                                 const std::string& redirectURI) {
  // Only providers run with the service's own client exchange codes here.
  if (p.cfg.mode() != "byo")
    return ConfigError("provider " + Quote(p.meta.ID) + " is not a byo client");
  std::string secret = p.cfg.clientSecret();
  // A signed secret takes the place of any static client secret.
  if (p.meta.ClientSecretJWT) {
    vantor::Result<std::string> minted = clientSecretFor(p);
    if (!minted) return minted.error();
    secret = *minted;
  }
  http::Values form;
  form.Set("grant_type", "authorization_code");
  form.Set("code", code);
  form.Set("redirect_uri", redirectURI);
  form.Set("code_verifier", verifier);
  form.Set("client_id", p.cfg.clientID());
  http::ClientRequest req;
  req.method = "POST";
  req.url = p.tokenEndpoint;
  req.header.Set("Accept", "application/json");
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  // An empty secret sends no client authentication at all, leaving PKCE as the only proof.
  if (!secret.empty()) {
    if (p.meta.TokenAuth == "basic") {
      // RFC 6749 §2.3.1: both halves are form-escaped before they are joined.
      std::string userPass = http::QueryEscape(p.cfg.clientID()) + ":" + http::QueryEscape(secret);
      req.header.Set("Authorization", "Basic " + Base64Std(userPass));
    } else {
      form.Set("client_secret", secret);
    }
  }
  req.body = form.Encode();  // the client sends its length as Content-Length
  std::string failedAt = "token exchange failed at " + p.tokenEndpoint + ": ";
  vantor::Result<http::ClientResponse> resp = hc->Do(ctx, req, kTokenAnswerLimit);
  // A transport failure is reported as verification_failed (401) carrying the endpoint and the
  // transport error's text.
  if (!resp) return VerificationFailed(failedAt + resp.error().Text());
  tokenResponse t = readTokenResponse(resp->body);
  // An "error" member fails the exchange even on a 200; the message shows that error code, or the
  // HTTP status when there is none.
  if (resp->status >= 400 || !t.Error.empty()) {
    return VerificationFailed(failedAt +
                              (t.Error.empty() ? std::to_string(resp->status) : t.Error));
  }
  return t;
}

}  // namespace vantor::sdk
