// The request router: exact paths, the root-only pattern and the catch-all, each with or without
// a method.
#include <algorithm>
#include <set>

#include "lib/base/strings.h"
#include "lib/http/http.h"
#include "lib/http/internal/text.h"

namespace vantor::http {
namespace {

// Answers a HEAD request without a body: writes are counted, not kept, and the length a GET
// would have had is announced when the handler did not set one.
class headWriter final : public ResponseWriter {
 public:
  explicit headWriter(ResponseWriter& w) : w_(w) {}
  Header& header() override { return w_.header(); }
  void WriteHeader(int status) override {
    if (sealed_) return;
    sealed_ = true;
    status_ = status;
  }
  void Write(std::string_view bytes) override {
    if (!sealed_) WriteHeader(200);
    written_ += bytes.size();
  }
  // Passes the status on once the handler has returned, so that Content-Length can be added
  // before the status goes out.
  void Finish() {
    if (written_ > 0 && !w_.header().Has("Content-Length")) {
      w_.header().Set("Content-Length", std::to_string(written_));
    }
    if (sealed_) w_.WriteHeader(status_);
  }

 private:
  ResponseWriter& w_;
  size_t written_ = 0;
  int status_ = 200;
  bool sealed_ = false;
};

// Splits "METHOD /path" or "/path"; aborts on anything else.
std::pair<std::string, std::string> parsePattern(std::string_view pattern) {
  std::string method;
  size_t blank = pattern.find(' ');
  if (blank != std::string_view::npos) {
    method = std::string(pattern.substr(0, blank));
    pattern = pattern.substr(blank + 1);
    VT_CHECK(internal::IsToken(method));
  }
  VT_CHECK(!pattern.empty() && pattern.front() == '/');
  std::string path(pattern);
  if (path.ends_with("/{$}")) path.resize(path.size() - 3);  // "/{$}" -> "/" matched exactly
  VT_CHECK(path.find_first_of("{} \t") == std::string::npos);
  return {method, path};
}

}  // namespace

void Router::Handle(std::string_view pattern, Handler handler) {
  VT_CHECK(handler != nullptr);
  auto [method, path] = parsePattern(pattern);
  bool catchAll = path == "/" && !pattern.ends_with("{$}");
  std::vector<Route>& routes = catchAll ? catchAll_ : exact_[path];
  for (const Route& r : routes) VT_CHECK(r.method != method);  // registered twice
  routes.push_back(Route{method, std::move(handler)});
}

namespace {

// The route of routes for method: its own, then GET for HEAD, then an any-method route.
template <class Route>
const Route* pick(const std::vector<Route>& routes, const std::string& method) {
  for (const Route& r : routes) {
    if (r.method == method) return &r;
  }
  if (method == "HEAD") {
    for (const Route& r : routes) {
      if (r.method == "GET") return &r;
    }
  }
  for (const Route& r : routes) {
    if (r.method.empty()) return &r;
  }
  return nullptr;
}

}  // namespace

void Router::Serve(ResponseWriter& w, Request& r) const {
  const Route* route = nullptr;
  auto it = exact_.find(r.path);
  if (it != exact_.end()) route = pick(it->second, r.method);
  if (route == nullptr) route = pick(catchAll_, r.method);
  if (route == nullptr) {
    if (it == exact_.end()) return Error(w, "404 page not found", 404);
    std::set<std::string> allow;
    for (const Route& rt : it->second) {
      allow.insert(rt.method);
      if (rt.method == "GET") allow.insert("HEAD");
    }
    w.header().Set("Allow", Join(std::vector<std::string>(allow.begin(), allow.end()), ", "));
    return Error(w, "Method Not Allowed", 405);
  }
  if (r.method != "HEAD") return route->handler(w, r);
  headWriter hw(w);
  route->handler(hw, r);
  hw.Finish();
}

Handler Router::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { Serve(w, r); };
}

}  // namespace vantor::http
