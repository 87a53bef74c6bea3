/*
 * Signs, parses and verifies compact JWS tokens through OpenSSL's one-shot digest-sign interface.
 * A fixed table ties each algorithm name to a key family, hash and curve; Sign and Verify look the
 * name up, check the key with KeyFits, then prepare an EVP context with initContext. Sign puts
 * "alg" first in the header, signs the two encoded parts and turns OpenSSL's DER ECDSA output into
 * fixed-size r||s, while Verify turns r||s back into DER before checking. Parse only splits,
 * decodes and checks header members, and its JWS is what Verify checks, including the alg and
 * signing input it recorded.
 */
#include "lib/jose/jws.h"

#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <algorithm>

#include "lib/base/encoding.h"
#include "lib/base/strings.h"
#include "lib/jose/ossl.h"

namespace vantor::jose {
namespace {

// Tokens longer than 1 << 20 = 1048576 bytes are refused before any decoding.
constexpr size_t kMaxCompact = 1 << 20;

enum class Family { kPKCS1, kPSS, kECDSA, kEdDSA };

struct Algorithm {
  std::string_view name;
  Family family;
  const EVP_MD* (*md)();  // nullptr for EdDSA, which hashes internally
  // Only ECDSA entries name a curve; KeyFits compares it with the key's curve.
  Curve curve;
};

// Names match exactly and case-sensitively, so "none", the HMAC names or "rs256" are unsupported
// in every entry point.
constexpr Algorithm kAlgorithms[] = {
    {"RS256", Family::kPKCS1, EVP_sha256, Curve::kNone},
    {"RS384", Family::kPKCS1, EVP_sha384, Curve::kNone},
    {"RS512", Family::kPKCS1, EVP_sha512, Curve::kNone},
    {"PS256", Family::kPSS, EVP_sha256, Curve::kNone},
    {"PS384", Family::kPSS, EVP_sha384, Curve::kNone},
    {"PS512", Family::kPSS, EVP_sha512, Curve::kNone},
    {"ES256", Family::kECDSA, EVP_sha256, Curve::kP256},
    {"ES384", Family::kECDSA, EVP_sha384, Curve::kP384},
    {"ES512", Family::kECDSA, EVP_sha512, Curve::kP521},
    {"EdDSA", Family::kEdDSA, nullptr, Curve::kNone},
};

// Returns a pointer into the static table, valid for the whole program, or nullptr for an unknown
// name.
const Algorithm* find(std::string_view name) {
  for (const Algorithm& a : kAlgorithms) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Sets up ctx for signing (or verifying) with a and key.
Result<> initContext(EVP_MD_CTX* ctx, const Algorithm& a, const Key& key, bool sign) {
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  // EdDSA gets a null digest, since Ed25519 signs the whole message itself.
  const EVP_MD* md = a.md != nullptr ? a.md() : nullptr;
  int rc = sign ? EVP_DigestSignInit(ctx, &pctx, md, nullptr, key.Raw())
                : EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key.Raw());
  if (rc != 1) return ossl::Failure(sign ? "signing" : "verifying");
  // PSS parameters go on pctx after init: salt as long as the digest (32 bytes for SHA-256) and
  // MGF1 with the same hash, so a signature made with another salt length fails to verify.
  if (a.family == Family::kPSS) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) <= 0) {
      return ossl::Failure(sign ? "signing" : "verifying");
    }
  }
  return Ok();
}

// The DER of an ECDSA signature as the fixed-size r||s of RFC 7518 §3.4.
Result<std::string> derToRaw(std::string_view der, size_t size) {
  const unsigned char* p = bytesOf(der);
  // d2i advances p past the parsed bytes; sig owns the decoded signature.
  ossl::EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) return ossl::Failure("signing");
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  // Each half is requested at size bytes, for example 32 for P-256, giving 64 in all; an empty
  // result means the value does not fit.
  std::string rb = ossl::FromBigNum(r, size);
  std::string sb = ossl::FromBigNum(s, size);
  if (rb.empty() || sb.empty()) return Error("signing: ECDSA value out of range");
  return rb + sb;
}

