// The libcurl Client against the real server on loopback, trusting the test CA.
#include "lib/http/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <thread>

#include "lib/base/files.h"
#include "lib/http/server.h"
#include "lib/http/testing/pki.h"

namespace vantor::http {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// A GET request for url with no header fields and no body.
ClientRequest get(std::string url) {
  ClientRequest r;
  r.url = std::move(url);
  return r;
}

// Each test gets a fresh test CA and a TLS test server with handlers for large bodies, echoing, a
// redirect and a held answer.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pki = testing::PKI::New();
    ASSERT_TRUE(pki) << pki.error().Text();
    pki_ = std::move(*pki);
    router_.Handle("GET /big",
                   [](ResponseWriter& w, Request&) { w.Write(std::string(100000, 'b')); });
    // Reflects the method, body, protocol, host and two request fields into the answer, and adds a
    // repeated Set-Cookie.
    router_.Handle("/echo", [](ResponseWriter& w, Request& r) {
      w.header().Add("Set-Cookie", "a=1");
      w.header().Add("Set-Cookie", "b=2");
      w.header().Set("X-Proto", r.proto);
      w.header().Set("X-Host", r.host);
      w.header().Set("X-Type", r.header.Get("Content-Type"));
      w.header().Set("X-Custom", r.header.Get("X-Custom"));
      w.Write(r.method + " " + r.body);
    });
    router_.Handle("GET /redirect", [](ResponseWriter& w, Request&) { Redirect(w, "/echo", 302); });
    router_.Handle("GET /wait", [this](ResponseWriter& w, Request& r) {
      ++entered_;
      // Holds the answer until the client has gone (its connection closes the stream) or the
      // server stops.
      while (!r.ctx.Done() && !release_.load()) std::this_thread::sleep_for(10ms);
      w.Write("late");
    });
    auto ts = testing::StartTestServer(router_.AsHandler(), *pki_);
    ASSERT_TRUE(ts) << ts.error().Text();
    ts_ = std::move(*ts);
  }
  void TearDown() override { release_ = true; }

  // Trusts the test CA unless the caller names another CA file.
  std::shared_ptr<Client> client(ClientOptions o = {}) {
    if (o.caFile.empty()) o.caFile = pki_->CAFile();
    return NewClient(o);
  }

  std::unique_ptr<testing::PKI> pki_;
  Router router_;
  testing::TestServer ts_;
  std::atomic<int> entered_{0};  // requests that reached /wait
  std::atomic<bool> release_{false};
};

// Limits below, at and above the 100000-byte body, plus zero; only a limit smaller than the body
// marks it truncated, and none of them is an error.
TEST_F(ClientTest, BodyLimitTruncatesWithoutError) {
  struct Case {
    size_t limit;
    size_t wantSize;
    bool truncated;
  } cases[] = {
      {1000, 1000, true},       {99999, 99999, true},
      {100000, 100000, false},  // exactly the limit: whole, not truncated
      {1 << 20, 100000, false}, {0, 0, true},
  };
  auto c = client();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.limit);
    auto res = c->Do(Context(), get(ts_.url + "/big"), tc.limit);
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body.size(), tc.wantSize);
    EXPECT_EQ(res->truncated, tc.truncated);
  }
}

TEST_F(ClientTest, RequestAndAnswerHeadersAndHTTP2) {
  ClientRequest req = get(ts_.url + "/echo");
  req.method = "POST";
  req.body = "x=1";
  req.header.Set("X-Custom", "yes");
  auto res = client()->Do(Context(), req, 1024);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->body, "POST x=1");
  EXPECT_EQ(res->header.Get("X-Proto"), "HTTP/2.0");  // offered by the server, so used
  EXPECT_EQ(res->header.Get("X-Custom"), "yes");
  // The body is sent without a Content-Type because headerList removes the one libcurl would add.
  EXPECT_EQ(res->header.Get("X-Type"), "");  // no Content-Type invented for the caller
  // Both values of the repeated field are kept, in order.
  EXPECT_EQ(res->header.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));

  struct Case {
    std::string method, body, want;
  } cases[] = {
      {"PUT", "p", "PUT p"},
      {"DELETE", "", "DELETE "},
      {"POST", "", "POST "},
      {"PATCH", "q", "PATCH q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    ClientRequest r = get(ts_.url + "/echo");
    r.method = c.method;
    r.body = c.body;
    auto got = client()->Do(Context(), r, 1024);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->body, c.want);
  }
  // HEAD reports the status but no body.
  ClientRequest head = get(ts_.url + "/echo");
  head.method = "HEAD";
  auto h = client()->Do(Context(), head, 1024);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->body, "");
}

