// Token and userinfo checks: ID tokens against the provider's key set, issuer, audience and the
// login's nonce; userinfo documents and the provider's email list for plain OAuth 2 providers.
#include "sdk/tokens.h"

#include <boost/url/parse.hpp>

#include "lib/base/strings.h"
#include "lib/jose/idtoken.h"
#include "lib/jose/jwks.h"

namespace vantor::sdk {
namespace {

// 1 MiB caps every answer read here: key sets, userinfo documents and email lists.
constexpr size_t kAnswerLimit = 1 << 20;
// Key-set fetches serve every later request too, so they run on a context of their own.
constexpr std::chrono::seconds kKeySetFetchTimeout{15};
// Google's ID tokens may name their issuer without the scheme.
constexpr std::string_view kGoogleIssuer = "https://accounts.google.com";

// A JSON value as a double, when it is a number.
std::optional<double> numberOf(const json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double()) return v.get_double();
  return std::nullopt;
}

// The member as text when it is a JSON string, else "".
std::string stringMember(const json::object& o, std::string_view name) {
  // Unlike claimString, a number yields "" here. It serves tid, iss and nonce, which must be
  // strings.
  const json::value* v = o.if_contains(name);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

vantor::Result<std::string> fetchKeySet(http::Client& client, const std::string& url) {
  http::ClientRequest req;
  req.url = url;
  req.header.Set("Accept", "application/json");
  vantor::Result<http::ClientResponse> resp =
      client.Do(Context().WithTimeout(kKeySetFetchTimeout), req, kAnswerLimit);
  if (!resp) return resp.error();
  if (resp->status >= 400) return vantor::Error("answer status " + std::to_string(resp->status));
  // The status is checked before truncation, so an oversized error page reports its status.
  if (resp->truncated) return vantor::Error("key set is too large");
  return std::move(resp->body);
}

// The address chosen from a provider's email list: the first verified entry, replaced by a later
// verified primary one. nullopt when the list is not an array of email entries.
std::optional<std::string> chooseEmail(const json::value& list) {
  // A single malformed entry makes the whole list unusable (nullopt). A list with no verified
  // entry gives "", which the caller treats as no change.
  if (!list.is_array()) return std::nullopt;
  std::optional<std::string> chosen;
  for (const json::value& entry : list.get_array()) {
    std::string email;
    bool primary = false, verified = false;
    vantor::Result<json::Reader> r = json::Reader::Of(entry, "email entry");
    if (!r || !r->Str("email", email).Bool("primary", primary).Bool("verified", verified).Done()) {
      return std::nullopt;
    }
    if (!verified) continue;
    // For example, entries a (verified), b (unverified), c (verified, primary) give c. Entries a
    // and d, both verified and neither primary, give a.
    if (!chosen || primary) chosen = email;
    if (primary) break;
  }
  return chosen.value_or("");
}

}  // namespace

std::string asString(const json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  if (std::optional<double> d = numberOf(v)) return json::FormatPlain(*d);
  return "";
}

std::string claimString(const json::object& claims, std::string_view name) {
  const json::value* v = claims.if_contains(name);
  return v != nullptr ? asString(*v) : "";
}

// The path is walked one dotted segment at a time. For {"a":{"b":null}}, "a.b" gives nullptr and
// "a.c" gives nullptr, while "a" gives the inner object.
const json::value* at(const json::value& v, std::string_view path) {
  const json::value* cur = &v;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    std::string_view part =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!cur->is_object()) return nullptr;
    cur = cur->get_object().if_contains(part);
    if (cur == nullptr) return nullptr;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return cur->is_null() ? nullptr : cur;
}

const json::value* firstOf(const json::value& v, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    // Empty paths are skipped because an empty catalogue path would otherwise look up a member
    // named "".
    if (path.empty()) continue;
    if (const json::value* found = at(v, path)) return found;
  }
  return nullptr;
}

Identity identityFromClaims(const std::string& providerID, const json::object& claims) {
  Identity id;
  id.Provider = providerID;
  id.Sub = claimString(claims, "sub");
  id.Email = claimString(claims, "email");
  // A string "true" does not count, so EmailVerified keeps its default.
  if (const json::value* v = claims.if_contains("email_verified"); v != nullptr && v->is_bool()) {
    id.EmailVerified = v->get_bool();
  }
  id.Name = claimString(claims, "name");
  id.Picture = claimString(claims, "picture");
  id.Raw = claims;
  return id;
}

vantor::Result<Identity> mapUserinfo(const resolved& p, const json::object& doc) {
  // Without a UserinfoMap, a default-constructed map supplies the first path of each field.
  const userinfoMap m = p.meta.UserinfoMap.value_or(userinfoMap{});
  const json::value v(doc);
  auto text = [&](const std::vector<std::string>& paths) {
    const json::value* found = firstOf(v, paths);
    return found != nullptr ? asString(*found) : "";
  };
  Identity id;
  id.Provider = p.meta.ID;
  // For example, {"id": 42, "login": "octo"} gives Sub "42" and Name "octo", since numbers go
  // through asString.
  id.Sub = text({m.Sub, "sub", "id"});
  id.Email = text({m.Email, "email"});
  id.Name = text({m.Name, "name", "login"});
  id.Picture = text({m.Picture, "picture", "avatar_url"});
  if (const json::value* verified = firstOf(v, {m.EmailVerified, "email_verified"});
      verified != nullptr && verified->is_bool()) {
    id.EmailVerified = verified->get_bool();
  }
  id.Raw = doc;
  if (id.Sub.empty())
    return VerificationFailed("userinfo from " + Quote(p.meta.ID) + " has no subject");
  return id;
}

