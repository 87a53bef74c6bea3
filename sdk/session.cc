/*
 * Stores sessions in two ways behind one interface. MemoryStore keeps records in a mutex-guarded
 * map keyed by the SHA-256 digest of the session id, dropping expired records when they are read
 * and sweeping them in bulk once the map grows past 1000 entries. CookieStore keeps no state:
 * Encode turns the record into JSON, seals it with AES-256-GCM under a fresh nonce and
 * base64url-encodes nonce, ciphertext and tag, while Get reverses those steps and turns every
 * failure into "no session". The JSON helpers and alive are shared by both paths, and the key-file
 * constructor either loads a stored key or writes a new one.
 */
#include "sdk/session.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "lib/base/encoding.h"
#include "lib/base/files.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "sdk/errors.h"

namespace vantor::sdk {
namespace {

constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;
constexpr size_t kMaxCookie = 4096;
// Additional data of every sealed session: binds the ciphertext to its purpose.
constexpr std::string_view kLabel = "vantor.sess1";
static_assert(kLabel.size() == 12);

// Frees the OpenSSL context on every return path; p can be null if allocation failed, which both
// seal and open check first.
struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* u8(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// The result is the ciphertext followed by the 16-byte tag; GCM does not pad, so its length is
// plain.size() + 16.
std::optional<std::string> seal(std::string_view key, std::string_view nonce, std::string_view plain) {
  CipherCtx c;
  std::string out(plain.size() + kTag, '\0');
  int len = 0, fin = 0;
  // The order is required: choose the cipher, set the nonce length, then load key and nonce, feed
  // the label as additional data with a null output, and only then the plaintext.
  if (c.p == nullptr || EVP_EncryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(c.p, nullptr, nullptr, u8(key), u8(nonce)) != 1 ||
      EVP_EncryptUpdate(c.p, nullptr, &len, u8(kLabel), int(kLabel.size())) != 1 ||
      EVP_EncryptUpdate(c.p, u8(out), &len, u8(plain), int(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.p, u8(out) + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, int(kTag), u8(out) + plain.size()) != 1) {
    return std::nullopt;
  }
  return out;
}

// Any change to the ciphertext, tag, nonce, key or label makes the final step fail, so callers see
// only nullopt.
std::optional<std::string> open(std::string_view key, std::string_view nonce, std::string_view sealed) {
  if (sealed.size() < kTag) return std::nullopt;
  std::string_view body = sealed.substr(0, sealed.size() - kTag);
  // The tag is copied because SET_TAG takes a writable pointer.
  std::string tag(sealed.substr(body.size()));
  std::string out(body.size(), '\0');
  CipherCtx c;
  int len = 0, fin = 0;
  if (c.p == nullptr || EVP_DecryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(c.p, nullptr, nullptr, u8(key), u8(nonce)) != 1 ||
      EVP_DecryptUpdate(c.p, nullptr, &len, u8(kLabel), int(kLabel.size())) != 1 ||
      EVP_DecryptUpdate(c.p, u8(out), &len, u8(body), int(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, int(kTag), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.p, u8(out) + len, &fin) != 1) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

json::value ToJSON(const User& u) {
  // Starting from Extra and then overwriting lets the named fields win; an empty Email leaves any
  // "email" already in Extra.
  json::object o = u.Extra;
  o["sub"] = u.Sub;
  if (!u.Email.empty()) o["email"] = u.Email;
  if (!u.Name.empty()) o["name"] = u.Name;
  if (!u.Picture.empty()) o["picture"] = u.Picture;
  return json::Sorted(o);
}

vantor::Result<> FromJSON(const json::value& v, User& u) {
  if (!v.is_object()) {
    return vantor::Error("json: cannot unmarshal " + std::string(json::KindName(v)) + " into user");
  }
  json::object m = v.get_object();
  // Each named key is removed whether or not it held a string, so a non-string "sub" such as 7
  // becomes an empty Sub and does not reach Extra.
  auto take = [&](const char* key, std::string& field) {
    auto it = m.find(key);
    field = (it != m.end() && it->value().is_string()) ? std::string(it->value().get_string()) : "";
    if (it != m.end()) m.erase(it);
  };
  take("sub", u.Sub);
  take("email", u.Email);
  take("name", u.Name);
  take("picture", u.Picture);
  // When nothing remains, u.Extra keeps whatever it held before the call.
  if (!m.empty()) u.Extra = std::move(m);
  return Ok();
}

json::value ToJSON(const SessionRecord& r) {
  json::object o;
  o["user"] = ToJSON(r.User);
  o["exp"] = r.Exp;
  return o;
}

vantor::Result<> FromJSON(const json::value& v, SessionRecord& r) {
  auto rd = json::Reader::Of(v, "session");
  if (!rd) return rd.error();
  rd->Int("exp", r.Exp);
  // The reader's result is checked before "user" is read, so a bad "exp" rejects the whole record;
  // a missing "user" leaves r.User as it was.
  if (auto d = rd->Done(); !d) return d;
  if (const json::value* u = rd->Get("user")) return FromJSON(*u, r.User);
  return Ok();
}

std::string digest(std::string_view s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(u8(s), s.size(), md);
  return Base64URL(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

// The comparison is strict: a record whose Exp equals the current second is already dead.
bool alive(const std::optional<SessionRecord>& r) { return r.has_value() && UnixSeconds(Now()) < r->Exp; }

vantor::Result<std::optional<SessionRecord>> MemoryStore::Get(const Context&, const std::string& id) {
  std::lock_guard lock(mu);
  auto it = m.find(digest(id));
  if (it == m.end()) return std::optional<SessionRecord>();
  // Expired records are removed lazily here, so Get never returns a dead one.
  if (!alive(it->second)) {
    m.erase(it);
    return std::optional<SessionRecord>();
  }
  return std::optional<SessionRecord>(it->second);
}

vantor::Result<> MemoryStore::Set(const Context&, const std::string& id, const SessionRecord& r) {
  std::lock_guard lock(mu);
  // The sweep runs before inserting and only above 1000 entries, so 1001 dead records plus one
  // fresh Set leave exactly one.
  if (m.size() > 1000) {
    std::erase_if(m, [](const auto& kv) { return !alive(kv.second); });
  }
  m[digest(id)] = r;
  return Ok();
}

vantor::Result<> MemoryStore::Delete(const Context&, const std::string& id) {
  std::lock_guard lock(mu);
  m.erase(digest(id));
  return Ok();
}

size_t MemoryStore::size() {
  std::lock_guard lock(mu);
  return m.size();
}

CookieStore::~CookieStore() { OPENSSL_cleanse(key_.data(), key_.size()); }

vantor::Result<std::optional<SessionRecord>> CookieStore::Get(const Context&, const std::string& value) {
  std::optional<SessionRecord> none;
  // The length is checked before decoding so oversized input is dropped without work.
  if (value.size() > kMaxCookie) return none;
  std::optional<std::string> raw = DecodeBase64URL(value);
  if (!raw || raw->size() < kNonce) return none;
  std::optional<std::string> plain =
      open(key_, std::string_view(*raw).substr(0, kNonce), std::string_view(*raw).substr(kNonce));
  if (!plain) return none;
  vantor::Result<json::value> v = json::Parse(*plain);
  SessionRecord r;
  // Unparsable JSON or a record that does not read is treated like a forged cookie: no session, no
  // error.
  if (!v || !FromJSON(*v, r)) return none;
  if (!alive(r)) return none;
  return std::optional<SessionRecord>(std::move(r));
}

// Both are no-ops because the whole record travels in the cookie value.
vantor::Result<> CookieStore::Set(const Context&, const std::string&, const SessionRecord&) { return Ok(); }
vantor::Result<> CookieStore::Delete(const Context&, const std::string&) { return Ok(); }

vantor::Result<std::string> CookieStore::Encode(const Context&, const std::string&, const SessionRecord& r) {
  // A fresh random nonce per call means the same record seals to different values each time.
  std::string nonce = RandomBytes(kNonce);
  std::optional<std::string> sealed = seal(key_, nonce, json::Marshal(ToJSON(r)));
  if (!sealed) return vantor::Error("cannot seal the session");
  std::string value = Base64URL(nonce + *sealed);
  // The limit applies to the encoded text: 4096 unpadded base64url characters hold 3072 bytes, so
  // with 12 bytes of nonce and 16 of tag the JSON may be at most 3044 bytes.
  if (value.size() > kMaxCookie) {
    return MakeError("session_too_large",
                     "the sealed session cookie exceeds " + std::to_string(kMaxCookie) +
                         " bytes; use a server-side store",
                     500);
  }
  return value;
}

vantor::Result<std::shared_ptr<CookieStore>> NewCookieStore(std::string_view key) {
  // AES-256 needs exactly 32 key bytes.
  if (key.size() != 32) return ConfigError("session key must be 32 bytes");
  return std::shared_ptr<CookieStore>(new CookieStore(key));
}

vantor::Result<std::shared_ptr<CookieStore>> NewCookieStoreFromFile(const std::string& path) {
  vantor::Result<std::string> text = ReadFile(path);
  // Any failure to read the file, not only a missing file, leads to a new random key being
  // written; a directory-creation failure is ignored and shows up as a write failure.
  if (!text) {
    std::string key = RandomBytes(32);
    if (std::string dir = DirName(path); !dir.empty()) (void)MakeDirs(dir, 0700);
    if (auto w = WriteFileInPlace(path, Base64Std(key) + "\n", 0600); !w) {
      return ConfigError("cannot write the session key to " + path + ": " + w.error().Text());
    }
    auto store = NewCookieStore(key);
    // The local key copy is wiped once the store holds its own.
    OPENSSL_cleanse(key.data(), key.size());
    return store;
  }
  std::optional<std::string> key = DecodeBase64Std(TrimSpace(*text));
  // The file text and the decoded key are wiped so only the store's copy of the key stays in
  // memory.
  OPENSSL_cleanse(text->data(), text->size());
  if (!key) return ConfigError(path + " is not a base64 session key");
  auto store = NewCookieStore(*key);
  OPENSSL_cleanse(key->data(), key->size());
  return store;
}

}  // namespace vantor::sdk
