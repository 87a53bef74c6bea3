// HTTP/2 connections over TLS with nghttp2: bytes read from the stream are fed to
// nghttp2_session_mem_recv, whose callbacks collect requests; a finished request runs on the
// pool; its answer is submitted when the handler returns; whatever nghttp2_session_mem_send
// produces is copied and written by the connection, never from inside a callback.
#include <nghttp2/nghttp2.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <map>
#include <optional>

#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/http/internal/conn.h"
#include "lib/http/internal/text.h"

namespace vantor::http::internal {
namespace {

constexpr size_t kReadBuffer = 16 * 1024;
constexpr size_t kWriteBatch = 64 * 1024;

struct h2Stream {
  Request req;
  std::string target;
  std::vector<std::string> cookies;
  size_t headerBytes = 0;
  bool headerTooLarge = false;
  bool bodyTooLarge = false;
  bool answered = false;  // a handler was started or a refusal submitted
  std::string method;     // of the answer being sent
  Response res;
  size_t sent = 0;
};

class h2Conn : public std::enable_shared_from_this<h2Conn> {
 public:
  h2Conn(ConnectionSlot slot, TlsStream stream, std::string remote)
      : slot_(std::move(slot)),
        stream_(std::move(stream)),
        timer_(stream_.get_executor()),
        remote_(std::move(remote)) {}

  ~h2Conn() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  void start() {
    if (!newSession()) return closeNow();
    headerDeadline_ = std::chrono::steady_clock::now() + opts().readHeaderTimeout;
    arm(opts().readHeaderTimeout);
    flush();
    read();
  }

 private:
  const ServerOptions& opts() { return slot_.shared().opts; }
  static h2Conn& of(void* user) { return *static_cast<h2Conn*>(user); }

  bool newSession();

  void read() {
    stream_.async_read_some(
        asio::buffer(in_),
        [self = shared_from_this()](beast::error_code ec, size_t n) { self->onRead(ec, n); });
  }

  void onRead(beast::error_code ec, size_t n) {
    if (closed_) return;
    if (ec) return closeNow();
    ssize_t rv = nghttp2_session_mem_recv(session_, in_.data(), n);
    if (rv < 0) {
      // Flooding, a bad preface or another fatal fault: say goodbye if possible, then close.
      nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
      fatal_ = true;
    }
    arm(opts().idleTimeout);
    flush();
    if (!closed_ && !fatal_ && nghttp2_session_want_read(session_)) read();
  }

  // Writes what nghttp2 has queued, one batch at a time.
  void flush() {
    if (writing_ || closed_) return;
    out_.clear();
    while (out_.size() < kWriteBatch) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return closeNow();
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (out_.empty()) {
      bool done = !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_);
      if (done || fatal_) closeNow();
      return;
    }
    writing_ = true;
    asio::async_write(stream_, asio::buffer(out_),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        self->writing_ = false;
                        if (ec) return self->closeNow();
                        self->arm(self->opts().idleTimeout);
                        self->flush();
                      });
  }

  // Closes the connection when it makes no progress for d while no handler runs, or when the
  // header deadline passes, whatever else happens.
  void arm(std::chrono::milliseconds d) {
    if (closed_) return;
    auto idleEnd = std::chrono::steady_clock::now() + d;
    timer_.expires_at(headerDeadline_ ? std::min(idleEnd, *headerDeadline_) : idleEnd);
    timer_.async_wait([self = shared_from_this(), d, idleEnd](beast::error_code ec) {
      if (ec || self->closed_) return;
      auto now = std::chrono::steady_clock::now();
      if (!self->headerDeadline_ || now < *self->headerDeadline_) {
        // Woken for a header deadline that has been lifted since: the idle time runs on.
        if (now < idleEnd)
          return self->arm(std::chrono::ceil<std::chrono::milliseconds>(idleEnd - now));
        if (self->running_ > 0) return self->arm(d);
      }
      nghttp2_session_terminate_session(self->session_, NGHTTP2_NO_ERROR);
      self->fatal_ = true;
      self->flush();
    });
  }

