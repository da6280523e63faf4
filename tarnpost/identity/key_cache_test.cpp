/*
 * Tests the bounded key cache with int values: eviction by entry count in least-recently-used
 * order, the byte bound with keys of mixed sizes, replacement when the same bytes are put twice,
 * and the bounds holding under concurrent Find and Put. It then checks the process-wide readers
 * with a freshly created identity. The readers must return the keys their bytes encode, whether
 * cached or not, and give their own refusals on every try. The forms of our own keys must equal
 * the plain encodings.
 */
#include "tarnpost/identity/key_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tarnpost/identity/identity.h"

namespace tarnpost::identity {
namespace {

using Cache = KeyCache<int>;

// Keys made distinct by index and given a chosen length: the index and a colon, padded with k, so
// KeyBytes(3, 6) is 3:kkkk.
Bytes KeyBytes(int i, size_t size) {
  Bytes b = std::to_string(i) + ":";
  b.resize(size, 'k');
  return b;
}

TEST(KeyCache, KeepsAtMostItsEntriesDroppingTheOneUsedLongestAgo) {
  Cache cache({4, 1 << 20});
  for (int i = 0; i < 4; ++i) cache.Put(KeyBytes(i, 65), i);
  ASSERT_EQ(cache.Find(KeyBytes(0, 65)), 0);  // 0 is now the latest used; 1 the oldest
  // Six puts into the full cache drop six entries, oldest used first: 1, 2 and 3, then 0, which
  // was touched before them, then 4 and 5, leaving 6 to 9.
  for (int i = 4; i < 10; ++i) cache.Put(KeyBytes(i, 65), i);
  EXPECT_EQ(cache.Entries(), 4u);
  // Each 65-byte key costs 2*65+2048 = 2178 bytes.
  EXPECT_EQ(cache.BytesKept(), 4 * Cache::Cost(65));
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(cache.Find(KeyBytes(i, 65))) << i;
  for (int i = 6; i < 10; ++i) EXPECT_EQ(cache.Find(KeyBytes(i, 65)), i);

  Cache used({2, 1 << 20});
  used.Put("a", 1);
  used.Put("b", 2);
  ASSERT_EQ(used.Find("a"), 1);
  // The Find above moved a ahead of b, so b is the entry dropped.
  used.Put("c", 3);
  EXPECT_EQ(used.Find("a"), 1);
  EXPECT_FALSE(used.Find("b"));
}

TEST(KeyCache, KeepsAtMostItsBytesWhateverTheKeysSizes) {
  // Room for three 1000-byte keys (3 × 4048 = 12144 bytes); a 10-byte key costs 2068, so more of
  // the short ones fit.
  const size_t bound = 3 * Cache::Cost(1000);
  Cache cache({100, bound});
  for (int i = 0; i < 50; ++i) {
    // Long and short keys mixed, as a peer sending odd blobs would.
    cache.Put(KeyBytes(i, i % 2 ? 1000 : 10), i);
    EXPECT_LE(cache.BytesKept(), bound) << i;
  }
  EXPECT_EQ(cache.Find(KeyBytes(49, 1000)), 49);
  EXPECT_GT(cache.Entries(), 2u);

  // One key that alone passes the bound is not kept, and drops nothing.
  const size_t before = cache.Entries();
  // Cost(bound) is larger than bound, so Put returns before taking the lock or dropping anything.
  cache.Put(Bytes(bound, 'x'), -1);
  EXPECT_FALSE(cache.Find(Bytes(bound, 'x')));
  EXPECT_EQ(cache.Entries(), before);
}

TEST(KeyCache, PuttingTheSameBytesAgainReplacesTheirEntry) {
  Cache cache({4, 1 << 20});
  cache.Put("same", 1);
  cache.Put("same", 2);
  EXPECT_EQ(cache.Entries(), 1u);
  // The second Put reuses the first entry, so its cost counts once: 2*4+2048.
  EXPECT_EQ(cache.BytesKept(), Cache::Cost(4));
  EXPECT_EQ(cache.Find("same"), 2);
}

TEST(KeyCache, StaysWithinItsBoundsUnderManyThreads) {
  Cache cache({64, 40 * Cache::Cost(300)});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // 500 distinct keys of 50 to 349 bytes, far more than 64 entries, so the threads keep
        // dropping each other's entries.
        const int k = (t * 7919 + i * 31) % 500;
        Bytes bytes = KeyBytes(k, 50 + static_cast<size_t>(k % 300));
        if (auto v = cache.Find(bytes)) {
          // A value found must be the one put under these bytes, whichever thread put it.
          EXPECT_EQ(*v, k);
        } else {
          cache.Put(bytes, k);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(cache.Entries(), 64u);
  EXPECT_LE(cache.BytesKept(), 40 * Cache::Cost(300));
}

const std::shared_ptr<Identity>& Someone() {
  static const auto id = *CreateIdentity();
  return id;
}

TEST(KeyCache, ReadKeysAreThoseTheBytesGiveAndFailuresAreNotKept) {
  const Identity& id = *Someone();
  const Bytes form = crypto::KeyToBytes(id.Address->SigningKey);
  // The second pass can be served from the cache and must give the same key and address.
  for (int twice = 0; twice < 2; ++twice) {
    auto signer = ReadSignerKey(form);
    ASSERT_TRUE(signer) << signer.error().text;
    EXPECT_TRUE(signer->Key == id.Address->SigningKey);
    EXPECT_EQ(signer->Address, id.Address->String());
  }
  const Bytes blob = crypto::RSAToBytes(id.Address->EncryptionKey);
  for (int twice = 0; twice < 2; ++twice) {
    auto key = ReadEncryptionKey(blob);
    ASSERT_TRUE(key) << key.error().text;
    EXPECT_TRUE(*key == id.Address->EncryptionKey);
  }

  // The same refusals as the readers' own, each time.
  Bytes bad_form = form;
  // Changing the first byte breaks the form's prefix.
  bad_form[0] = '\x04';
  Bytes bad_blob = "TP-RSX" + blob.substr(6);
  // The refusal repeats on the second pass because a key that fails to parse is never kept.
  for (int twice = 0; twice < 2; ++twice) {
    auto signer = ReadSignerKey(bad_form);
    ASSERT_FALSE(signer);
    EXPECT_EQ(signer.error().text, "The key does not contain the correct prefix.");
    auto key = ReadEncryptionKey(bad_blob);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().text, "RSA Key had the wrong prefix.");
  }

  // Each is asked twice, so the second answer can come from the table of our own forms; both must
  // equal the plain encodings.
  EXPECT_EQ(OwnSigningKeyForm(id.SigningKey.Public()), form);
  EXPECT_EQ(OwnSigningKeyForm(id.SigningKey.Public()), form);
  EXPECT_EQ(OwnEncryptionKeyBlob(id.Address->EncryptionKey), blob);
  EXPECT_EQ(OwnEncryptionKeyBlob(id.Address->EncryptionKey), blob);
}

}  // namespace
}  // namespace tarnpost::identity
