// The pieces of the OAuth 2 authorization-code flow that the SDK runs itself for providers
// configured with the service's own client: random values, the PKCE pair (S256 only), the
// authorization URL handed to the relay, and the signed JWT that some providers (Apple) want
// as client secret. Refused: key files that hold no PEM block, no PKCS#8 key, or a key that is
// not ECDSA. Pure functions apart from the random source and the key file; thread-safe.
//
// The members of Auth built on these (oauth.cc):
//   exchangeCode(ctx, p, code, verifier, redirectURI) -> the token answer. POSTs the form
//     (grant_type, code, redirect_uri, code_verifier, client_id) to p's token endpoint; a
//     non-empty secret goes as HTTP Basic (both halves form-escaped) for TokenAuth "basic",
//     else as "client_secret". Errors: "config" (500) "provider %q is not a byo client";
//     those of clientSecretFor unchanged; "verification_failed" (401) "token exchange failed
//     at <endpoint>: <transport error>" and "... : <the answer's "error", else its status>"
//     for a status of 400 or above or an "error" member. A body that is not JSON gives an
//     empty answer without error.
//   clientSecretFor(p) -> the signed secret, made again once the cached one is 24 hours old
//     (Auth's clock). Errors "config" (500): "provider %q does not sign its client secret",
//     "provider %q signs its client secret: WithApple(teamID, keyID, privateKeyPath) is
//     required", and those of signClientSecret.
// Auth's lock is held only around the secret cache, never while signing or sending.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/time.h"
#include "sdk/providers.h"

namespace vantor::sdk {

// n bytes of the system's cryptographic random source as unpadded base64url: 18 bytes (24
// characters) for states, nonces and pending ids, 32 bytes (43 characters) for verifiers and
// session ids. A failing random source aborts the process.
std::string randomString(size_t n);

// The S256 code challenge of a verifier: unpadded base64url of SHA-256 of its text.
std::string s256Challenge(std::string_view verifier);

struct pkcePair {
  std::string verifier;   // randomString(32)
  std::string challenge;  // s256Challenge(verifier)
};
// A fresh PKCE verifier with its S256 challenge.
pkcePair pkce();

// The provider's authorization endpoint with the query parameters of a code request: the
// endpoint's own parameters, then the catalogue's AuthorizeParams, then (each replacing an
// earlier value) client_id, redirect_uri, response_type=code, scope (the scopes joined by one
// blank), state, code_challenge, code_challenge_method=S256, and nonce for kind "oidc" only.
// The query is written in form encoding with names in ascending byte order. An endpoint that
// does not parse as a URL reference is returned unchanged, without parameters.
std::string authorizeURL(const resolved& p, const std::string& clientID,
                         const std::string& redirectURI, const std::string& state,
                         const std::string& nonce, const std::string& challenge);

// A compact JWT signed with the ECDSA key of cfg's key file: header {"alg","kid","typ":"JWT"},
// claims {"aud": spec.Audience, "exp": now + 48 h, "iat": now, "iss": team id, "sub": client id}
// in that order, both compact. Errors, code "config" (500), "%s" the key path:
//   "cannot read %s: <reason>", "%s is not a PEM file", "%s is not a PKCS#8 private key:
//   <reason>", "%s is not an <spec.Alg> private key";
// and, unchanged (not an sdk Error), those of signing, for example "ES256 needs an EC key on
// P-256" for a key on another curve.
vantor::Result<std::string> signClientSecret(const clientSecretJWT& spec, const Provider& cfg,
                                             SysTime now);

}  // namespace vantor::sdk
