// The engine's crypt service against OpenSSL's one-shot AES-256-GCM: what
// it enciphers deciphers there and the other way round, for every length
// class, after refused frames and from many threads at once (the keyed
// contexts it keeps between frames must carry nothing from one frame into
// the next).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tqenginecrypt.h"
#include "tqobject.h"

namespace {

using Bytes = std::vector<unsigned char>;

// One frame as OpenSSL makes it with a context of its own: the block's
// first 12 bytes are the nonce, the 8-byte tag follows the cipher text.
Bytes SealWithOpenSsl(const unsigned char* key, const unsigned char* block, const Bytes& plain) {
  Bytes out(plain.size() + 8);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0, f = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr), 1);
  EXPECT_EQ(EVP_EncryptInit_ex(c, nullptr, nullptr, key, block), 1);
  if (!plain.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(c, out.data(), &n, plain.data(), int(plain.size())), 1);
  }
  EXPECT_EQ(EVP_EncryptFinal_ex(c, out.data() + n, &f), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 8, out.data() + plain.size()), 1);
  EVP_CIPHER_CTX_free(c);
  return out;
}

bool OpenWithOpenSsl(const unsigned char* key, const unsigned char* block, const Bytes& sealed, Bytes* plain) {
  if (sealed.size() < 8) return false;
  plain->assign(sealed.size() - 8, 0);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0, f = 0;
  unsigned char sink[16];
  Bytes tag(sealed.end() - 8, sealed.end());
  bool ok = EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(c, nullptr, nullptr, key, block) == 1 &&
            (plain->empty() || EVP_DecryptUpdate(c, plain->data(), &n, sealed.data(), int(plain->size())) == 1) &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 8, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c, plain->empty() ? sink : plain->data() + n, &f) == 1;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

Bytes Random(std::size_t n) {
  Bytes b(n);
  if (n != 0) {
    EXPECT_EQ(RAND_bytes(b.data(), int(n)), 1);
  }
  return b;
}

class EngineCrypt : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/tqcrypt.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    key_ = Random(32);
    std::ofstream(dir_ + "/conn.key", std::ios::binary).write(reinterpret_cast<const char*>(key_.data()), 32);
    TQComPtr<ITQModuleCrypt> module;
    ASSERT_EQ(TQEngineCryptCreate((dir_ + "/conn.key").c_str(), module.put()), TQ_S_OK);
    ASSERT_EQ(module->CreateCrypt(0, 0, crypt_.put()), TQ_S_OK);
  }
  void TearDown() override {
    crypt_.reset();
    std::remove((dir_ + "/conn.key").c_str());
    rmdir(dir_.c_str());
  }

  // Enciphers `plain` with the service: the block in `block`, the frame's
  // cipher text and tag returned.
  Bytes Seal(const Bytes& plain, unsigned char* block) {
    EXPECT_EQ(crypt_->NewBlock(TQCRYPT_BLOCK_SIZE, block), TQ_S_OK);
    Bytes out(plain.size() + TQCRYPT_OVERHEAD);
    TQULONG produced = 0;
    EXPECT_EQ(crypt_->Encipher(TQCRYPT_BLOCK_SIZE, block, out.data(), TQULONG(out.size()), plain.data(),
                               TQULONG(plain.size()), &produced),
              TQ_S_OK);
    out.resize(produced);
    return out;
  }
  TQSTATUS Open(const unsigned char* block, const Bytes& sealed, Bytes* plain) {
    plain->assign(sealed.size() >= 8 ? sealed.size() - 8 : 0, 0);
    TQULONG produced = 0;
    const TQSTATUS st = crypt_->Decipher(TQCRYPT_BLOCK_SIZE, block, plain->data(), TQULONG(plain->size()),
                                         sealed.data(), TQULONG(sealed.size()), &produced);
    if (st == TQ_S_OK) plain->resize(produced);
    return st;
  }

  std::string dir_;
  Bytes key_;
  TQComPtr<ITQCrypt> crypt_;
};

TEST_F(EngineCrypt, FramesOfEveryLengthAgreeWithOpenSslBothWays) {
  for (std::size_t n : {0, 1, 15, 16, 17, 255, 4096, 70001}) {
    SCOPED_TRACE(n);
    for (int round = 0; round < 3; ++round) {
      const Bytes plain = Random(n);
      unsigned char block[TQCRYPT_BLOCK_SIZE];
      const Bytes sealed = Seal(plain, block);
      ASSERT_EQ(sealed.size(), n + 8);
      Bytes back;
      ASSERT_TRUE(OpenWithOpenSsl(key_.data(), block, sealed, &back));
      EXPECT_EQ(back, plain);
      EXPECT_EQ(sealed, SealWithOpenSsl(key_.data(), block, plain));

      const Bytes theirs = SealWithOpenSsl(key_.data(), block, plain);
      ASSERT_EQ(Open(block, theirs, &back), TQ_S_OK);
      EXPECT_EQ(back, plain);
    }
  }
}

// A frame that does not authenticate is refused, and the frames after it,
// on the same service, are read as if it had never come.
TEST_F(EngineCrypt, ARefusedFrameLeavesNothingForTheNext) {
  const Bytes plain = Random(300);
  unsigned char block[TQCRYPT_BLOCK_SIZE];
  const Bytes sealed = Seal(plain, block);
  Bytes back;
  for (std::size_t at : {std::size_t(0), std::size_t(150), sealed.size() - 1}) {
    Bytes bent = sealed;
    bent[at] ^= 0x01;
    EXPECT_EQ(Open(block, bent, &back), TQ_E_CRYPT_REFUSED);
    unsigned char other[TQCRYPT_BLOCK_SIZE];
    std::copy(block, block + sizeof block, other);
    other[11] ^= 0x80;
    EXPECT_EQ(Open(other, sealed, &back), TQ_E_CRYPT_REFUSED);
    ASSERT_EQ(Open(block, sealed, &back), TQ_S_OK);
    EXPECT_EQ(back, plain);
  }
  EXPECT_EQ(Open(block, Bytes(7, 0), &back), TQ_E_CRYPT_REFUSED);
  const Bytes next = Random(40);
  const Bytes sealedNext = Seal(next, block);
  ASSERT_TRUE(OpenWithOpenSsl(key_.data(), block, sealedNext, &back));
  EXPECT_EQ(back, next);
}

// Many threads through one service: every frame agrees with OpenSSL and no
// two frames share a nonce.
TEST_F(EngineCrypt, ThreadsAtOnceEachGetWholeFrames) {
  constexpr int kThreads = 8, kFrames = 300;
  std::vector<std::vector<Bytes>> blocks(kThreads);
  std::vector<int> bad(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFrames; ++i) {
        const Bytes plain = Random(std::size_t(i * 37 % 2000));
        unsigned char block[TQCRYPT_BLOCK_SIZE];
        const Bytes sealed = Seal(plain, block);
        Bytes back;
        if (Open(block, sealed, &back) != TQ_S_OK || back != plain) ++bad[t];
        if (i % 7 == 0) {
          Bytes bent = sealed;
          bent.back() ^= 0x40;
          if (Open(block, bent, &back) != TQ_E_CRYPT_REFUSED) ++bad[t];
        }
        if (!OpenWithOpenSsl(key_.data(), block, sealed, &back) || back != plain) ++bad[t];
        blocks[t].emplace_back(block, block + 12);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<Bytes> all;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(bad[t], 0) << "thread " << t;
    all.insert(all.end(), blocks[t].begin(), blocks[t].end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a nonce was used twice";
}

}  // namespace
