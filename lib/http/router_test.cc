/*
 * Checks the router's matching through Recorder, without a network. serve builds a bare Request
 * with a method and a path, runs Router::Serve and returns the recorded status, body and headers.
 * The tests cover exact matching, 404 and 405 with Allow, the catch-all, the preference of
 * method-specific routes, HEAD served by a GET route, AsHandler, and the patterns that must abort
 * at registration.
 */
#include <gtest/gtest.h>

#include "lib/http/http.h"

namespace vantor::http {
namespace {

Handler named(const std::string& name) {
  return [name](ResponseWriter& w, Request&) {
    w.header().Set("Content-Type", "text/plain");
    w.Write(name);
  };
}

// rawPath is set equal to path so that both fields describe the same target.
Recorder serve(const Router& router, std::string method, const std::string& path) {
  Request r;
  r.method = std::move(method);
  r.path = path;
  r.rawPath = path;
  Recorder rec;
  router.Serve(rec, r);
  return rec;
}

TEST(Router, Table) {
  Router router;
  router.Handle("GET /signin", named("signin"));
  // "/{$}" is stored as the exact path "/", not as the catch-all. That is why "POST /" below gets
  // 405 instead of reaching a catch-all.
  router.Handle("GET /{$}", named("ready"));
  // With no method, this route answers every method on its path, DELETE included.
  router.Handle("/auth/login", named("login"));
  router.Handle("POST /passkey", named("passkey-post"));
  router.Handle("GET /passkey/add", named("add-get"));
  router.Handle("POST /passkey/add", named("add-post"));

  struct Case {
    std::string method, path;
    int status;
    std::string body, allow;
  } cases[] = {
      {"GET", "/signin", 200, "signin", ""},
      {"GET", "/", 200, "ready", ""},
      {"POST", "/auth/login", 200, "login", ""},
      {"DELETE", "/auth/login", 200, "login", ""},
      {"GET", "/passkey/add", 200, "add-get", ""},
      {"POST", "/passkey/add", 200, "add-post", ""},
      // Exact paths only: no prefix match, no trailing-slash or case folding.
      {"GET", "/signin/", 404, "404 page not found\n", ""},
      {"GET", "/signin/x", 404, "404 page not found\n", ""},
      {"GET", "/SIGNIN", 404, "404 page not found\n", ""},
      {"GET", "/x", 404, "404 page not found\n", ""},
      {"GET", "", 404, "404 page not found\n", ""},
      // A known path with another method: 405 listing what the path does accept.
      {"POST", "/signin", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"POST", "/", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"GET", "/passkey", 405, "Method Not Allowed\n", "POST"},
      {"PUT", "/passkey/add", 405, "Method Not Allowed\n", "GET, HEAD, POST"},
  };
  // A response without an Allow field yields an empty Get, which matches the "" expected for the
  // non-405 cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Recorder rec = serve(router, c.method, c.path);
    EXPECT_EQ(rec.status(), c.status);
    EXPECT_EQ(rec.body(), c.body);
    EXPECT_EQ(rec.headers().Get("Allow"), c.allow);
  }
}

// Only a plain "/" without "{$}" is the catch-all. It takes every path that has no exact route,
// including "/" itself here.
TEST(Router, CatchAllAndMethodPreference) {
  Router router;
  router.Handle("/", named("catch-all"));
  router.Handle("GET /x", named("get-x"));
  router.Handle("/x", named("any-x"));
  struct Case {
    std::string method, path, body;
  } cases[] = {
      {"GET", "/anything", "catch-all"},
      {"POST", "/", "catch-all"},
      {"GET", "/x", "get-x"},
      {"POST", "/x", "any-x"},  // the method-less route takes the other methods
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(serve(router, c.method, c.path).body(), c.body);
  }

  // A path matched only with another method falls to the catch-all, not to 405.
  Router r2;
  r2.Handle("/", named("catch-all"));
  r2.Handle("POST /only-post", named("post"));
  // The exact path matches no route for GET, so pick falls to the catch-all. 405 is reached only
  // when no catch-all route fits either.
  EXPECT_EQ(serve(r2, "GET", "/only-post").body(), "catch-all");
}

TEST(Router, HeadAnsweredByGetWithoutBody) {
  Router router;
  router.Handle("GET /page", [](ResponseWriter& w, Request&) {
    w.header().Set("Content-Type", "text/html");
    w.WriteHeader(201);
    w.Write("<p>hello</p>");
  });
  router.Handle("GET /empty", [](ResponseWriter&, Request&) {});
  // headWriter counts the 12 bytes of "<p>hello</p>" without keeping them, then sets
  // Content-Length before passing on the status 201.
  Recorder head = serve(router, "HEAD", "/page");
  EXPECT_EQ(head.status(), 201);
  EXPECT_EQ(head.body(), "");  // the body a GET would get must not be sent on HEAD
  EXPECT_EQ(head.headers().Get("Content-Length"), "12");
  EXPECT_EQ(head.headers().Get("Content-Type"), "text/html");

  // Nothing was written, so no Content-Length is added and no status is passed on.
  Recorder empty = serve(router, "HEAD", "/empty");
  EXPECT_EQ(empty.status(), 200);
  EXPECT_FALSE(empty.headers().Has("Content-Length"));
}

TEST(Router, AsHandlerServesThroughTheRouter) {
  Router router;
  router.Handle("GET /a", named("a"));
  // The handler captures the router by address, so the router must outlive it.
  Handler h = router.AsHandler();
  Request r;
  r.method = "GET";
  r.path = "/a";
  Recorder rec;
  h(rec, r);
  EXPECT_EQ(rec.body(), "a");
}

// VT_CHECK aborts with a message containing "check failed". The duplicates abort on the
// registered-twice check, including two method-less "/" catch-alls. "G T /a" splits at its first
// blank into method "G" and path "T /a", so it fails the leading-slash check.
TEST(RouterDeathTest, ProgrammingErrorsAbort) {
  struct Case {
    std::vector<std::string> patterns;
  } cases[] = {
      {{"GET /a", "GET /a"}},  // the same pattern twice
      {{"/a", "/a"}},
      {{"/", "/"}},
      {{"GET a"}},      // no leading slash
      {{""}},           // empty
      {{"G T /a"}},     // a method with a blank
      {{"GET /{id}"}},  // wildcards other than {$} are not supported
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patterns.back());
    EXPECT_DEATH(
        {
          Router r;
          for (const auto& p : c.patterns) r.Handle(p, named("x"));
        },
        "check failed");
  }
}

}  // namespace
}  // namespace vantor::http
