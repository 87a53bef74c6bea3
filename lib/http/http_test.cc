#include "lib/http/http.h"

#include <gtest/gtest.h>

namespace vantor::http {
namespace {

TEST(Header, NamesFoldCaseAndGoOutCanonical) {
  Header h;
  h.Add("content-type", "text/html");
  h.Add("X-FRAME-options", "DENY");
  h.Add("Set-Cookie", "a=1");
  h.Add("set-cookie", "b=2");
  EXPECT_EQ(h.Get("Content-Type"), "text/html");
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "text/html");
  EXPECT_EQ(h.Values("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_TRUE(h.Has("x-frame-options"));
  EXPECT_EQ(h.Get("Missing"), "");
  ASSERT_EQ(h.Fields().size(), 4u);
  EXPECT_EQ(h.Fields()[0].first, "Content-Type");
  EXPECT_EQ(h.Fields()[1].first, "X-Frame-Options");
  EXPECT_EQ(h.Fields()[3].first, "Set-Cookie");

  h.Set("SET-COOKIE", "c=3");  // replaces both values, placed last
  EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string>{"c=3"}));
  h.Del("content-type");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.Fields().size(), 2u);
}

TEST(Header, CanonicalName) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"x-frame-options", "X-Frame-Options"},
      {"WWW-AUTHENTICATE", "Www-Authenticate"},
      {"etag", "Etag"},
      {"a--b", "A--B"},
      // A name that is not a token is left alone rather than mangled.
      {"bad name", "bad name"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalName(c.in), c.want);
  }
}

