// Web requests on the engine's side: the request body reader, the choice of
// the component, and the step list "TQRequest_StepList_HTTP" that runs it.
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "engine.h"
#include "enginesvc.h"
#include "tqbuffer.h"
#include "tqclassreg.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqobject.h"
#include "tqvallist.h"
#include "tqwebreq.h"
#include "webreq.h"

namespace {

// Takes five fixed names, or "HTTP_" followed by at least one capital, digit or underscore:
// "HTTP_HOST" passes, while "HTTP_" alone (5 characters) and "HTTP_Host" do not. The match is
// case-sensitive throughout.
bool name_allowed(std::string_view name) {
  static constexpr std::string_view kNames[] = {"REQUEST_METHOD", "PATH_INFO", "QUERY_STRING", "CONTENT_TYPE",
                                                "CONTENT_LENGTH"};
  for (std::string_view n : kNames) {
    if (name == n) return true;
  }
  if (name.size() <= 5 || name.substr(0, 5) != "HTTP_") return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Adds no members: the type itself is the mark that IsHTTPStepList looks for, and the steps are in
// RunHTTPSteps.
class HTTPStepList final : public TQObjectImpl<TQQI_STANDARD, ITQObject> {};

}  // namespace

// Reads "NAME=value" lines up to an empty line and stores the rest as "TQ_postdata".
// "PATH_INFO=/a\r\n\r\nxyz" sets PATH_INFO to "/a" and posts the 3 bytes "xyz". A refused line
// ends the reading, but values set by earlier lines stay in the list.
TQSTATUS TQEngineReadRequestBody(const unsigned char* bytes, TQULONG length, ITQValList* in) {
  if (in == nullptr || (bytes == nullptr && length != 0)) return TQ_E_INVALIDARG;
  const char* p = reinterpret_cast<const char*>(bytes);
  const char* end = p + length;
  return TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
    // The value of each line, terminated for the list; one buffer serves
    // every line.
    std::string value;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', std::size_t(end - p)));
      const char* line_end = nl != nullptr ? nl : end;
      const char* next = nl != nullptr ? nl + 1 : end;
      // The test against p comes first, so that an empty line never looks at the byte before it.
      if (line_end > p && line_end[-1] == '\r') --line_end;
      if (line_end == p) {
        // The empty line: what follows is posted data.
        if (nl == nullptr) return TQ_S_OK;
        const TQULONG posted = TQULONG(end - next);
        if (posted == 0) return TQ_S_OK;
        return in->SetValBLOB("TQ_postdata", reinterpret_cast<const unsigned char*>(next), posted);
      }
      // The value goes to the list as a C string, which a NUL would cut short. Posted data is
      // stored with its length and may hold NULs.
      if (std::memchr(p, '\0', std::size_t(line_end - p)) != nullptr) return TQ_E_INVALIDARG;
      const char* eq = static_cast<const char*>(std::memchr(p, '=', std::size_t(line_end - p)));
      // The first '=' splits the line: "QUERY_STRING=a=b" has the value "a=b". An empty value is
      // accepted, an empty name is not.
      if (eq == nullptr || eq == p) return TQ_E_INVALIDARG;
      // This applies even to names that are skipped below, and it keeps the copy within name[],
      // which has one more byte for the NUL.
      if (TQULONG(eq - p) > TQWEBREQ_MAX_NAME || TQULONG(line_end - eq - 1) > TQWEBREQ_MAX_VALUE) {
        return TQ_E_INVALIDARG;
      }
      // A well-formed line with another name is passed over without an error, so a line cannot set
      // "TQ_stream" or "TQ_postdata".
      if (name_allowed(std::string_view(p, std::size_t(eq - p)))) {
        char name[TQWEBREQ_MAX_NAME + 1];
        std::memcpy(name, p, std::size_t(eq - p));
        name[eq - p] = '\0';
        value.assign(eq + 1, line_end);
        TQSTATUS st = in->SetValString(name, value.c_str());
        if (st != TQ_S_OK) return st;
      }
      p = next;
    }
    return TQ_S_OK;
  });
}

namespace tqengine {

ITQObject* NewHTTPStepList() {
  auto* s = new (std::nothrow) HTTPStepList();
  return s != nullptr ? s->AsObject() : nullptr;
}

bool IsHTTPStepList(ITQObject* steps) { return dynamic_cast<HTTPStepList*>(steps) != nullptr; }

// Each step runs only while st is TQ_S_OK, so the first failure skips to the cleanup at the end,
// which runs in either case.
TQSTATUS RunHTTPSteps(ITQContext* ctx, ITQObject* stream, ITQObject* body, ITQObject* in, ITQObject* out) {
  TQComPtr<ITQValList> input;
  TQComPtr<ITQValList> output;
  TQComPtr<ITQBuffer> bytes;
  TQComPtr<ITQNewRequest> requests;
  TQSTATUS st = TQ_S_OK;
  if (in == nullptr || out == nullptr || body == nullptr) st = TQ_E_INVALIDARG;
  if (st == TQ_S_OK) st = TQAs(in, input);
  if (st == TQ_S_OK) st = TQAs(out, output);
  if (st == TQ_S_OK) st = TQAs(body, bytes);
  if (st == TQ_S_OK) st = TQEngineReadRequestBody(bytes->GetAddress(), bytes->GetSize(), input.get());
  GUID clsid{};
  if (st == TQ_S_OK) {
    // The component is named by the path alone, as the list holds it.
    tagTQVAL path{};
    std::string line = "PATH_INFO=";
    if (input->GetValByRef("PATH_INFO", &path) == TQ_S_OK && (path.vt & TQVT_TYPEMASK) == TQVT_LPSTR &&
        path.pstrVal != nullptr) {
      line += path.pstrVal;
    }
    if (CrackRequestGuid(ctx, line.c_str(), TQULONG(line.size()), &clsid) != 1) st = TQ_E_NOCLASS;
  }
  // Set after the body is read and removed again below, whether or not the component ran. A null
  // stream is allowed and leaves the value unset.
  if (st == TQ_S_OK && stream != nullptr) {
    tagTQVAL v{};
    v.vt = TQVT_UNKNOWN;
    v.punkVal = stream;
    st = input->SetVal("TQ_stream", &v);
  }
  if (st == TQ_S_OK) st = TQContextGet(ctx, "IID_ITQNewRequest", requests.put());
  // A lookup that succeeds without giving an object counts as a failure too, as the pointer is
  // used next.
  if (st == TQ_S_OK && !requests) st = TQ_E_NOCLASS;
  if (st == TQ_S_OK) st = NewRequestForClass(requests.get(), clsid, in, out);
  // The reply stream belongs to this request only.
  if (input) input->RemoveVal("TQ_stream");
  // A failure that the component did not record becomes the request's
  // result, so that the reply reports it.
  tagTQVAL res{};
  // A "TQ_res" already in the list is kept. Without an output list, the returned status alone
  // carries the failure.
  if (st != TQ_S_OK && output && output->GetValByRef("TQ_res", &res) != TQ_S_OK) {
    res = tagTQVAL{};
    res.vt = TQVT_ERROR;
    res.codeVal = st;
    (void)output->SetVal("TQ_res", &res);
  }
  return st;
}

}  // namespace tqengine
