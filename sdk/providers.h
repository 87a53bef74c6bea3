// OAuth 2 and OpenID Connect providers: the service's configuration of one provider
// (`Provider`, made only by Managed() or BYO(...)), the built-in catalogue, and the resolved
// provider that merges the catalogue, the relay's list, the configuration and OIDC discovery.
// Values are immutable once built and shared by concurrent requests.
//
// The members of Auth built on these (providers.cc):
//   providerTable(ctx) -> every configured provider resolved; built with the relay's provider
//     list and kept for 3600 seconds of Auth's clock. A failed build is not kept and does not
//     bring the previous table back. Errors: the relay client's, and the first of resolveProvider.
//   resolveProvider(ctx, id, relay entry or nullptr, cfg) -> the merged provider: catalogue over
//     relay for kind and endpoints, a BYO issuer over both, discovery when endpoints or the key
//     set are missing (the document's issuer wins, known endpoints win). Errors "config" (500):
//     "provider %q is unknown here and to the relay; pass an issuer for OIDC discovery",
//     "provider %q has no managed client at the relay; use BYO", "provider %q has no jwks_uri",
//     "provider %q has no issuer", "provider %q has no userinfo endpoint", and discover's.
//   discover(ctx, issuer) -> the string members of <issuer without trailing "/">/.well-known/
//     openid-configuration, cached per issuer for the Auth's life (failures are not). Errors
//     "config" (500): "OIDC discovery failed for <issuer>: <transport error | status | parse
//     error>".
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantor::sdk {

class Provider;
using ByoOption = std::function<void(Provider&)>;

class Provider {
 public:
  const std::string& mode() const { return mode_; }
  const std::string& clientID() const { return clientID_; }
  const std::string& clientSecret() const { return clientSecret_; }
  const std::string& issuer() const { return issuer_; }
  const std::string& teamID() const { return teamID_; }
  const std::string& keyID() const { return keyID_; }
  const std::string& privateKeyPath() const { return privateKeyPath_; }

 private:
  friend Provider Managed();
  friend Provider BYO(std::string, std::string, const std::vector<ByoOption>&);
  friend ByoOption WithIssuer(std::string);
  friend ByoOption WithApple(std::string, std::string, std::string);
  std::string mode_, clientID_, clientSecret_, issuer_, teamID_, keyID_, privateKeyPath_;
};

// The relay's own OAuth client does the work.
Provider Managed();
// The service's own client; the options apply in order.
Provider BYO(std::string clientID, std::string clientSecret, const std::vector<ByoOption>& options = {});
// Issuer for OIDC discovery or an exact issuer check.
ByoOption WithIssuer(std::string issuer);
// Developer team id, key id and the path of the PKCS#8 PEM key file for a signed client secret.
ByoOption WithApple(std::string teamID, std::string keyID, std::string privateKeyPath);

// Where the identity fields sit in a userinfo answer: dotted paths, empty for the defaults.
struct userinfoMap {
  std::string Sub, Email, EmailVerified, Name, Picture;
};

// The provider wants a signed JWT as its client secret.
struct clientSecretJWT {
  std::string Alg;
  std::string Audience;
};

// One entry of the built-in catalogue.
struct providerMeta {
  std::string ID;
  std::string Name;
  std::string Kind;  // "oidc" or "oauth2"
  std::string AuthorizationEndpoint;
  std::string TokenEndpoint;
  std::vector<std::string> Scopes;
  std::string Issuer;
  std::string JWKSURI;
  std::string UserinfoEndpoint;
  bool Discovery = false;
  std::string IssuerTemplate;  // with "{tenant}"
  std::map<std::string, std::string> AuthorizeParams;
  std::string TokenAuth;  // "basic" or "post"
  std::optional<userinfoMap> UserinfoMap;
  std::string EmailsEndpoint;
  std::optional<clientSecretJWT> ClientSecretJWT;
};

// The catalogue: eleven providers with their published endpoints. Built once, never changed.
const std::map<std::string, providerMeta>& builtinProviders();

// One configured provider, ready for use.
struct resolved {
  providerMeta meta;  // its ID is the configured id
  Provider cfg;
  std::string kind;
  std::string authorizeURL;
  std::string tokenEndpoint;
  std::string issuer;
  std::string jwksURI;
  std::string userinfo;
  std::vector<std::string> scopes;
  std::string managedClientID;
};

// The token endpoint's answer.
struct tokenResponse {
  std::string AccessToken;
  std::string IDToken;
  std::string TokenType;
  std::string Error;
  std::string ErrorDescription;
};

}  // namespace vantor::sdk
