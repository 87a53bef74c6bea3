// The local-service probe: does the service answer its ready page? Used by setup (40 attempts)
// and status (one). The service presents the web GUI's certificate, which is not issued for
// 127.0.0.1, so this one client does not verify certificates; it sends no secret and reads
// nothing but the status. Thread-compatible.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/http/client.h"

namespace vantor::opnsense {

// Up to `attempts` rounds, 250 ms apart; a round fetches every address with GET (3-second limit
// each) and succeeds when all answer 200. Returns success, or the last round's error: the
// client's error, or "<address> answered <status>". Zero attempts: success.
// client: the HTTP client to use; none makes the probe's own.
Result<> Probe(int attempts, const std::vector<std::string>& addresses,
               std::shared_ptr<http::Client> client = nullptr);

}  // namespace vantor::opnsense
