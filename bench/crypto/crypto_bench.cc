// The cryptography one sign-in costs the service at least, each operation alone (Google
// Benchmark). The counter per_signin says how many times one returning browser's sign-in does
// it; bench/figures.sh sums time x per_signin into the floor it compares the service with.
//
//   - the server's part of a full TLS handshake with the service's own SSL_CTX configuration and
//     a P-256 certificate (only the server's calls are timed, in thread CPU time; the client,
//     on memory BIOs in the same thread, is not),
//   - the RS256 result token (RSA 2048) for OPNsense's callback,
//   - the ID token's RS256 signature check (ES256 beside it for comparison: not per sign-in),
//   - sealing and opening the session cookie (AES-256-GCM),
//   - random values: flow, browser binding, state, nonce, pending record, session id, cookie
//     nonce and one more for the relay transaction.
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "lib/base/context.h"
#include "lib/base/json.h"
#include "lib/base/random.h"
#include "lib/base/time.h"
#include "lib/http/internal/tls.h"
#include "lib/http/testing/pki.h"
#include "lib/jose/jws.h"
#include "lib/jose/key.h"
#include "sdk/session.h"

namespace {

using namespace vantor;
namespace hi = vantor::http::internal;

template <typename T>
T must(Result<T> r) {
  if (!r) {
    (void)std::fprintf(stderr, "crypto_bench: %s\n", r.error().Text().c_str());
    std::abort();
  }
  return std::move(*r);
}

double threadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A server context set up as the service's listener sets up its own, and a client that trusts
// the throw-away CA and checks the host name, offering the browser's ALPN list.
struct Handshakes {
  Handshakes()
      : pki(must(http::testing::PKI::New())),
        leaf(must(pki->Issue("webgui", {"fw.example.test"}))),
        certs(std::vector<std::pair<std::string, std::string>>{{leaf.cert, leaf.key}}),
        server(SSL_CTX_new(TLS_server_method())),
        client(SSL_CTX_new(TLS_client_method())) {
    source.certs = &certs;
    static const unsigned char alpn[] = "\x02h2\x08http/1.1";
    if (!server || !client || !hi::ConfigureServerContext(server.get(), &source).ok() ||
        SSL_CTX_load_verify_locations(client.get(), pki->CAFile().c_str(), nullptr) != 1 ||
        SSL_CTX_set_alpn_protos(client.get(), alpn, sizeof alpn - 1) != 0) {
      (void)std::fprintf(stderr, "crypto_bench: TLS contexts: %s\n", hi::SslErrorText("").c_str());
      std::abort();
    }
    SSL_CTX_set_verify(client.get(), SSL_VERIFY_PEER, nullptr);
  }

  // One full handshake; returns the server's CPU seconds, or a negative value on failure.
  double Once() {
    hi::SslPtr c(SSL_new(client.get())), s(SSL_new(server.get()));
    BIO *bc = nullptr, *bs = nullptr;
    if (!c || !s || BIO_new_bio_pair(&bc, 0, &bs, 0) != 1) return -1;
    SSL_set_bio(c.get(), bc, bc);
    SSL_set_bio(s.get(), bs, bs);
    if (SSL_set_tlsext_host_name(c.get(), "fw.example.test") != 1 ||
        SSL_set1_host(c.get(), "fw.example.test") != 1) {
      return -1;
    }
    SSL_set_connect_state(c.get());
    SSL_set_accept_state(s.get());
    double serverSeconds = 0;
    bool clientDone = false, serverDone = false;
    for (int step = 0; step < 10 && !(clientDone && serverDone); ++step) {
      if (!clientDone) {
        int rc = SSL_do_handshake(c.get());
        clientDone = rc == 1;
        if (!clientDone && SSL_get_error(c.get(), rc) != SSL_ERROR_WANT_READ) return -1;
      }
      if (!serverDone) {
        double t0 = threadSeconds();
        int rc = SSL_do_handshake(s.get());
        serverSeconds += threadSeconds() - t0;
        serverDone = rc == 1;
        if (!serverDone && SSL_get_error(s.get(), rc) != SSL_ERROR_WANT_READ) return -1;
      }
    }
    return clientDone && serverDone ? serverSeconds : -1;
  }

