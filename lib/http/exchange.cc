// Serving one request, independent of the protocol.
#include "lib/http/internal/exchange.h"

#include <ctime>
#include <exception>

#include "lib/base/log.h"
#include "lib/http/internal/text.h"

namespace vantor::http::internal {
namespace {

// Collects a handler's answer.
class bufferedWriter final : public ResponseWriter {
 public:
  // Keeps a reference to res, so the writer must not outlive that Response; in RunHandler it lives
  // only inside the try block, while res lives on.
  explicit bufferedWriter(Response& res) : res_(res) {}
  Header& header() override { return res_.header; }
  // Only the first call counts, so the status cannot change once headers or body bytes have been
  // written.
  void WriteHeader(int status) override {
    if (wrote_) return;
    wrote_ = true;
    res_.status = status;
  }
  void Write(std::string_view bytes) override {
    // A handler that writes a body without choosing a status gets 200. The body is only buffered
    // here; nothing reaches the client until the handler returns.
    if (!wrote_) WriteHeader(200);
    res_.body.append(bytes);
  }

 private:
  Response& res_;
  bool wrote_ = false;
};

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualASCIIFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace

bool SetTarget(Request& r, std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!startsWithFold(target, scheme)) continue;
    std::string_view rest = target.substr(scheme.size());
    size_t slash = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, slash);
    if (authority.empty() || !ValidHost(authority)) return false;
    r.host = std::string(authority);
    target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (target.front() == '?') return false;
    break;
  }
  if (target.empty() || target.front() != '/') return false;
  // When no "#" is found, npos makes substr keep the whole target.
  size_t hash = target.find('#');
  target = target.substr(0, hash);
  size_t q = target.find('?');
  r.rawPath = std::string(target.substr(0, q));
  r.rawQuery = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  auto path = PathUnescape(r.rawPath);
  if (!path) return false;
  r.path = std::move(*path);
  return true;
}

bool ValidHost(std::string_view host) {
  // An empty host passes because the loop never runs.
  for (unsigned char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok)
      ok = std::string_view("-._~!$&'()*+,;=:[]%").find(static_cast<char>(c)) !=
           std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// A thrown exception discards whatever the handler had written and replaces it with a plain 500.
// So does any status below 200 or above 999, which rules out 1xx answers from handlers.
Response RunHandler(const Handler& handler, Request& r) {
  Response res;
  try {
    bufferedWriter w(res);
    handler(w, r);
  } catch (const std::exception& e) {
    log::Error("http handler", {{"path", r.path}, {"err", e.what()}});
    res = Response{500, {}, "Internal Server Error\n"};
  } catch (...) {
    log::Error("http handler", {{"path", r.path}, {"err", "unknown exception"}});
    res = Response{500, {}, "Internal Server Error\n"};
  }
  if (res.status < 200 || res.status > 999) {
    log::Error("http handler", {{"path", r.path}, {"err", "invalid status"}});
    res = Response{500, {}, "Internal Server Error\n"};
  }
  return res;
}

std::string SanitizeFieldValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    // Keeps the length but turns CR, LF and NUL into blanks, so a value cannot end its line and
    // start another header.
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

bool Bodyless(int status, std::string_view method) {
  return method == "HEAD" || status == 204 || status == 304 || status < 200;
}

std::string HTTPDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// Drops handler fields whose names are not tokens, as well as the handler's Transfer-Encoding,
// Connection and Content-Length. It adds Date when missing and a Connection: close line when
// asked.
std::string H1Head(const Response& res, std::string_view method, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " ";
  std::string_view reason = StatusText(res.status);
  out += reason.empty() ? "status code " + std::to_string(res.status) : std::string(reason);
  out += "\r\n";
  bool hasDate = false;
  std::string length;
  for (const auto& [name, value] : res.header.Fields()) {
    if (!IsToken(name)) continue;
    if (EqualASCIIFold(name, "Content-Length")) {
      length = value;
      continue;
    }
    if (EqualASCIIFold(name, "Transfer-Encoding") || EqualASCIIFold(name, "Connection")) continue;
    hasDate = hasDate || EqualASCIIFold(name, "Date");
    out += name + ": " + SanitizeFieldValue(value) + "\r\n";
  }
  if (!hasDate) out += "Date: " + HTTPDate() + "\r\n";
  bool noContent = res.status == 204 || res.status == 304;
  // The handler's Content-Length survives only for HEAD with an empty body. For example, HEAD with
  // "1234" set sends 1234, while GET with an empty body sends 0. 204 and 304 get none, and a
  // non-numeric value is dropped.
  if (!res.body.empty() || method != "HEAD") length = std::to_string(res.body.size());
  bool lengthValid = !length.empty() && length.find_first_not_of("0123456789") == std::string::npos;
  if (!noContent && lengthValid) out += "Content-Length: " + length + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

std::string H1Refusal(int status) {
  // The body is the status text itself. For example, 413 gives "413 " plus its reason, and
  // Content-Length is that text's size.
  std::string text = std::to_string(status) + " " + std::string(StatusText(status));
  return "HTTP/1.1 " + text +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\n\r\n" + text;
}

}  // namespace vantor::http::internal
