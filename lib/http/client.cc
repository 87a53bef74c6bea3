// The libcurl Client: one easy handle per call taken from a small pool (each keeps its own
// connections and TLS sessions alive for reuse), the DNS cache shared across handles under locks.
#include "lib/http/client.h"

#include <curl/curl.h>
#include <openssl/pem.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

#include "lib/base/files.h"
#include "lib/base/strings.h"
#include "lib/http/internal/tls.h"

namespace vantor::http {
namespace {

// Upper bound on handles kept for reuse; handles returned beyond it are destroyed.
constexpr size_t kIdleHandles = 8;
// Where CA bundles live when libcurl names none: Debian, FreeBSD, others.
constexpr std::array<const char*, 3> kBundles = {"/etc/ssl/certs/ca-certificates.crt",
                                                 "/usr/local/share/certs/ca-root-nss.crt",
                                                 "/etc/ssl/cert.pem"};

using Easy = Owned<CURL, curl_easy_cleanup>;
using Slist = Owned<curl_slist, curl_slist_free_all>;

// State of one transfer, seen by the callbacks.
struct transfer {
  // Checked on progress callbacks so a cancelled or expired context stops the transfer.
  const Context* ctx = nullptr;
  // Cap on kept body bytes; res.body never grows past it.
  size_t limit = 0;
  ClientResponse res;
  bool cancelled = false;  // stopped because the context was done
};

// Write callback. The element-size argument is ignored and n is the byte count. Example: limit
// 1000 and a first chunk of 16384 bytes gives room 1000; those are kept, truncated is set, and
// returning 0 makes libcurl stop with a write error that Do turns back into success. With a limit
// of exactly the body size, room reaches 0 only after the last chunk, so truncated stays false; a
// limit of 0 truncates on the first chunk.
size_t onBody(char* data, size_t, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  size_t room = t->limit - t->res.body.size();
  if (n > room) {
    t->res.body.append(data, room);
    t->res.truncated = true;
    return 0;  // stop reading: the rest is not wanted
  }
  t->res.body.append(data, n);
  return n;
}

// Header callback, called once per line including the status line and the blank line that ends the
// block.
size_t onHeader(char* data, size_t, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  std::string_view line = TrimSpace(std::string_view(data, n));
  if (line.starts_with("HTTP/")) {
    // Only the last answer's fields survive, so a followed redirect leaves no Location from the
    // first answer.
    t->res.header = Header();  // a new answer (after 100 Continue or a redirect)
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    t->res.header.Add(TrimSpace(line.substr(0, colon)), TrimSpace(line.substr(colon + 1)));
  }
  return n;
}

// Any non-zero return aborts the transfer; cancelled records that the abort came from the context
// so Do can report its error.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<transfer*>(user);
  if (!t->ctx->Done()) return 0;
  t->cancelled = true;
  return 1;
}

// The system bundle followed by the extra CA file, or an error when caFile holds no certificate.
Result<std::string> caBundle(const std::string& caFile) {
  auto extra = ReadFile(caFile);
  if (!extra) return vantor::Error("read CA file: " + extra.error().Text());
  internal::BioPtr bio(BIO_new_mem_buf(extra->data(), static_cast<int>(extra->size())));
  internal::X509Ptr first(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  internal::SslErrorText("");
  if (!first) return vantor::Error("read CA file " + caFile + ": no PEM certificate");
  std::vector<std::string> candidates;
  // cainfo may be null when libcurl was built without a default path.
  if (const char* own = curl_version_info(CURLVERSION_NOW)->cainfo) candidates.emplace_back(own);
  candidates.insert(candidates.end(), kBundles.begin(), kBundles.end());
  for (const std::string& path : candidates) {
    if (auto system = ReadFile(path)) return *system + "\n" + *extra;
  }
  return *extra;
}

class curlClient final : public Client {
 public:
  // Global libcurl setup runs once per process. The share object carries only the DNS cache,
  // locked through lockShare and unlockShare with this client as user data. A CA file problem is
  // kept in setupError_ and returned by every Do instead of failing construction.
  explicit curlClient(const ClientOptions& o) : opts_(o) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    share_ = curl_share_init();
    VT_CHECK(share_ != nullptr);
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lockShare);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlockShare);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    // TLS sessions stay with their handle: a shared cache hands one live SSL_SESSION to
    // handshakes on several threads at once, and OpenSSL reads and frees it outside the lock.
    for (const auto& [from, to] : o.connectTo) {
      // curl_slist_append returns the head of the grown list, or null on failure.
      curl_slist* next = curl_slist_append(connectTo_.get(), (from + ":" + to).c_str());
      VT_CHECK(next != nullptr);
      (void)connectTo_.release();
      // The old head is released first because it is part of next; resetting without it would free
      // the list just appended to.
      connectTo_.reset(next);
    }
    if (!o.caFile.empty()) {
      auto bundle = caBundle(o.caFile);
      if (bundle) {
        caBlob_ = std::move(*bundle);
      } else {
        setupError_ = bundle.error();
      }
    }
  }

  ~curlClient() override {
    idle_.clear();  // handles go before the share they use
    curl_share_cleanup(share_);
  }

  Result<ClientResponse> Do(const Context& ctx, const ClientRequest& req,
                            size_t bodyLimit) override;

 private:
  // One mutex per kind of shared data; the access kind is ignored, so shared and exclusive access
  // both take the mutex.
  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<curlClient*>(user)->shareMu_[static_cast<size_t>(data) % kLocks].lock();
  }
  static void unlockShare(CURL*, curl_lock_data data, void* user) {
    static_cast<curlClient*>(user)->shareMu_[static_cast<size_t>(data) % kLocks].unlock();
  }

  // Last in, first out. The result is empty when curl_easy_init fails, which Do checks.
  Easy take() {
    std::lock_guard lock(poolMu_);
    if (idle_.empty()) return Easy(curl_easy_init());
    Easy e = std::move(idle_.back());
    idle_.pop_back();
    return e;
  }
  // Handles beyond kIdleHandles are freed when e goes out of scope here.
  void give(Easy e) {
    curl_easy_reset(e.get());  // options go; live connections and caches stay
    std::lock_guard lock(poolMu_);
    if (idle_.size() < kIdleHandles) idle_.push_back(std::move(e));
  }

  Result<> setup(CURL* e, const ClientRequest& req, transfer& t, curl_slist* headers,
                 std::chrono::milliseconds timeout, char* errbuf);

  // One slot per curl_lock_data value, so the modulo in the lock functions stays inside shareMu_.
  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  const ClientOptions opts_;
  // Set when the CA file could not be used; while set, every call fails before any request is
  // made.
  std::optional<vantor::Error> setupError_;
  // Passed to libcurl without a copy, so it must stay unchanged for the client's whole life.
  std::string caBlob_;
  Slist connectTo_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> shareMu_;
  std::mutex poolMu_;
  std::vector<Easy> idle_;
};

