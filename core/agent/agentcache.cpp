// Result cache requests of TQAgent: values in the request's lists that the
// engine's result cache reads (criteria, bypass, deletions) and writes
// ("TQAgentIsPersist").
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "core/util/values/tqmarshalto.h"
#include "tqagent.h"
#include "tqbuffer.h"
#include "tqclassreg.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqengine.h"
#include "tqvallist.h"

namespace {

// Each name is both the key of a running count in the output list and the prefix of the keys
// numbered from it. The three counts are independent. With its count at 0, a first DeleteCache
// stores 1 under "TQPersistDelCache" and the component's GUID under "TQPersistDelCache_1".
constexpr char kDelCache[] = "TQPersistDelCache";
constexpr char kRemAll[] = "TQPersistRemAllElem";
constexpr char kRemElem[] = "TQPersistRemElem";

bool is_null(const GUID& g) { return g == IID_INULL; }

// The key "%s<infix>%d" of a counter and a request number.
void numbered(char (&key)[32], const char* counter, const char* infix, TQULONG n) {
  // The longest key just fits: "TQPersistRemElem" (16) plus "guid_" (5) plus ten digits and the
  // NUL make 32 bytes. A longer counter or infix could be cut short here, and different numbers
  // could then share one key.
  std::snprintf(key, sizeof key, "%s%s%lu", counter, infix, static_cast<unsigned long>(n));
}

}  // namespace

// A null list means the current request's output list. The results of the three stores are
// dropped, so success only says that there was a list to write to. Null criteria are stored as an
// empty string.
TQSTATUS TQAgent::SetAgentCacheCriteria(ITQValList* list, TQULONG timeout, TQULONG size, const char* criteria) {
  if (list == nullptr) list = Current().output;
  if (list == nullptr) return TQ_E_INVALIDARG;
  (void)TQSetValList(list, "TQAgentPersistTimeout", TQVT_I4, timeout);
  (void)TQSetValList(list, "TQAgentPersistCacheSize", TQVT_I4, size);
  (void)TQSetValListString(list, "TQAgentPersist", criteria != nullptr ? criteria : "");
  return TQ_S_OK;
}

TQSTATUS TQAgent::SetAgentCacheCriteria(TQULONG timeout, TQULONG size, const char* criteria) {
  return SetAgentCacheCriteria(nullptr, timeout, size, criteria);
}

TQSTATUS TQAgent::SetCacheCriteria(TQULONG timeout, TQULONG size, const char* criteria) {
  return SetAgentCacheCriteria(nullptr, timeout, size, criteria);
}

// Looks in the input list by default, unlike the setters here, which write to the output list. The
// answer has more than two values: 2 without a list, 0 when the value is absent or not a boolean,
// otherwise the low byte of the boolean. A plain non-zero test would therefore also accept 2.
char TQAgent::IsAgentCached(ITQValList* list) {
  if (list == nullptr) list = Current().input;
  if (list == nullptr) return 2;
  tagTQVAL v{};
  if (list->GetVal(TQAPP_IS_PERSIST, &v) != TQ_S_OK) return 0;
  char answer = 0;
  if ((v.vt & TQVT_TYPEMASK) == TQVT_BOOL) answer = static_cast<char>(static_cast<signed char>(v.boolVal & 0xFF));
  TQVALClear(&v);
  return answer;
}

char TQAgent::IsAgentCached() { return IsAgentCached(nullptr); }

char TQAgent::IsCached() { return IsAgentCached(nullptr); }

TQSTATUS TQAgent::SkipAgentCache(ITQValList* list) {
  if (list == nullptr) list = Current().output;
  if (list == nullptr) return TQ_E_INVALIDARG;
  return TQSetValList(list, "TQAgentPersistSkip", TQVT_BOOL, 1);
}

TQSTATUS TQAgent::SkipAgentCache() { return SkipAgentCache(nullptr); }

TQSTATUS TQAgent::SkipCache() { return SkipAgentCache(nullptr); }

