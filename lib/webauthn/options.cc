/*
 * Builds the JSON options a relying party sends to the browser for sign-in (AssertionOptions) and
 * registration (CreationOptions). Each call draws a fresh random challenge and returns it both
 * inside the options and beside them in CeremonyOptions::Challenge. Inputs are checked first, so a
 * bad credential, user or algorithm list returns an error before any challenge is drawn.
 */
#include "lib/base/encoding.h"
#include "lib/base/random.h"
#include "lib/webauthn/relying_party.h"

namespace vantor::webauthn {
namespace {

// 32 random bytes encode to 43 base64url characters without padding.
constexpr size_t kChallengeBytes = 32;
constexpr size_t kMaxUserID = 64;

// PublicKeyCredentialDescriptorJSON list: {"type", "id", "transports"}, transports left out
// when empty.
Result<json::array> descriptors(const std::vector<CredentialDescriptor>& creds) {
  json::array list;
  for (const CredentialDescriptor& c : creds) {
    if (c.ID.empty()) return Error("credential id empty");
    if (c.ID.size() > kMaxCredentialIDLength) return Error("credential id longer than 1023 bytes");
    json::object d;
    d["type"] = "public-key";
    // IDs are raw bytes sent base64url-encoded; 01 02 03 becomes "AQID".
    d["id"] = Base64URL(c.ID);
    // An empty transports list leaves the member out instead of sending [].
    if (!c.Transports.empty()) {
      json::array t;
      for (const std::string& name : c.Transports) t.emplace_back(name);
      d["transports"] = std::move(t);
    }
    list.emplace_back(std::move(d));
  }
  return list;
}

// Keeps the given order, and the first unsupported algorithm fails the whole list.
Result<json::array> credParams(const std::vector<int64_t>& algorithms) {
  if (algorithms.empty()) return Error("no algorithms");
  json::array list;
  for (int64_t a : algorithms) {
    if (!IsSupportedAlgorithm(a)) return Error("unsupported algorithm " + std::to_string(a));
    json::object p;
    p["type"] = "public-key";
    p["alg"] = a;
    list.emplace_back(std::move(p));
  }
  return list;
}

Result<> checkUser(const User& user) {
  if (user.ID.empty()) return Error("user id empty");
  if (user.ID.size() > kMaxUserID) return Error("user id longer than 64 bytes");
  if (user.Name.empty()) return Error("user name empty");
  return Ok();
}

}  // namespace

Result<CeremonyOptions> RelyingParty::AssertionOptions(const AssertionOptionsParams& params) const {
  auto allow = descriptors(params.AllowCredentials);
  if (!allow) return allow.error();
  CeremonyOptions out;
  out.Challenge = Base64URL(RandomBytes(kChallengeBytes));
  json::object& o = out.Options;
  o["challenge"] = out.Challenge;
  // A zero timeout leaves the member out.
  if (params.Timeout != 0) o["timeout"] = static_cast<int64_t>(params.Timeout);
  o["rpId"] = config_.ID;
  // With no allowed credentials the member is left out, which leaves the choice of a discoverable
  // credential to the browser.
  if (!allow->empty()) o["allowCredentials"] = std::move(*allow);
  o["userVerification"] = UserVerificationName(params.UV);
  return out;
}

Result<CeremonyOptions> RelyingParty::CreationOptions(const User& user,
                                                      const CreationOptionsParams& params) const {
  if (auto r = checkUser(user); !r) return r.error();
  auto pubKeyCredParams = credParams(params.Algorithms);
  if (!pubKeyCredParams) return pubKeyCredParams.error();
  auto exclude = descriptors(params.ExcludeCredentials);
  if (!exclude) return exclude.error();
  CeremonyOptions out;
  out.Challenge = Base64URL(RandomBytes(kChallengeBytes));
  json::object& o = out.Options;
  o["rp"] = json::object{{"id", config_.ID}, {"name", config_.Name}};
  o["user"] =
      json::object{{"id", Base64URL(user.ID)},
                   {"name", user.Name},
                   {"displayName", user.DisplayName.empty() ? user.Name : user.DisplayName}};
  o["challenge"] = out.Challenge;
  o["pubKeyCredParams"] = std::move(*pubKeyCredParams);
  if (params.Timeout != 0) o["timeout"] = static_cast<int64_t>(params.Timeout);
  if (!exclude->empty()) o["excludeCredentials"] = std::move(*exclude);
  // Registration always asks for a resident key and no attestation.
  o["authenticatorSelection"] = json::object{{"residentKey", "required"},
                                             {"userVerification", UserVerificationName(params.UV)}};
  o["attestation"] = "none";
  return out;
}

}  // namespace vantor::webauthn
