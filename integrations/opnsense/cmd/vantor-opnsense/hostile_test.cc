// Hostile clients against the running service: huge header blocks, header lines sent slowly or
// never finished, thousands of idle connections, and HTTP/2 floods (streams past the limit, rapid
// resets, endless CONTINUATION frames). The service stays within its bounds (refusing or closing
// as designed) and keeps answering a normal browser.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "integrations/opnsense/cmd/vantor-opnsense/service_testing.h"

namespace vantor::opnsense::testing {
namespace {

using namespace std::chrono_literals;

template <typename T, void (*Free)(T*)>
struct FreeFn {
  void operator()(T* p) const { Free(p); }
};
using SslCtx = std::unique_ptr<SSL_CTX, FreeFn<SSL_CTX, SSL_CTX_free>>;
using Ssl = std::unique_ptr<SSL, FreeFn<SSL, SSL_free>>;

// A socket descriptor that is closed with its owner.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A TCP connection to 127.0.0.1:port, reads waiting at most 10 s. Error: why it failed.
Result<Fd> dialTCP(uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Error(ErrnoText(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return Error(ErrnoText(errno));
  timeval tv{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// True when the peer has closed fd (end of stream or reset), without waiting.
bool peerClosed(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// A TLS connection to the service that verifies its certificate for fw.example.test against
// the test CA and offers one ALPN protocol; it sends exactly the bytes a test wants.
class TlsConn {
 public:
  static Result<TlsConn> Dial(uint16_t port, const std::string& caFile, const std::string& alpn) {
    Result<Fd> fd = dialTCP(port);
    if (!fd) return fd.error();
    TlsConn c;
    c.fd_ = std::move(*fd);
    c.ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!c.ctx_ || SSL_CTX_load_verify_locations(c.ctx_.get(), caFile.c_str(), nullptr) != 1)
      return Error("tls: cannot load the CA");
    SSL_CTX_set_verify(c.ctx_.get(), SSL_VERIFY_PEER, nullptr);
    std::string wire = std::string(1, static_cast<char>(alpn.size())) + alpn;
    if (SSL_CTX_set_alpn_protos(c.ctx_.get(), reinterpret_cast<const uint8_t*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0)
      return Error("tls: alpn");
    c.ssl_.reset(SSL_new(c.ctx_.get()));
    if (!c.ssl_ || SSL_set_fd(c.ssl_.get(), c.fd_.get()) != 1 ||
        SSL_set_tlsext_host_name(c.ssl_.get(), "fw.example.test") != 1 ||
        SSL_set1_host(c.ssl_.get(), "fw.example.test") != 1)
      return Error("tls: setup");
    if (SSL_connect(c.ssl_.get()) != 1) {
      unsigned long e = ERR_get_error();
      return Error("tls handshake: " + std::string(e != 0 ? ERR_reason_error_string(e) : "?"));
    }
    return c;
  }

  // False once the connection failed (for example closed by the peer).
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      int n = SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size()));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  struct Received {
    std::string bytes;
    bool closed = false;  // the peer ended the connection
  };
  // What arrives until enough(bytes so far) holds, the peer closes, or 10 s pass without data.
  Received ReadUntil(const std::function<bool(std::string_view)>& enough) {
    Received r;
    char buf[16384];
    while (!enough(r.bytes)) {
      int n = SSL_read(ssl_.get(), buf, sizeof buf);
      if (n > 0) {
        r.bytes.append(buf, static_cast<size_t>(n));
        continue;
      }
      r.closed = SSL_get_error(ssl_.get(), n) != SSL_ERROR_WANT_READ;
      break;
    }
    return r;
  }
  Received ReadUntilClose() {
    return ReadUntil([](std::string_view) { return false; });
  }
  int fd() const { return fd_.get(); }

 private:
  TlsConn() = default;
  Fd fd_;
  SslCtx ctx_;
  Ssl ssl_;
};

// HTTP/2 framing, enough to flood a server.
namespace h2 {

constexpr uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kGoAway = 7,
                  kContinuation = 9;
constexpr uint8_t kEndStream = 0x1, kEndHeaders = 0x4;
constexpr uint32_t kRefusedStream = 7, kCancel = 8;
const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  size_t n = payload.size();
  f += {static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n),
        static_cast<char>(type), static_cast<char>(flags)};
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>((stream >> shift) & 0xff);
  f += payload;
  return f;
}

std::string u32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// An HPACK string literal (no Huffman coding) of fewer than 127 bytes.
std::string literal(std::string_view s) { return static_cast<char>(s.size()) + std::string(s); }

// GET / for authority: static table entries for :method GET, :scheme https and :path /, then
// :authority as a literal without indexing.
std::string getBlock(const std::string& authority) {
  return std::string("\x82\x87\x84\x01", 4) + literal(authority);
}

struct Frame {
  uint8_t type = 0, flags = 0;
  uint32_t stream = 0;
  std::string payload;
};

std::vector<Frame> parse(std::string_view bytes) {
  std::vector<Frame> out;
  while (bytes.size() >= 9) {
    size_t len = (static_cast<uint8_t>(bytes[0]) << 16) | (static_cast<uint8_t>(bytes[1]) << 8) |
                 static_cast<uint8_t>(bytes[2]);
    if (bytes.size() < 9 + len) break;
    Frame f;
    f.type = static_cast<uint8_t>(bytes[3]);
    f.flags = static_cast<uint8_t>(bytes[4]);
    for (int i = 5; i < 9; ++i) f.stream = (f.stream << 8) | static_cast<uint8_t>(bytes[i]);
    f.stream &= 0x7fffffff;
    f.payload = std::string(bytes.substr(9, len));
    out.push_back(std::move(f));
    bytes.remove_prefix(9 + len);
  }
  return out;
}

uint32_t codeOf(const Frame& f) {  // RST_STREAM's error code, or GOAWAY's
  std::string_view p = f.payload;
  if (f.type == kGoAway) p.remove_prefix(std::min<size_t>(4, p.size()));
  uint32_t v = 0;
  for (size_t i = 0; i < 4 && i < p.size(); ++i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

}  // namespace h2

class HostileTest : public Firewall {
 protected:
  void SetUp() override {
    Firewall::SetUp();
    // A write to a connection the service cut is an error here, not the end of the test.
    ASSERT_TRUE(std::signal(SIGPIPE, SIG_IGN) != SIG_ERR);
    writeSettings();
  }

  // A normal browser is answered: the ready page over a new connection.
  void expectServed() {
    std::unique_ptr<Browser> b = newBrowser();
    http::ClientResponse r = b->Get("/");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("Ready."), std::string::npos) << r.body;
  }
};

// Header blocks over the service's 16 KiB limit, as one huge field or as many fields, over
// HTTP/1.1 and HTTP/2: answered 431, never handed to a handler, and the service goes on.
TEST_F(HostileTest, HugeHeaderBlocksAreRefused) {
  startService();
  std::string authority = "fw.example.test:" + std::to_string(service_->Port());
  std::string manyLines, manyFields;
  for (int i = 0; i < 400; ++i) {
    manyLines += "X-Field-" + std::to_string(i) + ": " + std::string(60, 'v') + "\r\n";
    manyFields += std::string("\x00", 1) + h2::literal("x-field-" + std::to_string(i)) +
                  h2::literal(std::string(60, 'v'));
  }
  // Over HTTP/2 the block spans a HEADERS frame and CONTINUATION frames of at most 16 KiB.
  std::string block = h2::getBlock(authority) + manyFields;
  std::string h2Request = h2::kPreface + h2::frame(h2::kSettings, 0, 0, "");
  for (size_t at = 0; at < block.size(); at += 16384) {
    bool first = at == 0, last = at + 16384 >= block.size();
    h2Request +=
        h2::frame(first ? h2::kHeaders : h2::kContinuation,
                  static_cast<uint8_t>((first ? h2::kEndStream : 0) | (last ? h2::kEndHeaders : 0)),
                  1, std::string_view(block).substr(at, 16384));
  }
  struct Case {
    std::string name, alpn, request;
  } cases[] = {
      {"one huge field over HTTP/1.1", "http/1.1",
       "GET / HTTP/1.1\r\nHost: " + authority + "\r\nX-Big: " + std::string(20000, 'x') +
           "\r\n\r\n"},
      {"many fields over HTTP/1.1", "http/1.1",
       "GET / HTTP/1.1\r\nHost: " + authority + "\r\n" + manyLines + "\r\n"},
      {"many fields over HTTP/2", "h2", h2Request},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<TlsConn> conn = TlsConn::Dial(service_->Port(), pki_->CAFile(), c.alpn);
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    ASSERT_TRUE(conn->Send(c.request));
    if (c.alpn == "h2") {
      TlsConn::Received got = conn->ReadUntil([](std::string_view b) {
        for (const h2::Frame& f : h2::parse(b))
          if (f.stream == 1 && (f.type == h2::kData || f.type == h2::kRstStream)) return true;
        return false;
      });
      // The answer's body names the status (its HEADERS are HPACK-coded).
      std::string body;
      for (const h2::Frame& f : h2::parse(got.bytes))
        if (f.stream == 1 && f.type == h2::kData) body += f.payload;
      EXPECT_EQ(body, "431 Request Header Fields Too Large");
    } else {
      TlsConn::Received got = conn->ReadUntilClose();
      EXPECT_EQ(got.bytes.rfind("HTTP/1.1 431 ", 0), 0u) << got.bytes.substr(0, 100);
      EXPECT_TRUE(got.closed);
    }
    expectServed();
  }
  EXPECT_EQ(logsOf("request").size(), std::size(cases));  // the browsers' only
}

// Header lines that come too slowly, or a TLS handshake that never starts, are cut once the
// read-header limit (1 s here) has passed since their first byte, even while bytes keep
// trickling in more often than the idle limit (3 s) would allow; nothing is answered. Meanwhile a
// normal browser is served.
TEST_F(HostileTest, SlowHeaderLinesAreCut) {
  http::ServerOptions limits;
  limits.readHeaderTimeout = 1s;
  limits.idleTimeout = 3s;
  startServiceWith(limits, Now);
  std::string authority = "fw.example.test:" + std::to_string(service_->Port());
  // A HEADERS frame whose block ends in a field "x-slow" with a value of 256 bytes (HPACK length
  // 127 + 1 + 1 * 128), which come one at a time.
  std::string slowBlock =
      h2::getBlock(authority) + std::string("\x00", 1) + h2::literal("x-slow") + "\x7f\x81\x01";
  std::string h2Start = h2::kPreface + h2::frame(h2::kSettings, 0, 0, "") +
                        h2::frame(h2::kHeaders, h2::kEndStream | h2::kEndHeaders, 1,
                                  slowBlock + std::string(256, 'a'))
                            .substr(0, 9 + slowBlock.size());
  // The client's preface and a SETTINGS frame of six entries.
  std::string settings;
  for (int i = 0; i < 6; ++i) settings += std::string("\x00\x03", 2) + h2::u32(100);
  std::string preface = h2::kPreface + h2::frame(h2::kSettings, 0, 0, settings);
  constexpr size_t kTrickle = 60;  // bytes, one every 100 ms: 6 s in all
  struct Case {
    std::string name, alpn;  // alpn "": a TCP connection that never starts TLS
    std::string start;       // sent at once
    std::string trickle;     // then byte by byte
  } cases[] = {
      {"no TLS handshake", "", "", ""},
      {"HTTP/1.1 header lines trickling", "http/1.1",
       "GET / HTTP/1.1\r\nHost: " + authority + "\r\nX-Slow: ", std::string(kTrickle, 'a')},
      {"HTTP/2 preface trickling", "h2", "", preface.substr(0, kTrickle)},
      {"HTTP/2 header block trickling", "h2", h2Start, std::string(kTrickle, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.alpn.empty()) {
      Result<Fd> fd = dialTCP(service_->Port());
      ASSERT_TRUE(fd.ok()) << fd.error().Text();
      expectServed();
      char b;
      EXPECT_EQ(::recv(fd->get(), &b, 1, 0), 0);  // the end, within the 10 s read limit
      continue;
    }
    Result<TlsConn> conn = TlsConn::Dial(service_->Port(), pki_->CAFile(), c.alpn);
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    ASSERT_TRUE(conn->Send(c.start));
    size_t sent = 0;
    // A write fails from the second one after the service cut the connection.
    for (; sent < c.trickle.size(); ++sent) {
      std::this_thread::sleep_for(100ms);
      if (!conn->Send(c.trickle.substr(sent, 1))) break;
      if (sent == 2) expectServed();
    }
    EXPECT_LT(sent, c.trickle.size()) << "the trickle was never cut";
    TlsConn::Received got = conn->ReadUntilClose();
    EXPECT_TRUE(got.closed);
    if (c.alpn == "h2") {
      for (const h2::Frame& f : h2::parse(got.bytes)) EXPECT_NE(f.type, h2::kHeaders);
    } else {
      EXPECT_EQ(got.bytes, "");
    }
  }
}

// Thousands of connections that never say anything: the service holds at most its 256 and
// closes the others at once; a held one that goes away frees its place, and a normal browser is
// served again.
TEST_F(HostileTest, ThousandsOfIdleConnections) {
  startService();
  constexpr int kBound = 256;  // the service's connection limit
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  // Each connection costs this process two descriptors (the service's end and the client's).
  const int count = std::min<int>(2000, static_cast<int>(lim.rlim_cur / 2) - 200);
  ASSERT_GT(count, kBound + 100) << "descriptor limit " << lim.rlim_cur;
  std::vector<Fd> conns;
  for (int i = 0; i < count; ++i) {
    Result<Fd> fd = dialTCP(service_->Port());
    ASSERT_TRUE(fd.ok()) << i << ": " << fd.error().Text();
    conns.push_back(std::move(*fd));
  }
  // Wait (at most 8 s, well within the 10 s handshake limit) until the service has closed all
  // connections past its bound.
  auto countClosed = [&] {
    int closed = 0;
    for (const Fd& fd : conns) closed += peerClosed(fd.get()) ? 1 : 0;
    return closed;
  };
  int closed = 0;
  for (int i = 0; i < 80 && (closed = countClosed()) < count - kBound; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(closed, count - kBound);

  // Full: a new connection is closed at once as well.
  Result<Fd> extra = dialTCP(service_->Port());
  ASSERT_TRUE(extra.ok());
  char b;
  EXPECT_EQ(::recv(extra->get(), &b, 1, 0), 0);

  // Held connections that go away free their places.
  std::vector<Fd> held;
  for (Fd& fd : conns)
    if (!peerClosed(fd.get())) held.push_back(std::move(fd));
  conns.clear();
  ASSERT_EQ(held.size(), static_cast<size_t>(kBound));
  held.resize(kBound / 2);
  http::ClientOptions bo;
  bo.caFile = pki_->CAFile();
  std::string port = std::to_string(service_->Port());
  bo.connectTo["fw.example.test:" + port] = "127.0.0.1:" + port;
  std::shared_ptr<http::Client> client = http::NewClient(bo);
  http::ClientRequest req;
  req.url = origin_ + "/";
  Result<http::ClientResponse> answered = Error("not tried");
  for (int i = 0; i < 50 && !answered; ++i) {  // the service notices the closures by itself
    answered = client->Do(Context(), req, 1 << 16);
    if (!answered) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(answered.ok()) << answered.error().Text();
  EXPECT_EQ(answered->status, 200);
  expectServed();
}

// HTTP/2 floods: streams past the 32 the service allows, streams opened and reset at once, and
// a header block continued without end. The streams past the limit are refused; the floods end
// the connection with GOAWAY; no request reaches a handler; a normal browser is served after each.
TEST_F(HostileTest, HTTP2FloodsAreRefused) {
  startService();
  std::string block = h2::getBlock("fw.example.test:" + std::to_string(service_->Port()));
  std::string start = h2::kPreface + h2::frame(h2::kSettings, 0, 0, "");
  std::string streams = start, resets = start, continuations = start;
  for (uint32_t i = 0; i < 100; ++i)  // header blocks ended, the requests not: no handler runs
    streams += h2::frame(h2::kHeaders, h2::kEndHeaders, 2 * i + 1, block);
  resets += h2::frame(h2::kSettings, 0x1, 0, "");  // acknowledges the service's settings
  for (uint32_t i = 0; i < 1000; ++i) {
    resets += h2::frame(h2::kHeaders, h2::kEndHeaders, 2 * i + 1, block);
    resets += h2::frame(h2::kRstStream, 0, 2 * i + 1, h2::u32(h2::kCancel));
  }
  continuations += h2::frame(h2::kHeaders, h2::kEndStream, 1, block);
  for (int i = 0; i < 100; ++i)
    continuations += h2::frame(h2::kContinuation, 0, 1, std::string("\x00\x01x\x01y", 5));
  enum class Want { kRefusedPastLimit, kGoAway };
  struct Case {
    std::string name, bytes;
    Want want;
  } cases[] = {
      // More open streams than allowed would let one connection hold unbounded state.
      {"100 streams at once", streams, Want::kRefusedPastLimit},
      // Rapid reset: each reset frees a stream slot, but the work goes on.
      {"1000 streams reset at once", resets, Want::kGoAway},
      // A header block that never ends is buffered without bound.
      {"100 CONTINUATION frames", continuations, Want::kGoAway},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<TlsConn> conn = TlsConn::Dial(service_->Port(), pki_->CAFile(), "h2");
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    conn->Send(c.bytes);  // may fail part way when the service has had enough
    TlsConn::Received got = conn->ReadUntil([&](std::string_view b) {
      int refused = 0;
      for (const h2::Frame& f : h2::parse(b)) {
        if (f.type == h2::kGoAway) return c.want == Want::kGoAway ? false : true;
        refused += f.type == h2::kRstStream ? 1 : 0;
      }
      return c.want == Want::kRefusedPastLimit && refused >= 100 - 32;
    });
    std::vector<h2::Frame> frames = h2::parse(got.bytes);
    int refused = 0, goaways = 0;
    for (const h2::Frame& f : frames) {
      EXPECT_NE(f.type, h2::kHeaders) << "an answer on stream " << f.stream;
      if (f.type == h2::kRstStream) {
        EXPECT_EQ(h2::codeOf(f), h2::kRefusedStream);
        EXPECT_GT(f.stream, 2u * 32) << "a stream within the limit was refused";
        ++refused;
      }
      goaways += f.type == h2::kGoAway ? 1 : 0;
    }
    if (c.want == Want::kGoAway) {
      EXPECT_EQ(goaways, 1);
      EXPECT_TRUE(got.closed);
    } else {
      EXPECT_EQ(refused, 100 - 32);
    }
    expectServed();
  }
  EXPECT_EQ(logsOf("request").size(), std::size(cases));  // the browsers' only
}

}  // namespace
}  // namespace vantor::opnsense::testing
