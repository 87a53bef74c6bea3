// Request helpers, the in-process Recorder and the convenience answers.
#include "lib/base/strings.h"
#include "lib/http/http.h"
#include "lib/http/internal/text.h"

namespace vantor::http {
namespace {

// The media type of a Content-Type value, lower case, without parameters.
std::string mediaType(std::string_view contentType) {
  // Without a ';', find gives npos and substr keeps the whole value.
  size_t semi = contentType.find(';');
  return AsciiLower(TrimSpace(contentType.substr(0, semi)));
}

}  // namespace

Values Request::Query() const { return Values::Parse(rawQuery); }

Values Request::PostForm() const {
  // Only these methods have their body read as a form; any other method yields an empty set.
  if (method != "POST" && method != "PUT" && method != "PATCH") return {};
  if (mediaType(header.Get("Content-Type")) != "application/x-www-form-urlencoded") return {};
  return Values::Parse(body);
}

std::string Request::FormValue(std::string_view name) const {
  Values post = PostForm();
  // A name present in the body wins even when its value is empty; the query is only a fallback.
  if (post.Has(name)) return post.Get(name);
  return Query().Get(name);
}

std::string Request::RequestURI() const {
  // When no raw path was kept, the decoded path is escaped again; when both are empty the URI
  // starts with "/".
  std::string uri = rawPath.empty() ? internal::EscapePath(path) : rawPath;
  if (uri.empty()) uri = "/";
  if (!rawQuery.empty()) {
    uri += '?';
    uri += rawQuery;
  }
  return uri;
}

void Recorder::WriteHeader(int status) {
  // Only the first status counts; later calls are ignored.
  if (wroteHeader_) return;
  status_ = status;
  wroteHeader_ = true;
}

void Recorder::Write(std::string_view bytes) {
  if (!wroteHeader_) WriteHeader(200);
  body_.append(bytes);
}

void Redirect(ResponseWriter& w, std::string_view location, int status) {
  // A body is written only when the caller set no Content-Type; the location is HTML-escaped in
  // it.
  bool hadType = w.header().Has("Content-Type");
  w.header().Set("Location", location);
  if (!hadType) w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (!hadType) {
    std::string body = "<a href=\"" + HTMLEscape(location) + "\">";
    body += StatusText(status);
    body += "</a>.\n";
    w.Write(body);
  }
}

void Error(ResponseWriter& w, std::string_view text, int status) {
  // The body is replaced by text, so any length the handler announced would be wrong.
  w.header().Del("Content-Length");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  w.Write(body);
}

}  // namespace vantor::http
