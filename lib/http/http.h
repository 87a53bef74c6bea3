// The HTTP model shared by the server, the in-process recorder and every handler: requests,
// response writers, headers, query and form values, cookies and the router. A handler is a plain
// function of (response writer, request), so the same handler serves over the network and
// in-process through a Recorder. No Boost, OpenSSL or nghttp2 type appears here.
// Requests and headers are values (copyable); a Router is immutable once serving starts and may
// then be used from many threads at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace vantor::http {

// Header fields: names compared case-insensitively, several values per name, insertion order
// kept. Names go out on the wire in canonical capitalisation ("content-type" -> "Content-Type").
class Header {
 public:
  // The first value of name, or "".
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name with value.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // All fields in order, names canonicalised.
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// "content-type" -> "Content-Type", "x-frame-options" -> "X-Frame-Options".
std::string CanonicalName(std::string_view name);

// Query or form values: an ordered multi-map from name to values.
class Values {
 public:
  // Lenient application/x-www-form-urlencoded parsing: "+" is a blank, bad escapes and empty
  // names are skipped, a name without "=" has the empty value. Pairs are separated by "&" only;
  // a pair containing ";" is skipped rather than split.
  static Values Parse(std::string_view query);

  // The first value of name, or "".
  std::string Get(std::string_view name) const;
  std::vector<std::string> All(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Add(std::string_view name, std::string_view value);
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  bool empty() const { return entries_.empty(); }
  // Form encoding: names in ascending byte order (values of one name in their order), each name
  // and value escaped with QueryEscape, pairs joined by "&".
  std::string Encode() const;
  const std::vector<std::pair<std::string, std::string>>& Entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Form escaping of a query component: unreserved characters (A-Z a-z 0-9 - _ . ~) stay, a blank
// becomes "+", every other byte %XX with upper-case hex.
std::string QueryEscape(std::string_view s);
// Escaping of one path segment: "/", "?", "%", blanks and other reserved bytes become %XX.
std::string PathEscape(std::string_view s);
// Reverses QueryEscape ("+" is a blank); nullopt on a malformed escape.
std::optional<std::string> QueryUnescape(std::string_view s);
// Percent-decoding without "+" handling; nullopt on a malformed escape.
std::optional<std::string> PathUnescape(std::string_view s);

enum class SameSite { kDefault, kLax, kStrict, kNone };

// A Set-Cookie line. MaxAge: 0 leaves the attribute out, a negative value sends "Max-Age=0"
// (delete now), a positive one sends it as is.
struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  int64_t maxAge = 0;
  bool secure = false;
  bool httpOnly = false;
  SameSite sameSite = SameSite::kDefault;

  // "name=value; Path=/; Max-Age=600; HttpOnly; Secure; SameSite=Lax"
  std::string String() const;
};

// The (name, value) pairs of Cookie header values in order; malformed pairs are skipped.
std::vector<std::pair<std::string, std::string>> ParseCookies(
    const std::vector<std::string>& headerValues);

// One request as a handler sees it. Copyable: the bridge serves copies in-process.
struct Request {
  std::string method;    // "GET", "POST", ...
  std::string path;      // the path, percent-decoded
  std::string rawPath;   // the path as received
  std::string rawQuery;  // after "?", as received, without "#fragment"
  std::string proto;     // "HTTP/1.1" or "HTTP/2.0"
  Header header;
  std::string host;        // Host (or :authority) as received, port included when sent
  std::string body;        // the whole body (bounded by the server)
  std::string remoteAddr;  // "192.0.2.1:51234" or "[2001:db8::1]:51234"; empty in-process
  bool tls = false;        // arrived over TLS
  Context ctx;             // deadline, cancellation and request-scoped values

  // The query values (parsed from rawQuery).
  Values Query() const;
  // The urlencoded body of a POST, PUT or PATCH with Content-Type
  // application/x-www-form-urlencoded; empty otherwise.
  Values PostForm() const;
  // The first value of name in the body form, else in the query, else "".
  std::string FormValue(std::string_view name) const;
  // The value of the first cookie called name.
  std::optional<std::string> CookieValue(std::string_view name) const;
  // Appends a cookie to the request's Cookie header (a name that is not a token is ignored).
  void AddCookie(std::string_view name, std::string_view value);
  // The request target: rawPath plus "?" and rawQuery when there is a query.
  std::string RequestURI() const;
};

// Where a handler writes its answer. The status is sent once: later WriteHeader calls are
// ignored, and the first Write sends 200 when no status was set.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& header() = 0;
  virtual void WriteHeader(int status) = 0;
  virtual void Write(std::string_view bytes) = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Collects an answer in memory, for in-process serving and for tests: status 200 until set,
// the headers as the handler left them, the body.
class Recorder final : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void WriteHeader(int status) override;
  void Write(std::string_view bytes) override;

  int status() const { return status_; }
  bool wroteHeader() const { return wroteHeader_; }
  const Header& headers() const { return header_; }
  const std::string& body() const { return body_; }

 private:
  Header header_;
  int status_ = 200;
  bool wroteHeader_ = false;
  std::string body_;
};

// The reason phrase of a status code ("Not Found"), or "" for a code without one here.
std::string_view StatusText(int status);

// Convenience answers.
void Redirect(ResponseWriter& w, std::string_view location, int status);
// Writes "text\n" as text/plain with the status.
void Error(ResponseWriter& w, std::string_view text, int status);

// Routes requests by method and path. Patterns:
//   "GET /signin"   exact path, that method (GET also answers HEAD)
//   "/auth/login"   exact path, every method
//   "GET /{$}"      the root path "/" only
//   "/"             every path not matched by another pattern (catch-all)
// An unmatched path answers 404 "404 page not found"; a matched path whose patterns all name
// other methods answers 405 "Method Not Allowed" with an Allow header listing them.
// Registering the same pattern twice, or a malformed pattern, is a programming error (abort).
class Router {
 public:
  void Handle(std::string_view pattern, Handler handler);
  void Serve(ResponseWriter& w, Request& r) const;
  // A handler that serves through this router (which must outlive it).
  Handler AsHandler() const;

 private:
  struct Route {
    std::string method;  // "" for every method
    Handler handler;
  };
  std::map<std::string, std::vector<Route>> exact_;
  std::vector<Route> catchAll_;
};

}  // namespace vantor::http
