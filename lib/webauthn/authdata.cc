/*
 * Parses WebAuthn authenticator data: a fixed 37-byte header, then attested credential data when
 * the AT flag is set, then an extensions map when ED is set. Any bytes left over are an error. The
 * string_view rest is consumed front to back by takeAttested and takeMap, so the AT part must be
 * read before the ED part. Every piece is copied into owned strings in the result, next to the
 * full raw input.
 */
#include "lib/webauthn/authdata.h"

#include "lib/webauthn/cbor.h"

namespace vantor::webauthn {
namespace {

constexpr size_t kHeader = 37;  // rpIdHash 32, flags 1, signCount 4
constexpr size_t kAAGUID = 16;

// Big-endian unsigned for up to 4 bytes: 00 10 gives 16.
uint32_t bigEndian(std::string_view b) {
  uint32_t v = 0;
  for (char c : b) v = v << 8 | static_cast<uint8_t>(c);
  return v;
}

// Reads one CBOR map from the front of rest and removes it.
Result<std::string> takeMap(std::string_view& rest, std::string_view what,
                            std::string_view notMap) {
  // CBOR has no outer length, so DecodePrefix finds where the map ends; a decoding error is
  // wrapped with what names the part.
  auto item = cbor::DecodePrefix(rest);
  if (!item) return item.error().Wrap(what);
  if (!item->value.IsMap()) return Error(std::string(notMap));
  std::string bytes(rest.substr(0, item->length));
  rest.remove_prefix(item->length);
  return bytes;
}

Result<AttestedCredential> takeAttested(std::string_view& rest) {
  if (rest.size() < kAAGUID + 2) return Error("attested credential data truncated");
  AttestedCredential a;
  a.AAGUID = std::string(rest.substr(0, kAAGUID));
  // A 2-byte length, so up to 65535, then bounded by kMaxCredentialIDLength; zero is refused.
  size_t idLen = bigEndian(rest.substr(kAAGUID, 2));
  rest.remove_prefix(kAAGUID + 2);
  if (idLen == 0) return Error("credential id empty");
  if (idLen > kMaxCredentialIDLength) return Error("credential id longer than 1023 bytes");
  if (rest.size() < idLen) return Error("attested credential data truncated");
  a.CredentialID = std::string(rest.substr(0, idLen));
  rest.remove_prefix(idLen);
  // The key is kept as its raw CBOR bytes, not the decoded value.
  auto key = takeMap(rest, "credential public key", "credential public key is not a map");
  if (!key) return key.error();
  a.PublicKey = std::move(*key);
  return a;
}

}  // namespace

Flags Flags::FromByte(uint8_t b) {
  Flags f;
  f.UP = (b & kFlagUP) != 0;
  f.UV = (b & kFlagUV) != 0;
  f.BE = (b & kFlagBE) != 0;
  f.BS = (b & kFlagBS) != 0;
  f.AT = (b & kFlagAT) != 0;
  f.ED = (b & kFlagED) != 0;
  // Raw keeps every bit, including those no named flag covers.
  f.Raw = b;
  return f;
}

Result<AuthenticatorData> ParseAuthenticatorData(std::string_view data) {
  if (data.size() < kHeader) return Error("authenticator data shorter than 37 bytes");
  AuthenticatorData ad;
  ad.Raw = std::string(data);
  ad.RPIDHash = std::string(data.substr(0, 32));
  ad.flags = Flags::FromByte(static_cast<uint8_t>(data[32]));
  ad.SignCount = bigEndian(data.substr(33, 4));
  std::string_view rest = data.substr(kHeader);
  if (ad.flags.AT) {
    auto attested = takeAttested(rest);
    if (!attested) return attested.error();
    ad.Attested = std::move(*attested);
  }
  if (ad.flags.ED) {
    auto ext = takeMap(rest, "extensions", "extensions are not a map");
    if (!ext) return ext.error();
    ad.Extensions = std::move(*ext);
  }
  if (!rest.empty()) return Error("trailing bytes in authenticator data");
  return ad;
}

}  // namespace vantor::webauthn
