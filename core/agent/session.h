// Sessions of application logic.
//
// TQSession is the session of the agent's first session interface: its data
// is a value list that the agent copies into and out of the engine's session
// module.  The class keeps the session identifier ("tq_session_id"), a login
// name ("login0") and a password ("password0") in it; the password is kept
// in the string cipher's text form under the install root's key and handed
// back in clear only by GetPassword.
//
// TQSession2 wraps a session of the engine's session module and forwards
// every operation to it.
//
// The session cookie is "tq_session_id" or "tq_session_id_<application>".
#pragma once

#include <string>

#include "tqengine.h"
#include "tqobject.h"
#include "tqsession.h"

class TQAgent;
class TQTemplateMapBasic;
struct ITQTemplateData;
struct ITQValList;

// Keys the class keeps in a session's data.
inline constexpr char TQSESSION_ID_KEY[] = "tq_session_id";
inline constexpr char TQSESSION_LOGIN_KEY[] = "login0";
inline constexpr char TQSESSION_PASSWORD_KEY[] = "password0";
// The template map name under which Start hands the template the component.
inline constexpr char TQSESSION_START_GUID_KEY[] = "tq_session_start_guid";

// The name of the session cookie of an application ("tq_session_id" without
// one, as the first session interface names it; the second interface always
// has an application).
inline std::string TQSessionCookieName(const char* application) {
  std::string name = TQSESSION_ID_KEY;
  if (application != nullptr) {
    name += '_';
    name += application;
  }
  return name;
}

class TQ_EXPORT TQSession : public TQObjectImpl<TQQI_PTR_ALT, ITQSession> {
 public:
  TQSession();

  TQSTATUS ValListUnmarshal(ITQValList* list) override;
  TQSTATUS ValListMarshal(ITQValList** out) override;
  TQSTATUS GetID(char* buffer, TQULONG size) override;
  TQSTATUS SetID(const char* id) override;
  virtual ~TQSession();

  // The data list, created when there is none, with a reference (null when
  // it could not be created); 0x80240002 for a null out.
  virtual TQSTATUS GetValList(ITQValList** out);
  // The string `name` of the data when it is shorter than `size` (0); an
  // absent value or no data 0x8024000d; a text that does not fit 0x8024000c
  // with the buffer untouched; a null buffer or size 0 0x80240002.
  virtual TQSTATUS GetString(const char* name, char* buffer, TQULONG size);
  virtual TQSTATUS SetString(const char* name, const char* value);
  virtual TQSTATUS GetLogin(char* buffer, TQULONG size);
  virtual TQSTATUS SetLogin(const char* login);
  // The password in clear, as GetString gives a value; 0x8024000d also
  // when the stored form cannot be deciphered (no key).
  virtual TQSTATUS GetPassword(char* buffer, TQULONG size);
  // Stores the password enciphered; 0x8024000d when there is no key.
  virtual TQSTATUS SetPassword(const char* password);
  // Evaluates `tmpl` through the agent with the component's class
  // identifier text `guid` in the map as "tq_session_start_guid", then
  // gives the agent's result.
  virtual TQSTATUS Start(TQAgent* agent, const char* guid, const char* tmpl);
  virtual TQSTATUS Start(TQAgent* agent, const char* guid, const char* tmpl, ITQTemplateData* data,
                         TQTemplateMapBasic* map);

 private:
  TQComPtr<ITQValList> data_;
};

class TQ_EXPORT TQSession2 : public TQObjectImpl<TQQI_PTR_ALT, ITQSession2> {
 public:
  // Holds `session` (may be null) with a reference.
  explicit TQSession2(ITQSession2* session);

  TQSTATUS GetSessionData(ITQValList** out) override;
  TQSTATUS SetSessionData(ITQValList* data) override;
  TQSTATUS GetSessionID(char* buffer, TQULONG size) override;
  TQSTATUS GetSessionTimeout(TQULONG* seconds) override;
  TQSTATUS GetSessionFlags(TQULONG* flags) override;
  TQSTATUS GetSessionApp(char* buffer, TQULONG size) override;
  TQSTATUS SaveSession(TQULONG flags) override;
  virtual ~TQSession2();

 private:
  TQComPtr<ITQSession2> session_;
};
