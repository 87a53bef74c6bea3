// Outgoing HTTP: one interface for every caller (relay API, OAuth providers, key sets, the local
// probe) with a libcurl implementation. TLS is verified on every call unless a caller explicitly
// builds a client for the local probe with verification off. Redirects are not followed unless
// asked. HTTP/2 is used when the server offers it. Answer bodies are read up to a caller's limit;
// bytes beyond it are not read and the answer is still returned (marked truncated). Proxy
// settings of the environment are not used.
// A Client is safe for concurrent use by many threads.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/http/http.h"

namespace vantor::http {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Header header;
  std::string body;
};

struct ClientResponse {
  int status = 0;
  Header header;
  std::string body;
  bool truncated = false;  // the body was cut at the caller's limit
};

class Client {
 public:
  virtual ~Client() = default;
  // Sends req and reads the answer. bodyLimit caps the bytes of body kept.
  // Errors (no answer: connection, TLS, timeout, cancelled or expired context, malformed URL)
  // read "<METHOD> \"<url>\": <reason>".
  virtual Result<ClientResponse> Do(const Context& ctx, const ClientRequest& req,
                                    size_t bodyLimit) = 0;
};

struct ClientOptions {
  // Total time for one request, connection included. Zero: no limit of its own (the context's
  // deadline still applies).
  std::chrono::milliseconds timeout{15000};
  // Extra CA certificates (PEM file) trusted besides the system's.
  std::string caFile;
  // Only for the local probe: do not verify the peer's certificate.
  bool insecureSkipVerify = false;
  // "host:port" -> "address:port": connect there instead (like curl's --connect-to), keeping the
  // host name for TLS and the Host header. Lets tests serve a provider's real URL on loopback.
  std::map<std::string, std::string> connectTo;
  bool followRedirects = false;
};

std::shared_ptr<Client> NewClient(const ClientOptions& options);

}  // namespace vantor::http
