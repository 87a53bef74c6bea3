// libFuzzer entry for attestation objects: the input is read as an attestationObject and its
// statement checked as its format requires (certificates, DER extensions, TPM structures) over
// a fixed client data hash. Nothing may crash, leak or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/webauthn/attestation.h"
#include "lib/webauthn/authdata.h"
#include "lib/webauthn/cbor.h"

using namespace vantor::webauthn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto obj = cbor::Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!obj) return 0;
  const cbor::Value* fmt = obj->Find("fmt");
  const cbor::Value* stmt = obj->Find("attStmt");
  const cbor::Value* authData = obj->Find("authData");
  if (fmt == nullptr || !fmt->IsText() || stmt == nullptr || authData == nullptr ||
      !authData->IsBytes()) {
    return 0;
  }
  auto ad = ParseAuthenticatorData(authData->AsBytes());
  if (!ad || !ad->Attested) return 0;
  const std::string clientDataHash(32, '\x5a');
  (void)VerifyAttestation({fmt->AsText(), *stmt, *ad, clientDataHash});
  return 0;
}
