#include "integrations/bridge/files.h"

#include "lib/base/files.h"
#include "lib/jose/pem.h"

namespace vantor::bridge {

Result<jose::Key> LoadKey(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (!text) {
    if (!IsNotExist(text.error())) return text.error();
    Result<jose::Key> key = jose::Key::GenerateRSA(2048);
    if (!key) return key.error();
    Result<std::string> der = key->PKCS8();
    if (!der) return der.error();
    if (Result<> w = WriteFile(path, jose::EncodePEM("PRIVATE KEY", *der)); !w) return w.error();
    return key;
  }
  Result<jose::PemBlock> block = jose::DecodePEM(*text);
  if (!block) return Error(path + ": not PEM");
  Result<jose::Key> key = jose::Key::FromPKCS8(block->bytes);
  if (!key || key->Type() != jose::KeyType::kRSA || !key->IsPrivate()) {
    return Error(path + ": not an RSA key");
  }
  return key;
}

}  // namespace vantor::bridge
