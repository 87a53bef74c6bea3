/*
 * Reads test data from the directory named by VANTOR_JOSE_TESTDATA and builds compact tokens from
 * raw parts. Each key getter creates its key in a function-local static on the first call and
 * returns a reference to that same key afterwards. RSAKey and RSAKey2 are two separately generated
 * keys.
 */
#include "lib/jose/testutil.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "lib/base/encoding.h"

namespace vantor::jose::testing {

std::string ReadTestdata(std::string_view name) {
  std::string path = std::string(VANTOR_JOSE_TESTDATA) + "/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    (void)std::fprintf(stderr, "missing test data %s\n", path.c_str());
    // Aborting rather than failing one test stops the whole binary, so a misplaced data directory
    // shows up at once.
    std::abort();
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

json::value TestdataJSON(std::string_view name) { return Must(json::Parse(ReadTestdata(name))); }

const Key& RSAKey() {
  static const Key key = Must(Key::GenerateRSA(2048));
  return key;
}

const Key& RSAKey2() {
  static const Key key = Must(Key::GenerateRSA(2048));
  return key;
}

// The first call generates all three curves' keys, whichever curve is asked for. Any curve other
// than kP384 or kP521 gets the P-256 key.
const Key& ECKey(Curve curve) {
  static const Key p256 = Must(Key::GenerateEC(Curve::kP256));
  static const Key p384 = Must(Key::GenerateEC(Curve::kP384));
  static const Key p521 = Must(Key::GenerateEC(Curve::kP521));
  switch (curve) {
    case Curve::kP384:
      return p384;
    case Curve::kP521:
      return p521;
    default:
      return p256;
  }
}

const Key& Ed25519Key() {
  static const Key key = Must(Key::GenerateEd25519());
  return key;
}

std::string Compact(std::string_view headerJSON, std::string_view payload,
                    std::string_view signature) {
  return Base64URL(headerJSON) + "." + Base64URL(payload) + "." + Base64URL(signature);
}

}  // namespace vantor::jose::testing
