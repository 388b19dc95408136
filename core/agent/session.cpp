// TQSession and TQSession2.
#include "session.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "tqagent.h"
#include "tqcipher.h"
#include "tqtmplagent.h"
#include "tqstatus.h"
#include "tqvallist.h"

// ---------------------------------------------------------------------------
// TQSession

TQSession::TQSession() = default;

// Destroying data_ releases the list, which needs the complete ITQValList; session.h itself only
// forward-declares it, so the destructor is defaulted here.
TQSession::~TQSession() = default;

TQSTATUS TQSession::GetValList(ITQValList** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  // The list is made on first use and kept, so later calls hand out the same one. If creation
  // fails, data_ stays null and the call still returns TQ_S_OK with a null list.
  if (!data_) data_.reset(TQCreateValList());
  data_.copy_to(out);
  return TQ_S_OK;
}

// Hands out the live list, not a copy: changes made through it show up in the session.
TQSTATUS TQSession::ValListMarshal(ITQValList** out) { return GetValList(out); }

TQSTATUS TQSession::ValListUnmarshal(ITQValList* list) {
  // Replaces the whole list without merging. The old reference is dropped, and after a null list
  // the next GetValList starts an empty one.
  data_ = TQComPtr<ITQValList>::share(list);
  return TQ_S_OK;
}

TQSTATUS TQSession::GetString(const char* name, char* buffer, TQULONG size) {
  if (buffer == nullptr || size == 0) return TQ_E_INVALIDARG;
  TQComPtr<ITQValList> list;
  // The status alone is not enough, because a list that could not be created comes back as TQ_S_OK
  // with null.
  if (GetValList(list.put()) != TQ_S_OK || !list) return TQ_E_FAIL;
  TQSTATUS st = TQ_E_FAIL;
  if (const char* text = TQGetValListString(list.get(), name)) {
    const std::size_t length = std::strlen(text);
    // The size must also cover the terminator: with size 8, seven characters fit and eight give
    // TQ_E_KEYTOOLONG.
    if (length < size) {
      std::memcpy(buffer, text, length + 1);
      st = TQ_S_OK;
    } else {
      st = TQ_E_KEYTOOLONG;
    }
  }
  return st;
}

TQSTATUS TQSession::SetString(const char* name, const char* value) {
  TQComPtr<ITQValList> list;
  if (GetValList(list.put()) != TQ_S_OK || !list) return TQ_E_FAIL;
  return TQSetValListString(list.get(), name, value);
}

TQSTATUS TQSession::GetID(char* buffer, TQULONG size) { return GetString(TQSESSION_ID_KEY, buffer, size); }
TQSTATUS TQSession::SetID(const char* id) { return SetString(TQSESSION_ID_KEY, id); }
TQSTATUS TQSession::GetLogin(char* buffer, TQULONG size) { return GetString(TQSESSION_LOGIN_KEY, buffer, size); }
TQSTATUS TQSession::SetLogin(const char* login) { return SetString(TQSESSION_LOGIN_KEY, login); }

// Does not go through GetString, since the caller's size has to be checked against the deciphered
// text, not the longer stored form.
TQSTATUS TQSession::GetPassword(char* buffer, TQULONG size) {
  if (buffer == nullptr || size == 0) return TQ_E_INVALIDARG;
  TQComPtr<ITQValList> list;
  if (GetValList(list.put()) != TQ_S_OK || !list) return TQ_E_FAIL;
  std::string stored;
  bool present = false;
  TQSTATUS st = TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
    if (const char* text = TQGetValListString(list.get(), TQSESSION_PASSWORD_KEY)) {
      stored = text;
      // An empty stored text and an absent one both leave stored empty; only this flag tells them
      // apart.
      present = true;
    }
    return TQ_S_OK;
  });
  if (st != TQ_S_OK) return st;
  list.reset();
  if (!present) return TQ_E_FAIL;
  // Every word of the text form takes at least two characters.
  std::vector<char> clear;
  st = TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
    // Sized for the most words the text could hold, four bytes each, plus a terminator: 22 stored
    // characters give 4 * (11 + 1) + 1 = 49 bytes.
    clear.assign(4 * (stored.size() / 2 + 1) + 1, '\0');
    return TQ_S_OK;
  });
  if (st != TQ_S_OK) return st;
  st = orvanedecipherstring(stored.c_str(), clear.data(), TQULONG(clear.size()));
  if (st == TQ_S_OK) {
    const std::size_t length = std::strlen(clear.data());
    if (length < size) {
      std::memcpy(buffer, clear.data(), length + 1);
    } else {
      // No early return here or on a failed decipher, so the wipe below still runs.
      st = TQ_E_KEYTOOLONG;
    }
  } else {
    st = TQ_E_FAIL;
  }
  // The clear text does not outlive the call.
  volatile char* wipe = clear.data();
  // Writing through a volatile pointer keeps the compiler from dropping these stores as dead just
  // before the vector is freed.
  for (std::size_t i = 0; i < clear.size(); ++i) wipe[i] = '\0';
  return st;
}

