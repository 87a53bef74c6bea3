// Test support: a throw-away PKI and HTTPS servers on loopback that clients reach with real TLS
// verification. The PKI lives in a fresh temporary folder: a CA (EC P-256) in ca.pem and leaf
// certificates signed by it, each in <name>.pem with its key in <name>-key.pem. Clients trust
// the CA through ClientOptions::caFile (or curl --cacert); verification is never switched off.
// For tests only. Thread-compatible.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/http/server.h"

namespace vantor::http::testing {

struct LeafFiles {
  std::string cert;  // <dir>/<name>.pem
  std::string key;   // <dir>/<name>-key.pem
};

class PKI {
 public:
  // A new CA in a new folder under $TMPDIR (or /tmp), removed by the destructor.
  // Errors: the folder cannot be made or written, or OpenSSL fails ("pki: <reason>").
  static Result<std::unique_ptr<PKI>> New();
  ~PKI();
  PKI(const PKI&) = delete;
  PKI& operator=(const PKI&) = delete;

  const std::string& Dir() const { return dir_; }
  // <dir>/ca.pem
  std::string CAFile() const;

  // Issues a leaf certificate for sans (DNS names, or IPv4/IPv6 literals) with the common name
  // name, valid for a day, and writes <name>.pem and <name>-key.pem (replacing earlier ones).
  Result<LeafFiles> Issue(std::string_view name, const std::vector<std::string>& sans);

 private:
  struct Impl;
  explicit PKI(std::unique_ptr<Impl> impl, std::string dir);
  std::unique_ptr<Impl> impl_;
  std::string dir_;
};

// An HTTPS server on 127.0.0.1 with a leaf certificate of a PKI.
struct TestServer {
  std::unique_ptr<Certs> certs;  // declared first: outlives the server
  std::unique_ptr<Server> server;
  std::string url;  // "https://127.0.0.1:<port>"
  uint16_t port = 0;
};

// Starts handler on 127.0.0.1:0 with a new leaf "server" for localhost, 127.0.0.1 and ::1.
Result<TestServer> StartTestServer(Handler handler, PKI& pki, ServerOptions opts = {});

}  // namespace vantor::http::testing
