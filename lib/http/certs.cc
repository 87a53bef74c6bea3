// Certs: lazy loading and watching of the certificate files.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include "lib/base/files.h"
#include "lib/http/internal/tls.h"

namespace vantor::http {
namespace {

using namespace std::chrono_literals;

// Minimum gap between two examinations of the files once a certificate is held; with none held,
// every Get looks again.
constexpr auto kRecheck = 30s;

// The modification time of path, or nullopt when it cannot be examined.
std::optional<SysTime> modTime(const std::string& path) {
  // stat fills st only on success; the timestamp keeps its nanoseconds, so a replacement written
  // within the same second still shows a different time.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return SysTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                 std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// Reads both files into memory, takes the first PEM certificate as the leaf and every further one
// as the chain, then the key, and requires the key to match the leaf; each error is prefixed with
// the certificate path.
Result<std::shared_ptr<const CertifiedKey>> loadPair(const std::string& certPath,
                                                     const std::string& keyPath) {
  auto fail = [&](std::string_view why) {
    return vantor::Error("load certificate " + certPath + ": " + std::string(why));
  };
  auto certPEM = ReadFile(certPath);
  if (!certPEM) return fail(certPEM.error().Text());
  auto keyPEM = ReadFile(keyPath);
  if (!keyPEM) return fail(keyPEM.error().Text());

  auto ck = std::make_shared<CertifiedKey>();
  internal::BioPtr bio(BIO_new_mem_buf(certPEM->data(), static_cast<int>(certPEM->size())));
  if (!bio) return fail(internal::SslErrorText("out of memory"));
  ck->leaf.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!ck->leaf) return fail(internal::SslErrorText("no PEM certificate"));
  ck->chain.reset(sk_X509_new_null());
  if (!ck->chain) return fail(internal::SslErrorText("out of memory"));
  // The loop ends at the first read that yields no certificate, which leaves an error on the
  // OpenSSL queue.
  while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (sk_X509_push(ck->chain.get(), next) == 0) {
      X509_free(next);
      return fail(internal::SslErrorText("out of memory"));
    }
  }
  ERR_clear_error();  // the end of the file reads as "no start line"

  internal::BioPtr keyBio(BIO_new_mem_buf(keyPEM->data(), static_cast<int>(keyPEM->size())));
  if (!keyBio) return fail(internal::SslErrorText("out of memory"));
  ck->key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!ck->key) return fail(internal::SslErrorText("no PEM private key in " + keyPath));
  // Any result other than 1 means the key does not belong to the leaf, for example a new cert.pem
  // next to the old key.pem.
  if (X509_check_private_key(ck->leaf.get(), ck->key.get()) != 1) {
    return fail(internal::SslErrorText("private key does not match the certificate"));
  }
  // Converted to a pointer to const so that callers holding the served pair cannot change it while
  // another thread reads it.
  return std::shared_ptr<const CertifiedKey>(std::move(ck));
}

}  // namespace

Certs::Certs(std::vector<std::pair<std::string, std::string>> pairs, Clock now)
    : Pairs(std::move(pairs)), now(std::move(now)) {}

// All state (cert, path, mod, checked) is read and written under mu. checked is updated before the
// files are looked at, so a failed reload also waits kRecheck before the next try while an older
// certificate is held.
Result<std::shared_ptr<const CertifiedKey>> Certs::Get() {
  std::lock_guard lock(mu);
  SysTime t = now();
  // Example: examined at T, files replaced at T+10s; calls until T+29s return the cached pair, and
  // the first call at T+30s examines again.
  if (cert && t - checked < kRecheck) return cert;
  checked = t;
  // The first pair whose certificate file exists decides; if it fails to load, later pairs are not
  // tried.
  for (const auto& [certPath, keyPath] : Pairs) {
    std::optional<SysTime> m = modTime(certPath);
    if (!m) continue;
    // Reload is skipped only for the same path with the same modification time; touching the file
    // alone makes it load again, even with unchanged contents.
    if (cert && path == certPath && mod == *m) return cert;
    auto loaded = loadPair(certPath, keyPath);
    if (!loaded) {
      if (cert) return cert;  // a broken replacement: keep serving the old certificate
      return loaded.error();
    }
    cert = *loaded;
    path = certPath;
    mod = *m;
    return cert;
  }
  // Reached when no configured certificate file exists any more; an already loaded pair keeps
  // being served.
  if (cert) return cert;
  return vantor::Error("no certificate: none of the configured files exists");
}

}  // namespace vantor::http