  void closeNow() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    for (auto& [id, st] : streams_) st.req.ctx.Cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(asio::ip::tcp::socket::shutdown_both,
                                                       ignored);
    beast::get_lowest_layer(stream_).close();
  }

  void dispatch(int32_t id, h2Stream& st);
  void respond(int32_t id, h2Stream& st, std::string method, Response res);
  void refuse(int32_t id, h2Stream& st, int status) {
    respond(id, st, "GET",
            Response{status, {}, std::to_string(status) + " " + std::string(StatusText(status))});
  }

  // nghttp2 callbacks: static functions forwarding to the connection.
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user);
  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* user);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int onFrameSend(nghttp2_session* s, const nghttp2_frame* frame, void* user);
  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user);
  static ssize_t readBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source*, void* user);

  ConnectionSlot slot_;
  TlsStream stream_;
  asio::steady_timer timer_;
  std::string remote_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, h2Stream> streams_;
  std::array<uint8_t, kReadBuffer> in_{};
  std::string out_;
  // The end of the read-header time of the header block being received (of the client's
  // preface and settings, at the start), as on HTTP/1.1: bytes trickling in, however often, do
  // not extend it. headerStream_ is that block's stream, 0 for the preface.
  std::optional<std::chrono::steady_clock::time_point> headerDeadline_;
  int32_t headerStream_ = 0;
  size_t bodyBytes_ = 0;  // request body bytes held by open streams
  int running_ = 0;       // handlers running for this connection
  bool writing_ = false;
  bool fatal_ = false;
  bool closed_ = false;
};

bool h2Conn::newSession() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrameRecv);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, onFrameSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onStreamClose);
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return false;
  }
  nghttp2_option_set_no_closed_streams(opt, 1);
  nghttp2_option_set_max_outbound_ack(opt, 256);
  nghttp2_option_set_max_settings(opt, 32);
  // Rapid reset: a client may cancel 2 * streams at once, then 33 a second, before GOAWAY.
  nghttp2_option_set_stream_reset_rate_limit(opt, 2 * opts().maxConcurrentStreams, 33);
  // CONTINUATION flood: a header block may span at most this many CONTINUATION frames.
  nghttp2_option_set_max_continuations(opt, 8);
  int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return false;
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, opts().maxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(opts().maxHeaderBytes)},
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
  };
  return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings,
                                 sizeof settings / sizeof settings[0]) == 0;
}

int h2Conn::onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  h2Conn& c = of(user);
  c.headerStream_ = frame->hd.stream_id;
  c.headerDeadline_ = std::chrono::steady_clock::now() + c.opts().readHeaderTimeout;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    c.streams_.try_emplace(frame->hd.stream_id);
  }
  return 0;
}

int h2Conn::onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                     size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  h2Conn& c = of(user);
  auto it = c.streams_.find(frame->hd.stream_id);
  if (it == c.streams_.end()) return 0;  // trailers and the like are not kept
  h2Stream& st = it->second;
  // The size of a header list as HTTP/2 counts it: name, value and 32 bytes per field.
  st.headerBytes += namelen + valuelen + 32;
  if (st.headerBytes > c.opts().maxHeaderBytes) st.headerTooLarge = true;
  if (st.headerTooLarge) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") {
    st.req.method = std::string(v);
  } else if (n == ":path") {
    st.target = std::string(v);
  } else if (n == ":authority") {
    st.req.host = std::string(v);
  } else if (n == "host") {
    if (st.req.host.empty()) st.req.host = std::string(v);
  } else if (n == "cookie") {
    st.cookies.emplace_back(v);
  } else if (n.empty() || n.front() != ':') {
    st.req.header.Add(n, v);
  }
  return 0;
}

int h2Conn::onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                   void* user) {
  h2Conn& c = of(user);
  auto it = c.streams_.find(id);
  if (it == c.streams_.end()) return 0;
  h2Stream& st = it->second;
  size_t limit = c.opts().maxBodyBytes;
  if (st.bodyTooLarge || st.answered) return 0;
  // One connection holds at most twice the body limit across its streams.
  if (st.req.body.size() + len > limit || c.bodyBytes_ + len > 2 * limit) {
    st.bodyTooLarge = true;
    c.bodyBytes_ -= st.req.body.size();
    st.req.body = std::string();
    c.refuse(id, st, 413);
    return 0;
  }
  st.req.body.append(reinterpret_cast<const char*>(data), len);
  c.bodyBytes_ += len;
  return 0;
}

int h2Conn::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  h2Conn& c = of(user);
  // A whole header block (or, at the start, the client's settings) ends its read-header time.
  bool settings = frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK);
  if ((frame->hd.type == NGHTTP2_HEADERS || settings) && frame->hd.stream_id == c.headerStream_) {
    c.headerDeadline_.reset();
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto it = c.streams_.find(frame->hd.stream_id);
  if (it == c.streams_.end() || it->second.answered) return 0;
  h2Stream& st = it->second;
  if (st.headerTooLarge) {
    c.refuse(frame->hd.stream_id, st, 431);
  } else if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
    c.dispatch(frame->hd.stream_id, st);
  }
  return 0;
}

