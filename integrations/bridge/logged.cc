/*
 * Wraps a handler so each request runs through its own recorder, then logs the recorded status
 * with attributes built by the caller.
 */
#include "integrations/bridge/logged.h"

namespace vantor::bridge {

http::Handler Logged(http::Handler handler, LogAttrs attrs) {
  return [handler = std::move(handler), attrs = std::move(attrs)](http::ResponseWriter& w, http::Request& r) {
    recorder rec(w);
    handler(rec, r);
    log::Info("request", attrs(r, rec.status));
  };
}

}  // namespace vantor::bridge
