// Writes the WebAuthn seed inputs of the fuzz targets from the software authenticator: one
// attestation object per format (corpus/attestation) and, for the CBOR target, their
// authenticator data and the COSE keys of every algorithm (corpus/cbor). Run by hand when the
// authenticator learns a new format: make_seeds <fuzz folder>.
#include <cstdio>
#include <fstream>
#include <string>

#include "lib/base/encoding.h"
#include "lib/base/json.h"
#include "lib/webauthn/cbor.h"
#include "lib/webauthn/cose.h"
#include "lib/webauthn/testing/authenticator.h"

using namespace vantor;
using namespace vantor::webauthn;

namespace {

void put(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  std::printf("%s (%zu bytes)\n", path.c_str(), bytes.size());
}

std::string creationOptions(int64_t alg) {
  return R"({"rp":{"id":"fw.example.com","name":"Firewall"},"user":{"id":")" +
         Base64URL("admin@example.com") +
         R"(","name":"admin","displayName":"admin"},"challenge":")" +
         Base64URL(std::string(32, 'c')) + R"(","pubKeyCredParams":[{"type":"public-key","alg":)" +
         std::to_string(alg) + "}]}";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  const std::pair<testing::Format, int64_t> kinds[] = {
      {testing::Format::None, alg::EdDSA},      {testing::Format::PackedSelf, alg::ES256},
      {testing::Format::PackedX5C, alg::ES384}, {testing::Format::FidoU2F, alg::ES256},
      {testing::Format::Apple, alg::ES256},     {testing::Format::AndroidKey, alg::ES256},
      {testing::Format::TPM, alg::RS256}};
  for (const auto& [format, a] : kinds) {
    testing::Authenticator auth;
    auto opts = json::Parse(creationOptions(a));
    VT_CHECK(opts.ok());
    auto res = auth.Register(*opts, {a, format, {}});
    VT_CHECK(res.ok());
    auto obj = DecodeBase64URL(
        std::string(res->at("response").as_object().at("attestationObject").as_string()));
    VT_CHECK(obj.has_value());
    std::string name(testing::FormatName(format));
    if (format == testing::Format::PackedSelf) name += "-self";
    put(dir + "/corpus/attestation/" + name, *obj);
    auto decoded = cbor::Decode(*obj);
    VT_CHECK(decoded.ok());
    put(dir + "/corpus/cbor/authdata-" + name, decoded->Find("authData")->AsBytes());
  }
  for (int64_t a : {alg::ES256, alg::ES512, alg::PS256, alg::EdDSA}) {
    put(dir + "/corpus/cbor/cose-" + std::string(AlgorithmName(a)),
        testing::TestKey::Generate(a).COSE());
  }
  return 0;
}
