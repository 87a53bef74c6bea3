/*
 * Builds a throw-away certificate authority and leaf certificates with OpenSSL and writes them as
 * PEM files into a temporary folder. New makes the folder, a self-signed CA whose key and
 * certificate stay in Impl, and ca.pem. Issue signs a fresh P-256 leaf with that CA key and writes
 * the leaf's certificate and key files. Both build certificates through newCert for the common
 * fields, addExt for extensions and pem for encoding. StartTestServer issues the "server" leaf and
 * starts a Server with it on a system-chosen loopback port. Issue relies on New having stored the
 * CA key and certificate in Impl.
 */
#include "lib/http/testing/pki.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include "lib/base/files.h"
#include "lib/http/internal/tls.h"

namespace vantor::http::testing {
namespace {

using internal::BioPtr;
using internal::PKeyPtr;
using internal::X509Ptr;
using BnPtr = Owned<BIGNUM, BN_free>;
using ExtPtr = Owned<X509_EXTENSION, X509_EXTENSION_free>;

// Prefixes "pki: " and appends OpenSSL's queued error text, or "failed" when the queue is empty.
vantor::Error sslError(std::string_view what) {
  return vantor::Error("pki: " + std::string(what) + ": " + internal::SslErrorText("failed"));
}

Result<PKeyPtr> newKey() {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return sslError("generate key");
  return key;
}

// A certificate with a random serial, valid from an hour ago for a day, signed later.
Result<X509Ptr> newCert(EVP_PKEY* key, std::string_view cn) {
  X509Ptr x(X509_new());
  BnPtr serial(BN_new());
  // Version value 2 means X.509 v3, which the extensions added later require. The serial has 127
  // random bits, so it stays positive. notBefore lies 3600 seconds before now and notAfter 24
  // hours after now.
  if (!x || !serial || X509_set_version(x.get(), 2) != 1 ||
      BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())) == nullptr ||
      X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(x.get()), 24 * 3600) == nullptr ||
      X509_set_pubkey(x.get(), key) != 1) {
    return sslError("new certificate");
  }
  // The subject gets only a CN; the caller sets the issuer name (the subject itself for the CA,
  // the CA's subject for leaves).
  X509_NAME* name = X509_get_subject_name(x.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(cn.data()),
                                 static_cast<int>(cn.size()), -1, 0) != 1) {
    return sslError("subject name");
  }
  return x;
}

Result<> addExt(X509* x, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  // Giving both issuer and subject lets values such as "hash" and "keyid:always" derive
  // identifiers from them; for the CA both are x.
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(x, ext.get(), -1) != 1) return sslError("extension " + value);
  return Ok();
}

Result<std::string> pem(X509* x, EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return sslError("bio");
  // Either part may be null; with both, the certificate is written before the key into the same
  // buffer.
  if (x != nullptr && PEM_write_bio_X509(bio.get(), x) != 1) return sslError("write PEM");
  if (key != nullptr &&
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return sslError("write PEM");
  }
  char* data = nullptr;
  // The data still belongs to the BIO, so it is copied into the string before bio is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// Chooses between IP: and DNS: entries, since a2i_IPADDRESS accepts IPv4 and IPv6 literals. The
// error it queues for a DNS name is cleared so it cannot show up in a later sslError.
bool isIP(const std::string& s) {
  Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> ip(a2i_IPADDRESS(s.c_str()));
  ERR_clear_error();
  return ip != nullptr;
}

}  // namespace

struct PKI::Impl {
  PKeyPtr key;
  X509Ptr cert;
};

PKI::PKI(std::unique_ptr<Impl> impl, std::string dir)
    : impl_(std::move(impl)), dir_(std::move(dir)) {}

// Removes the folder with every file in it; a failure is ignored.
PKI::~PKI() { (void)RemoveAll(dir_); }

std::string PKI::CAFile() const { return JoinPath(dir_, "ca.pem"); }

