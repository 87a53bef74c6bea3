// The request log: a handler wrapper that records the status a handler sent and, after the
// handler returns, logs one INFO "request" line with attributes made from the request and that
// status. Thread-safe: each request has its own recorder.
#pragma once

#include <functional>
#include <vector>

#include "lib/base/log.h"
#include "lib/http/http.h"

namespace vantor::bridge {

// Wraps a response writer and remembers the status sent (200 until set).
class recorder final : public http::ResponseWriter {
 public:
  explicit recorder(http::ResponseWriter& w) : w_(w) {}
  http::Header& header() override { return w_.header(); }
  void WriteHeader(int s) override {
    if (!wrote_) status = s;
    wrote_ = true;
    w_.WriteHeader(s);
  }
  void Write(std::string_view bytes) override {
    wrote_ = true;
    w_.Write(bytes);
  }

  int status = 200;

 private:
  http::ResponseWriter& w_;
  bool wrote_ = false;
};

using LogAttrs = std::function<std::vector<log::Attr>(const http::Request& r, int status)>;

http::Handler Logged(http::Handler handler, LogAttrs attrs);

}  // namespace vantor::bridge
