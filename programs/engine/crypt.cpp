// The engine's crypt service: one key for the process, a 12-byte nonce in
// every per-frame block, AES-256-GCM with a 64-bit tag behind the cipher
// text (n bytes become n + 8).  A crypt object's nonces are a random start
// (taken once) counted up by one per block: no two blocks of it share one,
// and another object (another process under the same key) starts elsewhere
// in the 96-bit space.  The random generator and the cipher's look-up are
// each taken once, not per frame: both cost more than a small frame's
// cipher work.  For the same reason a crypt object keeps the cipher
// contexts it has keyed (the key's schedule and the hash key made from it)
// and sets only the nonce per frame; a context a frame failed on is not
// kept.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <string>

#include "tqcontext.h"
#include "tqenginecrypt.h"
#include "tqinstallroot.h"
#include "tqmodbase.h"
#include "tqobject.h"
#include "tqplainmutex.h"

namespace {

constexpr int kNonce = 12;
constexpr int kTag = 8;
constexpr int kKey = 32;

// AES-256-GCM, looked up once for the process.
const EVP_CIPHER* Gcm() {
  static EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return fetched != nullptr ? fetched : EVP_aes_256_gcm();
}

// Keyed contexts of one direction, kept between frames.  A context is held
// by one frame at a time; as many are made as frames run at once, and up
// to kKeep of them are kept.
class KeyedContexts {
 public:
  explicit KeyedContexts(bool encrypt) : encrypt_(encrypt) {}
  KeyedContexts(const KeyedContexts&) = delete;
  KeyedContexts& operator=(const KeyedContexts&) = delete;
  ~KeyedContexts() {
    TQLockGuard g(mu_);
    for (std::size_t i = 0; i < count_; ++i) EVP_CIPHER_CTX_free(kept_[i]);  // clears the key schedule
  }

  // A context under `key` ready for its nonce, or null.
  EVP_CIPHER_CTX* Take(const unsigned char* key) {
    {
      TQLockGuard g(mu_);
      if (count_ != 0) return kept_[--count_];
    }
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    if (c == nullptr) return nullptr;
    const bool ok = EVP_CipherInit_ex(c, Gcm(), nullptr, nullptr, nullptr, encrypt_ ? 1 : 0) == 1 &&
                    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
                    EVP_CipherInit_ex(c, nullptr, nullptr, key, nullptr, encrypt_ ? 1 : 0) == 1;
    if (!ok) {
      EVP_CIPHER_CTX_free(c);
      return nullptr;
    }
    return c;
  }
  // Gives back a context a frame went through whole; one it failed on is
  // freed, whatever state it was left in.
  void Give(EVP_CIPHER_CTX* c, bool whole) {
    if (whole) {
      TQLockGuard g(mu_);
      if (count_ < kKeep) {
        kept_[count_++] = c;
        return;
      }
    }
    EVP_CIPHER_CTX_free(c);
  }

 private:
  static constexpr std::size_t kKeep = 32;
  const bool encrypt_;
  TQMutex mu_;
  EVP_CIPHER_CTX* kept_[kKeep] TQ_GUARDED_BY(mu_) = {};
  std::size_t count_ TQ_GUARDED_BY(mu_) = 0;
};

class Crypt : public TQObjectImpl<TQQI_ALT, ITQCrypt> {
 public:
  explicit Crypt(const unsigned char* key) {
    std::memcpy(key_, key, kKey);
    seeded_ = RAND_bytes(start_, kNonce) == 1;
  }
  ~Crypt() override { OPENSSL_cleanse(key_, sizeof key_); }

