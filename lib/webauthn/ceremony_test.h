// Test fixture shared by the ceremony tests: a relying party for "example.com" that accepts
// the origin "https://login.example.com", and a software authenticator that answers its
// options from that origin.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "lib/webauthn/relying_party.h"
#include "lib/webauthn/testing/authenticator.h"

namespace vantor::webauthn {

inline RelyingParty TestRelyingParty() {
  auto rp = RelyingParty::New({"example.com", "Example", {"https://login.example.com"}});
  VT_CHECK(rp.ok());
  return std::move(*rp);
}

class CeremonyTest : public ::testing::Test {
 protected:
  CeremonyTest() { auth.config().origin = "https://login.example.com"; }

  // Registers a credential for `user`: options, authenticator, parsing, verification.
  Result<RegisteredCredential> Register(
      const testing::RegisterParams& params = {},
      const std::function<void(RegistrationExpectation&)>& expect = nullptr) {
    auto opts = rp.CreationOptions(user);
    VT_CHECK(opts.ok());
    auto response = auth.Register(json::value(opts->Options), params);
    if (!response) return response.error().Wrap("authenticator");
    auto parsed = ParseRegistrationResponse(json::value(*response));
    if (!parsed) return parsed.error();
    RegistrationExpectation e{opts->Challenge};
    if (expect) expect(e);
    return rp.VerifyRegistration(*parsed, e);
  }

  // Signs in with the credential `cred` as stored after registration.
  Result<AssertionResult> Assert(
      const RegisteredCredential& cred, const testing::AssertParams& params = {},
      const std::function<void(StoredCredential&)>& store = nullptr,
      const std::function<void(AssertionExpectation&)>& expect = nullptr) {
    auto opts = rp.AssertionOptions();
    VT_CHECK(opts.ok());
    auto response = auth.Assert(json::value(opts->Options), params);
    if (!response) return response.error().Wrap("authenticator");
    auto parsed = ParseAssertionResponse(json::value(*response));
    if (!parsed) return parsed.error();
    StoredCredential stored{cred.ID, cred.PublicKey, cred.SignCount, std::nullopt};
    if (store) store(stored);
    AssertionExpectation e{opts->Challenge, UserVerification::Preferred, user.ID, {}};
    if (expect) expect(e);
    return rp.VerifyAssertion(*parsed, stored, e);
  }

  RelyingParty rp = TestRelyingParty();
  User user{"user-handle-0001", "admin@example.com", "Admin"};
  testing::Authenticator auth;
};

}  // namespace vantor::webauthn