TEST(Values, ParseIsLenient) {
  struct Case {
    std::string query;
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"q=a+b%20c", {{"q", "a b c"}}},
      {"flag&x=", {{"flag", ""}, {"x", ""}}},
      {"&&a=1&", {{"a", "1"}}},
      {"e=%3D%26", {{"e", "=&"}}},
      {"k=a=b", {{"k", "a=b"}}},
      // A bad escape drops only its pair, not the whole query.
      {"bad=%zz&ok=1", {{"ok", "1"}}},
      {"bad=%4&ok=1", {{"ok", "1"}}},
      {"bad=%&ok=1", {{"ok", "1"}}},
      // An empty name is skipped.
      {"=v&ok=1", {{"ok", "1"}}},
      // A ";" is not a separator: the pair holding it is dropped, not split.
      {"a=1;b=2&c=3", {{"c", "3"}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(Values::Parse(c.query).Entries(), c.want);
  }
}

TEST(Values, AccessAndEncode) {
  Values v;
  v.Add("z", "last one");
  v.Add("a", "x&y=z");
  v.Add("m", "1");
  v.Add("m", "2");
  EXPECT_EQ(v.Get("m"), "1");
  EXPECT_EQ(v.All("m"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(v.Has("z"));
  EXPECT_FALSE(v.Has("Z"));  // names are case-sensitive
  // Sorted by name, values of one name kept in order, components form-escaped.
  EXPECT_EQ(v.Encode(), "a=x%26y%3Dz&m=1&m=2&z=last+one");
  v.Set("m", "3");
  EXPECT_EQ(v.All("m"), (std::vector<std::string>{"3"}));
  v.Del("a");
  EXPECT_FALSE(v.Has("a"));
  EXPECT_EQ(Values::Parse(v.Encode()).Entries(), Values::Parse("m=3&z=last+one").Entries());
  EXPECT_TRUE(Values().empty());
}

TEST(Escape, QueryAndPath) {
  EXPECT_EQ(QueryEscape("a b/c?d%e&f=g~h"), "a+b%2Fc%3Fd%25e%26f%3Dg~h");
  EXPECT_EQ(QueryEscape("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(PathEscape("a b/c?d%e"), "a%20b%2Fc%3Fd%25e");
  EXPECT_EQ(PathEscape("x+y:z@w=v&u$"), "x+y:z@w=v&u$");
  EXPECT_EQ(PathEscape("a;b,c"), "a%3Bb%2Cc");

  struct Case {
    std::string in;
    std::optional<std::string> query, path;
  } cases[] = {
      {"a+b%20c", "a b c", "a+b c"},
      {"%41%7e", "A~", "A~"},
      {"plain", "plain", "plain"},
      // Truncated or non-hex escapes are refused, never passed through half-decoded.
      {"%", std::nullopt, std::nullopt},
      {"%4", std::nullopt, std::nullopt},
      {"ab%g1", std::nullopt, std::nullopt},
      {"%%41", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(QueryUnescape(c.in), c.query);
    EXPECT_EQ(PathUnescape(c.in), c.path);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(QueryUnescape(QueryEscape(all)), all);
  EXPECT_EQ(PathUnescape(PathEscape(all)), all);
}

TEST(Request, FormAndQuery) {
  Request r;
  r.method = "POST";
  r.rawQuery = "a=query&q=1";
  r.header.Set("Content-Type", "Application/X-WWW-Form-Urlencoded; charset=utf-8");
  r.body = "a=body&b=2";
  EXPECT_EQ(r.Query().Get("a"), "query");
  EXPECT_EQ(r.PostForm().Get("a"), "body");
  EXPECT_EQ(r.FormValue("a"), "body");  // the body wins
  EXPECT_EQ(r.FormValue("q"), "1");     // else the query
  EXPECT_EQ(r.FormValue("none"), "");

  struct Case {
    std::string method, contentType;
    bool form;
  } cases[] = {
      {"POST", "application/x-www-form-urlencoded", true},
      {"PUT", "application/x-www-form-urlencoded", true},
      {"PATCH", "application/x-www-form-urlencoded", true},
      // A GET body is never a form: a query-less GET must not read values from a body.
      {"GET", "application/x-www-form-urlencoded", false},
      // Another media type is not parsed as a form.
      {"POST", "application/json", false},
      {"POST", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.contentType);
    Request q;
    q.method = c.method;
    q.header.Set("Content-Type", c.contentType);
    q.body = "x=1";
    EXPECT_EQ(q.PostForm().Has("x"), c.form);
  }
}

TEST(Request, RequestURI) {
  Request r;
  r.path = "/a b/c";
  EXPECT_EQ(r.RequestURI(), "/a%20b/c");  // built from the decoded path when rawPath is unset
  r.rawPath = "/a%20b/c";
  r.rawQuery = "x=1";
  EXPECT_EQ(r.RequestURI(), "/a%20b/c?x=1");
  EXPECT_EQ(Request().RequestURI(), "/");
}

TEST(Recorder, FirstStatusWins) {
  Recorder rec;
  EXPECT_EQ(rec.status(), 200);
  EXPECT_FALSE(rec.wroteHeader());
  rec.Write("a");
  rec.WriteHeader(500);  // after the body started: ignored
  rec.Write("b");
  EXPECT_EQ(rec.status(), 200);
  EXPECT_TRUE(rec.wroteHeader());
  EXPECT_EQ(rec.body(), "ab");

  Recorder r2;
  r2.WriteHeader(404);
  r2.WriteHeader(200);
  EXPECT_EQ(r2.status(), 404);
}

TEST(Answers, RedirectAndError) {
  Recorder rec;
  Redirect(rec, "https://fw.example/x?a=1&b=\"2\"", 302);
  EXPECT_EQ(rec.status(), 302);
  EXPECT_EQ(rec.headers().Get("Location"), "https://fw.example/x?a=1&b=\"2\"");
  // The link in the body is HTML-escaped: the location cannot inject markup.
  EXPECT_EQ(rec.body(), "<a href=\"https://fw.example/x?a=1&amp;b=&#34;2&#34;\">Found</a>.\n");

  Recorder e;
  e.header().Set("Content-Length", "99");
  Error(e, "bad thing", 400);
  EXPECT_EQ(e.status(), 400);
  EXPECT_EQ(e.body(), "bad thing\n");
  EXPECT_EQ(e.headers().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(e.headers().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(e.headers().Has("Content-Length"));  // a stale length would truncate the text
  EXPECT_EQ(StatusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(StatusText(299), "");
}

}  // namespace
}  // namespace vantor::http
