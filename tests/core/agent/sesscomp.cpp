// The session test components (sesscomp.h).
#include "sesscomp.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/agent/tqagent.h"
#include "tqcontext.h"
#include "tqengine.h"
#include "tqmodlib.h"
#include "tqsession.h"
#include "tqvallist.h"

namespace {

// Base of both components: Execute() hands over to Run(), and the helpers read the request's input
// and build the reply line. Each living object holds one module lock, taken in the constructor and
// given back in the destructor.
class SessionComponent : public TQAgent {
 public:
  SessionComponent() { TQModuleLockInc(); }
  ~SessionComponent() override { TQModuleLockDec(); }

 protected:
  using TQAgent::Execute;
  TQSTATUS Execute() override { return Run(); }
  virtual TQSTATUS Run() = 0;

  // A missing key and an empty value both read as "".
  std::string In(const char* key) {
    char* text = TQGetValListString(Current().input, key);
    return text != nullptr ? text : "";
  }
  // Without "flags" the text is empty, which strtoul turns into 0.
  TQULONG Flags() { return TQULONG(std::strtoul(In("flags").c_str(), nullptr, 10)); }
  static std::string StatusText(TQSTATUS st) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", unsigned(st));
    return b;
  }
  // Raises "visits" in the data and stores "put" when the request has one;
  // the line to stream after `save`.
  std::string Visit(ITQValList* data) {
    // The old count is turned into a number before SetValString() replaces it. No count yet reads
    // as 0, so a new session gives 1 and the next visit 2.
    char* before = TQGetValListString(data, "visits");
    const std::string visits = std::to_string((before != nullptr ? std::atol(before) : 0) + 1);
    data->SetValString("visits", visits.c_str());
    // A request without "put" leaves the stored value alone, so "red" from the first request still
    // shows in the second.
    if (!In("put").empty()) data->SetValString("put", In("put").c_str());
    char* put = TQGetValListString(data, "put");
    return "visits=" + visits + " put=" + (put != nullptr ? put : "");
  }
};

class SessShop : public SessionComponent {
  TQSTATUS Run() override {
    TQComPtr<ITQSession> session;
    TQSTATUS st = GetSession(Flags(), "shop", nullptr, session.put());
    // The session pointer decides, not the status, which goes into the reply.
    if (!session) return StreamResult(("no session " + StatusText(st) + "\n").c_str());
    TQComPtr<ITQValList> data;
    std::string line;
    // The visit changes the session's data, so it has to come before SaveSession().
    if (session->ValListMarshal(data.put()) == TQ_S_OK && data) line = Visit(data.get());
    data.reset();
    st = SaveSession(session.get(), nullptr, "shop", 0, nullptr);
    session.reset();
    return StreamResult((line + " save=" + StatusText(st) + "\n").c_str());
  }
};

class SessGen : public SessionComponent {
  TQSTATUS Run() override {
    TQComPtr<ITQSessionIDGen> gen;
    // On failure the pointer is cleared, and GetSession() below is passed a null generator.
    if (TQContextGet(Current().context, "IID_ITQModuleSession", gen.put()) != TQ_S_OK) gen.reset();
    TQComPtr<ITQSession2> session;
    TQSTATUS st = GetSession(Flags(), "shop", 0, nullptr, gen.get(), session.put());
    std::string line;
    if (session) {
      TQComPtr<ITQValList> data;
      if (session->GetSessionData(data.put()) == TQ_S_OK && data) line = Visit(data.get());
      data.reset();
      // This SaveSession() takes the generator and not the session, so the session can be released
      // first; SessShop has to keep its own until after the save.
      session.reset();
      st = SaveSession(gen.get());
      line += " save=" + StatusText(st) + "\n";
    } else {
      line = "no session " + StatusText(st) + "\n";
    }
    gen.reset();
    return StreamResult(line.c_str());
  }
};

// The two class ids differ only in their last byte.
const GUID kShop{0x7E57A900, 0x5154, 0x11D0, {0x80, 0x24, 0x53, 0x45, 0x53, 0x00, 0x00, 0x01}};
const GUID kGen{0x7E57A900, 0x5154, 0x11D0, {0x80, 0x24, 0x53, 0x45, 0x53, 0x00, 0x00, 0x02}};

}  // namespace

TQ_MODULE_CLASSES(TQ_MODULE_CLASS(kShop, TQClassFactory<SessShop>) TQ_MODULE_CLASS(kGen, TQClassFactory<SessGen>))
