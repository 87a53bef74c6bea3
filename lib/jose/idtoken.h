// OpenID Connect ID-token verification (OpenID Connect Core 1.0 §3.1.3.7): the JWS signature
// against a key source, the algorithm, the issuer, the audience and the token's time window.
//
// Refused: algorithms outside the allowed list (never "none" or HMAC), tokens that do not verify
// with a candidate key, payloads that are not JSON objects, an "iss" that is not one of the
// accepted issuers (unless the caller checks the issuer itself), an "aud" (a string or an array
// of strings) without the expected audience, a missing or passed "exp", and an "nbf" more than
// 300 seconds ahead. The nonce is the caller's to compare, with ConstantTimeEqual.
// Thread-safe as far as the key source is (RemoteKeySet is).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/json.h"
#include "lib/base/time.h"
#include "lib/jose/jwks.h"

namespace vantor::jose {

// "RS256", "RS384", "RS512", "ES256", "ES384", "ES512", "PS256", "EdDSA", in this order.
const std::vector<std::string>& IDTokenAlgorithms();

struct IDTokenOptions {
  // The client id that "aud" must contain. Required.
  std::string audience;
  // The accepted "iss" values, compared exactly; the first is the one named in errors. Usually
  // one; a provider that also issues its issuer without "https://" is given both spellings.
  std::vector<std::string> issuers;
  // Set when the caller checks "iss" itself (a multi-tenant issuer); `issuers` must be empty.
  bool skipIssuerCheck = false;
  std::vector<std::string> algorithms = IDTokenAlgorithms();
  Clock clock = Now;
};

// The claims of a token that passes every check. Errors (short reasons, for the caller to wrap):
// "no audience to check", "no issuer to check", "issuers given with the issuer check off"
// (misconfiguration); those of Parse; "algorithm \"<alg>\" is not allowed"; those of
// keys.KeysFor ("no key for kid \"<kid>\"", fetch errors); those of Verify (with one candidate
// key) or "signature does not verify"; "token payload is not a JSON object"; "token has no
// issuer"; "issuer \"<iss>\" is not \"<issuer>\""; "token has no audience"; "token audience is
// not a string or a list of strings"; "audience does not contain \"<audience>\""; "token has no
// expiry"; "token expired"; "token \"nbf\" is not a number"; "token not yet valid".
Result<json::object> VerifyIDToken(const Context& ctx, std::string_view token, KeySource& keys,
                                   const IDTokenOptions& options);

// True when a and b are the same bytes. The time taken depends on the lengths only, not on where
// the texts differ. For nonces and other secrets.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace vantor::jose
