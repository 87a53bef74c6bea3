// libFuzzer entry for session cookies: the first input byte picks the reading. Even: the rest is
// a Cookie header; its pairs are parsed, and the value of "auth_session" goes to a sealed-cookie
// store as a browser would send it. Odd: the rest is a session record's plaintext, sealed here
// under the store's key, so the JSON and record checks behind the cipher are reached too.
// Nothing may crash, leak or read out of bounds; a session that is read must be alive and must
// seal into a value that reads back as the same session.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/common.h"
#include "lib/base/context.h"
#include "lib/base/encoding.h"
#include "lib/http/http.h"
#include "sdk/session.h"

using namespace vantor;

namespace {

const std::string kKey(32, '\x42');
constexpr std::string_view kNonce = "fuzz-nonce12";  // 12 bytes
constexpr std::string_view kLabel = "vantor.sess1";  // the store's additional data

struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

const unsigned char* u8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The cookie value the store would write for plain: nonce || AES-256-GCM(plain) || tag.
std::string sealValue(std::string_view plain) {
  CipherCtx c;
  std::string out(plain.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, fin = 0;
  VT_CHECK(c.p != nullptr &&
           EVP_EncryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, u8(kKey), u8(kNonce)) == 1 &&
           EVP_EncryptUpdate(c.p, nullptr, &len, u8(kLabel), int(kLabel.size())) == 1 &&
           EVP_EncryptUpdate(c.p, o, &len, u8(plain), int(plain.size())) == 1 &&
           EVP_EncryptFinal_ex(c.p, o + len, &fin) == 1 &&
           EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, 16, o + plain.size()) == 1);
  return Base64URL(std::string(kNonce) + out);
}

sdk::CookieStore& store() {
  static const std::shared_ptr<sdk::CookieStore> s = [] {
    auto r = sdk::NewCookieStore(kKey);
    VT_CHECK(r.ok());
    return *r;
  }();
  return *s;
}

void readSession(const std::string& value) {
  Context ctx;
  auto got = store().Get(ctx, value);
  VT_CHECK(got.ok());  // an unreadable value is no session, never an error
  if (!got->has_value()) return;
  VT_CHECK(sdk::alive(*got));
  if (fuzz::HasDouble(sdk::ToJSON(**got))) return;
  auto sealed = store().Encode(ctx, "", **got);
  if (!sealed) return;  // too large to seal again
  auto again = store().Get(ctx, *sealed);
  VT_CHECK(again.ok() && again->has_value());
  VT_CHECK((*again)->User == (*got)->User && (*again)->Exp == (*got)->Exp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest = fuzz::AsText(data + 1, size - 1);
  if (data[0] % 2 == 1) {
    readSession(sealValue(rest));
    return 0;
  }
  http::Request r;
  r.header.Add("Cookie", rest);
  for (const auto& [name, value] : http::ParseCookies(r.header.Values("Cookie"))) {
    VT_CHECK(!name.empty());
  }
  if (auto value = r.CookieValue("auth_session")) readSession(*value);
  return 0;
}