// Without followRedirects the 302 itself is the answer.
TEST_F(ClientTest, RedirectsOnlyWhenAsked) {
  auto res = client()->Do(Context(), get(ts_.url + "/redirect"), 1024);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->header.Get("Location"), "/echo");

  ClientOptions follow;
  follow.followRedirects = true;
  auto followed = client(follow)->Do(Context(), get(ts_.url + "/redirect"), 1024);
  ASSERT_TRUE(followed) << followed.error().Text();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "GET ");
  EXPECT_FALSE(followed->header.Has("Location"));  // the headers of the last answer only
}

// The client's own 200 ms limit runs out, so the reason is libcurl's timeout text rather than a
// context error.
TEST_F(ClientTest, Timeout) {
  ClientOptions o;
  o.timeout = 200ms;
  auto res = client(o)->Do(Context(), get(ts_.url + "/wait"), 1024);
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().Text(), StartsWith("GET \"" + ts_.url + "/wait\": "));
  EXPECT_THAT(res.error().Text(), HasSubstr("timed out"));
}

// A 200 ms deadline is tighter than the default 15 s limit, so it binds and the error names the
// context.
TEST_F(ClientTest, ContextDeadlineAndCancellation) {
  auto c = client();
  auto res = c->Do(Context().WithTimeout(200ms), get(ts_.url + "/wait"), 1024);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "GET \"" + ts_.url + "/wait\": context deadline exceeded");

  // Cancel happens while the request is at the server, which exercises the progress callback
  // rather than the check made before sending.
  Context ctx = Context().WithCancel();
  int before = entered_.load();
  auto pending =
      std::async(std::launch::async, [&] { return c->Do(ctx, get(ts_.url + "/wait"), 1024); });
  while (entered_.load() == before) std::this_thread::sleep_for(5ms);  // at the server now
  ctx.Cancel();
  auto cancelled = pending.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().Text(), "GET \"" + ts_.url + "/wait\": context canceled");

  // A context that is already done sends nothing.
  auto early = c->Do(ctx, get(ts_.url + "/echo"), 1024);
  ASSERT_FALSE(early);
  EXPECT_THAT(early.error().Text(), EndsWith(": context canceled"));
}

// The certificate is issued for relay.example.test only, and connectTo sends that host's port 443
// to the loopback server.
TEST_F(ClientTest, ConnectToServesARealHostNameOnLoopback) {
  auto leaf = pki_->Issue("relay", {"relay.example.test"});
  ASSERT_TRUE(leaf) << leaf.error().Text();
  Certs certs({{leaf->cert, leaf->key}});
  auto server = Server::Start("127.0.0.1:0", router_.AsHandler(), &certs);
  ASSERT_TRUE(server) << server.error().Text();
  std::string loopback = "127.0.0.1:" + std::to_string((*server)->Port());

  ClientOptions o;
  o.connectTo = {{"relay.example.test:443", loopback}};
  auto res = client(o)->Do(Context(), get("https://relay.example.test/echo"), 1024);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->header.Get("X-Host"), "relay.example.test");  // the real name travels on

  // The name is still checked: the same server under another name is refused.
  ClientOptions wrongName;
  // Same loopback address, but the name in the URL is not in the certificate, so verification
  // fails.
  wrongName.connectTo = {{"other.example.test:443", loopback}};
  auto refused = client(wrongName)->Do(Context(), get("https://other.example.test/echo"), 1024);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), StartsWith("GET \"https://other.example.test/echo\": "));
}

