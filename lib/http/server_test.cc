/*
 * Tests the Server end to end over HTTPS with curl as the client, running each check over both
 * HTTP/1.1 and HTTP/2. For the router pages, each case also runs in process through Router::Serve
 * and a Recorder, so all three paths must give the same status and body. The ServerTest fixture
 * makes a fresh test PKI per test; start launches a TestServer with it, and curl passes its CA
 * file. Seen is a handler that copies each request it receives under a lock, so the test thread
 * can inspect the request after curl returns. Plain HTTP on a dual-stack address, listen errors
 * and the default limits are checked without TLS.
 */
#include "lib/http/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/base/strings.h"
#include "lib/http/client.h"
#include "lib/http/testing/net.h"
#include "lib/http/testing/pki.h"

namespace vantor::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The request a handler saw last.
struct Seen {
  // Guards last and doneDuring, which handler threads write and the test thread reads.
  std::mutex mu;
  Request last;
  bool doneDuring = false;  // the request's context was done while the handler ran
  Handler handler() {
    return [this](ResponseWriter& w, Request& r) {
      {
        std::lock_guard lock(mu);
        // The copy is taken before the answer is written, so the test sees the request even after
        // the handler has returned.
        last = r;
        doneDuring = r.ctx.Done();
      }
      w.Write("ok");
    };
  }
  // Returns a copy under the lock; called after curl has returned, when the handler has already
  // run.
  Request get() {
    std::lock_guard lock(mu);
    return last;
  }
};

class ServerTest : public ::testing::Test {
 protected:
  // A new PKI for each test, so no certificate or CA file is shared between tests.
  void SetUp() override {
    auto pki = testing::PKI::New();
    ASSERT_TRUE(pki) << pki.error().Text();
    pki_ = std::move(*pki);
  }
  // On failure the error is recorded and an empty TestServer is returned; later steps then fail on
  // their own checks.
  testing::TestServer start(Handler h, ServerOptions opts = {}) {
    auto ts = testing::StartTestServer(std::move(h), *pki_, opts);
    EXPECT_TRUE(ts) << ts.error().Text();
    return ts ? std::move(*ts) : testing::TestServer{};
  }
  testing::CurlRun curl(std::vector<std::string> args) {
    // Common options go first: -sS keeps progress output off while still printing errors, --cacert
    // trusts the test CA, and --max-time 20 ends a hung request instead of hanging the test.
    args.insert(args.begin(), {"-sS", "--cacert", pki_->CAFile(), "--max-time", "20"});
    auto run = testing::RunCurl(args);
    EXPECT_TRUE(run) << run.error().Text();
    return run ? *run : testing::CurlRun{};
  }
  std::unique_ptr<testing::PKI> pki_;
};

// The handler of the sign-in pages, in miniature: a query value, a cookie, a form post, a
// redirect and a 404, each written once.
Router pages() {
  Router r;
  // Only GET is registered for /hello, which is why the PUT case below gets 405.
  r.Handle("GET /hello", [](ResponseWriter& w, Request& r) {
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.header().Set("Cache-Control", "no-store");
    Cookie c;
    c.name = "sid";
    c.value = "v1";
    c.path = "/";
    c.httpOnly = true;
    w.header().Add("Set-Cookie", c.String());
    w.WriteHeader(201);
    // With the pref cookie missing the text is "-", so "<p>ann -</p>" is the 12-byte body the
    // headers test expects.
    w.Write("<p>" + r.Query().Get("name") + " " + r.CookieValue("pref").value_or("-") + "</p>");
  });
  r.Handle("POST /form", [](ResponseWriter& w, Request& r) {
    w.header().Set("Content-Type", "text/plain");
    // In the form case a=1 comes from the body and b from the query, giving "got 1,query".
    w.Write("got " + r.FormValue("a") + "," + r.FormValue("b"));
  });
  r.Handle("GET /go", [](ResponseWriter& w, Request&) { Redirect(w, "/hello?name=x", 302); });
  return r;
}

