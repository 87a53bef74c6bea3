#include "lib/jose/ossl.h"

#include <openssl/err.h>

namespace vantor::jose::ossl {

Error Failure(std::string_view what) {
  std::string text(what);
  bool first = true;
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += first ? ": " : "; ";
    // ERR_reason_error_string gives the short reason; fall back to the long form.
    const char* reason = ERR_reason_error_string(code);
    text += reason != nullptr ? reason : buf;
    first = false;
  }
  return Error(std::move(text));
}

void ClearErrors() { ERR_clear_error(); }

BigNum ToBigNum(std::string_view bytes) {
  return BigNum(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()), nullptr));
}

std::string FromBigNum(const BIGNUM* bn, size_t size) {
  size_t n = static_cast<size_t>(BN_num_bytes(bn));
  if (size == 0) size = n;
  if (n > size) return "";
  std::string out(size, '\0');
  if (BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(size)) < 0) {
    return "";
  }
  return out;
}

}  // namespace vantor::jose::ossl
