// The service's provider configuration, the provider table and its resolution, and OIDC
// discovery with its cache.
#include "sdk/providers.h"

#include "lib/base/strings.h"
#include "sdk/auth.h"

namespace vantor::sdk {
namespace {

// A built table is served for this long; the first use after it builds a new one.
constexpr std::chrono::seconds kTableLifetime{3600};
// The response limit handed to hc->Do for each discovery fetch: 1 << 20 is 1,048,576.
constexpr size_t kDiscoveryLimit = 1 << 20;

// Returns a reference to the first non-empty string, taking the pointers in order, or to a static
// empty string when all are empty. Every pointer is dereferenced without a check, so none may be
// null. The result points into one of the inputs, so callers copy it while those strings are still
// alive.
const std::string& firstNonEmpty(std::initializer_list<const std::string*> values) {
  static const std::string kEmpty;
  for (const std::string* v : values) {
    if (!v->empty()) return *v;
  }
  return kEmpty;
}

std::string withoutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The checks of a merged provider, in order; "" when it is usable.
std::string problemOf(const resolved& r, const ProviderInfo* info) {
  // Endpoints are checked first, so a provider known nowhere gets the hint about discovery rather
  // than a complaint about its key set or client.
  if (r.authorizeURL.empty() || r.tokenEndpoint.empty()) {
    return "is unknown here and to the relay; pass an issuer for OIDC discovery";
  }
  // A null relay entry also fails here, so a managed provider must be listed by the relay with
  // Managed set, even when the catalogue knows it.
  if (r.cfg.mode() == "managed" && (info == nullptr || !info->Managed)) {
    return "has no managed client at the relay; use BYO";
  }
  if (r.kind == "oidc" && r.jwksURI.empty()) return "has no jwks_uri";
  // An issuer template counts as an issuer, so the catalogue's microsoft entry passes with an
  // empty Issuer.
  if (r.kind == "oidc" && r.issuer.empty() && r.meta.IssuerTemplate.empty()) return "has no issuer";
  // oauth2 providers are checked for a userinfo endpoint instead of a key set and issuer.
  if (r.kind == "oauth2" && r.userinfo.empty()) return "has no userinfo endpoint";
  return "";
}

}  // namespace

// Only the mode is set; the client ID, secret and issuer stay empty.
Provider Managed() {
  Provider p;
  p.mode_ = "managed";
  return p;
}

// The options run in the order given, so a later WithIssuer replaces an earlier one.
Provider BYO(std::string clientID, std::string clientSecret, const std::vector<ByoOption>& options) {
  Provider p;
  p.mode_ = "byo";
  p.clientID_ = std::move(clientID);
  p.clientSecret_ = std::move(clientSecret);
  for (const ByoOption& o : options) o(p);
  return p;
}

// The issuer is captured by value, so one option can be applied to any number of Providers.
ByoOption WithIssuer(std::string issuer) {
  return [issuer = std::move(issuer)](Provider& p) { p.issuer_ = issuer; };
}

ByoOption WithApple(std::string teamID, std::string keyID, std::string privateKeyPath) {
  return [teamID = std::move(teamID), keyID = std::move(keyID),
          privateKeyPath = std::move(privateKeyPath)](Provider& p) {
    p.teamID_ = teamID;
    p.keyID_ = keyID;
    p.privateKeyPath_ = privateKeyPath;
  };
}

}  // namespace vantor::sdk

