// The session endpoints "me" and "logout", and RequireUser.
#include <gtest/gtest.h>

#include "sdk/auth.h"

namespace vantor::sdk {
namespace {

class SessionEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store is kept so the tests can check directly whether logout removed the session.
    store_ = std::make_shared<MemoryStore>();
    Config c;
    c.RelayURL = "https://acme.login.example.test";
    c.OnIdentity = [](const Context&, const Identity&) -> vantor::Result<std::optional<User>> {
      return std::optional<User>();
    };
    c.Session.Store = store_;
    auth_ = *Auth::New(c);
    SessionRecord rec;
    rec.User.Sub = "alice@example.org";
    rec.User.Email = "alice@example.org";
    rec.Exp = UnixSeconds(Now()) + 600;
    // The session is stored under "sid-1", which call() sends in the "auth_session" cookie when
    // signedIn is set.
    ASSERT_TRUE(store_->Set(Context(), "sid-1", rec).ok());
  }

  http::Recorder call(const std::string& method, const std::string& path, bool signedIn,
                      const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    http::Request r;
    r.method = method;
    r.path = r.rawPath = path;
    r.host = "fw.example.test:7443";
    r.tls = true;
    if (signedIn) r.header.Add("Cookie", "auth_session=sid-1");
    for (auto& [k, v] : headers) r.header.Add(k, v);
    http::Recorder w;
    auth_->Serve(w, r);
    return w;
  }

  std::shared_ptr<MemoryStore> store_;
  std::shared_ptr<Auth> auth_;
};

TEST_F(SessionEndpoints, Me) {
  struct Case {
    std::string method;
    bool signedIn;
    int status;
    std::string body;
  } cases[] = {
      {"GET", true, 200, R"({"email":"alice@example.org","sub":"alice@example.org"})"},
      {"HEAD", true, 200, ""},
      {"GET", false, 401, R"({"error":"unauthenticated"})"},
      {"POST", true, 405, R"({"error":"method_not_allowed"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + (c.signedIn ? " signed in" : ""));
    http::Recorder w = call(c.method, "/auth/me", c.signedIn);
    EXPECT_EQ(w.status(), c.status);
    if (c.method != "HEAD") {
      // Each JSON body ends with a newline.
      EXPECT_EQ(w.body(), c.body + "\n");
    }
    // Every case, errors included, must carry Cache-Control: no-store.
    EXPECT_EQ(w.headers().Get("Cache-Control"), "no-store");
  }
}

TEST_F(SessionEndpoints, Logout) {
  http::Recorder get = call("GET", "/auth/logout", true);
  EXPECT_EQ(get.status(), 405);

  // A foreign Origin is refused with 403 and must leave the stored session untouched.
  http::Recorder foreign = call("POST", "/auth/logout", true, {{"Origin", "https://evil.example"}});
  EXPECT_EQ(foreign.status(), 403);
  EXPECT_EQ(foreign.body(), "{\"error\":\"cross_origin\"}\n");
  EXPECT_TRUE(store_->Get(Context(), "sid-1")->has_value());  // the session is kept

  http::Recorder ok = call("POST", "/auth/logout", true);  // no Origin header: allowed
  EXPECT_EQ(ok.status(), 200);
  EXPECT_EQ(ok.body(), "{\"ok\":true}\n");
  // Logout clears the cookie with Max-Age=0 and keeps the HttpOnly, Secure and SameSite=Lax
  // attributes.
  EXPECT_EQ(ok.headers().Get("Set-Cookie"), "auth_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
  EXPECT_FALSE(store_->Get(Context(), "sid-1")->has_value());

  // Without a session, a same-origin browser request that accepts HTML is still answered with a
  // 303 back to its Referer.
  http::Recorder page = call("POST", "/auth/logout", false,
                             {{"Origin", "https://fw.example.test:7443"}, {"Accept", "text/html"},
                              {"Referer", "https://fw.example.test:7443/page"}});
  EXPECT_EQ(page.status(), 303);
  EXPECT_EQ(page.headers().Get("Location"), "https://fw.example.test:7443/page");
  EXPECT_EQ(page.headers().Get("Cache-Control"), "no-store");
}

TEST_F(SessionEndpoints, RequireUser) {
  bool reached = false;
  // The wrapped handler answers 204 so it is clear when the wrapper let the request through.
  http::Handler h = auth_->RequireUser([&](http::ResponseWriter& w, http::Request&) {
    reached = true;
    w.WriteHeader(204);
  });
  auto run = [&](bool signedIn, const std::string& accept) {
    http::Request r;
    r.method = "GET";
    r.path = r.rawPath = "/admin/page";
    r.rawQuery = "a=b";
    r.host = "fw.example.test";
    if (signedIn) r.header.Add("Cookie", "auth_session=sid-1");
    if (!accept.empty()) r.header.Set("Accept", accept);
    http::Recorder w;
    h(w, r);
    return w;
  };
  EXPECT_EQ(run(true, "").status(), 204);
  EXPECT_TRUE(reached);
  reached = false;
  http::Recorder browser = run(false, "text/html,application/xhtml+xml");
  EXPECT_FALSE(reached);
  EXPECT_EQ(browser.status(), 302);
  // The return parameter carries the path and query percent-encoded, so "/admin/page?a=b" survives
  // as one value.
  EXPECT_EQ(browser.headers().Get("Location"), "/auth/login?return=%2Fadmin%2Fpage%3Fa%3Db");
  http::Recorder script = run(false, "application/json");
  // A client that does not accept HTML gets a 401 JSON body instead of a redirect.
  EXPECT_EQ(script.status(), 401);
  EXPECT_EQ(script.body(), "{\"error\":\"unauthenticated\"}\n");
}

}  // namespace
}  // namespace vantor::sdk
