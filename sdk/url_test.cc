/*
 * Tests how Auth::New derives the relay's slug, API origin, WebAuthn origin and relying-party id,
 * which configurations it refuses, and the defaults it fills in. Further tests cover the JSON 404
 * for unknown paths, how failures map to HTTP answers, and shared request helpers: message
 * cleaning, origins, cookies and return URLs. Each test is table-driven and starts from
 * baseConfig, which supplies the one callback Auth::New requires.
 */
#include <gtest/gtest.h>

#include "sdk/auth.h"

namespace vantor::sdk {
namespace {

// OnIdentity is filled in because Auth::New refuses a Config without it.
Config baseConfig(std::string relay) {
  Config c;
  c.RelayURL = std::move(relay);
  c.OnIdentity = [](const Context&, const Identity&) -> vantor::Result<std::optional<User>> {
    return std::optional<User>();
  };
  return c;
}

// RPID is the host without its port, and RedirectURI is the origin plus "/oauth/cb". The Client
// receives the same API origin and slug that the free functions return.
TEST(Addresses, SlugAPIOriginRPID) {
  struct Case {
    std::string relay, slug, api, origin, rpID, redirect;
  } cases[] = {
      {"https://acme.login.example.test", "acme", "https://api.example.test",
       "https://acme.login.example.test", "acme.login.example.test",
       "https://acme.login.example.test/oauth/cb"},
      {"https://acme.login.example.test:9443", "acme", "https://api.example.test:9443",
       "https://acme.login.example.test:9443", "acme.login.example.test",
       "https://acme.login.example.test:9443/oauth/cb"},
      // A custom domain: the whole host is the slug and the API shares the origin.
      {"https://signin.example.org", "signin.example.org", "https://signin.example.org",
       "https://signin.example.org", "signin.example.org", "https://signin.example.org/oauth/cb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relay);
    EXPECT_EQ(*SlugOf(c.relay), c.slug);
    EXPECT_EQ(*APIOriginFor(c.relay), c.api);
    auto a = Auth::New(baseConfig(c.relay));
    ASSERT_TRUE(a.ok()) << a.error().Text();
    EXPECT_EQ((*a)->Origin(), c.origin);
    EXPECT_EQ((*a)->RPID(), c.rpID);
    EXPECT_EQ((*a)->RedirectURI(), c.redirect);
    EXPECT_EQ((*a)->Client().APIURL, c.api);
    EXPECT_EQ((*a)->Client().Slug, c.slug);
  }
}

// All these refusals have status 500. IPv4 and IPv6 relays both get the slug message, because
// relayHost marks an IP host neither matched nor custom.
TEST(New, Refusals) {
  struct Case {
    Config cfg;
    std::string code, message;
  } cases[] = {
      {[] { Config c = baseConfig("https://a.login.example.test"); c.OnIdentity = nullptr; return c; }(),
       "config", "OnIdentity is required"},
      {baseConfig("https://192.0.2.1"), "config",
       "cannot derive the service slug from https://192.0.2.1; it must be "
       "https://<slug>.login.<domain> or your custom domain"},
      {baseConfig("https://[2001:db8::1]:8443"), "config",
       "cannot derive the service slug from https://[2001:db8::1]:8443; it must be "
       "https://<slug>.login.<domain> or your custom domain"},
      {baseConfig("relay"), "config", "\"relay\" is not a URL"},
      {baseConfig("http://a.login.example.test"), "insecure_http",
       "http://a.login.example.test uses plain http; LAN attackers can steal sessions. Set "
       "AllowInsecureHTTP to acknowledge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto a = Auth::New(c.cfg);
    ASSERT_FALSE(a.ok());
    const sdk::Error* e = a.error().As<sdk::Error>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Status, 500);
    EXPECT_EQ(a.error().Text(), c.message);
  }
  Config insecure = baseConfig("http://a.login.example.test");
  insecure.AllowInsecureHTTP = true;
  EXPECT_TRUE(Auth::New(insecure).ok());
  Config httpAPI = baseConfig("https://a.login.example.test");
  httpAPI.APIURL = "http://127.0.0.1:8080/";  // only the relay address must be https
  auto a = Auth::New(httpAPI);
  ASSERT_TRUE(a.ok());
  // The trailing "/" of the given APIURL is removed.
  EXPECT_EQ((*a)->Client().APIURL, "http://127.0.0.1:8080");
}

// The default TTL is 720 hours, 30 days. The pending cookie's name is the session cookie's name
// plus "_pending", and a "/" prefix puts the routes directly under the root.
TEST(New, Defaults) {
  auto a = *Auth::New(baseConfig("https://a.login.example.test"));
  EXPECT_EQ(a->TTL(), std::chrono::hours(720));
  EXPECT_EQ(a->CookieName(), "auth_session");
  EXPECT_EQ(a->PendingName(), "auth_session_pending");
  EXPECT_EQ(a->ResolvedRoutes().Login, "/auth/login");
  EXPECT_EQ(a->ResolvedRoutes().PasskeyRegister, "/auth/passkey/register");
  Config c = baseConfig("https://a.login.example.test");
  c.Routes.Prefix = "/";
  c.Session.CookieName = "opnsense_session";
  auto b = *Auth::New(c);
  EXPECT_EQ(b->ResolvedRoutes().Login, "/login");
  EXPECT_EQ(b->ResolvedRoutes().Status, "/status");
  EXPECT_EQ(b->PendingName(), "opnsense_session_pending");
}

TEST(Handler, UnknownPathIsJSON404) {
  auto a = *Auth::New(baseConfig("https://a.login.example.test"));
  http::Request r;
  r.method = "GET";
  r.path = "/nope";
  http::Recorder w;
  a->Serve(w, r);
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "{\"error\":\"not_found\"}\n");
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.headers().Get("Cache-Control"), "no-store");
}

// A relay error with status 0 answers 503, even when wrapped, and the body leaves out the wrap
// text "ctx". A relay 404 answers 400. Any other error becomes temporarily_unavailable with its
// message kept.
TEST(Failure, Mapping) {
  struct Case {
    vantor::Error err;
    int status;
    std::string body;
  } cases[] = {
      {MakeRelayError({"temporarily_unavailable", "relay unreachable: x", 0, "", 0}).Wrap("ctx"), 503,
       R"({"error":"temporarily_unavailable","message":"relay unreachable: x","status":"error"})"},
      {MakeRelayError({"not_found", "no such transaction", 404, "", 0}), 400,
       R"({"error":"not_found","message":"no such transaction","status":"error"})"},
      {MakeError("verification_failed", "bad", 401), 500,  // an Error answers 500 whatever its Status
       R"({"error":"verification_failed","message":"bad","status":"error"})"},
      {vantor::Error("something else"), 503,
       R"({"error":"temporarily_unavailable","message":"something else","status":"error"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    http::Recorder w;
    failure(w, c.err);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body + "\n");
  }
}

// Whitespace runs collapse to one space and the ends are trimmed. Control bytes, DEL included, are
// removed. Output is capped at 200 bytes: 150 + 2 + 148 = 300 bytes are cut to 200, and 199 + 2
// keeps only the first byte of "é".
TEST(Shared, CleanMessage) {
  EXPECT_EQ(cleanMessage("  OPNsense \t on\n\nfw  "), "OPNsense on fw");
  EXPECT_EQ(cleanMessage("\x01\x02 \x7f"), "");
  std::string longText(150, 'a');
  longText += "\xc3\xa9";  // a two-byte character at bytes 150-151
  longText += std::string(148, 'b');
  std::string cut = cleanMessage(longText);
  EXPECT_EQ(cut.size(), 200u);  // counted in bytes
  std::string split = cleanMessage(std::string(199, 'a') + "\xc3\xa9");
  EXPECT_EQ(split, std::string(199, 'a') + "\xc3");  // a character at the cut is split
}

// The scheme follows r.tls alone in these cases. setCookie adds Secure only over TLS and writes a
// negative age as Max-Age=0. sameOrigin accepts a missing Origin header. cookieValue takes the
// first match across Cookie headers and gives "" for an empty name.
TEST(Shared, OriginsAndCookies) {
  http::Request r;
  r.host = "fw.example.org:7443";
  r.tls = false;
  r.header.Set("X-Forwarded-Proto", "HTTPS");  // only exactly "https" counts
  EXPECT_EQ(requestOrigin(r), "http://fw.example.org:7443");
  http::Recorder w;
  setCookie(w, r, "opnsense_session_pending", "abc", 900);
  EXPECT_EQ(w.headers().Get("Set-Cookie"), "opnsense_session_pending=abc; Path=/; Max-Age=900; HttpOnly; SameSite=Lax");
  r.tls = true;
  EXPECT_EQ(requestOrigin(r), "https://fw.example.org:7443");
  http::Recorder w2;
  setCookie(w2, r, "s", "", -1);
  EXPECT_EQ(w2.headers().Get("Set-Cookie"), "s=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");

  EXPECT_TRUE(sameOrigin(r));
  r.header.Set("Origin", "https://fw.example.org:7443");
  EXPECT_TRUE(sameOrigin(r));
  r.header.Set("Origin", "https://evil.example");
  EXPECT_FALSE(sameOrigin(r));

  r.header.Add("Cookie", "a=1; s=first");
  r.header.Add("Cookie", "s=second");
  EXPECT_EQ(cookieValue(r, "s"), "first");
  EXPECT_EQ(cookieValue(r, ""), "");
}

TEST(Shared, ReturnURLFor) {
  http::Request r;
  r.host = "fw.example.org:7443";
  r.tls = true;
  struct Case {
    std::string ret, referer, want;
  } cases[] = {
      {"/done?flow=abc", "", "https://fw.example.org:7443/done?flow=abc"},
      {"//evil.example/x", "", "https://fw.example.org:7443"},        // scheme-relative refused
      {"https://evil.example/done", "", "https://fw.example.org:7443"},  // another host
      {"https://fw.example.org/done", "", "https://fw.example.org:7443"},  // another port
      {"http://fw.example.org:7443/done", "", "https://fw.example.org:7443"},  // another scheme
      {"/" + std::string(500, 'a'), "", "https://fw.example.org:7443"},  // too long
      {"javascript:alert(1)", "", "https://fw.example.org:7443"},
      {"", "https://fw.example.org:7443/from?x=1", "https://fw.example.org:7443/from?x=1"},
      {"done", "", "https://fw.example.org:7443"},  // relative without "/"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ret + " | " + c.referer);
    // The request object is reused, so the query is rebuilt and Referer cleared on every pass
    // before the new values are set.
    r.rawQuery = c.ret.empty() ? "" : "return=" + http::QueryEscape(c.ret);
    r.header.Del("Referer");
    if (!c.referer.empty()) r.header.Set("Referer", c.referer);
    EXPECT_EQ(returnURLFor(r), c.want);
  }
}

}  // namespace
}  // namespace vantor::sdk
