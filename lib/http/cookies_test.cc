#include <gtest/gtest.h>

#include <functional>

#include "lib/http/http.h"

namespace vantor::http {
namespace {

TEST(Cookie, String) {
  struct Case {
    std::function<void(Cookie&)> set;  // applied to a cookie named "s" with the value "v"
    std::string want;
  } cases[] = {
      {[](Cookie& c) {
         c.path = "/", c.maxAge = 600, c.httpOnly = true, c.secure = true;
         c.sameSite = SameSite::kLax;
       },
       "s=v; Path=/; Max-Age=600; HttpOnly; Secure; SameSite=Lax"},
      // Max-Age 0 means "no attribute": a session cookie.
      {[](Cookie&) {}, "s=v"},
      // A negative Max-Age deletes the cookie now.
      {[](Cookie& c) {
         c.value = "", c.path = "/", c.maxAge = -1, c.httpOnly = true;
         c.sameSite = SameSite::kStrict;
       },
       "s=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict"},
      {[](Cookie& c) { c.secure = true, c.sameSite = SameSite::kNone; },
       "s=v; Secure; SameSite=None"},
      // A value with a blank or comma is quoted; bytes that could end the pair are dropped.
      {[](Cookie& c) { c.value = "a b,c"; }, "s=\"a b,c\""},
      {[](Cookie& c) { c.value = "x;Domain=evil\"\\\r\n"; }, "s=xDomain=evil"},
      // A path cannot smuggle in another attribute.
      {[](Cookie& c) { c.path = "/a;Secure"; }, "s=v; Path=/aSecure"},
      // An invalid name gives no cookie at all.
      {[](Cookie& c) { c.name = "bad name"; }, ""},
      {[](Cookie& c) { c.name = ""; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Cookie cookie;
    cookie.name = "s";
    cookie.value = "v";
    c.set(cookie);
    EXPECT_EQ(cookie.String(), c.want);
  }
}

TEST(Cookie, Parse) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::vector<std::string> lines;
    Pairs want;
  } cases[] = {
      {{"a=1; b=2"}, {{"a", "1"}, {"b", "2"}}},
      {{"a=1", "b=2;c=3"}, {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {{"q=\"quoted\"; e="}, {{"q", "quoted"}, {"e", ""}}},
      // Malformed pairs are skipped one by one: no name, no "=", bad name, bad value bytes.
      {{"=v; ok=1"}, {{"ok", "1"}}},
      {{"novalue; ok=1"}, {{"ok", "1"}}},
      {{"b@d=1; ok=1"}, {{"ok", "1"}}},
      {{"bad=a\"b; ok=1"}, {{"ok", "1"}}},
      {{"bad=a\\b; ok=1"}, {{"ok", "1"}}},
      {{" ;; ok=1 ; "}, {{"ok", "1"}}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.empty() ? "" : c.lines[0]);
    EXPECT_EQ(ParseCookies(c.lines), c.want);
  }
}

TEST(Cookie, RequestCookies) {
  Request r;
  r.header.Add("Cookie", "sid=first; other=x");
  r.header.Add("Cookie", "sid=second");
  // The first value wins: a later, injected duplicate cannot override the session.
  EXPECT_EQ(r.CookieValue("sid"), "first");
  EXPECT_EQ(r.CookieValue("other"), "x");
  EXPECT_EQ(r.CookieValue("none"), std::nullopt);
  EXPECT_EQ(r.CookieValue(""), std::nullopt);

  Request q;
  q.AddCookie("a", "1");
  q.AddCookie("b", "two words");
  q.AddCookie("bad name", "x");  // ignored
  EXPECT_EQ(q.header.Values("Cookie"), (std::vector<std::string>{"a=1; b=\"two words\""}));
  EXPECT_EQ(q.CookieValue("b"), "two words");
}

}  // namespace
}  // namespace vantor::http
