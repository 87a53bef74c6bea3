// The SDK's two error kinds. `Error` {Code, Message, Status} stands for configuration faults
// (code "config", status 500) and failed proofs ("verification_failed", 401); `RelayError` for
// everything between the SDK and the relay, transient when no answer came, the relay answered
// 500 or above, or its code is "rate_limited" or "temporarily_unavailable".
// Both travel as payloads of vantor::Error: Make... builds one, As<...>() finds one.
#pragma once

#include <string>

#include "lib/base/error.h"

namespace vantor::sdk {

struct Error {
  std::string Code;
  std::string Message;
  int Status = 500;
};

struct RelayError {
  std::string Code;
  std::string Message;
  int Status = 0;          // 0: no answer
  std::string RequestID;
  int64_t RetryAfter = 0;  // seconds

  // Code, ": " and Message.
  std::string Text() const { return Code + ": " + Message; }
  bool Transient() const {
    return Status == 0 || Status >= 500 || Code == "rate_limited" || Code == "temporarily_unavailable";
  }
};

// A vantor::Error whose text is the message and whose payload is the SDK error.
inline vantor::Error MakeError(std::string code, std::string message, int status) {
  std::string text = message;
  return vantor::Error::WithPayload(Error{std::move(code), std::move(message), status}, std::move(text));
}
inline vantor::Error ConfigError(std::string message) { return MakeError("config", std::move(message), 500); }
inline vantor::Error VerificationFailed(std::string message) {
  return MakeError("verification_failed", std::move(message), 401);
}
inline vantor::Error MakeRelayError(RelayError e) {
  std::string text = e.Text();
  return vantor::Error::WithPayload(std::move(e), std::move(text));
}

}  // namespace vantor::sdk
