// libFuzzer entry for JOSE input: the bytes are read as a compact JWS (and, when it parses,
// verified under fixed EC, RSA and Ed25519 keys with every supported algorithm allowed), as a
// JWK (public and private) and as a JWK Set document. Nothing may crash, leak or read out of
// bounds; a parsed token must keep its parts consistent, and no forged signature may verify.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/common.h"
#include "lib/base/error.h"
#include "lib/base/json.h"
#include "lib/jose/jwks.h"
#include "lib/jose/jws.h"
#include "lib/jose/key.h"

using namespace vantor;

namespace {

const std::vector<jose::Key>& verifyKeys() {
  static const std::vector<jose::Key> keys = [] {
    std::vector<jose::Key> k;
    auto ec = jose::Key::GenerateEC(jose::Curve::kP256);
    auto rsa = jose::Key::GenerateRSA(2048);
    auto ed = jose::Key::GenerateEd25519();
    VT_CHECK(ec.ok() && rsa.ok() && ed.ok());
    k = {ec->Public(), rsa->Public(), ed->Public()};
    return k;
  }();
  return keys;
}

const std::vector<std::string> kAllowed = {"RS256", "RS384", "RS512", "PS256", "PS384",
                                           "PS512", "ES256", "ES384", "ES512", "EdDSA"};

void fuzzJWS(std::string_view in) {
  auto jws = jose::Parse(in);
  if (!jws) return;
  // The signing input is the first two parts exactly as received.
  VT_CHECK(in.substr(0, jws->signingInput.size()) == jws->signingInput);
  VT_CHECK(in.size() > jws->signingInput.size() && in[jws->signingInput.size()] == '.');
  for (const jose::Key& key : verifyKeys()) {
    // The keys were made here and their private halves never leave this process: nothing an
    // input carries can hold a valid signature under them.
    VT_CHECK(!jose::Verify(*jws, key, kAllowed).ok());
  }
}

void fuzzJWK(std::string_view in) {
  auto v = json::Parse(in);
  if (!v) return;
  if (auto key = jose::Key::FromJWK(*v)) {
    // A key read from a JWK writes a JWK that reads back as the same key.
    auto again = jose::Key::FromJWK(key->JWK());
    VT_CHECK(again.ok() && again->SPKI() == key->SPKI());
    (void)key->Thumbprint();
  }
  if (auto key = jose::Key::PrivateFromJWK(*v)) VT_CHECK(key->IsPrivate());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::AsText(data, size);
  fuzzJWS(in);
  fuzzJWK(in);
  if (auto set = jose::KeySet::Parse(in)) {
    for (const jose::KeyEntry& e : set->Entries()) VT_CHECK(!e.key.IsPrivate());
  }
  return 0;
}