// The request header lines: the caller's, plus removals of what libcurl would add on its own.
Slist headerList(const ClientRequest& req) {
  Slist list;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    VT_CHECK(next != nullptr);
    (void)list.release();
    list.reset(next);
  };
  for (const auto& [name, value] : req.header.Fields()) {
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  add("Expect:");  // no 100-continue round trip
  // Without this, a request with a body and no caller Content-Type would get libcurl's form type.
  if (!req.body.empty() && !req.header.Has("Content-Type")) add("Content-Type:");
  return list;
}

Result<> curlClient::setup(CURL* e, const ClientRequest& req, transfer& t, curl_slist* headers,
                           std::chrono::milliseconds timeout, char* errbuf) {
  CURLcode rc = CURLE_OK;
  // After the first failure later options are skipped, and that first error is returned.
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, opt, value);
  };
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_URL, req.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROXY, "");  // no proxy from the environment: calls go where the URL says
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, opts_.followRedirects ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_SSL_VERIFYPEER, opts_.insecureSkipVerify ? 0L : 1L);
  set(CURLOPT_SSL_VERIFYHOST, opts_.insecureSkipVerify ? 0L : 2L);
  if (!caBlob_.empty()) {
    // The blob struct itself may go out of scope after setopt; the bytes it points to are the
    // member that lives on.
    curl_blob blob{caBlob_.data(), caBlob_.size(), CURL_BLOB_NOCOPY};
    set(CURLOPT_CAINFO_BLOB, &blob);
  }
  if (connectTo_) set(CURLOPT_CONNECT_TO, connectTo_.get());
  set(CURLOPT_SHARE, share_);
  // Zero or negative sets no libcurl timeout at all.
  if (timeout.count() > 0) set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, onProgress);
  set(CURLOPT_XFERINFODATA, &t);
  set(CURLOPT_WRITEFUNCTION, onBody);
  set(CURLOPT_WRITEDATA, &t);
  set(CURLOPT_HEADERFUNCTION, onHeader);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_HTTPHEADER, headers);
  // HEAD asks for no body; a GET without body is a plain GET; anything else sends the body as POST
  // data (a POST with none sends zero length), and every method other than POST replaces the
  // method name, including a GET with a body.
  if (req.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET" && req.body.empty()) {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    if (!req.body.empty() || req.method == "POST") {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      set(CURLOPT_POSTFIELDS, req.body.data());
    }
    if (req.method != "POST") set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (rc != CURLE_OK) return vantor::Error(curl_easy_strerror(rc));
  return Ok();
}