Result<std::unique_ptr<PKI>> PKI::New() {
  const char* tmp = getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): no test sets TMPDIR
  std::string tmpl = JoinPath(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", "vantor-pki-XXXXXX");
  // mkdtemp replaces the XXXXXX in place, so tmpl becomes the real folder path.
  if (mkdtemp(tmpl.data()) == nullptr) return SysErr("mkdtemp", tmpl, errno);
  auto impl = std::make_unique<Impl>();
  // The PKI owns the folder from here on, so each error return below removes it through the
  // destructor.
  std::unique_ptr<PKI> pki(new PKI(std::move(impl), tmpl));
  auto key = newKey();
  if (!key) return key.error();
  auto cert = newCert(key->get(), "vantor test CA");
  if (!cert) return cert.error();
  X509* x = cert->get();
  // Self-signed: the issuer name is the CA's own subject.
  if (X509_set_issuer_name(x, X509_get_subject_name(x)) != 1) return sslError("issuer");
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
                            std::pair{NID_subject_key_identifier, "hash"}}) {
    if (auto r = addExt(x, x, nid, value); !r) return r.error();
  }
  // X509_sign returns the signature size, and zero on failure.
  if (X509_sign(x, key->get(), EVP_sha256()) == 0) return sslError("sign CA");
  auto text = pem(x, nullptr);
  if (!text) return text.error();
  if (auto r = WriteFile(pki->CAFile(), *text); !r) return r.error();
  // Key and certificate are stored only after ca.pem has been written.
  pki->impl_->key = std::move(*key);
  pki->impl_->cert = std::move(*cert);
  return pki;
}

Result<LeafFiles> PKI::Issue(std::string_view name, const std::vector<std::string>& sans) {
  auto key = newKey();
  if (!key) return key.error();
  auto cert = newCert(key->get(), name);
  if (!cert) return cert.error();
  X509* x = cert->get();
  X509* ca = impl_->cert.get();
  if (X509_set_issuer_name(x, X509_get_subject_name(ca)) != 1) return sslError("issuer");
  std::string altNames;
  for (const std::string& san : sans) {
    if (!altNames.empty()) altNames += ',';
    altNames += (isIP(san) ? "IP:" : "DNS:") + san;
  }
  std::vector<std::pair<int, std::string>> exts = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_key_identifier, "hash"},
      {NID_authority_key_identifier, "keyid:always"},
  };
  // With no sans the leaf carries no subjectAltName extension at all.
  if (!altNames.empty()) exts.emplace_back(NID_subject_alt_name, altNames);
  for (const auto& [nid, value] : exts) {
    if (auto r = addExt(x, ca, nid, value); !r) return r.error();
  }
  // Signed with the CA's key, not the leaf's own key.
  if (X509_sign(x, impl_->key.get(), EVP_sha256()) == 0) return sslError("sign leaf");
  auto certPEM = pem(x, nullptr);
  auto keyPEM = pem(nullptr, key->get());
  if (!certPEM) return certPEM.error();
  if (!keyPEM) return keyPEM.error();
  // File names come straight from name, so issuing the same name again overwrites both files.
  LeafFiles files{JoinPath(dir_, std::string(name) + ".pem"),
                  JoinPath(dir_, std::string(name) + "-key.pem")};
  // The key file is written first; a failure on either write returns without removing what was
  // already written.
  if (auto r = WriteFile(files.key, *keyPEM); !r) return r.error();
  if (auto r = WriteFile(files.cert, *certPEM); !r) return r.error();
  return files;
}

Result<TestServer> StartTestServer(Handler handler, PKI& pki, ServerOptions opts) {
  auto leaf = pki.Issue("server", {"localhost", "127.0.0.1", "::1"});
  if (!leaf) return leaf.error();
  TestServer ts;
  // certs is created before the server starts, and TestServer's member order keeps it alive until
  // the server is gone.
  ts.certs = std::make_unique<Certs>(std::vector{std::pair{leaf->cert, leaf->key}});
  // Port 0 lets the system pick a free port, read back through Port().
  auto server = Server::Start("127.0.0.1:0", std::move(handler), ts.certs.get(), opts);
  if (!server) return server.error();
  ts.server = std::move(*server);
  ts.port = ts.server->Port();
  ts.url = "https://127.0.0.1:" + std::to_string(ts.port);
  return ts;
}

}  // namespace vantor::http::testing