// Hands out the next number of `counter` and resolves the component: null means the request's own,
// otherwise the text is tried as a GUID first and then as a name looked up through the request's
// context.
TQSTATUS TQAgent::GetCacheCallInfo(const char* component, const char* counter, TQULONG* number, GUID* guid) {
  TQAgentRequest& r = Current();
  if (r.output == nullptr || number == nullptr || guid == nullptr || counter == nullptr) return TQ_E_FAIL;
  *guid = IID_INULL;
  // The number is taken before the component is resolved, so a failed
  // request still uses it up.
  TQULONG n = TQULONG(TQGetValListInt(r.output, counter)) + 1;
  *number = n;
  (void)TQSetValListInt(r.output, counter, TQLONG(n));
  if (component == nullptr) {
    // The status is not checked here; the null test at the end decides whether a component was
    // found.
    if (r.request != nullptr) (void)r.request->GetComponentGUID(guid);
  } else if (TQStringToGUID(component, guid) != TQ_S_OK) {
    *guid = IID_INULL;
    char text[64] = {};
    if (r.context == nullptr || OXNameToGUIDString(r.context, component, text) != TQ_S_OK) return TQ_E_FAIL;
    text[sizeof text - 1] = '\0';
    if (TQStringToGUID(text, guid) != TQ_S_OK) {
      *guid = IID_INULL;
      return TQ_E_FAIL;
    }
  }
  return is_null(*guid) ? TQ_E_FAIL : TQ_S_OK;
}

TQSTATUS TQAgent::QueueCacheCall(const char* component, const char* counter) {
  ITQValList* out = Current().output;
  if (out == nullptr) return TQ_E_FAIL;
  TQULONG n = 0;
  GUID guid{};
  TQSTATUS st = GetCacheCallInfo(component, counter, &n, &guid);
  if (st != TQ_S_OK) return st;
  char key[32];
  numbered(key, counter, "_", n);
  return TQSetValListGUID(out, key, &guid);
}

TQSTATUS TQAgent::DeleteCache(const char* component) { return QueueCacheCall(component, kDelCache); }

TQSTATUS TQAgent::RemoveAllCachedResults(const char* component) { return QueueCacheCall(component, kRemAll); }

// One removal is stored as two values sharing a number, such as "TQPersistRemElemguid_1" for the
// component and "TQPersistRemElemcrit_1" for the marshalled criteria. Null criteria stand for the
// request's own input list.
TQSTATUS TQAgent::RemoveCachedResult(const char* component, ITQValList* criteria) {
  TQAgentRequest& r = Current();
  ITQValList* out = r.output;
  if (out == nullptr) return TQ_E_FAIL;
  if (criteria == nullptr) criteria = r.input;
  if (criteria == nullptr) return TQ_E_FAIL;
  TQULONG n = 0;
  GUID guid{};
  TQSTATUS st = GetCacheCallInfo(component, kRemElem, &n, &guid);
  if (st != TQ_S_OK) return st;
  char key[32];
  numbered(key, kRemElem, "guid_", n);
  st = TQSetValListGUID(out, key, &guid);
  if (st != TQ_S_OK) return st;
  TQComPtr<ITQMarshal> marshal;
  st = TQAs(criteria, marshal);
  if (st != TQ_S_OK || !marshal) return st;
  // Another thread may change the criteria between their sizing and their
  // writing: they are written within the room sized for them, and sized
  // again when they no longer fit.
  std::vector<unsigned char> bytes;
  for (int tries = 0;; ++tries) {
    TQULONG size = 0;
    st = marshal->MarshalSize(&size);
    if (st != TQ_S_OK) return st;
    st = TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
      // At least one byte is allocated, so data() points at real storage even for a size of 0; the
      // call below still gets the true size as its limit.
      bytes.assign(size != 0 ? size : 1, 0);
      return TQ_S_OK;
    });
    if (st != TQ_S_OK) return st;
    TQULONG written = 0;
    st = TQMarshalInto(marshal.get(), bytes.data(), size, &written);
    if (st == TQ_S_OK) {
      numbered(key, kRemElem, "crit_", n);
      // The length stored is what was written, which may be less than the room sized.
      return TQSetValListBLOB(out, key, bytes.data(), written);
    }
    // Only a too-small buffer leads to another round, and after eight attempts (0 to 7) that
    // status is returned as well, so constantly growing criteria cannot loop forever.
    if (st != TQ_E_BUFTOOSMALL || tries == 7) return st;
  }
}
