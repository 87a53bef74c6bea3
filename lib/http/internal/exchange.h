// The protocol-independent half of serving one request: splitting the request target, checking
// the Host value, running the handler into a buffered answer, and the HTTP/1.1 answer head.
// Internal to lib/http; used by the HTTP/1.1 and HTTP/2 connection code. Pure functions apart
// from running the handler; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/http/http.h"

namespace vantor::http::internal {

// A handler's whole answer.
struct Response {
  int status = 200;
  Header header;
  std::string body;
};

// Fills rawPath, path and rawQuery of r from an origin-form target ("/p%20q?x=1#f"), or from an
// absolute-form one ("https://host/p?x"), which also sets r.host. False when the target is
// neither or its path has a malformed escape.
bool SetTarget(Request& r, std::string_view target);

// A Host (or :authority) value that can be used as a host name with an optional port: no
// blanks, controls, "/", "\\", "@" and the like. Empty is valid (HTTP/1.0).
bool ValidHost(std::string_view host);

// Runs handler on r and returns what it wrote. A handler that throws answers 500 (logged as
// "http handler" with err); a status outside 200-999 becomes 500.
Response RunHandler(const Handler& handler, Request& r);

// A header value safe to send: CR, LF and NUL become blanks, so that a value built from input
// cannot end the field and start another (response splitting).
std::string SanitizeFieldValue(std::string_view v);

// True when an answer with this status to this method carries no body.
bool Bodyless(int status, std::string_view method);

// The status line and header lines of an HTTP/1.1 answer, ending with the empty line: the
// handler's fields (CR, LF and NUL in values become blanks; invalid names, Content-Length,
// Transfer-Encoding and Connection are dropped), Date when absent, Content-Length of the body
// (for HEAD: of the body a GET would get, when known), and "Connection: close" when close.
std::string H1Head(const Response& res, std::string_view method, bool close);

// The canned answer to a refused request ("400 Bad Request" and the like), with
// "Connection: close".
std::string H1Refusal(int status);

// "Mon, 02 Jan 2006 15:04:05 GMT" of the current time.
std::string HTTPDate();

}  // namespace vantor::http::internal
