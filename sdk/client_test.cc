/*
 * Tests RelayClient against a scripted http::Client that replays queued replies first in, first
 * out, and records each request with the body limit it was given. The cases cover how error
 * answers become RelayError values and which of them are transient, how the retry-after header is
 * read, the URLs, headers and JSON bodies sent, path escaping, both accepted shapes of the
 * provider list, and WaitForResult's handling of a past deadline, an expiry answer, a lasting
 * error and a cancelled context. The table loops and the WaitForResult cases build a fresh Fixture
 * each time, so queued replies and recorded requests never carry from one case to the next.
 */
#include "sdk/client.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

namespace vantor::sdk {
namespace {

// Answers requests from a script and records them.
class ScriptedClient : public http::Client {
 public:
  // One scripted answer; when transportError is set, Do fails with it as though no answer came,
  // and the other members are ignored.
  struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> transportError;
  };

  void Push(Reply r) {
    std::lock_guard l(mu);
    replies.push_back(std::move(r));
  }

  // The request and its limit are recorded before the queue is checked, so a call that finds
  // nothing queued still shows up in requests.
  vantor::Result<http::ClientResponse> Do(const Context&, const http::ClientRequest& req,
                                          size_t bodyLimit) override {
    std::lock_guard l(mu);
    requests.push_back(req);
    limits.push_back(bodyLimit);
    // A call with nothing queued fails like a transport error, which lets the WaitForResult cases
    // that queue nothing prove the relay was not asked by checking that requests stays empty.
    if (replies.empty()) return vantor::Error("no scripted reply");
    Reply r = replies.front();
    replies.pop_front();
    if (r.transportError) return vantor::Error(*r.transportError);
    http::ClientResponse resp;
    resp.status = r.status;
    // The body is cut at bodyLimit and marked truncated when it was longer, the way the
    // oversized-body step below sees a 1 MiB cut.
    resp.body = r.body.substr(0, bodyLimit);
    resp.truncated = r.body.size() > bodyLimit;
    for (auto& [k, v] : r.headers) resp.header.Add(k, v);
    return resp;
  }

