#include "sdk/providers.h"

namespace vantor::sdk {

Provider Managed() {
  Provider p;
  p.mode_ = "managed";
  return p;
}

Provider BYO(std::string clientID, std::string clientSecret, std::vector<ByoOption> options) {
  Provider p;
  p.mode_ = "byo";
  p.clientID_ = std::move(clientID);
  p.clientSecret_ = std::move(clientSecret);
  for (const ByoOption& o : options) o(p);
  return p;
}

ByoOption WithIssuer(std::string issuer) {
  return [issuer = std::move(issuer)](Provider& p) { p.issuer_ = issuer; };
}

ByoOption WithApple(std::string teamID, std::string keyID, std::string privateKeyPath) {
  return [=](Provider& p) {
    p.teamID_ = teamID;
    p.keyID_ = keyID;
    p.privateKeyPath_ = privateKeyPath;
  };
}

}  // namespace vantor::sdk
