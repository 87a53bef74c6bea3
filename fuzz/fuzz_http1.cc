// libFuzzer entry for HTTP/1.1 request heads and bodies through the server: the input is sent as
// it is over a plain TCP connection on loopback to a Server whose handler reads the query, the
// urlencoded form and the cookies, then the client half-closes and reads until the server
// closes. The server has no in-memory seam below its sockets, so this is the lowest entry that
// takes bytes. Nothing may crash, leak or read out of bounds (in the server's threads too), and
// whatever the server answers starts as an HTTP/1.1 status line.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/common.h"
#include "fuzz/net.h"
#include "lib/http/http.h"
#include "lib/http/server.h"

using namespace vantor;

namespace {

void echo(http::ResponseWriter& w, http::Request& r) {
  std::string out = r.method + " " + r.path + " " + r.host + "\n";
  const http::Values query = r.Query(), form = r.PostForm();
  for (const auto& [k, v] : query.Entries()) out += "q " + k + "=" + v + "\n";
  for (const auto& [k, v] : form.Entries()) out += "f " + k + "=" + v + "\n";
  if (auto c = r.CookieValue("auth_session")) out += "c " + *c + "\n";
  w.header().Set("Content-Type", "text/plain");
  w.header().Set("X-Path", r.path);  // a value from the input: must not split the answer
  w.Write(out);
}

uint16_t serverPort() {
  static const std::unique_ptr<http::Server> server = [] {
    http::ServerOptions opts;
    opts.readHeaderTimeout = std::chrono::milliseconds(2000);
    opts.idleTimeout = std::chrono::milliseconds(2000);
    opts.maxBodyBytes = 64 * 1024;
    opts.ioThreads = 1;
    auto s = http::Server::Start("127.0.0.1:0", echo, nullptr, opts);
    VT_CHECK(s.ok());
    return std::move(*s);
  }();
  return server->Port();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SilenceLogs();
  uint16_t port = serverPort();
  fuzz::Socket s;
  VT_CHECK(fuzz::DialLoopback(s, port));
  fuzz::SendAll(s.fd, fuzz::AsText(data, size));
  ::shutdown(s.fd, SHUT_WR);
  std::string answer;
  fuzz::ReadUntilClosed(
      s.fd, 200, [&](char* buf, size_t n) { return long(::recv(s.fd, buf, n, 0)); }, answer);
  VT_CHECK(answer.empty() || answer.starts_with("HTTP/1.1 "));
  return 0;
}