  std::unique_ptr<http::testing::PKI> pki;
  http::testing::LeafFiles leaf;
  http::Certs certs;
  hi::CertSource source;
  hi::SslCtxPtr server, client;
};

void TLSHandshakeServer(benchmark::State& state) {
  static Handshakes h;
  for ([[maybe_unused]] auto _ : state) {
    double seconds = h.Once();
    if (seconds < 0) {
      state.SkipWithError(("handshake failed: " + hi::SslErrorText("")).c_str());
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.counters["per_signin"] = 1;
}
BENCHMARK(TLSHandshakeServer)->UseManualTime();

// The result token's payload as the service writes it.
const std::string kResult =
    R"({"exp":1767225660,"iat":1767225600,"state":"opnsense-state-0123456789","sub":"alice"})";

void ResultTokenSignRS256(benchmark::State& state) {
  static const jose::Key key = must(jose::Key::GenerateRSA(2048));
  for ([[maybe_unused]] auto _ : state) {
    benchmark::DoNotOptimize(must(jose::Sign("RS256", key, json::object{{"typ", "JWT"}}, kResult)));
  }
  state.counters["per_signin"] = 1;
}
BENCHMARK(ResultTokenSignRS256);

// An ID token of the size and shape Google issues: parsed, then its signature checked.
void verifyIDToken(benchmark::State& state, const jose::Key& key, const char* alg) {
  json::object claims = {{"iss", "https://accounts.google.com"},
                         {"azp", "relay-google-client"},
                         {"aud", "relay-google-client"},
                         {"sub", "110169484474386276334"},
                         {"email", "alice@example.test"},
                         {"email_verified", true},
                         {"nonce", "bm9uY2Utbm9uY2Utbm9uY2U"},
                         {"name", "Alice Example"},
                         {"picture", "https://lh3.example.test/a/ACg8ocJ0b1Xy2Z=s96-c"},
                         {"given_name", "Alice"},
                         {"family_name", "Example"},
                         {"iat", 1767225600},
                         {"exp", 1767229200}};
  const std::string token = must(
      jose::Sign(alg, key, json::object{{"kid", "k1"}, {"typ", "JWT"}}, json::Marshal(claims)));
  for ([[maybe_unused]] auto _ : state) {
    jose::JWS jws = must(jose::Parse(token));
    if (!jose::Verify(jws, key, {alg}).ok()) {
      state.SkipWithError("ID token does not verify");
      break;
    }
  }
}

void IDTokenVerifyRS256(benchmark::State& state) {
  static const jose::Key key = must(jose::Key::GenerateRSA(2048));
  verifyIDToken(state, key, "RS256");
  state.counters["per_signin"] = 1;
}
BENCHMARK(IDTokenVerifyRS256);

void IDTokenVerifyES256(benchmark::State& state) {
  static const jose::Key key = must(jose::Key::GenerateEC(jose::Curve::kP256));
  verifyIDToken(state, key, "ES256");
  state.counters["per_signin"] = 0;
}
BENCHMARK(IDTokenVerifyES256);

sdk::SessionRecord sessionRecord() {
  sdk::SessionRecord r;
  r.User.Sub = "110169484474386276334";
  r.User.Email = "alice@example.test";
  r.User.Name = "Alice Example";
  r.User.Picture = "https://lh3.example.test/a/ACg8ocJ0b1Xy2Z=s96-c";
  r.User.Extra["provider"] = "google";
  r.Exp = UnixSeconds(Now()) + 3600;  // alive: an expired record opens as no session
  return r;
}

std::shared_ptr<sdk::CookieStore> cookieStore() {
  static const std::shared_ptr<sdk::CookieStore> store = must(sdk::NewCookieStore(RandomBytes(32)));
  return store;
}

void SessionCookieSeal(benchmark::State& state) {
  const sdk::SessionRecord r = sessionRecord();
  for ([[maybe_unused]] auto _ : state) {
    benchmark::DoNotOptimize(must(cookieStore()->Encode(Context(), "", r)));
  }
  state.counters["per_signin"] = 1;
}
BENCHMARK(SessionCookieSeal);

void SessionCookieOpen(benchmark::State& state) {
  const std::string sealed = must(cookieStore()->Encode(Context(), "", sessionRecord()));
  for ([[maybe_unused]] auto _ : state) {
    auto rec = must(cookieStore()->Get(Context(), sealed));
    if (!rec) {
      state.SkipWithError("sealed cookie does not open");
      break;
    }
  }
  state.counters["per_signin"] = 1;
}
BENCHMARK(SessionCookieOpen);

void RandomValue(benchmark::State& state) {
  for ([[maybe_unused]] auto _ : state) benchmark::DoNotOptimize(RandomBytes(24));
  state.counters["per_signin"] = 8;
}
BENCHMARK(RandomValue);

}  // namespace

BENCHMARK_MAIN();
