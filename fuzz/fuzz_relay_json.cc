// libFuzzer entry for the relay's answers: the input is an HTTP answer from the relay (one byte
// choosing the status, a line holding the retry-after header, then the body) that a stand-in
// client hands to RelayClient's provider, create and read calls, and the body is also read
// directly into every record. Nothing may crash, leak or read out of bounds; a record that was
// read must write JSON that reads back into a record writing the same JSON.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/common.h"
#include "lib/base/context.h"
#include "lib/base/json.h"
#include "lib/http/client.h"
#include "sdk/client.h"

using namespace vantor;

namespace {

// The one answer of this input, to every request.
class AnswerClient final : public http::Client {
 public:
  explicit AnswerClient(http::ClientResponse res) : res_(std::move(res)) {}
  Result<http::ClientResponse> Do(const Context&, const http::ClientRequest&, size_t) override {
    return res_;
  }

 private:
  http::ClientResponse res_;
};

constexpr int kStatuses[] = {200, 201, 204, 400, 401, 404, 409, 410, 429, 500, 502, 503};

http::ClientResponse answerOf(std::string_view in) {
  http::ClientResponse res;
  res.status = 200;
  if (in.empty()) return res;
  res.status = kStatuses[static_cast<unsigned char>(in[0]) % std::size(kStatuses)];
  in.remove_prefix(1);
  size_t nl = in.find('\n');
  if (nl != std::string_view::npos) {
    res.header.Set("Retry-After", in.substr(0, nl));
    in.remove_prefix(nl + 1);
  }
  res.body = std::string(in);
  return res;
}

// Read, write, read again, write again: both writes agree.
template <typename Record>
void roundTrip(const json::value& v) {
  Record first;
  if (!sdk::FromJSON(v, first) || fuzz::HasDouble(v)) return;
  std::string written = json::Marshal(sdk::ToJSON(first));
  auto reread = json::Parse(written);
  VT_CHECK(reread.ok());
  Record second;
  VT_CHECK(sdk::FromJSON(*reread, second).ok());
  VT_CHECK(json::Marshal(sdk::ToJSON(second)) == written);
}

void fuzzRecords(std::string_view body) {
  auto v = json::Parse(body);
  if (!v) return;
  roundTrip<sdk::CreateTxnRes>(*v);
  roundTrip<sdk::TxnRes>(*v);
  roundTrip<sdk::TxnResult>(*v);
  roundTrip<sdk::ProviderInfo>(*v);
  roundTrip<sdk::MethodReq>(*v);
  roundTrip<sdk::CreateTxnReq>(*v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SilenceLogs();
  http::ClientResponse res = answerOf(fuzz::AsText(data, size));
  (void)sdk::retryAfterOf(res.header);
  fuzzRecords(res.body);
  sdk::RelayClient relay("https://relay.test", "demo", std::make_shared<AnswerClient>(res));
  Context ctx;
  (void)relay.Providers(ctx);
  (void)relay.CreateTransaction(ctx, sdk::CreateTxnReq{});
  (void)relay.GetTransaction(ctx, "t1");
  return 0;
}
