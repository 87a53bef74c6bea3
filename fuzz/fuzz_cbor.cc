// libFuzzer entry for the strict CBOR reader, authenticator data and COSE keys: the input is
// read as a CBOR item and as authenticator data. Nothing may crash, leak or read out of bounds,
// and a value the reader accepts must re-encode to bytes it reads back as the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/webauthn/authdata.h"
#include "lib/webauthn/cbor.h"
#include "lib/webauthn/cose.h"

using namespace vantor::webauthn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto v = cbor::Decode(in)) {
    auto again = cbor::Decode(cbor::Encode(*v));
    VT_CHECK(again.ok() && *again == *v);
    (void)PublicKey::FromCBOR(*v);
  }
  if (auto p = cbor::DecodePrefix(in)) VT_CHECK(p->length > 0 && p->length <= in.size());
  if (auto ad = ParseAuthenticatorData(in); ad && ad->Attested) {
    (void)PublicKey::Parse(ad->Attested->PublicKey);
  }
  return 0;
}