TQSTATUS TQSession::SetPassword(const char* password) {
  if (password == nullptr) return SetString(TQSESSION_PASSWORD_KEY, nullptr);
  // Two words for each 8-byte block, with room for at least one byte past the text: length 7 gives
  // 2 words, length 8 gives 4.
  const std::size_t words = ((std::strlen(password) + 8) / 8) * 2;
  std::vector<char> text;
  TQSTATUS st = TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
    // Eleven characters are reserved for each word, plus the terminator: 2 words take 23 bytes, 4
    // take 45.
    text.assign(11 * words + 1, '\0');
    return TQ_S_OK;
  });
  if (st != TQ_S_OK) return st;
  st = orvaneencipherstring(password, text.data(), TQULONG(text.size()));
  if (st != TQ_S_OK) return TQ_E_FAIL;
  return SetString(TQSESSION_PASSWORD_KEY, text.data());
}

TQSTATUS TQSession::Start(TQAgent* agent, const char* guid, const char* tmpl) {
  return Start(agent, guid, tmpl, nullptr, nullptr);
}

TQSTATUS TQSession::Start(TQAgent* agent, const char* guid, const char* tmpl, ITQTemplateData* data,
                          TQTemplateMapBasic* map) {
  if (agent == nullptr || guid == nullptr || tmpl == nullptr) return TQ_E_INVALIDARG;
  // A caller's map gains a reference while a new one is simply adopted, so held releases exactly
  // one either way. A caller's map keeps the guid entry after the call.
  TQComPtr<TQTemplateMapBasic> held = map != nullptr ? TQComPtr<TQTemplateMapBasic>::share(map)
                                                     : TQComPtr<TQTemplateMapBasic>(TQCreateTemplateMapBasic());
  if (!held) return TQ_E_OUTOFMEMORY;
  map = held.get();
  TQSTATUS st = TQ_S_OK;
  TQComPtr<ITQBuffer> value(TQCreateBuffer());
  const std::size_t size = std::strlen(guid) + 1;
  if (!value || value->Alloc(TQULONG(size)) != TQ_S_OK || value->GetAddress() == nullptr) {
    st = TQ_E_OUTOFMEMORY;
  } else {
    std::memcpy(value->GetAddress(), guid, size);
    st = map->Put(TQSESSION_START_GUID_KEY, value.get());
  }
  // The guid must be in the map before the template is evaluated, so a failed Put skips the
  // evaluation.
  if (st == TQ_S_OK) {
    st = TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
      const std::string name = tmpl;
      return agent->EvalTemplate(name.c_str(), data, map, nullptr, nullptr);
    });
  }
  // The result is given only after a successful evaluation; otherwise the first failing status is
  // returned.
  if (st == TQ_S_OK) st = agent->Result(nullptr, nullptr);
  return st;
}

// ---------------------------------------------------------------------------
// TQSession2

TQSession2::TQSession2(ITQSession2* session) : session_(TQComPtr<ITQSession2>::share(session)) {}

TQSession2::~TQSession2() = default;

TQSTATUS TQSession2::GetSessionData(ITQValList** out) {
  // Without a wrapped session the call fails and leaves the out parameter untouched, as do the
  // getters below.
  return session_ ? session_->GetSessionData(out) : TQ_E_FAIL;
}
TQSTATUS TQSession2::SetSessionData(ITQValList* data) {
  return session_ ? session_->SetSessionData(data) : TQ_E_FAIL;
}
TQSTATUS TQSession2::GetSessionID(char* buffer, TQULONG size) {
  return session_ ? session_->GetSessionID(buffer, size) : TQ_E_FAIL;
}
TQSTATUS TQSession2::GetSessionTimeout(TQULONG* seconds) {
  return session_ ? session_->GetSessionTimeout(seconds) : TQ_E_FAIL;
}
TQSTATUS TQSession2::GetSessionFlags(TQULONG* flags) {
  return session_ ? session_->GetSessionFlags(flags) : TQ_E_FAIL;
}
TQSTATUS TQSession2::GetSessionApp(char* buffer, TQULONG size) {
  return session_ ? session_->GetSessionApp(buffer, size) : TQ_E_FAIL;
}
// With no session to save, the caller gets a failure rather than a silent success.
TQSTATUS TQSession2::SaveSession(TQULONG flags) { return session_ ? session_->SaveSession(flags) : TQ_E_FAIL; }
