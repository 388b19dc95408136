// The session classes of libtmplagent: TQSession's data, strings, login and
// enciphered password, TQSession2's forwarding.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "enginefakes.h"
#include "core/agent/session.h"
#include "tqcipher.h"
#include "tqvallist.h"

namespace {

std::string Stored(TQSession* s, const char* key) {
  TQComPtr<ITQValList> list;
  EXPECT_EQ(s->GetValList(list.put()), TQ_S_OK);
  const char* text = TQGetValListString(list.get(), key);
  return text != nullptr ? text : "<none>";
}

TEST(Session, StringsFitStrictlyShorterThanTheBuffer) {
  TQComPtr<TQSession> held(new TQSession());
  TQSession* s = held.get();
  ASSERT_EQ(s->SetLogin("alice"), TQ_S_OK);
  ASSERT_EQ(s->SetID("ID42"), TQ_S_OK);
  struct Case {
    const char* name;
    TQULONG size;
    TQSTATUS status;
    std::string text;  // the buffer afterwards ("#####" when untouched)
  };
  const Case cases[] = {
      {"login0", 6, TQ_S_OK, "alice"},
      {"login0", 5, TQ_E_KEYTOOLONG, "#####"},  // as long as the text: no room for the NUL
      {"login0", 1, TQ_E_KEYTOOLONG, "#####"},
      {"tq_session_id", 64, TQ_S_OK, "ID42"},
      {"absent", 64, TQ_E_FAIL, "#####"},
      {nullptr, 64, TQ_E_FAIL, "#####"},
  };
  for (const Case& c : cases) {
    char buffer[64];
    std::memset(buffer, '#', sizeof buffer);
    buffer[5] = '\0';
    EXPECT_EQ(s->GetString(c.name, buffer, c.size), c.status) << (c.name ? c.name : "null") << " " << c.size;
    EXPECT_EQ(std::string(buffer), c.text) << (c.name ? c.name : "null") << " " << c.size;
  }
  char b[8];
  EXPECT_EQ(s->GetString("login0", nullptr, 8), TQ_E_INVALIDARG);
  EXPECT_EQ(s->GetString("login0", b, 0), TQ_E_INVALIDARG);
  // The named forms are the strings of their keys.
  char id[16];
  EXPECT_EQ(s->GetID(id, sizeof id), TQ_S_OK);
  EXPECT_STREQ(id, "ID42");
  EXPECT_EQ(s->GetLogin(b, 5), TQ_E_KEYTOOLONG);
  EXPECT_EQ(Stored(s, "tq_session_id"), "ID42");
}

TEST(Session, DataIsAdoptedHandedOutAndEmptied) {
  TQComPtr<TQSession> held(new TQSession());
  TQSession* s = held.get();
  TQComPtr<ITQValList> list(TQCreateValList());
  list->SetValString("tq_session_id", "abc");
  ASSERT_EQ(s->ValListUnmarshal(list.get()), TQ_S_OK);
  TQComPtr<ITQValList> out;
  ASSERT_EQ(s->ValListMarshal(out.put()), TQ_S_OK);
  EXPECT_EQ(out.get(), list.get());  // the same list, not a copy
  out.reset();
  list.reset();
  EXPECT_EQ(s->ValListMarshal(nullptr), TQ_E_INVALIDARG);

  // Null empties the session; the next use starts a new list.
  ASSERT_EQ(s->ValListUnmarshal(nullptr), TQ_S_OK);
  char id[8];
  EXPECT_EQ(s->GetID(id, sizeof id), TQ_E_FAIL);
  ASSERT_EQ(s->GetValList(out.put()), TQ_S_OK);
  ASSERT_NE(out.get(), nullptr);
  TQULONG n = 9;
  out->Count(&n);
  EXPECT_EQ(n, 0u);
  out.reset();

  // Interfaces: the class's own and its bases; nothing else.  p keeps the
  // last answer, so the refused query is seen to clear it.
  void* p = nullptr;
  EXPECT_EQ(s->QueryInterface(IID_ITQSession, &p), TQ_S_OK);
  TQComPtr<ITQSession> asSession(static_cast<ITQSession*>(p));
  EXPECT_EQ(p, static_cast<ITQSession*>(s));
  asSession.reset();
  EXPECT_EQ(s->QueryInterface(IID_IUnknown, &p), TQ_S_OK);
  TQComPtr<IUnknown> asUnknown(static_cast<IUnknown*>(p));
  asUnknown.reset();
  EXPECT_EQ(s->QueryInterface(IID_ITQSession2, &p), TQ_E_NOIFACE_ALT);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(s->QueryInterface(IID_ITQSession, nullptr), TQ_E_POINTER);
}

TEST(Session, ThePasswordIsKeptEncipheredAndGivenBackInClear) {
  TQComPtr<TQSession> held(new TQSession());
  TQSession* s = held.get();
  for (const std::string& pw : std::vector<std::string>{"s3cret", "", "exactly8", std::string(70, 'p')}) {
    ASSERT_EQ(s->SetPassword(pw.c_str()), TQ_S_OK) << pw;
    const std::string stored = Stored(s, "password0");
    if (pw.empty()) {
      EXPECT_EQ(stored, "");  // the cipher keeps an empty text empty
    } else {
      EXPECT_EQ(stored.rfind("0x", 0), 0u) << stored;  // the cipher's text form
      EXPECT_EQ(stored.find(pw), std::string::npos) << stored;
    }
    // It is the install root's key that enciphered it.
    char clear[128] = {};
    ASSERT_EQ(orvanedecipherstring(stored.c_str(), clear, sizeof clear), TQ_S_OK);
    EXPECT_EQ(std::string(clear), pw);

    std::vector<char> out(pw.size() + 1, '#');
    EXPECT_EQ(s->GetPassword(out.data(), TQULONG(out.size())), TQ_S_OK);
    EXPECT_EQ(std::string(out.data()), pw);
    if (!pw.empty()) {
      std::vector<char> tight(pw.size(), '#');
      EXPECT_EQ(s->GetPassword(tight.data(), TQULONG(tight.size())), TQ_E_KEYTOOLONG);
      EXPECT_EQ(tight[0], '#');
    }
  }
  // A stored value that is not the cipher's form is no password.
  ASSERT_EQ(s->SetString("password0", "plain"), TQ_S_OK);
  char b[32] = "#";
  EXPECT_EQ(s->GetPassword(b, sizeof b), TQ_E_FAIL);
  // Without a stored password.
  held.reset(new TQSession());
  EXPECT_EQ(held->GetPassword(b, sizeof b), TQ_E_FAIL);
}

TEST(Session2, ForwardsEveryOperationToTheWrappedSession) {
  tqtest::EngineRecorder rec;
  TQComPtr<ITQObject> inner(tqtest::NewRecordingSession(&rec));
  TQComPtr<ITQSession2> wrapped;
  ASSERT_EQ(inner.As(wrapped), TQ_S_OK);
  inner.reset();
  TQComPtr<TQSession2> s(new TQSession2(wrapped.get()));
  wrapped.reset();  // the wrapper holds its own reference

  TQComPtr<ITQValList> data;
  char text[32];
  TQULONG n = 0;
  EXPECT_EQ(s->GetSessionData(data.put()), TQ_S_OK);
  EXPECT_EQ(s->SetSessionData(data.get()), TQ_S_OK);
  EXPECT_EQ(s->GetSessionID(text, sizeof text), TQ_S_OK);
  EXPECT_STREQ(text, "rec-session-id");
  EXPECT_EQ(s->GetSessionTimeout(&n), TQ_S_OK);
  EXPECT_EQ(s->GetSessionFlags(&n), TQ_S_OK);
  EXPECT_EQ(s->GetSessionApp(text, 7), TQ_S_OK);
  EXPECT_EQ(s->SaveSession(3), TQ_S_OK);
  char p[32];
  std::snprintf(p, sizeof p, "%p", static_cast<void*>(data.get()));
  EXPECT_EQ(rec.Calls(), (std::vector<std::string>{
                             "Session2.GetSessionData", std::string("Session2.SetSessionData ") + p,
                             "Session2.GetSessionID 32", "Session2.GetSessionTimeout", "Session2.GetSessionFlags",
                             "Session2.GetSessionApp 7", "Session2.SaveSession 3"}));
  data.reset();
  // The session's failures are its own.
  rec.SetStatus(TQ_E_NOCLASS);
  EXPECT_EQ(s->SaveSession(0), TQ_E_NOCLASS);
  void* q = nullptr;
  EXPECT_EQ(s->QueryInterface(IID_ITQSession, &q), TQ_E_NOIFACE_ALT);
  EXPECT_EQ(s->QueryInterface(IID_ITQSession2, nullptr), TQ_E_POINTER);
  s.reset();

  // Nothing wrapped.
  TQComPtr<TQSession2> empty(new TQSession2(nullptr));
  EXPECT_EQ(empty->GetSessionData(data.put()), TQ_E_FAIL);
  EXPECT_EQ(empty->SaveSession(0), TQ_E_FAIL);
  EXPECT_EQ(empty->GetSessionID(text, sizeof text), TQ_E_FAIL);
}

}  // namespace
