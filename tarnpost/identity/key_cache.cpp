#include "tarnpost/identity/key_cache.h"

#include <deque>
#include <utility>

namespace tarnpost::identity {

namespace {

// Never destroyed: tasks still running as the process exits use them.
KeyCache<SignerKey>& SignerKeys() {
  static auto& cache = *new KeyCache<SignerKey>(kSignerKeyLimits);
  return cache;
}

KeyCache<crypto::RsaPublicKey>& EncryptionKeys() {
  static auto& cache = *new KeyCache<crypto::RsaPublicKey>(kEncryptionKeyLimits);
  return cache;
}

// Forms of our own keys by the key they were made from. A process holds a
// few identities; more keys than this only means forms made again.
class OwnForms {
 public:
  template <typename Make>
  Bytes Get(const crypto::PkeyPtr& key, Make make) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      for (const Entry& e : entries_) {
        if (e.key == key) return e.form;
      }
    }
    Bytes form = make();
    MutexLock lock(mu_);
    if (entries_.size() >= kMaxEntries) entries_.pop_front();
    entries_.push_back(Entry{key, form});
    return form;
  }

 private:
  static constexpr size_t kMaxEntries = 16;
  struct Entry {
    crypto::PkeyPtr key;  // held, so that no other key gets its address
    Bytes form;
  };
  Mutex mu_;
  std::deque<Entry> entries_ GUARDED_BY(mu_);
};

OwnForms& SigningForms() {
  static auto& forms = *new OwnForms;
  return forms;
}

OwnForms& EncryptionBlobs() {
  static auto& forms = *new OwnForms;
  return forms;
}

}  // namespace

Result<SignerKey> ReadSignerKey(BytesView form) {
  if (auto kept = SignerKeys().Find(form)) return std::move(*kept);
  SignerKey read{ORV_TRY(crypto::BytesToKey(form)),
                 orvella::HexEncode(crypto::BytesToAddress(form))};
  SignerKeys().Put(form, read);
  return read;
}

Result<crypto::RsaPublicKey> ReadEncryptionKey(BytesView blob) {
  if (auto kept = EncryptionKeys().Find(blob)) return std::move(*kept);
  crypto::RsaPublicKey read = ORV_TRY(crypto::BytesToRSA(blob));
  EncryptionKeys().Put(blob, read);
  return read;
}

Bytes OwnSigningKeyForm(const crypto::EcPublicKey& key) {
  if (!key) return crypto::KeyToBytes(key);  // its abort, as ever
  return SigningForms().Get(key.pkey(), [&] { return crypto::KeyToBytes(key); });
}

Bytes OwnEncryptionKeyBlob(const crypto::RsaPublicKey& key) {
  if (!key) return crypto::RSAToBytes(key);
  return EncryptionBlobs().Get(key.pkey(), [&] { return crypto::RSAToBytes(key); });
}

}  // namespace tarnpost::identity
