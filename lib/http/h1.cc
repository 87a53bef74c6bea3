// HTTP/1.1 connections: Beast's parser reads each request within the limits; the handler runs
// on the pool; the answer goes out in one write; keep-alive until the client or an answer ends
// it.
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>

#include "lib/http/internal/conn.h"
#include "lib/http/internal/text.h"

namespace vantor::http::internal {
namespace {

namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

// Size of each read while a kept-alive connection waits for its next request; it is also added to
// the buffer's limit.
constexpr size_t kFirstRead = 4096;
constexpr auto kLinger = 1s;  // how long a closing connection drains unread input
// Once more than this many bytes have been drained while lingering, the socket is closed at once.
constexpr size_t kLingerBytes = 256 * 1024;

bool isParseError(const beast::error_code& ec) {
  // Only errors in Beast's HTTP category can be parse errors. End of stream and "need more input"
  // codes are excluded, so they lead to a silent close rather than a 400.
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) return false;
  return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != bhttp::error::need_more && ec != bhttp::error::need_buffer;
}

// One object per connection, kept alive only by the shared_ptr that each pending callback
// captures. The control path is readHeader, onHeader, optionally 100 Continue, readBody, onBody,
// the pool, write, and then awaitRequest or linger. At most one read or write is pending on the
// stream at a time.
template <class Stream>
class h1Conn : public std::enable_shared_from_this<h1Conn<Stream>> {
 public:
  h1Conn(ConnectionSlot slot, Stream stream, std::string remote, bool tls)
      : slot_(std::move(slot)),
        stream_(std::move(stream)),
        buffer_(slot_.shared().opts.maxHeaderBytes + kFirstRead),
        remote_(std::move(remote)),
        tls_(tls) {}

  void start() { readHeader(); }

 private:
  beast::tcp_stream& tcp() { return beast::get_lowest_layer(stream_); }
  const ServerOptions& opts() { return slot_.shared().opts; }

  // Waits for the next request of a kept-alive connection for the idle time; its header lines
  // then have the read-header time.
  void awaitRequest() {
    // Bytes of a pipelined request already in the buffer skip the idle wait.
    if (buffer_.size() > 0) return readHeader();
    tcp().expires_after(opts().idleTimeout);
    stream_.async_read_some(buffer_.prepare(kFirstRead),
                            [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->closeNow();
                              self->buffer_.commit(n);
                              self->readHeader();
                            });
  }