namespace vantor::sdk {

vantor::Result<std::shared_ptr<const std::map<std::string, resolved>>> Auth::providerTable(
    const Context& ctx) {
  // Held during the load too: concurrent callers wait for one build and then share it.
  std::lock_guard lock(table.mu);
  // Served only after a successful build, and only while less than kTableLifetime has passed; at
  // exactly 3600 seconds the table is rebuilt.
  if (table.ok && now() - table.at < kTableLifetime) return table.val;
  // Any error returns before the table is touched. Its time has already run out, so the next call
  // tries again instead of serving the old table.
  vantor::Result<std::vector<ProviderInfo>> list = client->Providers(ctx);
  if (!list) return list.error();
  std::map<std::string, ProviderInfo> relayByID;
  for (ProviderInfo& info : *list) {
    // The id is copied before info is moved. On a duplicate relay ID the later entry replaces the
    // earlier one.
    std::string id = info.ID;
    relayByID.insert_or_assign(std::move(id), std::move(info));
  }
  auto built = std::make_shared<std::map<std::string, resolved>>();
  // Only configured providers are resolved, so relay entries missing from cfg.Providers are
  // dropped. The first failing provider aborts the whole build.
  for (const auto& [id, provider] : cfg.Providers) {
    auto it = relayByID.find(id);
    vantor::Result<resolved> r =
        resolveProvider(ctx, id, it == relayByID.end() ? nullptr : &it->second, provider);
    if (!r) return r.error();
    built->emplace(id, std::move(*r));
  }
  table.val = std::move(built);
  // The time is taken after the build, so the lifetime counts from the end of the build.
  table.at = now();
  table.ok = true;
  return table.val;
}

vantor::Result<resolved> Auth::resolveProvider(const Context& ctx, const std::string& id,
                                               const ProviderInfo* info, const Provider& provider) {
  // An empty entry lets the merge below read relay fields the same way whether or not the relay
  // lists the id. info itself stays null for the scope choice and for problemOf.
  static const ProviderInfo kNone;
  const ProviderInfo& in = info != nullptr ? *info : kNone;
  resolved r;
  // Ids outside the catalogue start from an empty meta. Its ID is always set to the configured id.
  if (auto it = builtinProviders().find(id); it != builtinProviders().end()) r.meta = it->second;
  r.meta.ID = id;
  r.cfg = provider;
  static const std::string kOIDC = "oidc";
  static const std::string kNoIssuer;
  // A configured issuer counts only in BYO mode.
  const std::string& configured = provider.mode() == "byo" ? provider.issuer() : kNoIssuer;
  // The catalogue comes before the relay for the kind and every endpoint; the kind falls back to
  // "oidc".
  r.kind = firstNonEmpty({&r.meta.Kind, &in.Kind, &kOIDC});
  r.issuer = firstNonEmpty({&configured, &r.meta.Issuer, &in.Issuer});
  r.authorizeURL = firstNonEmpty({&r.meta.AuthorizationEndpoint, &in.AuthorizationEndpoint});
  r.tokenEndpoint = firstNonEmpty({&r.meta.TokenEndpoint, &in.TokenEndpoint});
  r.jwksURI = firstNonEmpty({&r.meta.JWKSURI, &in.JWKSURI});
  r.userinfo = firstNonEmpty({&r.meta.UserinfoEndpoint, &in.UserinfoEndpoint});
  r.scopes = r.meta.Scopes;
  // The catalogue's scopes beat the relay's, so github keeps {"read:user", "user:email"} even if
  // the relay offers {"repo"}. The three defaults apply only when both are empty.
  if (r.scopes.empty() && info != nullptr) r.scopes = info->Scopes;
  if (r.scopes.empty()) r.scopes = {"openid", "email", "profile"};
  // Comes from the relay alone; it is empty when the relay does not list the provider.
  r.managedClientID = in.ManagedClientID;

  // Discovery runs only with a known issuer and a missing endpoint or OIDC key set. Microsoft,
  // with an empty issuer but a full set of endpoints, is never discovered.
  bool incomplete =
      r.authorizeURL.empty() || r.tokenEndpoint.empty() || (r.kind == "oidc" && r.jwksURI.empty());
  if (!r.issuer.empty() && incomplete) {
    vantor::Result<std::map<std::string, std::string>> doc = discover(ctx, r.issuer);
    if (!doc) return doc.error();
    auto member = [&](const char* name) -> const std::string& {
      static const std::string kEmpty;
      auto it = doc->find(name);
      // Both results outlive the assignments below: one points into doc, the other is static.
      return it == doc->end() ? kEmpty : it->second;
    };
    // The document's issuer wins; endpoints already known win over the document's.
    r.issuer = firstNonEmpty({&member("issuer"), &r.issuer});
    r.authorizeURL = firstNonEmpty({&r.authorizeURL, &member("authorization_endpoint")});
    r.tokenEndpoint = firstNonEmpty({&r.tokenEndpoint, &member("token_endpoint")});
    r.jwksURI = firstNonEmpty({&r.jwksURI, &member("jwks_uri")});
    r.userinfo = firstNonEmpty({&r.userinfo, &member("userinfo_endpoint")});
  }
  // Checked after discovery, so a document can fill gaps that would otherwise be refused.
  if (std::string problem = problemOf(r, info); !problem.empty()) {
    return ConfigError("provider " + Quote(id) + " " + problem);
  }
  return r;
}

vantor::Result<std::map<std::string, std::string>> Auth::discover(const Context& ctx,
                                                                  const std::string& issuer) {
  std::string key = withoutTrailingSlashes(issuer);
  {
    // The lock is held only for the lookup, not the fetch. Two concurrent misses may both fetch,
    // and the later insert_or_assign wins.
    std::lock_guard lock(mu);
    if (auto it = discovery.find(key); it != discovery.end()) return it->second;
  }
  auto fail = [&](const std::string& why) {
    return ConfigError("OIDC discovery failed for " + issuer + ": " + why);
  };
  http::ClientRequest req;
  req.url = key + "/.well-known/openid-configuration";
  req.header.Set("Accept", "application/json");
  vantor::Result<http::ClientResponse> resp = hc->Do(ctx, req, kDiscoveryLimit);
  if (!resp) return fail(resp.error().Text());
  // The reason is just the status number, for example "404".
  if (resp->status >= 400) return fail(std::to_string(resp->status));
  vantor::Result<json::value> body = json::Parse(resp->body);
  if (!body) return fail(body.error().Text());
  vantor::Result<json::Reader> doc = json::Reader::Of(*body, "discovery document of type object");
  if (!doc) return fail(doc.error().Text());
  std::map<std::string, std::string> strings;
  // Only string members are kept; arrays, booleans and objects are dropped.
  for (const auto& member : doc->Object()) {
    if (member.value().is_string()) strings.emplace(member.key(), member.value().get_string());
  }
  // Only a successful fetch reaches the cache; every failure above returns first.
  std::lock_guard lock(mu);
  discovery.insert_or_assign(key, strings);
  return strings;
}

}  // namespace vantor::sdk