  std::mutex mu;
  std::deque<Reply> replies;
  std::vector<http::ClientRequest> requests;
  std::vector<size_t> limits;
};

struct Fixture {
  std::shared_ptr<ScriptedClient> hc = std::make_shared<ScriptedClient>();
  // The slug "acme" is what the expected transaction URLs below are built from.
  RelayClient rc{"https://api.example.test", "acme", hc};
};

// Each row pairs one scripted answer with the RelayError fields and Transient() result it must
// give; an empty expected Message is left unchecked. A 404 without a body becomes
// "temporarily_unavailable" and so is transient by its code, while the 503 row keeps the relay's
// own code and is transient by its status alone.
TEST(RelayClient, ErrorAnswers) {
  struct Case {
    const char* what = nullptr;
    ScriptedClient::Reply reply;
    RelayError want;
    bool transient = false;
  } cases[] = {
      {"rate limited with a body and retry-after",
       {429, R"({"error":{"code":"rate_limited","message":"slow down","request_id":"r-1"}})", {{"Retry-After", "7"}}, {}},
       {"rate_limited", "slow down", 429, "r-1", 7}, true},
      {"404 without a body is transient by its code",
       {404, "", {}, {}}, {"temporarily_unavailable", "relay returned 404", 404, "", 0}, true},
      {"400 with its own code is not transient",
       {400, R"({"error":{"code":"bad_request","message":"no"}})", {}, {}}, {"bad_request", "no", 400, "", 0}, false},
      {"503 is transient whatever its code",
       {503, R"({"error":{"code":"maintenance"}})", {}, {}}, {"maintenance", "relay returned 503", 503, "", 0}, true},
      {"a refused connection",
       {0, "", {}, std::string("connection refused")},
       {"temporarily_unavailable", "relay unreachable: connection refused", 0, "", 0}, true},
      {"200 with invalid JSON",
       {200, "{nope", {}, {}}, {"temporarily_unavailable", "", 200, "", 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.hc->Push(c.reply);
    auto r = f.rc.GetTransaction(Context(), "t1");
    ASSERT_FALSE(r.ok());
    const RelayError* e = r.error().As<RelayError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, c.want.Code);
    if (!c.want.Message.empty()) {
      EXPECT_EQ(e->Message, c.want.Message);
    }
    EXPECT_EQ(e->Status, c.want.Status);
    EXPECT_EQ(e->RequestID, c.want.RequestID);
    EXPECT_EQ(e->RetryAfter, c.want.RetryAfter);
    EXPECT_EQ(e->Transient(), c.transient);
    // The outer error's text is Code, ": " and Message, as MakeRelayError builds it.
    EXPECT_EQ(r.error().Text(), e->Code + ": " + e->Message);
  }
  // The invalid-JSON row left its message unchecked because its end is the parser's text; only its
  // prefix is checked here, rfind at position 0 being a starts-with test.
  Fixture f;
  f.hc->Push({200, "{nope", {}, {}});
  auto r = f.rc.GetTransaction(Context(), "t1");
  EXPECT_EQ(r.error().As<RelayError>()->Message.rfind("malformed relay response: ", 0), 0u);
}

// Only a positive decimal integer counts: "7" gives 7, while zero, a negative number, a word, an
// HTTP date and a missing header all give 0.
TEST(RelayClient, RetryAfterHeader) {
  struct Case {
    std::string header;
    int64_t want;
  } cases[] = {{"7", 7}, {"0", 0}, {"-3", 0}, {"soon", 0}, {"Wed, 21 Oct 2026 07:28:00 GMT", 0}, {"", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    http::Header h;
    // The empty case leaves the header unset, so absence is what gets tested.
    if (!c.header.empty()) h.Set("Retry-After", c.header);
    EXPECT_EQ(retryAfterOf(h), c.want);
  }
}

// One fixture serves every step, so requests.back() is always the latest call and requests.size()
// counts the calls made so far.
TEST(RelayClient, RequestsAndDecoding) {
  Fixture f;
  f.hc->Push({200, R"({"id":"t/1?","browser_url":"https://acme.login.example.test/t/1","expires_at":"2026-12-16T08:00:00Z"})", {}, {}});
  CreateTxnReq req;
  MethodReq m;
  m.Type = "oauth";
  m.Provider = "google";
  m.Mode = "managed";
  m.State = "s";
  m.Nonce = "n";
  req.Methods.push_back(m);
  req.TTLSec = 300;
  req.ReturnURL = "https://fw:7443/done?flow=x";
  auto res = f.rc.CreateTransaction(Context(), req);
  ASSERT_TRUE(res.ok()) << res.error().Text();
  // This id holds "/" and "?", and is reused below to check that path segments are escaped.
  EXPECT_EQ(res->ID, "t/1?");
  const http::ClientRequest& sent = f.hc->requests.back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.url, "https://api.example.test/v1/services/acme/transactions");
  EXPECT_EQ(sent.header.Get("Accept"), "application/json");
  EXPECT_EQ(sent.header.Get("Content-Type"), "application/json");
  // Members appear in declaration order, and the empty ones (authorize_url, action, options,
  // message) are left out of the body entirely.
  EXPECT_EQ(sent.body,
            R"({"methods":[{"type":"oauth","provider":"google","mode":"managed","state":"s","nonce":"n"}],)"
            R"("ttl_sec":300,"return_url":"https://fw:7443/done?flow=x"})");
  // 1048576 is 1 << 20, the 1 MiB answer limit.
  EXPECT_EQ(f.hc->limits.back(), 1048576u);

  // Path segments are escaped.
  f.hc->Push({200, R"({"status":"pending"})", {{"Retry-After", "3"}}, {}});
  auto pending = f.rc.GetTransaction(Context(), "t/1?");
  ASSERT_TRUE(pending.ok());
  // "/" becomes %2F and "?" becomes %3F, so the id stays a single path segment.
  EXPECT_EQ(f.hc->requests.back().url, "https://api.example.test/v1/transactions/t%2F1%3F");
  EXPECT_EQ(pending->RetryAfter, 3);  // from the header when the body has none
  f.hc->Push({200, R"({"status":"pending","retry_after":5})", {{"Retry-After", "3"}}, {}});
  // Pushing a reply adds no request; two calls have been made so far.
  EXPECT_EQ(f.hc->requests.size(), 2u);
  // A retry_after of 5 in the body wins over the header's 3.
  EXPECT_EQ(f.rc.GetTransaction(Context(), "t")->RetryAfter, 5);

  // An empty 200 body succeeds with zero values.
  f.hc->Push({200, "", {}, {}});
  auto empty = f.rc.GetTransaction(Context(), "t");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Status, "");

  f.hc->Push({200, R"({"status":"completed","method":1,"result":{"type":"passkey","action":"authenticate","response":{"id":"x"}}})", {}, {}});
  auto done = f.rc.GetTransaction(Context(), "t");
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->Method, 1);
  ASSERT_TRUE(done->Result.has_value());
  // The passkey response is kept as a JSON object and marshals back to the same text.
  EXPECT_EQ(json::Marshal(done->Result->Response), R"({"id":"x"})");

  // A body over 1 MiB is cut and then fails to decode.
  f.hc->Push({200, "{\"status\":\"" + std::string(1 << 20, 'x') + "\"}", {}, {}});
  EXPECT_FALSE(f.rc.GetTransaction(Context(), "t").ok());
}

// Both the bare array and the {"providers": ...} wrapper decode to the same one-entry list, while
// a JSON string is neither and fails.
TEST(RelayClient, ProvidersBothForms) {
  for (const std::string& body :
       {std::string(R"([{"id":"github","managed":true,"scopes":["a"]}])"),
        std::string(R"({"providers":[{"id":"github","managed":true,"scopes":["a"]}]})")}) {
    SCOPED_TRACE(body);
    Fixture f;
    f.hc->Push({200, body, {}, {}});
    auto list = f.rc.Providers(Context());
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].ID, "github");
    EXPECT_TRUE((*list)[0].Managed);
  }
  Fixture f;
  f.hc->Push({200, R"("nope")", {}, {}});
  EXPECT_FALSE(f.rc.Providers(Context()).ok());
}

TEST(RelayClient, WaitForResult) {
  Fixture past;
  // With the deadline already one second past, the call answers "expired" at once.
  auto expired = past.rc.WaitForResult(Context(), "t", Now() - std::chrono::seconds(1));
  ASSERT_TRUE(expired.ok());
  EXPECT_EQ(expired->Status, "expired");
  EXPECT_TRUE(past.hc->requests.empty());  // the relay is not asked

  Fixture gone;
  // A 410 answer with code transaction_expired ends the wait with a successful "expired" status
  // rather than an error.
  gone.hc->Push({410, R"({"error":{"code":"transaction_expired"}})", {}, {}});
  auto g = gone.rc.WaitForResult(Context(), "t", Now() + std::chrono::seconds(10));
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->Status, "expired");

  Fixture notFound;
  // "not_found" at 404 is not transient, so its error comes back as it is; only one reply is
  // queued.
  notFound.hc->Push({404, R"({"error":{"code":"not_found","message":"unknown"}})", {}, {}});
  auto nf = notFound.rc.WaitForResult(Context(), "t", Now() + std::chrono::seconds(10));
  ASSERT_FALSE(nf.ok());
  EXPECT_EQ(nf.error().As<RelayError>()->Code, "not_found");

  Fixture cancelled;
  // The context is cancelled before the call, and the error text is exactly "context canceled".
  Context ctx = Context().WithCancel();
  ctx.Cancel();
  auto c = cancelled.rc.WaitForResult(ctx, "t", Now() + std::chrono::seconds(10));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "context canceled");
}

}  // namespace
}  // namespace vantor::sdk
