// Stand-ins for the OAuth 2 and OpenID Connect providers: one HTTPS server on loopback that
// answers under the providers' real host names (accounts.google.com, oauth2.googleapis.com,
// www.googleapis.com, appleid.apple.com, login.microsoftonline.com, github.com, api.github.com,
// gitlab.com, discord.com, slack.com, id.twitch.tv, orcid.org, www.amazon.com, api.amazon.com)
// and a generic OpenID Connect provider at https://idp.example.test with a discovery document.
// Clients reach it through ClientOptions() (the test CA and connect-to entries for port 443),
// so the catalogue's published URLs are exercised with real TLS verification.
//
// Per provider it serves the authorization endpoint (issues a one-time code for the chosen
// user; a 302 to the redirect URI, or a self-posting form for response_mode=form_post), the
// token endpoint (PKCE S256, HTTP Basic or form client secret, Apple's signed ES256 secret; an
// ID token for OpenID Connect providers), the key set (with rotation), the userinfo document in
// the provider's own shape (GitHub, Discord, Amazon, or standard claims) and GitHub's email list.
// Refused: unknown clients or secrets, reused or foreign codes, a wrong redirect URI or code
// verifier, methods other than S256, and unknown access tokens.
//
// For people and the browser suite the authorization endpoints can show a login page instead
// (SetLoginChoices): one button per test account; the code is issued for the one chosen.
//
// Tests also mint ID tokens directly: with every accepted algorithm, and forged ones (another
// key, no or unknown kid, "none", HS256 keyed with the public key, any claim changed).
// For tests, the demo and the browser suite. Thread-safe: one lock guards all state.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/json.h"
#include "lib/base/time.h"
#include "lib/http/client.h"
#include "lib/http/http.h"
#include "lib/http/server.h"
#include "lib/http/testing/pki.h"
#include "lib/jose/key.h"

namespace vantor::standins {

// The person a provider signs in.
struct ProviderUser {
  struct Email {
    std::string email;
    bool primary = false;
    bool verified = false;
  };
  std::string sub = "1234";  // GitHub: digits are sent as a JSON number
  std::string email = "user@example.test";
  bool emailVerified = true;
  std::string name = "Test User";
  std::string picture = "https://cdn.example.test/u/1234.png";
  std::string tenant;         // Microsoft's "tid"; its issuer names this tenant
  bool publicEmail = true;    // GitHub's userinfo "email": this address, or null
  std::vector<Email> emails;  // GitHub's email list; empty: one primary entry for `email`
};

// One test account offered on the providers' login page.
struct LoginChoice {
  std::string label;  // the button's text, for example "Alice"
  ProviderUser user;  // signed in when chosen; its email is shown under the label
};

// What a minted ID token says and how it is signed.
struct IDTokenSpec {
  enum class Kid { kPublished, kNone, kUnknown };
  std::string provider = "idp";  // whose issuer
  // An accepted algorithm ("RS256", "RS384", "RS512", "ES256", "ES384", "ES512", "PS256",
  // "EdDSA"), "none" (no signature) or "HS256" (HMAC keyed with the RSA public key's PEM).
  std::string alg = "RS256";
  std::string audience;               // "aud"
  std::string nonce;                  // "nonce", left out when empty
  ProviderUser user;                  // "sub", "email", "email_verified", "name", "picture", "tid"
  std::optional<std::string> issuer;  // instead of the provider's issuer
  std::chrono::seconds expiresIn{600};            // "exp" - now; negative: already expired
  std::optional<std::chrono::seconds> notBefore;  // "nbf" - now
  Kid kid = Kid::kPublished;    // kUnknown: a kid no key set has, with an unpublished key
  bool unpublishedKey = false;  // sign with a key of the right type that no key set holds
  int generation = 0;           // the keys of that generation (retired ones too); 0: current
  json::object extra;           // further claims; a name of the above replaces its value
};

class Providers {
 public:
  enum class TokenFault {
    kNone,
    kErrorMember,  // 200 {"error":"bad_verification_code",...}
    kBadGateway,   // 502 with an HTML body
    kNotJSON,      // 200 with a body that is not JSON
  };

  struct Request {
    std::string provider;
    std::string method;
    http::Header header;
    http::Values values;  // the query (authorize) or the form (token)
  };

  // Serves on 127.0.0.1:0 with a leaf of pki for every host name above.
  static Result<std::unique_ptr<Providers>> Start(http::testing::PKI& pki);
  ~Providers();
  Providers(const Providers&) = delete;
  Providers& operator=(const Providers&) = delete;

  static const std::vector<std::string>& HostNames();
  // The generic provider's issuer.
  static constexpr const char* kIssuer = "https://idp.example.test";
  // The issuer of a provider's ID tokens ("idp" is the generic one; Microsoft's names
  // user.tenant); "" for plain OAuth 2 providers.
  static std::string IssuerOf(const std::string& provider, const ProviderUser& user);

  uint16_t Port() const { return port_; }
  // The test CA and "<host>:443" -> "127.0.0.1:<port>" for every host name; a 10-second timeout.
  http::ClientOptions ClientOptions() const;

  // Clients known to the token endpoint. An empty secret registers a public client.
  void RegisterClient(const std::string& provider, const std::string& clientID,
                      const std::string& secret);
  // A client whose secret is an ES256 JWT from its team, signed by publicKey under keyID.
  void RegisterSignedClient(const std::string& provider, const std::string& clientID,
                            const std::string& teamID, const std::string& keyID,
                            jose::Key publicKey);

  // The user that the next codes and access tokens are issued for.
  void SetUser(ProviderUser u);
  // With choices, an authorization request that passes the checks is answered with a login page
  // listing them, and the code is issued for the account chosen there (the request again, with
  // "standin_user" = its index; an index out of range is a 400 "invalid_request"). Without
  // choices (the default) the code is issued at once for the user of SetUser.
  void SetLoginChoices(std::vector<LoginChoice> choices);
  // The display name of a provider id ("google" gives "Google", "idp" "Example IdP"); the id
  // itself for an unknown one.
  static std::string NameOf(const std::string& provider);
  // An access token for u at provider, as a managed sign-in hands it over.
  std::string IssueAccessToken(const std::string& provider, const ProviderUser& u);
  // The ID token of spec, signed now (SetClock) with the keys spec names.
  // Errors: "unknown provider \"<id>\"", those of signing.
  Result<std::string> MintIDToken(const IDTokenSpec& spec);
  // Publishes a new generation of keys under new kids and returns its number (the first is 1);
  // the previous generations stay published only with keepOld.
  int RotateKeys(bool keepOld = false);

  void SetClock(Clock c);
  void SetTokenFault(TokenFault f);
  // Answer this status (0: normal) at the userinfo or emails endpoints, or for discovery.
  void SetUserinfoStatus(int status);
  void SetEmailsStatus(int status);
  void SetDiscoveryStatus(int status);
  // The "issuer" member of the discovery document (default kIssuer).
  void SetDiscoveryIssuer(std::string issuer);

  // Requests seen by role: "authorize", "token", "jwks", "userinfo", "emails", "discovery".
  int Requests(const std::string& role);
  std::optional<Request> Last(const std::string& role);
  // The last code issued by an authorization endpoint; "" before the first.
  std::string LastCode();

  struct State;

 private:
  Providers() = default;
  void serve(http::ResponseWriter& w, http::Request& r);

  std::unique_ptr<http::Certs> certs_;
  std::unique_ptr<http::Server> server_;
  std::string caFile_;
  uint16_t port_ = 0;
  std::unique_ptr<State> state_;  // guarded by its own lock
};

}  // namespace vantor::standins