  TQSTATUS NewBlock(TQULONG size, unsigned char* block) override {
    if (block == nullptr || size != TQCRYPT_BLOCK_SIZE) return TQ_E_INVALIDARG;
    if (!seeded_) return TQ_E_FAIL;
    std::memset(block, 0, size);
    // The start's last 8 bytes plus the block's number, big-endian.
    std::memcpy(block, start_, kNonce);
    std::uint64_t n = next_.fetch_add(1, std::memory_order_relaxed);
    unsigned carry = 0;
    for (int i = kNonce - 1; i >= kNonce - 8; --i) {
      const unsigned sum = unsigned(block[i]) + unsigned(n & 0xFF) + carry;
      block[i] = static_cast<unsigned char>(sum);
      carry = sum >> 8;
      n >>= 8;
    }
    return TQ_S_OK;
  }
  TQSTATUS GetOverhead(TQULONG* overhead) override { return TQSetOut(overhead, TQULONG(kTag), TQ_E_INVALIDARG); }
  TQSTATUS Encipher(TQULONG blockSize, const unsigned char* block, unsigned char* out, TQULONG cap,
                    const unsigned char* in, TQULONG len, TQULONG* produced) override {
    if (produced == nullptr) return TQ_E_INVALIDARG;
    *produced = 0;
    if (blockSize != TQCRYPT_BLOCK_SIZE || block == nullptr || out == nullptr || (in == nullptr && len != 0) ||
        len > 0x7FFFFFF0u)
      return TQ_E_INVALIDARG;
    if (std::uint64_t(len) + kTag > cap) return TQ_E_BUFTOOSMALL;
    EVP_CIPHER_CTX* c = encrypt_.Take(key_);
    if (c == nullptr) return TQ_E_OUTOFMEMORY;
    int n = 0, f = 0;
    const bool ok = EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, block) == 1 &&
                    (len == 0 || EVP_EncryptUpdate(c, out, &n, in, int(len)) == 1) &&
                    EVP_EncryptFinal_ex(c, out + n, &f) == 1 &&
                    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTag, out + len) == 1;
    encrypt_.Give(c, ok);
    if (!ok) return TQ_E_FAIL;
    *produced = len + kTag;
    return TQ_S_OK;
  }
  TQSTATUS Decipher(TQULONG blockSize, const unsigned char* block, unsigned char* out, TQULONG cap,
                    const unsigned char* in, TQULONG len, TQULONG* produced) override {
    if (produced == nullptr) return TQ_E_INVALIDARG;
    *produced = 0;
    if (blockSize != TQCRYPT_BLOCK_SIZE || block == nullptr || in == nullptr || len > 0x7FFFFFF0u)
      return TQ_E_INVALIDARG;
    if (len < TQULONG(kTag)) return TQ_E_CRYPT_REFUSED;
    const TQULONG plain = len - kTag;
    if (plain > cap || (out == nullptr && plain != 0)) return TQ_E_BUFTOOSMALL;
    EVP_CIPHER_CTX* c = decrypt_.Take(key_);
    if (c == nullptr) return TQ_E_OUTOFMEMORY;
    unsigned char tag[kTag];
    std::memcpy(tag, in + plain, kTag);
    unsigned char sink[16];
    int n = 0, f = 0;
    const bool ok = EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, block) == 1 &&
                    (plain == 0 || EVP_DecryptUpdate(c, out, &n, in, int(plain)) == 1) &&
                    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTag, tag) == 1 &&
                    EVP_DecryptFinal_ex(c, plain == 0 ? sink : out + n, &f) == 1;
    decrypt_.Give(c, ok);
    if (!ok) {
      if (plain != 0) OPENSSL_cleanse(out, plain);
      return TQ_E_CRYPT_REFUSED;
    }
    *produced = plain;
    return TQ_S_OK;
  }

 private:
  unsigned char key_[kKey];
  unsigned char start_[kNonce] = {};
  bool seeded_ = false;
  std::atomic<std::uint64_t> next_{0};
  KeyedContexts encrypt_{true};
  KeyedContexts decrypt_{false};
};

class CryptModule : public TQObjectImpl<TQQI_ALT, ITQModuleCrypt> {
 public:
  explicit CryptModule(std::string keyFile) : key_file_(std::move(keyFile)) {}
  TQSTATUS Init(ITQObject* context) override {
    TQComPtr<ITQContext> ctx(TQGetContext(context));
    if (!ctx) return TQ_E_INVALIDARG;
    return ctx->SetObject("IID_ITQModuleCrypt", 0, 0, 0, AsObject(), nullptr, nullptr, 0);
  }
  TQSTATUS Uninit(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS CreateCrypt(TQULONG, TQULONG, ITQCrypt** out) override {
    if (out == nullptr) return TQ_E_INVALIDARG;
    *out = nullptr;
    std::ifstream f(key_file_, std::ios::binary);
    if (!f) return TQ_E_CRYPT_NOKEY;
    unsigned char key[kKey + 1];
    f.read(reinterpret_cast<char*>(key), sizeof key);
    const bool good = f.gcount() == kKey;
    if (!good) {
      OPENSSL_cleanse(key, sizeof key);
      return TQ_E_CRYPT_NOKEY;
    }
    auto* c = new (std::nothrow) Crypt(key);
    OPENSSL_cleanse(key, sizeof key);
    if (c == nullptr) return TQ_E_OUTOFMEMORY;
    *out = c;
    return TQ_S_OK;
  }

 private:
  std::string key_file_;
};

}  // namespace

TQ_EXTERN_C TQ_EXPORT TQSTATUS TQEngineCryptCreate(const char* keyFile, ITQModuleCrypt** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  std::string path;
  if (keyFile != nullptr) {
    path = keyFile;
  } else {
    path = std::string(TQInstallRoot()) + "/registry/conn.key";
  }
  return TQNewOut<CryptModule>(out, TQ_E_INVALIDARG, TQ_E_OUTOFMEMORY, std::move(path));
}