  void readHeader() {
    // Each request needs a new parser, since a Beast parser serves a single message.
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(opts().maxHeaderBytes));
    parser_->body_limit(opts().maxBodyBytes);
    // This timer covers the whole header, so a client trickling bytes does not extend it.
    tcp().expires_after(opts().readHeaderTimeout);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return fail(ec);
    bool expectContinue = EqualASCIIFold(parser_->get()[bhttp::field::expect], "100-continue");
    // A 100 Continue is sent only when the client asked for it and a body is still to come;
    // is_done is already true when there is no body.
    if (!expectContinue || parser_->is_done()) return readBody();
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    tcp().expires_after(opts().idleTimeout);
    asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = this->shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->closeNow();
                        self->readBody();
                      });
  }

  void readBody() {
    if (parser_->is_done()) return onBody({});
    tcp().expires_after(opts().idleTimeout);
    bhttp::async_read(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onBody(ec); });
  }

  void onBody(beast::error_code ec) {
    if (ec) return fail(ec);
    // The handler's run time is not bounded by the socket timer.
    tcp().expires_never();
    bhttp::request<bhttp::string_body> msg = parser_->release();
    parser_.reset();
    Request r;
    if (!build(msg, r)) return refuse(400);
    // Beast decides keep-alive from the version and the Connection field.
    closeAfter_ = !msg.keep_alive();
    auto self = this->shared_from_this();
    // The handler runs on a pool thread, and the answer is posted back to the stream's executor.
    // No read is pending meanwhile, so pipelined requests wait in buffer_.
    slot_.shared().pool.Submit([self, r = std::move(r)]() mutable {
      Response res = RunHandler(self->slot_.shared().handler, r);
      asio::post(self->stream_.get_executor(),
                 [self, method = std::move(r.method), res = std::move(res)]() mutable {
                   self->write(method, std::move(res));
                 });
    });
  }

  // Fills r from a parsed request; false when it must be refused with 400.
  bool build(bhttp::request<bhttp::string_body>& msg, Request& r) {
    // Only HTTP/1.0 and 1.1 are served.
    if (msg.version() != 10 && msg.version() != 11) return false;
    r.method = std::string(msg.method_string());
    r.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    int hosts = 0;
    for (const auto& f : msg) {
      if (EqualASCIIFold(f.name_string(), "Host")) {
        ++hosts;
        r.host = std::string(f.value());
        continue;
      }
      r.header.Add(f.name_string(), f.value());
    }
    // Host is kept out of r.header. Two Host fields, or none on 1.1, give 400. A 1.0 request
    // without Host keeps an empty host, which ValidHost accepts.
    if (hosts > 1 || (hosts == 0 && msg.version() == 11) || !ValidHost(r.host)) return false;
    // An absolute-form target overwrites the Host field's value in r.host.
    if (!SetTarget(r, msg.target())) return false;
    r.body = std::move(msg.body());
    r.remoteAddr = remote_;
    r.tls = tls_;
    r.ctx = slot_.shared().root.WithCancel();
    return true;
  }

  void write(const std::string& method, const Response& res) {
    // The connection closes if the client asked, or if the handler set Connection: close; H1Head
    // drops the handler's own field and writes its own line.
    bool close = closeAfter_ || EqualASCIIFold(res.header.Get("Connection"), "close");
    out_ = H1Head(res, method, close);
    // out_ is a member so that its bytes stay valid until async_write completes.
    if (!Bodyless(res.status, method)) out_ += res.body;
    tcp().expires_after(opts().idleTimeout);
    asio::async_write(stream_, asio::buffer(out_),
                      [self = this->shared_from_this(), close](beast::error_code ec, size_t) {
                        self->out_.clear();
                        if (ec) return self->closeNow();
                        if (close) return self->linger();
                        self->awaitRequest();
                      });
  }

  void fail(beast::error_code ec) {
    // Oversized headers give 431 and an oversized body gives 413; both end the connection through
    // refuse.
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      return refuse(431);
    }
    if (ec == bhttp::error::body_limit) return refuse(413);
    if (isParseError(ec)) return refuse(400);
    closeNow();  // end of stream, timeout, reset, TLS failure: nobody to answer
  }

  // After a refusal the parser's state is unknown, so the connection always ends, by lingering.
  void refuse(int status) {
    out_ = H1Refusal(status);
    tcp().expires_after(opts().idleTimeout);
    asio::async_write(stream_, asio::buffer(out_),
                      [self = this->shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->closeNow();
                        self->linger();
                      });
  }

  // Ends the sending side, then reads and drops what the client still sends for a moment, so
  // that closing with unread input does not reset the connection before the answer arrives.
  void linger() {
    beast::error_code ignored;
    // Sends FIN so the client sees the end of the answer; errors are ignored because the socket is
    // closing anyway.
    tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    // Set once for the whole drain, not per read, so lingering lasts at most one second in total.
    tcp().expires_after(kLinger);
    drain();
  }

  void drain() {
    tcp().async_read_some(asio::buffer(scratch_),
                          [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                            // For example, with 4096-byte reads, the 65th full read brings
                            // drained_ to 266240, which exceeds 262144 and closes the socket.
                            self->drained_ += n;
                            if (ec || self->drained_ > kLingerBytes) return self->closeNow();
                            self->drain();
                          });
  }

  void closeNow() {
    beast::error_code ignored;
    // Any operation still pending then completes with an error, and its callback ends without
    // further work.
    tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    tcp().close();
  }

  ConnectionSlot slot_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::string remote_;
  bool tls_;
  // Set per request from keep-alive and read only by write.
  bool closeAfter_ = false;
  std::string out_;
  std::array<char, 4096> scratch_{};
  // Counts bytes thrown away during linger; it is compared with kLingerBytes.
  size_t drained_ = 0;
};

}  // namespace

void ServeH1(ConnectionSlot slot, PlainStream stream, std::string remote) {
  // The new object lives only as long as some callback holds it, so nothing else owns the
  // connection.
  std::make_shared<h1Conn<PlainStream>>(std::move(slot), std::move(stream), std::move(remote),
                                        false)
      ->start();
}

void ServeH1(ConnectionSlot slot, TlsStream stream, std::string remote) {
  // The same path as the plain form, over TLS; requests are marked with tls set.
  std::make_shared<h1Conn<TlsStream>>(std::move(slot), std::move(stream), std::move(remote), true)
      ->start();
}

}  // namespace vantor::http::internal
