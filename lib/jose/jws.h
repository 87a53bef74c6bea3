// JSON Web Signature (RFC 7515) in the compact serialization, with the asymmetric algorithms of
// RFC 7518 §3.3-3.5 and RFC 8037: "RS256", "RS384", "RS512", "PS256", "PS384", "PS512",
// "ES256", "ES384", "ES512" and "EdDSA" (Ed25519).
//
// Refused: "none", every HMAC algorithm and any other name; a key whose type does not fit the
// algorithm (RSA below 2048 bits for RS* and PS*; ES256, ES384 and ES512 only with P-256, P-384
// and P-521; EdDSA only with Ed25519); ECDSA signatures that are not exactly r||s of the curve's
// coordinate size each. Parsing refuses anything but three strict base64url parts, a header that
// is not a JSON object with a string "alg", any "crit" member, and "b64" other than true.
// Keys named or embedded in a header ("jwk", "jku", "x5u", "x5c") are never used. A header member
// that appears twice counts with its last value.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/json.h"
#include "lib/jose/key.h"

namespace vantor::jose {

// True for the ten algorithm names listed above.
bool IsSupportedAlgorithm(std::string_view alg);

// Ok when key may sign or verify with alg. Errors: "algorithm \"<alg>\" is not supported",
// "<alg> needs an RSA key", "RSA key of <n> bits is too short for <alg>", "<alg> needs an EC key
// on <curve>", "EdDSA needs an Ed25519 key".
Result<> KeyFits(std::string_view alg, const Key& key);

// The compact JWS of payload signed with key. The protected header is {"alg": alg} followed by
// the members of `header` in the order given, written by json::Marshal. ECDSA signatures are
// r||s (RFC 7518 §3.4); RSA-PSS uses MGF1 with the same hash and a salt of the hash's size.
// Errors: those of KeyFits, "header must not set \"alg\"", "not a private key",
// "signing: <openssl reason>".
Result<std::string> Sign(std::string_view alg, const Key& key, const json::object& header,
                         std::string_view payload);

// A compact JWS taken apart; nothing in it is verified yet.
struct JWS {
  json::object header;       // the protected header
  std::string alg;           // its "alg"
  std::string kid;           // its "kid", "" when absent
  std::string payload;       // the decoded payload bytes
  std::string signingInput;  // the first two parts as received, joined by "."
  std::string signature;     // the decoded signature bytes
};

// Errors: "token is too long" (over 1 MiB), "token must have three parts", "token <part> is not
// base64url" (part: header, payload or signature), "token header is not a JSON object", "token
// header has no \"alg\"", "token header \"kid\" is not a string", "token header has \"crit\"",
// "token header has \"b64\"".
Result<JWS> Parse(std::string_view compact);

// Ok when jws is signed by key with an algorithm that is both supported and in `allowed`.
// Errors: "algorithm \"<alg>\" is not allowed", those of KeyFits, "<alg> signature must be <n>
// bytes" (ECDSA), "signature does not verify".
Result<> Verify(const JWS& jws, const Key& key, const std::vector<std::string>& allowed);

}  // namespace vantor::jose
