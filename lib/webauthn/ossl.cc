/*
 * Maps COSE signature algorithm identifiers to OpenSSL digests, key checks and verification
 * settings. KeyFits chooses a checker from the identifier's family: an EC curve name from curveOf,
 * the RSA PKCS#1 or PSS sets, or Ed25519 for -8. Verify runs KeyFits first, then opens a
 * digest-verify context with HashOf's digest and setPadding's RSA settings, so one identifier
 * drives every step. Several paths call ERR_clear_error before returning, so failed OpenSSL calls
 * do not leave entries in the thread's error queue.
 */
#include "lib/webauthn/ossl.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <string>

namespace vantor::webauthn::ossl {
namespace {

// The group name of the curve an ECDSA algorithm uses, or "" for other algorithms.
std::string_view curveOf(int64_t alg) {
  // Each ECDSA identifier maps to its curve: -7 to prime256v1, -35 to secp384r1, -36 to secp521r1;
  // KeyFits treats an empty result as "not ECDSA".
  switch (alg) {
    case -7:
      return "prime256v1";
    case -35:
      return "secp384r1";
    case -36:
      return "secp521r1";
    default:
      return "";
  }
}

// The PSS trio -37, -38, -39 and the PKCS#1 trio -257, -258, -259; HashOf pairs each trio with
// SHA-256, -384 and -512 in that order.
bool isPSS(int64_t alg) { return alg == -37 || alg == -38 || alg == -39; }
bool isPKCS1(int64_t alg) { return alg == -257 || alg == -258 || alg == -259; }

// Joins prefix and identifier with one space, as in "unsupported algorithm -9".
Error algErr(std::string_view prefix, int64_t alg) {
  return Error(std::string(prefix) + " " + std::to_string(alg));
}

Result<> checkRSA(EVP_PKEY* key, int64_t alg) {
  // A key typed plain RSA fits both RSA families; a key typed RSA-PSS is accepted only for the PSS
  // identifiers.
  if (!EVP_PKEY_is_a(key, "RSA") && !(isPSS(alg) && EVP_PKEY_is_a(key, "RSA-PSS"))) {
    return algErr("key does not fit algorithm", alg);
  }
  // A 1024-bit key fails the first bound; 2048 and 16384 themselves pass.
  int bits = EVP_PKEY_get_bits(key);
  if (bits < 2048) return Error("RSA key shorter than 2048 bits");
  if (bits > 16384) return Error("RSA key longer than 16384 bits");
  return Ok();
}

Result<> checkEC(EVP_PKEY* key, int64_t alg) {
  // len receives the name's length, so the comparison below does not depend on the terminator.
  char group[64] = {0};
  size_t len = 0;
  if (!EVP_PKEY_is_a(key, "EC") || EVP_PKEY_get_group_name(key, group, sizeof group, &len) != 1 ||
      std::string_view(group, len) != curveOf(alg)) {
    // A failed group-name lookup may queue an error; it is dropped so the caller sees only this
    // Result.
    ERR_clear_error();
    return algErr("key does not fit algorithm", alg);
  }
  return Ok();
}

// Sets the RSA padding of a verification context for alg.
bool setPadding(EVP_PKEY_CTX* pctx, int64_t alg, const EVP_MD* md) {
  if (isPKCS1(alg)) return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
  // EC and Ed25519 contexts take no padding, so there is nothing to set.
  if (!isPSS(alg)) return true;
  // The && chain stops at the first setter that fails.
  return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) == 1;
}

}  // namespace

std::string Digest(const EVP_MD* md, std::string_view data) {
  // len reports how much of out was written: 32 bytes for SHA-256, 64 for SHA-512.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A digest over memory fails only when the library cannot allocate: nothing can continue.
  VT_CHECK(EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) == 1);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string Sha256(std::string_view data) { return Digest(EVP_sha256(), data); }

// EdDSA (-8) and unknown identifiers fall to nullptr, which Verify turns into a null digest name.
const EVP_MD* HashOf(int64_t alg) {
  switch (alg) {
    case -7:
    case -257:
    case -37:
      return EVP_sha256();
    case -35:
    case -258:
    case -38:
      return EVP_sha384();
    case -36:
    case -259:
    case -39:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

Result<> KeyFits(EVP_PKEY* key, int64_t alg) {
  if (!curveOf(alg).empty()) return checkEC(key, alg);
  if (isPKCS1(alg) || isPSS(alg)) return checkRSA(key, alg);
  if (alg == -8) {
    if (!EVP_PKEY_is_a(key, "ED25519")) return algErr("key does not fit algorithm", alg);
    return Ok();
  }
  return algErr("unsupported algorithm", alg);
}

Result<> Verify(EVP_PKEY* key, int64_t alg, std::string_view data, std::string_view sig) {
  if (auto fits = KeyFits(key, alg); !fits) return fits.error();
  const EVP_MD* md = HashOf(alg);
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) return Failure("cannot allocate a digest context");
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  // A null digest name gives a one-shot pure Ed25519 check; setPadding runs only after init
  // succeeds, because it needs the pctx that init fills in.
  if (EVP_DigestVerifyInit_ex(ctx.get(), &pctx, md != nullptr ? EVP_MD_get0_name(md) : nullptr,
                              nullptr, nullptr, key, nullptr) != 1 ||
      !setPadding(pctx, alg, md)) {
    return Failure("cannot start signature verification");
  }
  // Any result other than 1, whether a mismatch or another failure such as a malformed DER
  // signature, becomes "signature invalid".
  int rc = EVP_DigestVerify(ctx.get(), Bytes(sig), sig.size(), Bytes(data), data.size());
  // Cleared whatever rc is, since a rejected signature can still queue errors.
  ERR_clear_error();
  if (rc != 1) return Error("signature invalid");
  return Ok();
}

std::string SPKI(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer itself; the bytes are copied out before
  // OPENSSL_free releases it.
  int len = i2d_PUBKEY(key, &der);
  if (len <= 0) {
    ERR_clear_error();
    return "";
  }
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

}  // namespace vantor::webauthn::ossl
