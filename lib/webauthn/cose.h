// COSE public keys (RFC 9052, RFC 9053, RFC 8230) for the ten signature algorithms a WebAuthn
// relying party accepts, and signature verification under them.
//
// A key is accepted only when its key type, curve and algorithm agree: ES256, ES384 and ES512
// need kty 2 (EC2) on crv 1 (P-256), 2 (P-384) and 3 (P-521) with both coordinates at full
// length; RS256/384/512 and PS256/384/512 need kty 3 (RSA) with a modulus of 2048 to 16384 bits;
// EdDSA needs kty 1 (OKP) on crv 6 (Ed25519). Points and RSA parameters are checked by OpenSSL.
// Refused: a missing or unsupported "alg", compressed EC points, Ed448, other curves and key
// types. Labels this library does not use (such as "kid") are ignored.
// Keys are immutable and may be shared and used from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/webauthn/cbor.h"

namespace vantor::webauthn {

// COSE algorithm identifiers.
namespace alg {
inline constexpr int64_t ES256 = -7, ES384 = -35, ES512 = -36;
inline constexpr int64_t RS256 = -257, RS384 = -258, RS512 = -259;
inline constexpr int64_t PS256 = -37, PS384 = -38, PS512 = -39;
inline constexpr int64_t EdDSA = -8;
}  // namespace alg

// The ten algorithms, in the order they are offered at registration:
// -7, -35, -36, -257, -258, -259, -37, -38, -39, -8.
const std::vector<int64_t>& SupportedAlgorithms();
// True for one of the ten.
bool IsSupportedAlgorithm(int64_t alg);
// "ES256" and so on; "" for other values.
std::string_view AlgorithmName(int64_t alg);

class PublicKey {
 public:
  // Parses an encoded COSE_Key that fills the whole input.
  // Errors: the CBOR reader's errors, and those of FromCBOR.
  static Result<PublicKey> Parse(std::string_view cose);
  // Builds the key from a decoded COSE_Key map.
  // Errors: "key is not a map", "missing key type", "missing algorithm",
  // "unsupported algorithm <alg>", "key type <kty> does not match algorithm <alg>",
  // "curve <crv> does not match algorithm <alg>", "missing curve", "missing <x|y|n|e>",
  // "<x|y> must be <n> bytes", "<n|e> must be a byte string", "compressed points not accepted",
  // "invalid EC point",
  // "invalid Ed25519 key", "RSA key shorter than 2048 bits", "RSA key longer than 16384 bits",
  // "invalid RSA key".
  static Result<PublicKey> FromCBOR(const cbor::Value& key);

  int64_t Algorithm() const;
  // Checks signature over data: ECDSA signatures are DER encoded; PS* use a salt as long as the
  // hash and MGF1 with the same hash; EdDSA is pure Ed25519. Error: "signature invalid".
  Result<> Verify(std::string_view data, std::string_view signature) const;
  // The key as a DER SubjectPublicKeyInfo.
  std::string SPKI() const;

 private:
  struct Impl;
  explicit PublicKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
  friend struct PublicKeyAccess;
};

}  // namespace vantor::webauthn