std::shared_ptr<jose::RemoteKeySet> Auth::keySet(const std::string& url) {
  std::lock_guard lock(mu);
  // There is one key set per URL, created under mu and shared by all providers and requests that
  // name the same jwks_uri.
  std::shared_ptr<jose::RemoteKeySet>& slot = keySets[url];
  if (!slot) {
    jose::RemoteKeySetOptions options;
    options.clock = now;
    // The lambda holds its own reference to the HTTP client, which stays alive as long as the key
    // set does.
    std::shared_ptr<http::Client> client = hc;
    slot = std::make_shared<jose::RemoteKeySet>(
        url, [client](const Context&, const std::string& u) { return fetchKeySet(*client, u); },
        options);
  }
  return slot;
}

vantor::Result<json::object> Auth::verifyIDToken(const Context& ctx, const resolved& p,
                                                 const std::string& token,
                                                 const std::string& audience,
                                                 const std::string& nonce) {
  const std::string who = Quote(p.meta.ID);
  // Verification needs a jwks_uri and either a fixed issuer or an issuer template.
  if (p.jwksURI.empty() || (p.issuer.empty() && p.meta.IssuerTemplate.empty())) {
    return ConfigError("provider " + who +
                       " cannot verify id tokens without an issuer and jwks_uri");
  }
  jose::IDTokenOptions options;
  options.audience = audience;
  options.clock = now;
  if (p.issuer.empty()) {
    options.skipIssuerCheck = true;  // the tenant's issuer is checked below
  } else {
    options.issuers = {p.issuer};
    // With the Google issuer the accepted list becomes the full URL plus "accounts.google.com".
    if (p.issuer == kGoogleIssuer)
      options.issuers.push_back(p.issuer.substr(std::string_view("https://").size()));
  }
  std::shared_ptr<jose::RemoteKeySet> keys = keySet(p.jwksURI);
  vantor::Result<json::object> claims = jose::VerifyIDToken(ctx, token, *keys, options);
  if (!claims)
    return VerificationFailed("id_token from " + who + " rejected: " + claims.error().Text());
  if (p.issuer.empty()) {
    std::string tenant = stringMember(*claims, "tid");
    // The template's {tenant} is filled from the token's tid claim. For example, "x/{tenant}/y"
    // with tid "abc" expects iss "x/abc/y".
    std::string expected = ReplaceAll(p.meta.IssuerTemplate, "{tenant}", tenant);
    // An empty tid is refused even if iss happens to equal the template with nothing substituted.
    if (tenant.empty() || stringMember(*claims, "iss") != expected) {
      return VerificationFailed("id_token from " + who + " has an unexpected issuer");
    }
  }
  // A token without a nonce claim reads as "" here.
  if (!jose::ConstantTimeEqual(stringMember(*claims, "nonce"), nonce)) {
    return VerificationFailed("id_token from " + who + " has the wrong nonce");
  }
  return claims;
}

vantor::Result<> Auth::getJSON(const Context& ctx, const std::string& url, const std::string& token,
                               json::value& dest) {
  // The URL is parsed up front, and a parse error is returned as a plain error rather than
  // verification_failed.
  if (auto parsed = boost::urls::parse_uri(url); !parsed) {
    return vantor::Error("parse " + Quote(url) + ": " + parsed.error().message());
  }
  http::ClientRequest req;
  req.url = url;
  req.header.Set("Accept", "application/json");
  req.header.Set("Authorization", "Bearer " + token);
  req.header.Set("User-Agent", "vantor-sdk");
  vantor::Result<http::ClientResponse> resp = hc->Do(ctx, req, kAnswerLimit);
  if (!resp) return VerificationFailed(url + ": " + resp.error().Text());
  if (resp->status >= 400)
    return VerificationFailed(url + " returned " + std::to_string(resp->status));
  vantor::Result<json::value> v = json::Parse(resp->body);
  if (!v) return v.error();
  dest = std::move(*v);
  return Ok();
}

vantor::Result<Identity> Auth::oauth2Identity(const Context& ctx, const resolved& p,
                                              const std::string& token) {
  json::value doc;
  if (vantor::Result<> got = getJSON(ctx, p.userinfo, token, doc); !got) return got.error();
  // The null document then fails mapUserinfo for lacking a subject.
  if (doc.is_null()) doc = json::object();  // "null" reads as an empty document
  if (vantor::Result<json::Reader> r = json::Reader::Of(doc, "userinfo of type object"); !r)
    return r.error();
  vantor::Result<Identity> id = mapUserinfo(p, doc.get_object());
  // A failed mapping, or a provider with no emails endpoint, returns the userinfo result
  // unchanged.
  if (!id || p.meta.EmailsEndpoint.empty()) return id;
  json::value list;
  if (!getJSON(ctx, p.meta.EmailsEndpoint, token, list)) return id;  // the userinfo's email stays
  std::optional<std::string> email = chooseEmail(list);
  // Both a malformed list (nullopt) and a list with no verified entry ("") leave the userinfo's
  // email and flag untouched.
  if (email && !email->empty()) {
    id->Email = *email;
    id->EmailVerified = true;
  }
  return id;
}

}  // namespace vantor::sdk
