// Turning a provider's answer into an Identity: claims of a verified ID token, or a userinfo
// document mapped by the catalogue's paths. ID-token verification, userinfo and email requests
// are members of Auth (Auth::verifyIDToken, Auth::oauth2Identity, Auth::getJSON, Auth::keySet
// in tokens.cc); this header holds the pure helpers they use.
// JSON numbers count as 64-bit floating point and are written in plain decimal; a JSON null
// counts as absent. Refused: a userinfo document without a subject.
// Pure functions; thread-safe.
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
