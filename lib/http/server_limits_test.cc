// The server's refusals and time limits, seen from real clients on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "lib/http/client.h"
#include "lib/http/server.h"
#include "lib/http/testing/net.h"
#include "lib/http/testing/pki.h"
#include "lib/http/testing/tls_probe.h"

namespace vantor::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Only the URL is set; every other field of the request keeps its default.
ClientRequest get(std::string url) {
  ClientRequest r;
  r.url = std::move(url);
  return r;
}

// Answers every request with the length of its body, for example "len=3" for a 3-byte body. Tests
// use that text both as the expected answer and as the marker RawConn::ReadUntil waits for on
// connections that stay open.
Handler echoBody() {
  return [](ResponseWriter& w, Request& r) { w.Write("len=" + std::to_string(r.body.size())); };
}

// A one-shot gate that a handler waits on until the test opens it.
class Gate {
 public:
  // The flag is set under the lock, so a Wait that has just found it false is already waiting when
  // notify_all runs and cannot miss the wake-up.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // The predicate form returns at once when Open ran first, and it goes back to waiting on
  // spurious wake-ups.
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Serves plain HTTP on an ephemeral loopback port. A failed Start records a test failure and
// yields nullptr, which the caller's ASSERT_TRUE turns into an early return.
std::unique_ptr<Server> plain(Handler h, ServerOptions opts = {}) {
  auto s = Server::Start("127.0.0.1:0", std::move(h), nullptr, opts);
  EXPECT_TRUE(s) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

TEST(ServerLimits, RefusedRequestsOverHTTP1) {
  ServerOptions opts;
  // Small limits keep the over-limit cases short: 3000 header bytes exceed 2048, and 1001 body
  // bytes exceed 1000 by one.
  opts.maxHeaderBytes = 2048;
  opts.maxBodyBytes = 1000;
  auto server = plain(echoBody(), opts);
  ASSERT_TRUE(server);
  // wantStart is the expected prefix of the answer. In the chunked case the chunk size 3e9 is
  // hexadecimal for 1001, one byte over maxBodyBytes.
  struct Case {
    std::string name, bytes, wantStart;
  } cases[] = {
      {"accepted", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 200 OK"},
      // Not HTTP at all.
      {"garbage", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      // HTTP/1.1 requires a Host; two Hosts make the origin ambiguous.
      {"no host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      // A path that cannot be decoded must not reach the router half-decoded.
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"not a path", "GET x HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      // Request smuggling: two lengths, or a length beside chunked coding.
      {"two lengths",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 400 Bad Request"},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      // Over the limits.
      {"big header", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(3000, 'x') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"big body",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1001\r\n\r\n" + std::string(1001, 'x'),
       "HTTP/1.1 413 Request Entity Too Large"},
      {"big chunked body",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" +
           std::string(1001, 'x') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large"},
  };
  // Each case gets a fresh connection, since every refused request ends its connection.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = testing::RawConn::Dial("127.0.0.1", server->Port());
    ASSERT_TRUE(conn) << conn.error().Text();
    ASSERT_TRUE(conn->Send(c.bytes));
    // The accepted request keeps the connection open, so ReadUntilClose would only return after
    // RawConn's 10-second receive timeout; reading up to the body is enough.
    if (c.name == "accepted") {
      EXPECT_THAT(conn->ReadUntil("len=3"), StartsWith(c.wantStart));
      continue;
    }
    auto got = conn->ReadUntilClose();
    EXPECT_THAT(got.bytes, StartsWith(c.wantStart));
    // A refusal announces the close in its header as well as performing it.
    EXPECT_THAT(got.bytes, HasSubstr("Connection: close"));
    EXPECT_TRUE(got.closed);  // a refused request ends the connection
  }
}

TEST(ServerLimits, RefusedRequestsOverHTTP2) {
  auto pki = testing::PKI::New();
  ASSERT_TRUE(pki);
  ServerOptions opts;
  opts.maxHeaderBytes = 2048;
  opts.maxBodyBytes = 1000;
  // curl trusts the test CA through the --cacert argument below.
  auto ts = testing::StartTestServer(echoBody(), **pki, opts);
  ASSERT_TRUE(ts) << ts.error().Text();
  struct Case {
    std::string name, path;
    std::vector<std::string> args;
    std::string want;  // status, then the body
  } cases[] = {
      {"accepted", "/", {"--data", std::string(1000, 'x')}, "200 len=1000"},
      {"big header",
       "/",
       {"-H", "X-Big: " + std::string(3000, 'x')},
       "431 431 Request Header Fields Too Large"},
      {"big body", "/", {"--data", std::string(1001, 'x')}, "413 413 Request Entity Too Large"},
      {"bad escape", "/%zz", {"--path-as-is"}, "400 400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // -w prints the status code and a space to stdout, and -o sends the body to stderr, so out +
    // err reads "<status> <body>". For 431 the body itself starts with the code, giving "431 431
    // Request Header Fields Too Large".
    std::vector<std::string> args = {"-sS", "--http2",       "--cacert", (*pki)->CAFile(),
                                     "-w",  "%{http_code} ", "-o",       "/dev/stderr"};
    // Case arguments follow the common ones; in the "bad escape" case --path-as-is keeps curl from
    // rewriting the path before sending it.
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(ts->url + c.path);
    auto run = testing::RunCurl(args);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->out + run->err, c.want);
  }
}

TEST(ServerLimits, HalfHeaderIsCutWhileOthersAreServed) {
  ServerOptions opts;
  // At 300 ms the half header is cut well inside RawConn's 10-second receive timeout. If that
  // timeout ran out instead, ReadUntilClose would end with closed false.
  opts.readHeaderTimeout = 300ms;
  auto server = plain(echoBody(), opts);
  ASSERT_TRUE(server);
  auto slow = testing::RawConn::Dial("127.0.0.1", server->Port());
  ASSERT_TRUE(slow);
  // The header is left unfinished, with no end of line and no blank line, so the server waits for
  // the rest until the read-header timeout.
  ASSERT_TRUE(slow->Send("GET / HTTP/1.1\r\nHost: a\r\nX-Half: "));

  // Meanwhile another client is served normally.
  auto client = NewClient({});
  // This request is sent while the slow connection is still open, which shows that one stalled
  // header does not hold up another connection.
  auto res = client->Do(Context(), get("http://127.0.0.1:" + std::to_string(server->Port())), 1024);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->body, "len=0");

  // The half-sent header never gets an answer: the connection is cut.
  auto got = slow->ReadUntilClose();
  EXPECT_TRUE(got.closed);
  // Empty bytes show the cut came without a 400 or any other answer.
  EXPECT_EQ(got.bytes, "");
}

// The types of the HTTP/2 frames in bytes (9-byte frame headers, then the payload).
std::vector<int> frameTypes(std::string_view bytes) {
  std::vector<int> types;
  while (bytes.size() >= 9) {
    // The first three bytes hold the payload length, big-endian. Bytes 00 00 06 give 6, so the
    // next frame starts 9 + 6 = 15 bytes on.
    size_t len = (static_cast<uint8_t>(bytes[0]) << 16) | (static_cast<uint8_t>(bytes[1]) << 8) |
                 static_cast<uint8_t>(bytes[2]);
    types.push_back(static_cast<uint8_t>(bytes[3]));
    // A frame cut short still has its type recorded; the loop then stops instead of skipping past
    // the end.
    if (bytes.size() < 9 + len) break;
    bytes.remove_prefix(9 + len);
  }
  return types;
}

TEST(ServerLimits, TimeLimitsOverTLS) {
  auto pki = testing::PKI::New();
  ASSERT_TRUE(pki);
  ServerOptions opts;
  opts.readHeaderTimeout = 300ms;
  // Both limits are 300 ms: the HTTP/1.1 probe runs into the read-header timeout and the idle
  // HTTP/2 probe into the idle timeout.
  opts.idleTimeout = 300ms;
  auto ts = testing::StartTestServer(echoBody(), **pki, opts);
  ASSERT_TRUE(ts) << ts.error().Text();

  // HTTP/1.1 with half a header: cut without an answer.
  auto half = testing::ProbeTLS(ts->port, (*pki)->CAFile(), testing::TlsVersion::k13, "http/1.1",
                                "GET / HTTP/1.1\r\nHost: a\r\n");
  ASSERT_TRUE(half) << half.error().Text();
  EXPECT_TRUE(half->closed);
  // The TLS handshake completed, yet no HTTP bytes came back before the close.
  EXPECT_EQ(half->received, "");

  // HTTP/2 with the preface and nothing after it: the server's SETTINGS, then, idle, a GOAWAY
  // and the end of the connection.
  std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  preface += std::string("\0\0\0\x04\0\0\0\0\0", 9);  // an empty SETTINGS frame
  auto idle =
      testing::ProbeTLS(ts->port, (*pki)->CAFile(), testing::TlsVersion::k13, "h2", preface);
  ASSERT_TRUE(idle) << idle.error().Text();
  // The server chose h2 from the offered ALPN, so the bytes that follow are HTTP/2 frames.
  EXPECT_EQ(idle->alpn, "h2");
  EXPECT_TRUE(idle->closed);
  // frameTypes lists the server's frames in order. The first must be the server's own SETTINGS and
  // the last the GOAWAY sent on idling out, before the close.
  std::vector<int> types = frameTypes(idle->received);
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), 0x4);  // SETTINGS
  EXPECT_EQ(types.back(), 0x7);   // GOAWAY

  // HTTP/1.1 spoken after agreeing on h2: not a valid preface, so the connection ends.
  auto wrong = testing::ProbeTLS(ts->port, (*pki)->CAFile(), testing::TlsVersion::k13, "h2",
                                 "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(wrong) << wrong.error().Text();
  EXPECT_TRUE(wrong->closed);
  // Once h2 was agreed, the server must not fall back to answering in HTTP/1.1.
  EXPECT_EQ(wrong->received.find("HTTP/1.1"), std::string::npos);
}

TEST(ServerLimits, IdleKeepAliveConnectionIsClosed) {
  ServerOptions opts;
  opts.idleTimeout = 300ms;
  auto server = plain(echoBody(), opts);
  ASSERT_TRUE(server);
  auto conn = testing::RawConn::Dial("127.0.0.1", server->Port());
  ASSERT_TRUE(conn);
  // Two pipelined requests are both answered on the kept-alive connection...
  ASSERT_TRUE(conn->Send("GET /1 HTTP/1.1\r\nHost: a\r\n\r\nGET /2 HTTP/1.1\r\nHost: a\r\n\r\n"));
  // ...and then, with nothing more to do, the server closes it.
  auto got = conn->ReadUntilClose();
  // closed true means the server hung up within RawConn's 10-second receive timeout, which the 300
  // ms idle limit makes happen well before.
  EXPECT_TRUE(got.closed);
  size_t first = got.bytes.find("HTTP/1.1 200 OK");
  ASSERT_NE(first, std::string::npos);
  // The second search starts past the first match, so two distinct 200 answers are required.
  EXPECT_NE(got.bytes.find("HTTP/1.1 200 OK", first + 1), std::string::npos);
  // An idle close is not announced in any answer: neither response carried a close header.
  EXPECT_EQ(got.bytes.find("Connection: close"), std::string::npos);
}

TEST(ServerLimits, ClientAskingForCloseGetsItAndHTTP10Too) {
  auto server = plain(echoBody());
  ASSERT_TRUE(server);
  // The HTTP/1.0 request carries no Host and is still served, unlike the HTTP/1.1 "no host" case,
  // which gets a 400.
  for (std::string req :
       {"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "GET / HTTP/1.0\r\n\r\n"}) {
    SCOPED_TRACE(req);
    auto conn = testing::RawConn::Dial("127.0.0.1", server->Port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(req));
    auto got = conn->ReadUntilClose();
    EXPECT_TRUE(got.closed);
    // The answer is HTTP/1.1 even for an HTTP/1.0 request, and it announces the close in its
    // header.
    EXPECT_THAT(got.bytes, StartsWith("HTTP/1.1 200 OK"));
    EXPECT_THAT(got.bytes, HasSubstr("Connection: close\r\n"));
  }
}

TEST(ServerLimits, BlockedHandlerDoesNotStallOtherConnections) {
  Gate gate;
  // entered lets the test wait until the slow handler is really blocked before it sends the fast
  // requests.
  std::promise<void> entered;
  ServerOptions opts;
  opts.ioThreads = 1;  // one I/O thread: a handler run on it would stall everything
  auto server = plain(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/slow") {
          entered.set_value();
          gate.Wait();
        }
        w.Write(r.path);
      },
      opts);
  ASSERT_TRUE(server);
  std::string base = "http://127.0.0.1:" + std::to_string(server->Port());
  auto client = NewClient({});
  // The slow request runs on its own thread because its Do does not return until the gate opens.
  auto slow = std::async(std::launch::async,
                         [&] { return client->Do(Context(), get(base + "/slow"), 1024); });
  entered.get_future().wait();
  // Three fast requests in a row are each answered while /slow still holds a handler thread and
  // the only I/O thread keeps serving.
  for (int i = 0; i < 3; ++i) {
    auto fast = client->Do(Context(), get(base + "/fast"), 1024);
    ASSERT_TRUE(fast) << fast.error().Text();
    EXPECT_EQ(fast->body, "/fast");
  }
  // The gate opens only after the fast requests, so the slow handler was blocked throughout;
  // slow.get() then yields its answer.
  gate.Open();
  auto res = slow.get();
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->body, "/slow");
}

TEST(ServerLimits, ThrowingHandlerAnswers500) {
  auto server = plain([](ResponseWriter& w, Request& r) {
    if (r.path == "/throw") throw std::runtime_error("boom");
    // Returning the void call ends the handler right after the invalid status, with no body
    // written.
    if (r.path == "/status") return w.WriteHeader(42);  // not a status code
    w.Write("fine");
  });
  ASSERT_TRUE(server);
  std::string base = "http://127.0.0.1:" + std::to_string(server->Port());
  auto client = NewClient({});
  for (std::string path : {"/throw", "/status"}) {
    SCOPED_TRACE(path);
    auto res = client->Do(Context(), get(base + path), 1024);
    ASSERT_TRUE(res) << res.error().Text();
    // Both a thrown exception and an invalid status come out as a 500 answer rather than a dropped
    // connection.
    EXPECT_EQ(res->status, 500);
  }
  auto after = client->Do(Context(), get(base + "/"), 1024);  // the server lives on
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "fine");
}

TEST(ServerLimits, ConnectionsBeyondTheLimitAreClosed) {
  ServerOptions opts;
  // With a limit of two, a and b fill it, so the third dial is over the limit.
  opts.maxConnections = 2;
  auto server = plain(echoBody(), opts);
  ASSERT_TRUE(server);
  auto a = testing::RawConn::Dial("127.0.0.1", server->Port());
  auto b = testing::RawConn::Dial("127.0.0.1", server->Port());
  ASSERT_TRUE(a && b);
  // Both held connections work.
  ASSERT_TRUE(a->Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  // Waiting for each answer makes sure a and b were accepted and counted before c dials.
  EXPECT_THAT(a->ReadUntil("len=0"), StartsWith("HTTP/1.1 200"));
  ASSERT_TRUE(b->Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_THAT(b->ReadUntil("len=0"), StartsWith("HTTP/1.1 200"));
  // A third is closed without an answer.
  auto c = testing::RawConn::Dial("127.0.0.1", server->Port());
  // Dialing succeeds because the kernel completes the TCP handshake. The send below may fail if
  // the server has already closed c, so its result is ignored; what matters is that no bytes come
  // back.
  ASSERT_TRUE(c);
  (void)c->Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  auto got = c->ReadUntilClose();
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.bytes, "");
}

TEST(ServerLimits, StopCancelsRunningRequestsAndWaitsForThem) {
  std::promise<void> entered;
  std::atomic<bool> sawCancel{false};
  // The handler waits for its context to be done, polling every 5 ms, so it can end only through
  // Stop's cancellation.
  auto server = plain([&](ResponseWriter& w, Request& r) {
    entered.set_value();
    while (!r.ctx.Done()) std::this_thread::sleep_for(5ms);
    sawCancel = true;
    w.Write("late");
  });
  ASSERT_TRUE(server);
  auto conn = testing::RawConn::Dial("127.0.0.1", server->Port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  entered.get_future().wait();
  // Stop cancels the handler's context and blocks until the handler has returned.
  server->Stop();
  EXPECT_TRUE(sawCancel);  // Stop returned only after the handler did
  // Only the close is checked here; whether "late" reached the client is not.
  auto got = conn->ReadUntilClose();
  EXPECT_TRUE(got.closed);
  server->Stop();  // idempotent
}

}  // namespace
}  // namespace vantor::http