// r||s as DER; the caller has checked the length.
Result<std::string> rawToDer(std::string_view raw) {
  // Verify has already required twice the coordinate size, so 64 bytes for ES256 split into two
  // 32-byte halves.
  size_t half = raw.size() / 2;
  ossl::BigNum r = ossl::ToBigNum(raw.substr(0, half));
  ossl::BigNum s = ossl::ToBigNum(raw.substr(half));
  ossl::EcdsaSig sig(ECDSA_SIG_new());
  if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
    return ossl::Failure("verifying");
  }
  (void)r.release();  // now owned by sig
  (void)s.release();
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(sig.get(), &der);
  if (len <= 0) return ossl::Failure("verifying");
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  // i2d_ECDSA_SIG allocated der, so it is freed once copied.
  OPENSSL_free(der);
  return out;
}

Result<std::string> signBytes(const Algorithm& a, const Key& key, std::string_view input) {
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) return ossl::Failure("signing");
  if (Result<> r = initContext(ctx.get(), a, key, true); !r) return r.error();
  size_t len = 0;
  // The first call with a null buffer gets the maximum length, the second writes the signature,
  // and resize keeps the actual length, which varies for DER ECDSA.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, bytesOf(input), input.size()) != 1) {
    return ossl::Failure("signing");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, bytesOf(input),
                     input.size()) != 1) {
    return ossl::Failure("signing");
  }
  sig.resize(len);
  if (a.family == Family::kECDSA) return derToRaw(sig, CoordinateSize(a.curve));
  return sig;
}

Error partError(std::string_view part) {
  return Error("token " + std::string(part) + " is not base64url");
}

// Checks the protected header's members and copies "alg" and "kid" into jws.
Result<> readHeader(JWS& jws) {
  const json::object& h = jws.header;
  auto alg = h.find("alg");
  // An empty string counts as a missing "alg".
  if (alg == h.end() || !alg->value().is_string() || alg->value().get_string().empty()) {
    return Error("token header has no \"alg\"");
  }
  jws.alg = std::string(alg->value().get_string());
  // Without "kid", jws.kid stays empty.
  if (auto kid = h.find("kid"); kid != h.end()) {
    if (!kid->value().is_string()) return Error("token header \"kid\" is not a string");
    jws.kid = std::string(kid->value().get_string());
  }
  // No extension is understood, so any "crit" must be refused (RFC 7515 §4.1.11).
  if (h.contains("crit")) return Error("token header has \"crit\"");
  // An unencoded payload (RFC 7797) would change what the signature covers.
  if (auto b64 = h.find("b64");
      b64 != h.end() && !(b64->value().is_bool() && b64->value().get_bool())) {
    return Error("token header has \"b64\"");
  }
  return Ok();
}

}  // namespace

bool IsSupportedAlgorithm(std::string_view alg) { return find(alg) != nullptr; }

Result<> KeyFits(std::string_view alg, const Key& key) {
  const Algorithm* a = find(alg);
  if (a == nullptr) return Error("algorithm " + Quote(alg) + " is not supported");
  std::string name(a->name);
  switch (a->family) {
    case Family::kPKCS1:
    case Family::kPSS:
      if (key.Type() != KeyType::kRSA) return Error(name + " needs an RSA key");
      if (key.Bits() < 2048) {
        return Error("RSA key of " + std::to_string(key.Bits()) + " bits is too short for " + name);
      }
      return Ok();
    case Family::kECDSA:
      if (key.Type() != KeyType::kEC || key.EcCurve() != a->curve) {
        return Error(name + " needs an EC key on " + std::string(CurveName(a->curve)));
      }
      return Ok();
    case Family::kEdDSA:
      if (key.Type() != KeyType::kEd25519) return Error("EdDSA needs an Ed25519 key");
      return Ok();
  }
  // Reached only if the family holds a value outside the four enumerators.
  return Error("algorithm " + Quote(alg) + " is not supported");
}

