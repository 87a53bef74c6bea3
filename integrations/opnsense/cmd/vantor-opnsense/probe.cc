#include "integrations/opnsense/cmd/vantor-opnsense/probe.h"

#include <thread>

#include "integrations/opnsense/cmd/vantor-opnsense/main.h"

namespace vantor::opnsense {

Result<> Probe(int attempts, const std::vector<std::string>& addresses,
               std::shared_ptr<http::Client> client) {
  if (!client) {
    http::ClientOptions opts;
    opts.timeout = std::chrono::seconds(3);
    opts.insecureSkipVerify = true;
    client = http::NewClient(opts);
  }
  // With zero attempts the loop never runs, so this success is returned.
  Result<> last = Ok();
  for (int i = 1; i <= attempts; ++i) {
    if (i > 1) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    // Resetting each round means a round that passes after failed ones returns success; only the
    // final round's error is kept.
    last = Ok();
    for (const std::string& address : addresses) {
      http::ClientRequest req;
      req.url = address;
      Result<http::ClientResponse> resp = client->Do(Context(), req, 64 * 1024);
      if (!resp) {
        last = resp.error();
        break;
      }
      if (resp->status != 200) {
        last = Error(address + " answered " + std::to_string(resp->status));
        break;
      }
    }
    // The first round in which every address answered 200 ends the probe early.
    if (last) return last;
  }
  return last;
}

Result<> probe(int attempts) {
  return Probe(attempts, {"https://127.0.0.1:" + std::string(portText) + "/"});
}

}  // namespace vantor::opnsense
