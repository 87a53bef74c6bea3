/*
 * Verifies an OpenID Connect ID token in a fixed order: options, JWS parsing, algorithm and
 * signature, then the iss, aud and exp/nbf claims. Claims are read only from a payload whose
 * signature has already verified. Each step returns the first error it meets, and VerifyIDToken
 * hands back the parsed claims only when every step passes.
 */
#include "lib/jose/idtoken.h"

#include <algorithm>

#include "lib/base/strings.h"
#include "lib/jose/jws.h"
#include "lib/jose/ossl.h"

namespace vantor::jose {
namespace {

// How far ahead of our clock a token's "nbf" may lie (the provider's clock may run ahead).
constexpr double kNotBeforeLeeway = 300;

// Runs before the token is touched, so a misconfigured caller gets the same error for any token.
// It also guarantees issuers is non-empty whenever checkIssuer compares against it.
Result<> checkOptions(const IDTokenOptions& o) {
  if (o.audience.empty()) return Error("no audience to check");
  if (o.skipIssuerCheck && !o.issuers.empty()) {
    return Error("issuers given with the issuer check off");
  }
  if (!o.skipIssuerCheck && o.issuers.empty()) return Error("no issuer to check");
  return Ok();
}

Result<> verifySignature(const Context& ctx, const JWS& jws, KeySource& keys,
                         const IDTokenOptions& o) {
  // alg must be both supported and in the caller's list, and this is checked before any key
  // lookup.
  if (!IsSupportedAlgorithm(jws.alg) ||
      std::find(o.algorithms.begin(), o.algorithms.end(), jws.alg) == o.algorithms.end()) {
    return Error("algorithm " + Quote(jws.alg) + " is not allowed");
  }
  Result<std::vector<Key>> candidates = keys.KeysFor(ctx, jws.kid, jws.alg);
  if (!candidates) return candidates.error();
  // Each candidate is tried until one verifies. Only with exactly one candidate is that key's own
  // error returned (for example a key of the wrong type); with several candidates, or none, the
  // generic message is used.
  std::optional<Error> first;
  for (const Key& key : *candidates) {
    Result<> verified = Verify(jws, key, o.algorithms);
    if (verified) return Ok();
    if (!first) first = verified.error();
  }
  if (candidates->size() == 1 && first) return *first;
  return Error("signature does not verify");
}

Result<> checkIssuer(const json::object& claims, const IDTokenOptions& o) {
  if (o.skipIssuerCheck) return Ok();
  const json::value* iss = claims.if_contains("iss");
  if (iss == nullptr || !iss->is_string()) return Error("token has no issuer");
  std::string_view got = iss->get_string();
  for (const std::string& accepted : o.issuers) {
    if (got == accepted) return Ok();
  }
  // front() has an element here because checkOptions refused an empty list unless the check is
  // skipped.
  return Error("issuer " + Quote(got) + " is not " + Quote(o.issuers.front()));
}

Result<> checkAudience(const json::object& claims, const std::string& audience) {
  const json::value* aud = claims.if_contains("aud");
  if (aud == nullptr) return Error("token has no audience");
  bool found = false;
  if (aud->is_string()) {
    found = aud->get_string() == audience;
  } else if (aud->is_array()) {
    // A non-string element refuses the token even when another element matches.
    for (const json::value& a : aud->get_array()) {
      if (!a.is_string()) return Error("token audience is not a string or a list of strings");
      found = found || a.get_string() == audience;
    }
  } else {
    return Error("token audience is not a string or a list of strings");
  }
  if (!found) return Error("audience does not contain " + Quote(audience));
  return Ok();
}

std::optional<double> numberOf(const json::value& v) {
  // Integer claims become doubles so they compare with fractional times the same way.
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double()) return v.get_double();
  return std::nullopt;
}

Result<> checkTimes(const json::object& claims, SysTime now) {
  // Divides the tick count by 1e9, taking SysTime ticks as nanoseconds.
  double nowSeconds = static_cast<double>(now.time_since_epoch().count()) / 1e9;
  const json::value* exp = claims.if_contains("exp");
  std::optional<double> expiry = exp != nullptr ? numberOf(*exp) : std::nullopt;
  if (!expiry) return Error("token has no expiry");
  // Only an expiry strictly before now is refused: exp equal to now passes, now - 0.5 fails.
  if (*expiry < nowSeconds) return Error("token expired");
  if (const json::value* nbf = claims.if_contains("nbf")) {
    std::optional<double> notBefore = numberOf(*nbf);
    if (!notBefore) return Error("token \"nbf\" is not a number");
    // nbf is optional. With the 300-second leeway, nbf at now + 300 passes and now + 301 fails.
    if (*notBefore > nowSeconds + kNotBeforeLeeway) return Error("token not yet valid");
  }
  return Ok();
}

}  // namespace

const std::vector<std::string>& IDTokenAlgorithms() {
  // Built once on first use and returned by reference; it is also the default for
  // IDTokenOptions::algorithms.
  static const std::vector<std::string> kAlgs = {"RS256", "RS384", "RS512", "ES256",
                                                 "ES384", "ES512", "PS256", "EdDSA"};
  return kAlgs;
}

Result<json::object> VerifyIDToken(const Context& ctx, std::string_view token, KeySource& keys,
                                   const IDTokenOptions& options) {
  if (Result<> r = checkOptions(options); !r) return r.error();
  Result<JWS> jws = Parse(token);
  if (!jws) return jws.error();
  if (Result<> r = verifySignature(ctx, *jws, keys, options); !r) return r.error();
  Result<json::value> payload = json::Parse(jws->payload);
  if (!payload || !payload->is_object()) return Error("token payload is not a JSON object");
  json::object& claims = payload->get_object();
  if (Result<> r = checkIssuer(claims, options); !r) return r.error();
  if (Result<> r = checkAudience(claims, options.audience); !r) return r.error();
  if (Result<> r = checkTimes(claims, options.clock()); !r) return r.error();
  // The claims are moved out of the parsed payload, which is not used afterwards.
  return std::move(claims);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) { return ossl::Equal(a, b); }

}  // namespace vantor::jose
