// Answers, errors and cookies shared by the endpoints.
#include "lib/base/strings.h"
#include "sdk/auth.h"

namespace vantor::sdk {

// Headers are set before WriteHeader; object keys are sorted before marshalling, and a newline
// ends the body.
void writeJSON(http::ResponseWriter& w, int status, const json::value& v) {
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  w.Write(json::Marshal(json::Sorted(v)) + "\n");
}

// Relay errors keep their code and message and give 503 when transient, else 400; SDK errors give
// 500; any other error gives 503 "temporarily_unavailable" with its own text.
void failure(http::ResponseWriter& w, const vantor::Error& err) {
  std::string code = "temporarily_unavailable", text = err.Text();
  int status = 503;
  if (const RelayError* re = err.As<RelayError>()) {
    code = re->Code;
    text = re->Message;
    status = re->Transient() ? 503 : 400;
  } else if (const sdk::Error* e = err.As<sdk::Error>()) {
    code = e->Code;
    text = e->Message;
    status = 500;
  }
  json::object o;
  o["error"] = code;
  o["message"] = text;
  o["status"] = "error";
  writeJSON(w, status, o);
}

// Control bytes become spaces, runs of whitespace shrink to one blank, and the result is cut to
// 200 bytes and trimmed: "a\n\n b" gives "a b".
std::string cleanMessage(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  std::string joined = Join(Fields(s), " ");
  if (joined.size() > 200) joined.resize(200);
  return std::string(TrimSpace(joined));
}

namespace {
// TLS is taken either from the connection itself or from a forwarded "https" proto header.
bool viaTLS(const http::Request& r) { return r.tls || r.header.Get("X-Forwarded-Proto") == "https"; }
}  // namespace

std::string requestOrigin(const http::Request& r) {
  return std::string(viaTLS(r) ? "https" : "http") + "://" + r.host;
}

bool sameOrigin(const http::Request& r) {
  if (!r.header.Has("Origin")) return true;
  return r.header.Get("Origin") == requestOrigin(r);
}

void setCookie(http::ResponseWriter& w, const http::Request& r, const std::string& name,
               const std::string& value, int64_t maxAge) {
  http::Cookie c;
  c.name = name;
  c.value = value;
  c.path = "/";
  // Any negative maxAge is sent as -1.
  c.maxAge = maxAge < 0 ? -1 : maxAge;
  c.httpOnly = true;
  c.secure = viaTLS(r);
  c.sameSite = http::SameSite::kLax;
  w.header().Add("Set-Cookie", c.String());
}

std::string cookieValue(const http::Request& r, const std::string& name) {
  // An empty name gives "" without any cookie lookup.
  if (name.empty()) return "";
  return r.CookieValue(name).value_or("");
}

}  // namespace vantor::sdk
