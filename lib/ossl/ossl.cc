/*
 * Failure drains the calling thread's error queue into one message, the big-number helpers convert
 * between big-endian bytes and BIGNUMs, and Equal compares bytes without stopping at the first
 * difference.
 */
#include "lib/ossl/ossl.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <utility>

namespace vantor::ossl {

Error Failure(std::string_view what) {
  std::string text(what);
  bool first = true;
  while (unsigned long code = ERR_get_error()) {
    text += first ? ": " : "; ";
    // The short reason; the long form when OpenSSL has no reason string for the code.
    if (const char* reason = ERR_reason_error_string(code)) {
      text += reason;
    } else {
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      text += buf;
    }
    first = false;
  }
  return Error(std::move(text));
}

void ClearErrors() { ERR_clear_error(); }

BigNum ToBigNum(std::string_view bytes) {
  return BigNum(BN_bin2bn(Bytes(bytes), static_cast<int>(bytes.size()), nullptr));
}

std::string FromBigNum(const BIGNUM* bn, size_t size) {
  size_t n = static_cast<size_t>(BN_num_bytes(bn));
  // A 31-byte number asked for in 32 bytes gets one leading zero byte. With size 0 it stays 31
  // bytes. A 33-byte number asked for in 32 bytes returns empty.
  if (size == 0) size = n;
  if (n > size) return "";
  std::string out(size, '\0');
  if (BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(size)) < 0) {
    return "";
  }
  return out;
}

bool Equal(std::string_view a, std::string_view b) {
  // The size test comes first because CRYPTO_memcmp takes a single length for both buffers.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vantor::ossl