TEST_F(ServerTest, SameAnswerOverHTTP1HTTP2AndInProcess) {
  Router router = pages();
  auto ts = start(router.AsHandler());
  struct Case {
    std::string method, target, body, status, responseBody;
  } cases[] = {
      {"GET", "/hello?name=ann", "", "201", "<p>ann dark</p>"},
      {"POST", "/form?b=query", "a=1", "200", "got 1,query"},
      {"GET", "/go", "", "302", "<a href=\"/hello?name=x\">Found</a>.\n"},
      {"GET", "/missing", "", "404", "404 page not found\n"},
      {"PUT", "/hello", "", "405", "Method Not Allowed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // In process.
    Request r;
    r.method = c.method;
    // A default Request starts with an empty raw path; the test fills it in by hand from the
    // target.
    ASSERT_TRUE(r.rawPath.empty());
    size_t q = c.target.find('?');
    // None of the targets contain escapes, so the raw and decoded paths are the same string.
    r.rawPath = r.path = c.target.substr(0, q);
    r.rawQuery = q == std::string::npos ? "" : c.target.substr(q + 1);
    r.body = c.body;
    // This is the same cookie curl sends with -b, so "dark" appears in every answer.
    r.header.Set("Cookie", "pref=dark");
    if (!c.body.empty()) r.header.Set("Content-Type", "application/x-www-form-urlencoded");
    Recorder rec;
    router.Serve(rec, r);
    EXPECT_EQ(std::to_string(rec.status()), c.status);
    EXPECT_EQ(rec.body(), c.responseBody);

    // Over the network, HTTP/1.1 and HTTP/2.
    for (std::string proto : {"--http1.1", "--http2"}) {
      SCOPED_TRACE(proto);
      // -w appends a newline, the status and the protocol version curl used, which curl prints as
      // "2" or "1.1".
      std::vector<std::string> args = {proto,
                                       "-X",
                                       c.method,
                                       "-b",
                                       "pref=dark",
                                       "-w",
                                       "\n%{http_code} %{http_version}",
                                       ts.url + c.target};
      // Inserted at the front to keep the URL last; --data makes curl send a form-encoded body.
      if (!c.body.empty()) args.insert(args.begin(), {"--data", c.body});
      auto run = curl(args);
      ASSERT_EQ(run.exitCode, 0) << run.err;
      std::string want = c.responseBody + "\n" + c.status + (proto == "--http2" ? " 2" : " 1.1");
      EXPECT_EQ(run.out, want);
    }
  }
}

TEST_F(ServerTest, HeadersOnTheWire) {
  Router router = pages();
  auto ts = start(router.AsHandler());
  for (std::string proto : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(proto);
    // -D - prints the response headers to stdout and -o /dev/null drops the body, so out holds
    // only headers.
    auto run = curl({proto, "-D", "-", "-o", "/dev/null", ts.url + "/hello?name=ann"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::string h = run.out;
    // The headers are lowercased because HTTP/2 header names arrive in lowercase while HTTP/1.1
    // keeps the server's case.
    EXPECT_THAT(AsciiLower(h), HasSubstr("set-cookie: sid=v1; path=/; httponly"));
    EXPECT_THAT(AsciiLower(h), HasSubstr("content-type: text/html; charset=utf-8"));
    EXPECT_THAT(AsciiLower(h), HasSubstr("cache-control: no-store"));
    EXPECT_THAT(AsciiLower(h), HasSubstr("content-length: 12"));  // "<p>ann -</p>"
    EXPECT_THAT(AsciiLower(h), HasSubstr("date: "));

    // HEAD: the headers of GET, no body.
    auto head = curl({proto, "-I", ts.url + "/hello?name=ann"});
    ASSERT_EQ(head.exitCode, 0) << head.err;
    // HEAD reports the length of the GET body even though no body follows.
    EXPECT_THAT(AsciiLower(head.out), HasSubstr("content-length: 12"));
    EXPECT_THAT(head.out, Not(HasSubstr("<p>")));
  }
}

TEST_F(ServerTest, HeaderValuesCannotSplitTheResponse) {
  auto ts = start([](ResponseWriter& w, Request& r) {
    // A value built from input, as a redirect to a caller-supplied address would be.
    w.header().Set("X-Echo", r.Query().Get("v"));
    w.Write("body");
  });
  for (std::string proto : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(proto);
    auto run = curl({proto, "-D", "-", "-o", "/dev/null",
                     ts.url + "/?v=a%0D%0ASet-Cookie:%20evil=1%0D%0A%0D%0Ainjected"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The test expects the CR and LF in the value each to come out as a space, so the would-be
    // Set-Cookie stays text inside the one X-Echo value.
    EXPECT_THAT(AsciiLower(run.out), HasSubstr("x-echo: a  set-cookie: evil=1    injected\r\n"));
    // No header line may start with set-cookie, as a real split would produce.
    EXPECT_THAT(AsciiLower(run.out), Not(HasSubstr("\nset-cookie")));
  }
}

TEST_F(ServerTest, RequestFieldsPerProtocol) {
  Seen seen;
  auto ts = start(seen.handler());
  for (std::string proto : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(proto);
    // Two X-Test lines check that both values are kept in order; curl does not send the #frag
    // part.
    auto run = curl({proto, "-H", "X-Test: one", "-H", "X-Test: two", "-b", "a=1; b=2",
                     ts.url + "/a%20b/c?x=1&y=%2F#frag"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    Request r = seen.get();
    EXPECT_EQ(r.method, "GET");
    // path is percent-decoded, while rawPath and rawQuery keep the bytes as sent.
    EXPECT_EQ(r.path, "/a b/c");
    EXPECT_EQ(r.rawPath, "/a%20b/c");
    EXPECT_EQ(r.rawQuery, "x=1&y=%2F");
    EXPECT_EQ(r.Query().Get("y"), "/");
    EXPECT_EQ(r.proto, proto == "--http2" ? "HTTP/2.0" : "HTTP/1.1");
    // For both protocols the host appears in r.host and not among the header fields.
    EXPECT_EQ(r.host, "127.0.0.1:" + std::to_string(ts.port));
    EXPECT_FALSE(r.header.Has("Host"));
    EXPECT_EQ(r.header.Values("X-Test"), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(r.CookieValue("b"), "2");
    EXPECT_THAT(r.remoteAddr, StartsWith("127.0.0.1:"));
    EXPECT_TRUE(r.tls);
    // The context is not done while a normal request runs.
    EXPECT_FALSE(seen.doneDuring);
  }
}

TEST_F(ServerTest, HTTP2StreamsOfOneConnectionRunConcurrently) {
  // "/wait" returns only once "/open" has run: served one after the other on the connection,
  // the two would never finish.
  std::mutex mu;
  std::condition_variable cv;
  bool opened = false;
  auto ts = start([&](ResponseWriter& w, Request& r) {
    std::unique_lock lock(mu);
    if (r.path == "/open") {
      opened = true;
      cv.notify_all();
    } else {
      // The 15-second bound turns a server that serves the streams one after the other into a
      // "stuck" answer instead of a hang, inside curl's 20-second limit.
      cv.wait_for(lock, 15s, [&] { return opened; });
    }
    w.Write(r.path + (opened ? " done;" : " stuck;"));
  });
  // --parallel lets curl run both transfers at once; -w prints in brackets how many new
  // connections each transfer made.
  auto run = curl({"--http2", "--parallel", "--parallel-max", "10", "-w", "[%{num_connects}]",
                   ts.url + "/wait", ts.url + "/open"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("/wait done;"));
  EXPECT_THAT(run.out, HasSubstr("/open done;"));
  // One connection made, the other transfer multiplexed onto it.
  EXPECT_THAT(run.out, HasSubstr("[1]"));
  EXPECT_THAT(run.out, HasSubstr("[0]"));
}

TEST_F(ServerTest, PlainHTTPDualStackAddresses) {
  Seen seen;
  // ":0" binds every local address on a free port, and with no certificates the server speaks
  // plain HTTP.
  auto server = Server::Start(":0", seen.handler(), nullptr);
  ASSERT_TRUE(server) << server.error().Text();
  std::string port = std::to_string((*server)->Port());
  struct Case {
    std::string url, remotePrefix;
  } cases[] = {
      // An IPv4 client of the dual-stack socket is shown as IPv4, not as ::ffff:127.0.0.1.
      {"http://127.0.0.1:" + port + "/", "127.0.0.1:"},
      {"http://[::1]:" + port + "/", "[::1]:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto run = testing::RunCurl({"-sS", "--max-time", "20", c.url});
    ASSERT_TRUE(run);
    // curl exits with 7 when it cannot connect. In the IPv6 case that means the host has no ::1,
    // so the test is skipped rather than failed.
    if (run->exitCode == 7 && c.remotePrefix == "[::1]:") GTEST_SKIP() << "no IPv6 loopback";
    ASSERT_EQ(run->exitCode, 0) << run->err;
    EXPECT_EQ(run->out, "ok");
    Request r = seen.get();
    EXPECT_THAT(r.remoteAddr, StartsWith(c.remotePrefix));
    EXPECT_FALSE(r.tls);
    EXPECT_EQ(r.proto, "HTTP/1.1");
  }
}

TEST(Server, ListenErrors) {
  // This server holds a port, so the first case collides with it.
  auto first = Server::Start(
      "127.0.0.1:0", [](ResponseWriter&, Request&) {}, nullptr);
  ASSERT_TRUE(first) << first.error().Text();
  std::string taken = "127.0.0.1:" + std::to_string((*first)->Port());
  struct Case {
    std::string address, want;
  } cases[] = {
      {taken, "listen tcp " + taken + ": address already in use"},
      {"127.0.0.1", "listen tcp 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999", "listen tcp 127.0.0.1:99999: invalid port 99999"},
      {"127.0.0.1:http", "listen tcp 127.0.0.1:http: invalid port http"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto s = Server::Start(
        c.address, [](ResponseWriter&, Request&) {}, nullptr);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.want);
  }
  // Listen returns the same error instead of serving.
  auto r = Listen(
      taken, [](ResponseWriter&, Request&) {}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "listen tcp " + taken + ": address already in use");
}

// Pins the default limits declared in the header.
TEST(Server, DefaultLimits) {
  ServerOptions o;
  EXPECT_EQ(o.readHeaderTimeout, 10s);
  EXPECT_EQ(o.idleTimeout, 60s);
  EXPECT_EQ(o.maxHeaderBytes, 16u * 1024);
  EXPECT_EQ(o.maxBodyBytes, 1024u * 1024);
}

}  // namespace
}  // namespace vantor::http
