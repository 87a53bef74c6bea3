// Turning a provider's answer into an Identity: claims of a verified ID token, or a userinfo
// document mapped by the catalogue's paths. JSON numbers count as 64-bit floating point and are
// written in plain decimal; a JSON null counts as absent. Refused: a userinfo document without
// a subject. The helpers here are pure functions; thread-safe.
//
// The members of Auth built on these (tokens.cc):
//   keySet(url) -> the cached remote key set of url; its fetches use the SDK's HTTP client on a
//     context of their own (15 seconds), not the request's.
//   verifyIDToken(ctx, p, token, audience, nonce) -> the claims. Errors: "config" (500)
//     "provider %q cannot verify id tokens without an issuer and jwks_uri"; "verification_failed"
//     (401) "id_token from %q rejected: <reason>" (signature, algorithm, audience, issuer, exp,
//     nbf, key fetch), "id_token from %q has an unexpected issuer" (multi-tenant issuer without
//     "tid" or not matching), "id_token from %q has the wrong nonce". Google's issuer is also
//     accepted without "https://".
//   getJSON(ctx, url, token, dest) -> dest filled. GET with Accept, "Bearer" Authorization and
//     User-Agent "vantor-sdk". Errors: a URL that forms no request ("parse ..."), unchanged;
//     "verification_failed" (401) "<url>: <transport error>", "<url> returned <status>"; the
//     JSON parser's error, unchanged.
//   oauth2Identity(ctx, p, token) -> the userinfo's identity; for a provider with an emails
//     endpoint, its first verified address (a later verified primary one wins) replaces the
//     email as verified, and a failing email list changes nothing. Errors: those of getJSON and
//     mapUserinfo, "json: cannot unmarshal <kind> into userinfo of type object".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/json.h"
#include "sdk/auth.h"
#include "sdk/providers.h"

namespace vantor::sdk {

// A JSON string as it is; a JSON number in plain decimal (12345 gives "12345", 1.5 gives "1.5");
// anything else "".
std::string asString(const json::value& v);

// asString of the member `name` of claims; "" when it is missing.
std::string claimString(const json::object& claims, std::string_view name);

// The value at a dotted path ("a.b" is member b of member a): nullptr when a step is not an
// object, a member is missing, or the value found is null.
const json::value* at(const json::value& v, std::string_view path);

// at() of the first non-empty path that finds a value; nullptr when none does.
const json::value* firstOf(const json::value& v, const std::vector<std::string>& paths);

// The identity an ID token's claims state: Sub, Email, Name, Picture by claimString;
// EmailVerified only from a JSON boolean "email_verified"; Raw = claims.
Identity identityFromClaims(const std::string& providerID, const json::object& claims);

// The identity of a userinfo document, each field from the catalogue's UserinfoMap path first
// and then the usual names: Sub ("sub", "id"), Email ("email"), Name ("name", "login"),
// Picture ("picture", "avatar_url"), EmailVerified ("email_verified"; a JSON boolean only).
// Error "verification_failed" (401): "userinfo from %q has no subject".
vantor::Result<Identity> mapUserinfo(const resolved& p, const json::object& doc);

}  // namespace vantor::sdk