// Each case fails before or during the request, and every error keeps the method and quoted URL
// prefix.
TEST_F(ClientTest, VerificationAndSetupErrors) {
  std::string notPEM = pki_->Dir() + "/not-a-ca.pem";
  ASSERT_TRUE(WriteFile(notPEM, "hello"));
  struct Case {
    std::string name, caFile, url, wantError;
  } cases[] = {
      // A CA file that cannot be used fails every call rather than trusting less (or more).
      {"CA file without certificate", notPEM, ts_.url + "/echo",
       "read CA file " + notPEM + ": no PEM certificate"},
      {"missing CA file", "/nonexistent/ca.pem", ts_.url + "/echo",
       "read CA file: open /nonexistent/ca.pem: no such file or directory"},
      {"malformed URL", pki_->CAFile(), "ht!tp://x", "URL using bad/illegal format"},
      // Only http and https: a URL from a peer cannot make the client read local files.
      {"scheme not allowed", pki_->CAFile(), "file:///etc/passwd",
       "Protocol \"file\" not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions o;
    o.caFile = c.caFile;
    auto res = NewClient(o)->Do(Context(), get(c.url), 1024);
    ASSERT_FALSE(res);
    EXPECT_THAT(res.error().Text(), StartsWith("GET \"" + c.url + "\": "));
    EXPECT_THAT(res.error().Text(), HasSubstr(c.wantError));
  }

  // Built with NewClient directly, so the test CA is not added and only the system bundle is
  // trusted.
  ClientOptions noCA;
  noCA.timeout = 5s;
  auto untrusted = NewClient(noCA)->Do(Context(), get(ts_.url + "/echo"), 1024);
  ASSERT_FALSE(untrusted);
  EXPECT_THAT(untrusted.error().Text(), HasSubstr("SSL certificate problem"));

  // Only the local probe switches verification off, and then the same server is reached.
  ClientOptions probe;
  probe.insecureSkipVerify = true;
  auto probed = NewClient(probe)->Do(Context(), get(ts_.url + "/echo"), 1024);
  ASSERT_TRUE(probed) << probed.error().Text();
  EXPECT_EQ(probed->status, 200);
}

// The proxy variables are removed again right after the call, before the assertions can end the
// test.
TEST_F(ClientTest, EnvironmentProxyIsNotUsed) {
  // A proxy variable pointing nowhere: honoured, it would make every call fail.
  // NOLINTBEGIN(concurrency-mt-unsafe): the test server's threads never read the environment
  ASSERT_EQ(setenv("https_proxy", "http://127.0.0.1:1", 1), 0);
  ASSERT_EQ(setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1), 0);
  auto res = client()->Do(Context(), get(ts_.url + "/echo"), 1024);
  unsetenv("https_proxy");
  unsetenv("HTTPS_PROXY");
  // NOLINTEND(concurrency-mt-unsafe)
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->status, 200);
}

TEST_F(ClientTest, InvalidMethodIsRefused) {
  // An empty method, and one with space, CR and LF that would add a field to the request line.
  for (std::string method : {"", "GET /x HTTP/1.1\r\nX:"}) {
    SCOPED_TRACE(method);
    ClientRequest r = get(ts_.url + "/echo");
    r.method = method;
    auto res = client()->Do(Context(), r, 1024);
    ASSERT_FALSE(res);
    EXPECT_THAT(res.error().Text(), EndsWith(": invalid method"));
  }
}

// Eight threads share one client; each body is unique, t*100+i, so an answer delivered to the
// wrong call fails the match.
TEST_F(ClientTest, ConcurrentUseFromManyThreads) {
  auto c = client();
  std::vector<std::future<int>> done;
  for (int t = 0; t < 8; ++t) {
    done.push_back(std::async(std::launch::async, [&, t] {
      int ok = 0;
      for (int i = 0; i < 10; ++i) {
        ClientRequest r = get(ts_.url + "/echo");
        r.method = "POST";
        r.body = std::to_string(t * 100 + i);
        auto res = c->Do(Context(), r, 1024);
        if (res && res->body == "POST " + r.body) ++ok;
      }
      return ok;
    }));
  }
  // Each thread must see all ten of its calls succeed with its own body.
  for (auto& f : done) EXPECT_EQ(f.get(), 10);
}

}  // namespace
}  // namespace vantor::http
