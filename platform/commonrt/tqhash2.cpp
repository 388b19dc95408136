/*
 * Keeps elements in singly linked bucket chains that run through the elements themselves, so
 * inserting allocates nothing. Insert asks the element for its key, refuses duplicates, and stores
 * the hash and the owning table in the element. Removal and iteration then work from that stored
 * hash, while Lookup compares keys through GetKey. The table pointer ties the two lifetimes
 * together: an element destroyed first unlinks itself, and a table destroyed first deletes what it
 * still holds.
 */
#include "tqhash2.h"

#include <cstring>
#include <new>

#include "tqstatus.h"

namespace {

// FNV-1a over the key bytes.
TQULONG HashBytes(const void* key, TQULONG length) {
  const auto* p = static_cast<const unsigned char*>(key);
  TQULONG h = 2166136261u;
  for (TQULONG i = 0; i < length; ++i) {
    h ^= p[i];
    h *= 16777619u;
  }
  return h;
}

// The zero-length test comes before memcmp because either pointer may be null for an empty key.
bool KeyEquals(TQHash2El* el, const void* key, TQULONG length) {
  void* elKey = nullptr;
  TQULONG elLength = 0;
  if (el->GetKey(&elKey, &elLength) != TQ_S_OK || elLength != length) return false;
  return length == 0 || std::memcmp(elKey, key, length) == 0;
}

}  // namespace

TQHash2El::TQHash2El(const void* key, TQULONG length) {
  if (key != nullptr && length != 0) {
    // A constructor has no status to return, so failed memory leaves the key empty; SetKey reports
    // the same failure.
    m_key = new (std::nothrow) unsigned char[length];
    if (m_key != nullptr) {
      std::memcpy(m_key, key, length);
      m_length = length;
    }
  }
}

TQHash2El::~TQHash2El() {
  // Unlinking here is possible because RemoveEl uses the stored hash and never calls GetKey, whose
  // override is already gone in the base destructor.
  if (m_table != nullptr) m_table->RemoveEl(this);
  delete[] m_key;
}

TQSTATUS TQHash2El::GetKey(void** key, TQULONG* length) {
  if (key != nullptr) *key = m_key;
  if (length != nullptr) *length = m_length;
  return TQ_S_OK;
}

TQSTATUS TQHash2El::SetKey(void* key, TQULONG length) {
  if (key == nullptr && length != 0) return TQ_E_INVALIDARG;
  unsigned char* copy = nullptr;
  if (length != 0) {
    // Copied before the old key is freed, so a failure keeps the old key and the new one may point
    // into it.
    copy = new (std::nothrow) unsigned char[length];
    if (copy == nullptr) return TQ_E_OUTOFMEMORY;
    std::memcpy(copy, key, length);
  }
  delete[] m_key;
  m_key = copy;
  m_length = length;
  return TQ_S_OK;
}

TQHash2Table::TQHash2Table(TQULONG buckets) : m_buckets(nullptr), m_bucketCount(buckets == 0 ? 41 : buckets) {
  m_buckets = new TQHash2El*[m_bucketCount]();
}

TQHash2Table::~TQHash2Table() {
  DeleteAll();
  delete[] m_buckets;
}

TQSTATUS TQHash2Table::Insert(TQHash2El* el) {
  if (el == nullptr || el->m_table != nullptr) return TQ_E_INVALIDARG;
  void* key = nullptr;
  TQULONG length = 0;
  TQSTATUS rc = el->GetKey(&key, &length);
  if (rc != TQ_S_OK) return rc;
  if (key == nullptr && length != 0) return TQ_E_INVALIDARG;
  if (Lookup(key, length) != nullptr) return TQ_E_FAIL;
  el->m_hash = HashBytes(key, length);
  TQHash2El** bucket = &m_buckets[el->m_hash % m_bucketCount];
  el->m_chain = *bucket;
  *bucket = el;
  el->m_table = this;
  ++m_count;
  return TQ_S_OK;
}

TQHash2El* TQHash2Table::Lookup(const void* key, TQULONG length) const {
  if (key == nullptr && length != 0) return nullptr;
  TQULONG h = HashBytes(key, length);
  for (TQHash2El* el = m_buckets[h % m_bucketCount]; el != nullptr; el = el->m_chain) {
    // Comparing the stored hash first spares the virtual GetKey call for most chain neighbours
    // with other keys.
    if (el->m_hash == h && KeyEquals(el, key, length)) return el;
  }
  return nullptr;
}

TQHash2El* TQHash2Table::Remove(const void* key, TQULONG length) {
  TQHash2El* el = Lookup(key, length);
  if (el != nullptr) RemoveEl(el);
  return el;
}

int TQHash2Table::RemoveEl(TQHash2El* el) {
  if (el == nullptr || el->m_table != this) return 0;
  // Walks the links rather than the elements, so the bucket head needs no special case.
  for (TQHash2El** link = &m_buckets[el->m_hash % m_bucketCount]; *link != nullptr; link = &(*link)->m_chain) {
    if (*link == el) {
      *link = el->m_chain;
      el->m_chain = nullptr;
      el->m_table = nullptr;
      --m_count;
      return 1;
    }
  }
  return 0;
}

TQHash2El* TQHash2Table::FirstFrom(TQULONG bucket) const {
  for (; bucket < m_bucketCount; ++bucket) {
    if (m_buckets[bucket] != nullptr) return m_buckets[bucket];
  }
  return nullptr;
}

TQHash2El* TQHash2Table::First() const { return FirstFrom(0); }

TQHash2El* TQHash2Table::Next(const TQHash2El* el) const {
  if (el == nullptr || el->m_table != this) return nullptr;
  if (el->m_chain != nullptr) return el->m_chain;
  // With 41 buckets and hash 83 the element sits in bucket 1, so the search resumes at 2; after
  // bucket 40 it finds nothing and returns null.
  return FirstFrom(el->m_hash % m_bucketCount + 1);
}

void TQHash2Table::DeleteAll() {
  for (TQULONG b = 0; b < m_bucketCount; ++b) {
    while (TQHash2El* el = m_buckets[b]) {
      m_buckets[b] = el->m_chain;
      el->m_chain = nullptr;
      // Cleared before the delete, so that the destructor does not call back into RemoveEl.
      el->m_table = nullptr;
      --m_count;
      delete el;
    }
  }
}