// Checks method, setup error and context, picks the tighter of the two time limits, runs the
// transfer on a pooled handle, and maps libcurl failures to the context's error when the context
// caused them.
Result<ClientResponse> curlClient::Do(const Context& ctx, const ClientRequest& req,
                                      size_t bodyLimit) {
  auto fail = [&](std::string_view reason) {
    return vantor::Error(req.method + " " + Quote(req.url) + ": " + std::string(reason));
  };
  // The method is sent as written in the request line, so CR or LF in it would start new lines
  // there.
  if (req.method.empty() || req.method.find_first_of(" \t\r\n") != std::string::npos) {
    return fail("invalid method");
  }
  if (setupError_) return fail(setupError_->Text());
  if (ctx.Done()) return fail(ctx.Err());
  std::chrono::milliseconds timeout = opts_.timeout;
  bool ctxBinds = false;  // the context's deadline comes before the client's own limit
  if (ctx.deadline()) {
    // Rounded up so a deadline 0.4 ms away still gives 1 ms rather than 0, which would mean no
    // limit.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*ctx.deadline() -
                                                             std::chrono::steady_clock::now());
    left = std::max(left, std::chrono::milliseconds(1));
    // Example: client limit 15000 ms and a deadline 200 ms away give 200 ms with ctxBinds set; a
    // client limit of 0 always takes the context's remaining time.
    if (timeout.count() <= 0 || left < timeout) timeout = left, ctxBinds = true;
  }
  Easy easy = take();
  if (!easy) return fail("out of memory");
  transfer t{&ctx, bodyLimit, {}};
  Slist headers = headerList(req);
  // libcurl writes its detailed message here; zeroed so an empty first byte means it wrote none.
  char errbuf[CURL_ERROR_SIZE] = {};
  if (auto r = setup(easy.get(), req, t, headers.get(), timeout, errbuf); !r) {
    return fail(r.error().Text());
  }
  CURLcode rc = curl_easy_perform(easy.get());
  long status = 0;
  // Read before give because after give the handle may already belong to another call.
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  give(std::move(easy));
  if (rc == CURLE_WRITE_ERROR && t.res.truncated) rc = CURLE_OK;  // stopped at the limit
  if (rc != CURLE_OK) {
    // A libcurl timeout counts as the context's only when the deadline was the limit given and the
    // context is now done; then the error reads like the context's, e.g. "context deadline
    // exceeded".
    if (t.cancelled || (ctxBinds && rc == CURLE_OPERATION_TIMEDOUT && ctx.Done())) {
      return fail(ctx.Done() ? ctx.Err() : "context canceled");
    }
    // The error buffer is usually more specific than the generic text for the code.
    return fail(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
  }
  t.res.status = static_cast<int>(status);
  return std::move(t.res);
}

}  // namespace

// Shared so that every caller can use one client and its handle pool from many threads.
std::shared_ptr<Client> NewClient(const ClientOptions& options) {
  return std::make_shared<curlClient>(options);
}

}  // namespace vantor::http