int h2Conn::onFrameSend(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
  // A refused upload ends the stream once the answer is out, so the client stops sending.
  auto it = of(user).streams_.find(frame->hd.stream_id);
  if (it != of(user).streams_.end() && it->second.bodyTooLarge &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

int h2Conn::onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
  h2Conn& c = of(user);
  if (id == c.headerStream_) c.headerDeadline_.reset();  // a block cut short by a reset
  auto it = c.streams_.find(id);
  if (it == c.streams_.end()) return 0;
  it->second.req.ctx.Cancel();  // a handler still running for it may stop early
  c.bodyBytes_ -= it->second.req.body.size();
  c.streams_.erase(it);
  return 0;
}

ssize_t h2Conn::readBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                         nghttp2_data_source*, void* user) {
  h2Conn& c = of(user);
  auto it = c.streams_.find(id);
  if (it == c.streams_.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  h2Stream& st = it->second;
  size_t n = std::min(length, st.res.body.size() - st.sent);
  std::copy_n(st.res.body.data() + st.sent, n, buf);
  st.sent += n;
  if (st.sent == st.res.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

void h2Conn::dispatch(int32_t id, h2Stream& st) {
  st.answered = true;
  Request& r = st.req;
  r.proto = "HTTP/2.0";
  if (!st.cookies.empty()) r.header.Add("Cookie", Join(st.cookies, "; "));
  if (!ValidHost(r.host) || !SetTarget(r, st.target)) return refuse(id, st, 400);
  r.remoteAddr = remote_;
  r.tls = true;
  r.ctx = slot_.shared().root.WithCancel();
  ++running_;
  // The handler gets the body; the stream keeps the rest (and the context) for cancellation.
  bodyBytes_ -= r.body.size();
  std::string body = std::move(r.body);
  r.body = std::string();
  Request copy = r;
  copy.body = std::move(body);
  auto self = shared_from_this();
  slot_.shared().pool.Submit([self, id, copy = std::move(copy)]() mutable {
    Response res = RunHandler(self->slot_.shared().handler, copy);
    asio::post(self->stream_.get_executor(),
               [self, id, method = std::move(copy.method), res = std::move(res)]() mutable {
                 --self->running_;
                 auto it = self->streams_.find(id);
                 if (self->closed_ || it == self->streams_.end()) return;  // reset meanwhile
                 self->respond(id, it->second, std::move(method), std::move(res));
                 self->flush();
               });
  });
}

bool isConnectionSpecific(std::string_view lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade" || lower == "content-length";
}

void h2Conn::respond(int32_t id, h2Stream& st, std::string method, Response res) {
  st.answered = true;
  st.method = std::move(method);
  st.res = std::move(res);
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(st.res.status));
  bool hasDate = false;
  std::string length;
  for (const auto& [name, value] : st.res.header.Fields()) {
    std::string lower = AsciiLower(name);
    std::string v(TrimSpace(SanitizeFieldValue(value)));
    if (lower == "content-length") length = v;
    if (isConnectionSpecific(lower)) continue;
    if (!IsToken(lower) ||
        !nghttp2_check_header_value(reinterpret_cast<const uint8_t*>(v.data()), v.size())) {
      continue;
    }
    hasDate = hasDate || lower == "date";
    fields.emplace_back(std::move(lower), std::move(v));
  }
  if (!hasDate) fields.emplace_back("date", HTTPDate());
  bool noContent = st.res.status == 204 || st.res.status == 304;
  if (!st.res.body.empty() || st.method != "HEAD") length = std::to_string(st.res.body.size());
  if (!noContent && !length.empty() &&
      length.find_first_not_of("0123456789") == std::string::npos) {
    fields.emplace_back("content-length", length);
  }
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (auto& [n, v] : fields) {
    nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(n.data()),
                             reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                             NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider prd{};
  prd.read_callback = readBody;
  bool withBody = !Bodyless(st.res.status, st.method) && !st.res.body.empty();
  if (nghttp2_submit_response(session_, id, nva.data(), nva.size(), withBody ? &prd : nullptr) !=
      0) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
  }
}

}  // namespace

void ServeH2(ConnectionSlot slot, TlsStream stream, std::string remote) {
  std::make_shared<h2Conn>(std::move(slot), std::move(stream), std::move(remote))->start();
}

}  // namespace vantor::http::internal