Result<std::string> Sign(std::string_view alg, const Key& key, const json::object& header,
                         std::string_view payload) {
  if (Result<> fits = KeyFits(alg, key); !fits) return fits.error();
  // Checked before merging, so the signed header can never carry a caller's "alg".
  if (header.contains("alg")) return Error("header must not set \"alg\"");
  if (!key.IsPrivate()) return Error("not a private key");
  json::object h;
  h.reserve(header.size() + 1);
  // Members go in "alg" first, then the caller's order, and json::Marshal of h gives the exact
  // header bytes that are signed.
  h.emplace("alg", alg);
  for (const auto& member : header) h.emplace(member.key(), member.value());
  std::string compact = Base64URL(json::Marshal(h)) + "." + Base64URL(payload);
  // find cannot return nullptr here because KeyFits already accepted alg.
  Result<std::string> sig = signBytes(*find(alg), key, compact);
  if (!sig) return sig.error();
  compact += ".";
  compact += Base64URL(*sig);
  return compact;
}

Result<JWS> Parse(std::string_view compact) {
  if (compact.size() > kMaxCompact) return Error("token is too long");
  size_t dot1 = compact.find('.');
  // With no first dot, dot2 stays npos and the token is refused.
  size_t dot2 = dot1 == std::string_view::npos ? dot1 : compact.find('.', dot1 + 1);
  // Exactly two dots are required: "a.b" lacks the second and "a.b.c.d" has a third.
  if (dot2 == std::string_view::npos || compact.find('.', dot2 + 1) != std::string_view::npos) {
    return Error("token must have three parts");
  }
  std::optional<std::string> header = DecodeBase64URL(compact.substr(0, dot1));
  if (!header) return partError("header");
  std::optional<std::string> payload = DecodeBase64URL(compact.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!payload) return partError("payload");
  std::optional<std::string> signature = DecodeBase64URL(compact.substr(dot2 + 1));
  if (!signature) return partError("signature");
  Result<json::value> parsed = json::Parse(*header);
  if (!parsed || !parsed->is_object()) return Error("token header is not a JSON object");
  JWS jws;
  jws.header = std::move(parsed->get_object());
  if (Result<> r = readHeader(jws); !r) return r.error();
  jws.payload = std::move(*payload);
  // The signing input is copied from the token as received rather than re-encoded, so verification
  // covers those exact bytes.
  jws.signingInput = std::string(compact.substr(0, dot2));
  jws.signature = std::move(*signature);
  return jws;
}

Result<> Verify(const JWS& jws, const Key& key, const std::vector<std::string>& allowed) {
  const Algorithm* a = find(jws.alg);
  // A name must be both in the table and in allowed, so listing "none" or "HS256" in allowed
  // enables nothing.
  if (a == nullptr || std::find(allowed.begin(), allowed.end(), jws.alg) == allowed.end()) {
    return Error("algorithm " + Quote(jws.alg) + " is not allowed");
  }
  if (Result<> fits = KeyFits(a->name, key); !fits) return fits.error();
  std::string der;
  std::string_view sig = jws.signature;
  if (a->family == Family::kECDSA) {
    size_t size = 2 * CoordinateSize(a->curve);
    // This size check also meets rawToDer's precondition; DER, truncated or padded signatures stop
    // here.
    if (sig.size() != size) {
      return Error(std::string(a->name) + " signature must be " + std::to_string(size) + " bytes");
    }
    Result<std::string> converted = rawToDer(sig);
    if (!converted) return converted.error();
    der = std::move(*converted);
    sig = der;
  }
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) return ossl::Failure("verifying");
  if (Result<> r = initContext(ctx.get(), *a, key, false); !r) return r.error();
  int rc = EVP_DigestVerify(ctx.get(), bytesOf(sig), sig.size(), bytesOf(jws.signingInput),
                            jws.signingInput.size());
  // Every result other than 1, whether a mismatch or an internal error, gives the same message,
  // and the OpenSSL error queue is cleared first.
  if (rc != 1) {
    ossl::ClearErrors();
    return Error("signature does not verify");
  }
  return Ok();
}

}  // namespace vantor::jose
