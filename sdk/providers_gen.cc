// The built-in provider catalogue: each provider's published OAuth 2 / OpenID Connect endpoints,
// issuers and key sets, with its quirks.
#include "sdk/providers.h"

namespace vantor::sdk {
namespace {

// The default OpenID scopes shared by several entries below.
const std::vector<std::string> kOpenIDScopes = {"openid", "email", "profile"};

// Builds an OIDC entry with "basic" token authentication. Callers change TokenAuth and the other
// quirks after the call.
providerMeta oidc(std::string id, std::string name, std::string authorize, std::string token,
                  std::vector<std::string> scopes, std::string issuer, std::string jwks) {
  providerMeta m;
  m.ID = std::move(id);
  m.Name = std::move(name);
  m.Kind = "oidc";
  m.AuthorizationEndpoint = std::move(authorize);
  m.TokenEndpoint = std::move(token);
  m.Scopes = std::move(scopes);
  m.Issuer = std::move(issuer);
  m.JWKSURI = std::move(jwks);
  m.TokenAuth = "basic";
  return m;
}

// Builds a plain OAuth 2 entry: no issuer or key set, but a userinfo endpoint and the paths of the
// identity fields in its answer.
providerMeta oauth2(std::string id, std::string name, std::string authorize, std::string token,
                    std::vector<std::string> scopes, std::string userinfo, userinfoMap paths) {
  providerMeta m;
  m.ID = std::move(id);
  m.Name = std::move(name);
  m.Kind = "oauth2";
  m.AuthorizationEndpoint = std::move(authorize);
  m.TokenEndpoint = std::move(token);
  m.Scopes = std::move(scopes);
  m.UserinfoEndpoint = std::move(userinfo);
  m.TokenAuth = "basic";
  m.UserinfoMap = std::move(paths);
  return m;
}

// The entries are collected in a list and keyed by ID at the end.
std::map<std::string, providerMeta> build() {
  std::vector<providerMeta> list;

  list.push_back(oidc("google", "Google", "https://accounts.google.com/o/oauth2/v2/auth",
                      "https://oauth2.googleapis.com/token", kOpenIDScopes,
                      "https://accounts.google.com", "https://www.googleapis.com/oauth2/v3/certs"));

  // Apple's scopes leave out "openid".
  providerMeta apple = oidc("apple", "Apple", "https://appleid.apple.com/auth/authorize",
                            "https://appleid.apple.com/auth/token", {"name", "email"},
                            "https://appleid.apple.com", "https://appleid.apple.com/auth/keys");
  // Client credentials go in the request body, and the authorization response is form-posted.
  apple.TokenAuth = "post";
  apple.AuthorizeParams = {{"response_mode", "form_post"}};
  // Reads apple.Issuer before apple is moved into the list, so the audience is Apple's issuer. The
  // client secret is an ES256-signed JWT, built from WithApple's team id, key id and key file.
  apple.ClientSecretJWT = clientSecretJWT{"ES256", apple.Issuer};
  list.push_back(std::move(apple));

  // The issuer is empty and an issuer template with "{tenant}" takes its place. problemOf accepts
  // this template as an issuer.
  providerMeta microsoft = oidc(
      "microsoft", "Microsoft", "https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
      "https://login.microsoftonline.com/common/oauth2/v2.0/token", kOpenIDScopes, "",
      "https://login.microsoftonline.com/common/discovery/v2.0/keys");
  microsoft.IssuerTemplate = "https://login.microsoftonline.com/{tenant}/v2.0";
  list.push_back(std::move(microsoft));

  // The empty Email and EmailVerified paths fall back to the defaults. The separate emails
  // endpoint is recorded as well.
  providerMeta github =
      oauth2("github", "GitHub", "https://github.com/login/oauth/authorize",
             "https://github.com/login/oauth/access_token", {"read:user", "user:email"},
             "https://api.github.com/user", {"id", "", "", "name", "avatar_url"});
  github.EmailsEndpoint = "https://api.github.com/user/emails";
  list.push_back(std::move(github));

  list.push_back(oidc("gitlab", "GitLab", "https://gitlab.com/oauth/authorize",
                      "https://gitlab.com/oauth/token", kOpenIDScopes, "https://gitlab.com",
                      "https://gitlab.com/oauth/discovery/keys"));

  list.push_back(oauth2("discord", "Discord", "https://discord.com/oauth2/authorize",
                        "https://discord.com/api/oauth2/token", {"identify", "email"},
                        "https://discord.com/api/v10/users/@me",
                        {"id", "email", "verified", "global_name", ""}));

  list.push_back(oidc("slack", "Slack", "https://slack.com/openid/connect/authorize",
                      "https://slack.com/api/openid.connect.token", kOpenIDScopes,
                      "https://slack.com", "https://slack.com/openid/connect/keys"));

  // Twitch uses "post" token authentication, and its claims parameter asks for email,
  // email_verified, preferred_username and picture in the ID token.
  providerMeta twitch = oidc("twitch", "Twitch", "https://id.twitch.tv/oauth2/authorize",
                             "https://id.twitch.tv/oauth2/token", {"openid", "user:read:email"},
                             "https://id.twitch.tv/oauth2", "https://id.twitch.tv/oauth2/keys");
  twitch.TokenAuth = "post";
  twitch.AuthorizeParams = {
      {"claims",
       R"({"id_token":{"email":null,"email_verified":null,"preferred_username":null,"picture":null}})"}};
  list.push_back(std::move(twitch));

  list.push_back(oidc("orcid", "ORCID", "https://orcid.org/oauth/authorize",
                      "https://orcid.org/oauth/token", {"openid"}, "https://orcid.org",
                      "https://orcid.org/oauth/jwks"));

  // Amazon's map gives user_id as the subject path, with empty paths for email verification and
  // picture.
  list.push_back(oauth2(
      "amazon", "Amazon", "https://www.amazon.com/ap/oa", "https://api.amazon.com/auth/o2/token",
      {"profile"}, "https://api.amazon.com/user/profile", {"user_id", "email", "", "name", ""}));

  // The generic entry has no endpoints or issuer, so resolving it needs a BYO issuer for
  // discovery.
  providerMeta generic = oidc("oidc", "OpenID Connect", "", "", kOpenIDScopes, "", "");
  generic.Discovery = true;
  list.push_back(std::move(generic));

  std::map<std::string, providerMeta> byID;
  for (providerMeta& m : list) {
    // The id is copied before m is moved. emplace keeps the first entry on a duplicate ID.
    std::string id = m.ID;
    byID.emplace(std::move(id), std::move(m));
  }
  return byID;
}

}  // namespace

const std::map<std::string, providerMeta>& builtinProviders() {
  // A function-local static is built on first use; C++ makes that initialisation thread-safe, and
  // the map is never changed afterwards.
  static const std::map<std::string, providerMeta> kCatalogue = build();
  return kCatalogue;
}

}  // namespace vantor::sdk
