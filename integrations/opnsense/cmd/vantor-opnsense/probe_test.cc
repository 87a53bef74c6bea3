#include "integrations/opnsense/cmd/vantor-opnsense/probe.h"

#include <gtest/gtest.h>

#include <atomic>

#include "lib/http/testing/pki.h"

namespace vantor::opnsense {
namespace {

TEST(Probe, AnswersAndFailures) {
  auto pki = http::testing::PKI::New();
  ASSERT_TRUE(pki.ok());
  std::atomic<int> status{200};
  std::atomic<int> hits{0};
  auto srv = http::testing::StartTestServer(
      [&](http::ResponseWriter& w, http::Request&) {
        ++hits;
        w.WriteHeader(status);
        w.Write("ready");
      },
      **pki);
  ASSERT_TRUE(srv.ok()) << srv.error().Text();
  std::string addr = srv->url + "/";

  EXPECT_TRUE(Probe(1, {addr}).ok());  // the probe's own client does not need the test CA
  EXPECT_TRUE(Probe(0, {"https://127.0.0.1:1/"}).ok());  // zero attempts: success

  status = 503;
  hits = 0;
  Result<> r = Probe(3, {addr});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), addr + " answered 503");
  EXPECT_EQ(hits.load(), 3);  // every attempt asks again

  // A failed address ends the round: the second one is not fetched.
  hits = 0;
  EXPECT_FALSE(Probe(1, {addr, addr}).ok());
  EXPECT_EQ(hits.load(), 1);

  srv->server->Stop();
  Result<> down = Probe(2, {addr});
  ASSERT_FALSE(down.ok());
  EXPECT_NE(down.error().Text().find(addr), std::string::npos) << down.error().Text();
}

}  // namespace
}  // namespace vantor::opnsense
