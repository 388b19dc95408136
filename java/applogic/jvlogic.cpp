// libjvlogic: Java application components (subclasses of
// com.zivezevivi.applogic.AppLogic) over a native TQAppLogic each, and the
// basic template map and data that their template evaluations take.
//
// An AppLogic object gets its peer from its first executeBefore or
// executeAfter (jvlogic_peer.h); every other AppLogic native calls one
// ITQAppLogic operation on the peer and answers 0 or null, calling nothing,
// while there is none.  A byte array with a separate length or offset is
// used only within its elements (tqjv::InRange): a status native answers
// 0x80240002 and an object native null, calling nothing, otherwise.
#include <cstring>
#include <memory>
#include <new>

#include "jvlogic_natives.h"
#include "jvlogic_peer.h"
#include "core/agent/tqagent.h"
#include "tqbuffer.h"
#include "tqcontext.h"
#include "tqengine.h"
#include "tqjvframe.h"
#include "tqqueue.h"
#include "tqsecurity.h"
#include "tqstream.h"
#include "tqtmplagent.h"
#include "tqvallist.h"

using HCOM = Hcom_zivezevivi_types_COM;
using HAppLogic = Hcom_zivezevivi_applogic_AppLogic;
using HMap = Hcom_zivezevivi_applogic_TemplateMapBasic;
using HData = Hcom_zivezevivi_applogic_TemplateDataBasic;

namespace {

using CStr = tqjv::CString;

template <class I>
tqjv::Ref<I> Arg(HCOM* h) {
  return tqjv::Take<I>(h);
}

// Only changes the element type of the array's storage and tests no bounds, so a caller must have
// passed Fits with the same array and length first.
unsigned char* Body(HArrayOfByte* a) { return reinterpret_cast<unsigned char*>(TQJavaUnhandArrayOfByte(a)); }

// A length of a byte array that reaches no further than its elements.
bool Fits(HArrayOfByte* a, std::int32_t offset, std::int32_t length) { return tqjv::InRange(a, offset, length); }

// Makes the native's peer: a new TQAppLogic's ITQAppLogic face with its
// creation reference, or null.
ITQAppLogic* NewLogic() {
  // Two kinds of failure end as null here: nothrow new answers null when memory runs out, and the
  // catch takes whatever the constructor throws, so that no exception travels up through the
  // native into the Java runtime.
  try {
    return new (std::nothrow) TQAppLogic();
  } catch (...) {
    return nullptr;
  }
}

// An operation of the peer whose interface output becomes a new wrapper of
// class cls on status 0.
template <class Out, class Op>
HCOM* WrapOut(HAppLogic* self, const char* cls, Op&& op) {
  // The status itself is not visible to Java: a status other than 0 gives a null handle, as does a
  // missing peer. The Out argument must be the interface type the operation writes, because it
  // fixes the type of the lambda's last parameter.
  return tqjv::WrapOnSuccess<ITQAppLogic, Out>(self, cls, std::forward<Op>(op));
}

// The request cycle's five object arguments, as ITQObject, for one call.
struct CycleObjects {
  // The parameters carry the members' names. In an initialiser such as in(Arg<ITQObject>(in)) the
  // outer name is the member and the inner one the parameter, so each handle is converted into the
  // reference of the same name.
  CycleObjects(HCOM* in, HCOM* out, HCOM* held, HCOM* context, HCOM* request)
      : in(Arg<ITQObject>(in)),
        out(Arg<ITQObject>(out)),
        held(Arg<ITQObject>(held)),
        context(Arg<ITQObject>(context)),
        request(Arg<ITQObject>(request)) {}
  // The references live as long as the CycleObjects local, so a native must keep that local in
  // scope across the call that uses the raw pointers from get().
  tqjv::Ref<ITQObject> in, out, held, context, request;
};

// The basic template data behind a handle, with a reference, or null: the
// handle's ITQTemplateData when it is one of libtmplagent's basic data
// (or a class derived from it).
tqjv::Ref<TQTemplateDataBasic> BasicData(HCOM* h) {
  // This reference ends with the function. It keeps the object alive through the cast and the
  // AddRef below.
  tqjv::Ref<ITQTemplateData> d = tqjv::Take<ITQTemplateData>(h);
  // The interface alone does not tell which class implements it, and RowAppend and GroupAppend are
  // called on the concrete class. The cast gives null for another implementation and also when d
  // is null, so one test covers both.
  auto* basic = dynamic_cast<TQTemplateDataBasic*>(d.get());
  if (basic == nullptr) return {};
  basic->AddRef();  // the caller's
  // Takes over the reference just added, without adding another. The count is then one higher than
  // before the call, and the caller's Ref gives it back.
  return tqjv::Ref<TQTemplateDataBasic>(basic);
}

}  // namespace

// ---- The request cycle -------------------------------------------------------

TQJV_NATIVE(std::int32_t)
com_zivezevivi_applogic_AppLogic_executeBefore(HAppLogic* self, std::int32_t a1, HCOM* in, HCOM* out, HCOM* held,
                                               std::int32_t a5, std::int32_t a6, std::int32_t a7, HCOM* context,
                                               HCOM* request) {
  // Finds the object's peer, or makes it through NewLogic on the first execution. The natives
  // further down only look for a peer, so they have nothing to work on until this or executeAfter
  // has run.
  tqjv::Ref<ITQAppLogic> p = jvlogic::Peer(self, NewLogic);
  // No peer could be made. The cast keeps the status bits, so Java sees the failure code as a
  // signed int.
  if (!p) return static_cast<std::int32_t>(TQ_E_FAIL);
  // Every execution of a Java component runs with this sticky cookie name.
  (void)p->SetAppLogicConfig("sticky_cookie_name", kJvLogicStickyCookieName);
  // Built only once the peer exists, so the failure return above has taken no references to the
  // arguments.
  CycleObjects o(in, out, held, context, request);
  // The integers change from signed to unsigned without a range test: a Java -1 arrives as the
  // largest TQULONG. The references in o are released after the peer has answered.
  return static_cast<std::int32_t>(
      p->ExecuteBefore(static_cast<TQULONG>(a1), o.in.get(), o.out.get(), o.held.get(), static_cast<TQULONG>(a5),
                       static_cast<TQULONG>(a6), static_cast<TQULONG>(a7), o.context.get(), o.request.get()));
}

// Works like executeBefore with one more argument, the status, which is handed to the peer as a
// TQSTATUS. It sets no configuration value of its own.
TQJV_NATIVE(std::int32_t)
com_zivezevivi_applogic_AppLogic_executeAfter(HAppLogic* self, std::int32_t a1, HCOM* in, HCOM* out, HCOM* held,
                                              std::int32_t a5, std::int32_t a6, std::int32_t a7, HCOM* context,
                                              HCOM* request, std::int32_t status) {
  // A first call here makes the peer too, so executeAfter does not depend on an earlier
  // executeBefore.
  tqjv::Ref<ITQAppLogic> p = jvlogic::Peer(self, NewLogic);
  if (!p) return static_cast<std::int32_t>(TQ_E_FAIL);
  CycleObjects o(in, out, held, context, request);
  return static_cast<std::int32_t>(p->ExecuteAfter(static_cast<TQULONG>(a1), o.in.get(), o.out.get(), o.held.get(),
                                                   static_cast<TQULONG>(a5), static_cast<TQULONG>(a6),
                                                   static_cast<TQULONG>(a7), o.context.get(), o.request.get(),
                                                   static_cast<TQSTATUS>(status)));
}

// ---- Child requests, results and cookies ------------------------------------

TQJV_NATIVE(std::int32_t)
com_zivezevivi_applogic_AppLogic_newRequestnative(HAppLogic* self, Hjava_lang_String* name, HCOM* in, HCOM* out,
                                                  std::int32_t host, std::int32_t port, std::int32_t flags) {
  // tqjv::Status finds the peer and runs the lambda only when there is one. The strings and
  // handles are converted inside the lambda, so a call without a peer converts nothing and answers
  // 0.
  return tqjv::Status<ITQAppLogic>(self, [&](ITQAppLogic* p) {
    CStr n(name);
    tqjv::Ref<ITQObject> i = Arg<ITQObject>(in), o = Arg<ITQObject>(out);
    return p->NewRequest(n.get(), i.get(), o.get(), static_cast<TQULONG>(host), static_cast<TQULONG>(port),
                         static_cast<TQULONG>(flags));
  });
}

TQJV_NATIVE(HCOM*)
com_zivezevivi_applogic_AppLogic_newRequestAsyncnative(HAppLogic* self, Hjava_lang_String* name, HCOM* in,
                                                       HCOM* out, std::int32_t host, std::int32_t port,
                                                       std::int32_t flags) {
  // Same arguments as newRequestnative, but the result is an order object instead of a status.
  // Java gets a wrapper of kJvLogicOrderClass, or null when the request was not accepted with
  // status 0.
  return WrapOut<ITQOrder>(self, kJvLogicOrderClass, [&](ITQAppLogic* p, ITQOrder** order) {
    CStr n(name);
    tqjv::Ref<ITQObject> i = Arg<ITQObject>(in), o = Arg<ITQObject>(out);
    return p->NewRequestAsync(n.get(), i.get(), o.get(), static_cast<TQULONG>(host), static_cast<TQULONG>(port),
                              static_cast<TQULONG>(flags), order);
  });
}

TQJV_NATIVE(std::int32_t)
com_zivezevivi_applogic_AppLogic_streamResultHeadernative(HAppLogic* self, Hjava_lang_String* line) {
  return tqjv::Status<ITQAppLogic>(self, [&](ITQAppLogic* p) {
    // The converted text belongs to this local. The pointer from get() is good only until the
    // lambda returns, which is why the CStr is named and not left to a helper.
    CStr l(line);
    return p->StreamResultHeader(l.get());
  });
}

TQJV_NATIVE(std::int32_t)
com_zivezevivi_applogic_AppLogic_streamResultnative(HAppLogic* self, Hjava_lang_String* text) {
  return tqjv::Status<ITQAppLogic>(self, [&](ITQAppLogic* p) {
    CStr t(text);
    return p->StreamResult(t.get());
  });
}

// The bytes from `offset`, `length` of them, all within the array.
TQJV_NATIVE(std::int32_t)
com_zivezevivi_applogic_AppLogic_streamResultBinarynative(HAppLogic* self, HArrayOfByte* bytes,
                                                          std::int32_t offset, std::int32_t length) {
  return tqjv::Status<ITQAppLogic>(self, [&](ITQAppLogic* p) -> TQSTATUS {
    // Runs before the casts below, because a negative offset or length would turn into a very
    // large TQULONG there. The lambda's return type is spelled out since its two returns need not
    // have the same type.
    if (!Fits(bytes, offset, length)) return TQ_E_INVALIDARG;
    // The array's start and the offset go separately; do not add the offset to the pointer as
    // well. With offset 10 and length 5 the peer gets the start, 10 and 5, which means elements 10
    // to 14.
    return p->StreamResultBinary(Body(bytes), static_cast<TQULONG>(offset), static_cast<TQULONG>(length));
  });
}

TQJV_NATIVE(std::int32_t)
com_zivezevivi_applogic_AppLogic_resultnative(HAppLogic* self, HCOM* list, Hjava_lang_String* text) {
  return tqjv::Status<ITQAppLogic>(self, [&](ITQAppLogic* p) {
    // The list is asked for as ITQValList, not as ITQObject, because Result works on a value list.
    tqjv::Ref<ITQValList> l = Arg<ITQValList>(list);
    CStr t(text);
    return p->Result(l.get(), t.get());
  });
}

TQJV_NATIVE(std::int32_t)
com_zivezevivi_applogic_AppLogic_setVariablenative(HAppLogic* self, HCOM* list, Hjava_lang_String* name,
                                                   Hjava_lang_String* value, std::int32_t expires,
                                                   Hjava_lang_String* path, Hjava_lang_String* domain,
                                                   bool secure) {
  return tqjv::Status<ITQAppLogic>(self, [&](ITQAppLogic* p) {
    tqjv::Ref<ITQValList> l = Arg<ITQValList>(list);
    CStr n(name), v(value), pa(path), d(domain);
    // The interface takes its flag as a char, so the Java boolean is turned into exactly 1 or 0.
    // The expiry is passed as unsigned, without a range test.
    return p->SetVariable(l.get(), n.get(), v.get(), static_cast<TQULONG>(expires), pa.get(), d.get(),
                          static_cast<char>(secure ? 1 : 0));
  });
}

// ---- Result cache requests ---------------------------------------------------

TQJV_NATIVE(std::int32_t)
com_zivezevivi_applogic_AppLogic_setCacheCriterianative(HAppLogic* self, std::int32_t timeout, std::int32_t size,
                                                        Hjava_lang_String* criteria) {
  return tqjv::Status<ITQAppLogic>(self, [&](ITQAppLogic* p) {
    CStr c(criteria);
    // Both numbers go on unchecked; judging the timeout, the size and the criteria text is left to
    // SetCacheCriteria.
    return p->SetCacheCriteria(static_cast<TQULONG>(timeout), static_cast<TQULONG>(size), c.get());
  });
}

TQJV_NATIVE(bool) com_zivezevivi_applogic_AppLogic_isCachednative(HAppLogic* self) {
  // IsCached returns its answer directly and not through a status and an output, hence Flag in
  // place of Status. Without a peer the answer is false.
  return tqjv::Flag<ITQAppLogic>(self, [](ITQAppLogic* p) { return p->IsCached(); });
}

TQJV_NATIVE(std::int32_t) com_zivezevivi_applogic_AppLogic_skipCachenative(HAppLogic* self) {
  return tqjv::Status<ITQAppLogic>(self, [](ITQAppLogic* p) { return p->SkipCache(); });
}

TQJV_NATIVE(std::int32_t)
com_zivezevivi_applogic_AppLogic_deleteCachenative(HAppLogic* self, Hjava_lang_String* component) {
  return tqjv::Status<ITQAppLogic>(self, [&](ITQAppLogic* p) {
    CStr c(component);
    return p->DeleteCache(c.get());
  });
}

TQJV_NATIVE(std::int32_t)
com_zivezevivi_applogic_AppLogic_removeCachedResultnative(HAppLogic* self, Hjava_lang_String* component,
                                                          HCOM* criteria) {
  // Names one component and a list of criteria, whereas removeAllCachedResultsnative takes the
  // component alone. A null criteria handle is passed on as a null list.
  return tqjv::Status<ITQAppLogic>(self, [&](ITQAppLogic* p) {
    CStr c(component);
    tqjv::Ref<ITQValList> l = Arg<ITQValList>(criteria);
    return p->RemoveCachedResult(c.get(), l.get());
  });
}

TQJV_NATIVE(std::int32_t)
com_zivezevivi_applogic_AppLogic_removeAllCachedResultsnative(HAppLogic* self, Hjava_lang_String* component) {
  return tqjv::Status<ITQAppLogic>(self, [&](ITQAppLogic* p) {
    CStr c(component);
    return p->RemoveAllCachedResults(c.get());
  });
}

// ---- Log, templates and engine services ---------------------------------------

TQJV_NATIVE(std::int32_t)
com_zivezevivi_applogic_AppLogic_lognative(HAppLogic* self, std::int32_t type, std::int32_t category,
                                           Hjava_lang_String* text) {
  return tqjv::Status<ITQAppLogic>(self, [&](ITQAppLogic* p) {
    CStr t(text);
    // Type and category are handed over as plain numbers; this layer gives neither a meaning nor a
    // limit.
    return p->Log(static_cast<TQULONG>(type), static_cast<TQULONG>(category), t.get());
  });
}

namespace {

// The four handles every template evaluation takes.
struct TemplateObjects {
  // Shared by evalTemplatenative, evalTemplateBuffernative and evalOutputnative. The parameter
  // order data, map, stream, list is the order of the Java arguments. Since all four are plain
  // HCOM handles, the compiler would not notice two of them swapped.
  TemplateObjects(HCOM* d, HCOM* m, HCOM* s, HCOM* l)
      : data(Arg<ITQTemplateData>(d)),
        map(Arg<ITQTemplateMap>(m)),
        stream(Arg<ITQStream>(s)),
        list(Arg<ITQValList>(l)) {}
  // Each member holds its own reference until the TemplateObjects local goes out of scope, after
  // the evaluation has returned.
  tqjv::Ref<ITQTemplateData> data;
  tqjv::Ref<ITQTemplateMap> map;
  tqjv::Ref<ITQStream> stream;
  tqjv::Ref<ITQValList> list;
};

}  // namespace

TQJV_NATIVE(std::int32_t)
com_zivezevivi_applogic_AppLogic_evalTemplatenative(HAppLogic* self, Hjava_lang_String* name, HCOM* data,
                                                    HCOM* map, HCOM* stream, HCOM* list) {
  return tqjv::Status<ITQAppLogic>(self, [&](ITQAppLogic* p) {
    CStr n(name);
    // Converts the four handles at once; any of them may be null, and the evaluation then gets a
    // null pointer in that place.
    TemplateObjects o(data, map, stream, list);
    return p->EvalTemplate(n.get(), o.data.get(), o.map.get(), o.stream.get(), o.list.get());
  });
}

// The template is the array's first `length` bytes.
TQJV_NATIVE(std::int32_t)
com_zivezevivi_applogic_AppLogic_evalTemplateBuffernative(HAppLogic* self, HArrayOfByte* text, std::int32_t length,
                                                          HCOM* data, HCOM* map, HCOM* stream, HCOM* list) {
  return tqjv::Status<ITQAppLogic>(self, [&](ITQAppLogic* p) -> TQSTATUS {
    // For a 100-byte array a length of 40 passes and the peer sees the first 40 bytes, while 101
    // is refused. The test comes first, so a refused call takes no references.
    if (!Fits(text, 0, length)) return TQ_E_INVALIDARG;
    TemplateObjects o(data, map, stream, list);
    return p->EvalTemplateBuffer(Body(text), static_cast<TQULONG>(length), o.data.get(), o.map.get(),
                                 o.stream.get(), o.list.get());
  });
}

TQJV_NATIVE(HCOM*)
com_zivezevivi_applogic_AppLogic_createDataConnnative(HAppLogic* self, std::int32_t a, std::int32_t b, HCOM* list,
                                                      HCOM* context) {
  // The result is an ITQDataConn and the wrapper's Java class is kJvLogicDataConnClass. The two
  // must be changed together, since Java code works with the handle as that class.
  return WrapOut<ITQDataConn>(self, kJvLogicDataConnClass, [&](ITQAppLogic* p, ITQDataConn** out) {
    tqjv::Ref<ITQValList> l = Arg<ITQValList>(list);
    tqjv::Ref<ITQContext> c = Arg<ITQContext>(context);
    return p->CreateDataConn(static_cast<TQULONG>(a), static_cast<TQULONG>(b), l.get(), c.get(), out);
  });
}

TQJV_NATIVE(HCOM*) com_zivezevivi_applogic_AppLogic_createTransnative(HAppLogic* self) {
  // The operation hands out a plain ITQObject, so the class name given here is what makes the
  // wrapper a transaction object for Java. A wrong name would still compile.
  return WrapOut<ITQObject>(self, kJvLogicTransClass,
                            [](ITQAppLogic* p, ITQObject** out) { return p->CreateTrans(out); });
}

TQJV_NATIVE(HCOM*) com_zivezevivi_applogic_AppLogic_createQuerynative(HAppLogic* self) {
  // Uses the same wrapper class as loadQuerynative, so Java handles a new query and a loaded one
  // alike.
  return WrapOut<ITQObject>(self, kJvLogicQueryClass,
                            [](ITQAppLogic* p, ITQObject** out) { return p->CreateQuery(out); });
}

TQJV_NATIVE(HCOM*) com_zivezevivi_applogic_AppLogic_createHierQuerynative(HAppLogic* self) {
  // Gives the same interface and wrapper class as loadHierQuerynative.
  return WrapOut<ITQHierQuery>(self, kJvLogicHierQueryClass,
                               [](ITQAppLogic* p, ITQHierQuery** out) { return p->CreateHierQuery(out); });
}

// ---- Sessions ----------------------------------------------------------------------

TQJV_NATIVE(HCOM*)
com_zivezevivi_applogic_AppLogic_getSessionnative(HAppLogic* self, std::int32_t flags,
                                                  Hjava_lang_String* application, HCOM* generator) {
  // The generator handle is optional as far as this layer goes: null is passed on as a null
  // ITQSessionIDGen. A status other than 0 shows up in Java as a null session.
  return WrapOut<ITQSession2>(self, kJvLogicSessionClass, [&](ITQAppLogic* p, ITQSession2** out) {
    CStr a(application);
    tqjv::Ref<ITQSessionIDGen> g = Arg<ITQSessionIDGen>(generator);
    return p->GetSession(static_cast<TQULONG>(flags), a.get(), g.get(), out);
  });
}

TQJV_NATIVE(HCOM*)
com_zivezevivi_applogic_AppLogic_createSessionnative(HAppLogic* self, std::int32_t flags, std::int32_t timeout,
                                                     Hjava_lang_String* application, Hjava_lang_String* passed,
                                                     HCOM* generator) {
  // Takes a timeout and a second string beyond what getSessionnative takes. Both strings are
  // adjacent const char pointers in the call, so the order a, s has to be kept by hand.
  return WrapOut<ITQSession2>(self, kJvLogicSessionClass, [&](ITQAppLogic* p, ITQSession2** out) {
    CStr a(application), s(passed);
    tqjv::Ref<ITQSessionIDGen> g = Arg<ITQSessionIDGen>(generator);
    return p->CreateSession(static_cast<TQULONG>(flags), static_cast<TQULONG>(timeout), a.get(), s.get(), g.get(),
                            out);
  });
}

TQJV_NATIVE(std::int32_t) com_zivezevivi_applogic_AppLogic_destroySessionnative(HAppLogic* self, HCOM* generator) {
  // The session itself is not an argument: the peer is given only the generator and has to find
  // the session from it and its own state. saveSessionnative works the same way.
  return tqjv::Status<ITQAppLogic>(self, [&](ITQAppLogic* p) {
    tqjv::Ref<ITQSessionIDGen> g = Arg<ITQSessionIDGen>(generator);
    return p->DestroySession(g.get());
  });
}

TQJV_NATIVE(std::int32_t) com_zivezevivi_applogic_AppLogic_saveSessionnative(HAppLogic* self, HCOM* generator) {
  return tqjv::Status<ITQAppLogic>(self, [&](ITQAppLogic* p) {
    tqjv::Ref<ITQSessionIDGen> g = Arg<ITQSessionIDGen>(generator);
    return p->SaveSession(g.get());
  });
}

TQJV_NATIVE(HCOM*)
com_zivezevivi_applogic_AppLogic_getStateTreeRootnative(HAppLogic* self, std::int32_t a, Hjava_lang_String* name) {
  // The tree root comes back as a plain ITQObject and gets its Java type from kJvLogicStateClass.
  return WrapOut<ITQObject>(self, kJvLogicStateClass, [&](ITQAppLogic* p, ITQObject** out) {
    CStr n(name);
    return p->GetStateTreeRoot(static_cast<TQULONG>(a), n.get(), out);
  });
}

// ---- Configuration and the output stream ---------------------------------------

TQJV_NATIVE(std::int32_t)
com_zivezevivi_applogic_AppLogic_setAppLogicConfignative(HAppLogic* self, Hjava_lang_String* name,
                                                         Hjava_lang_String* value) {
  // Changes the same configuration that executeBefore writes to. executeBefore sets
  // "sticky_cookie_name" again on each run, so a value stored here under that name lasts only
  // until the next one.
  return tqjv::Status<ITQAppLogic>(self, [&](ITQAppLogic* p) {
    CStr n(name), v(value);
    return p->SetAppLogicConfig(n.get(), v.get());
  });
}

TQJV_NATIVE(Hjava_lang_String*)
com_zivezevivi_applogic_AppLogic_getAppLogicConfignative(HAppLogic* self, Hjava_lang_String* name) {
  // tqjv::Text supplies the buffer and its size, and the lambda only fills it. The size must be
  // passed on unchanged, as it is the operation's only limit on what it writes.
  return tqjv::Text<ITQAppLogic>(self, kJvLogicConfigBufferSize, [&](ITQAppLogic* p, char* buffer, TQULONG size) {
    CStr n(name);
    return p->GetAppLogicConfig(n.get(), buffer, size);
  });
}

TQJV_NATIVE(std::int32_t)
com_zivezevivi_applogic_AppLogic_setAppLogicStreamnative(HAppLogic* self, std::int32_t kind, HCOM* stream) {
  // Stream and kind go together: getAppLogicStreamnative asks by the same kind of number. A null
  // handle is passed on as a null stream.
  return tqjv::Status<ITQAppLogic>(self, [&](ITQAppLogic* p) {
    tqjv::Ref<ITQStream> s = Arg<ITQStream>(stream);
    return p->SetAppLogicStream(static_cast<TQULONG>(kind), s.get());
  });
}

TQJV_NATIVE(HCOM*) com_zivezevivi_applogic_AppLogic_getAppLogicStreamnative(HAppLogic* self, std::int32_t kind) {
  // Only the output pointer is written by the operation; WrapOut then turns it into the Java
  // object, or answers null when the status is not 0.
  return WrapOut<ITQStream>(self, kJvLogicStreamClass, [&](ITQAppLogic* p, ITQStream** out) {
    return p->GetAppLogicStream(static_cast<TQULONG>(kind), out);
  });
}

// ---- Security ------------------------------------------------------------------------

// The authentication data are the array's first `length` bytes.
TQJV_NATIVE(HCOM*)
com_zivezevivi_applogic_AppLogic_authenticatenative(HAppLogic* self, Hjava_lang_String* domain, std::int32_t a,
                                                    std::int32_t b, Hjava_lang_String* user, HArrayOfByte* data,
                                                    std::int32_t length) {
  // Tested before the peer is looked up, which changes nothing for the caller: a bad length and a
  // missing peer both give null. Past this point the length lies within the array, so the cast to
  // TQULONG keeps its value.
  if (!Fits(data, 0, length)) return nullptr;
  return WrapOut<ITQCred>(self, kJvLogicCredClass, [&](ITQAppLogic* p, ITQCred** out) {
    CStr d(domain), u(user);
    return p->Authenticate(d.get(), static_cast<TQULONG>(a), static_cast<TQULONG>(b), u.get(), Body(data),
                           static_cast<TQULONG>(length), out);
  });
}

TQJV_NATIVE(std::int32_t)
com_zivezevivi_applogic_AppLogic_isAuthorizednative(HAppLogic* self, Hjava_lang_String* domain,
                                                    Hjava_lang_String* acl, Hjava_lang_String* permission,
                                                    std::int32_t flags, std::int32_t x, HCOM* cred, HCOM* object) {
  // The answer is a number and not a status, so this goes through tqjv::Number, and the lambda has
  // to fold the operation's status into that number itself.
  return tqjv::Number<ITQAppLogic>(self, [&](ITQAppLogic* p) -> std::int32_t {
    CStr d(domain), a(acl), pe(permission);
    tqjv::Ref<ITQCred> c = Arg<ITQCred>(cred);
    tqjv::Ref<ITQObject> o = Arg<ITQObject>(object);
    TQULONG result = 0;
    // The result counts only with TQ_S_OK. On another status 0 is returned even if the operation
    // has written something to result, so Java never takes a failed check's leftover for an
    // answer.
    if (p->IsAuthorized(d.get(), a.get(), pe.get(), static_cast<TQULONG>(flags), static_cast<TQULONG>(x), c.get(),
                        o.get(), &result) != TQ_S_OK) {
      return 0;
    }
    return static_cast<std::int32_t>(result);
  });
}

// The authentication data are the array's first `length` bytes.
TQJV_NATIVE(std::int32_t)
com_zivezevivi_applogic_AppLogic_loginSessionnative(HAppLogic* self, Hjava_lang_String* domain, std::int32_t a,
                                                    std::int32_t b, Hjava_lang_String* user, HArrayOfByte* data,
                                                    std::int32_t length) {
  return tqjv::Status<ITQAppLogic>(self, [&](ITQAppLogic* p) -> TQSTATUS {
    // This test stands inside the lambda, so the peer comes first: without one the answer is 0
    // even for a bad length, and with one a bad length gives TQ_E_INVALIDARG before LoginSession
    // is called.
    if (!Fits(data, 0, length)) return TQ_E_INVALIDARG;
    CStr d(domain), u(user);
    // Body gives a pointer without any length of its own, so the checked length has to travel with
    // it.
    return p->LoginSession(d.get(), static_cast<TQULONG>(a), static_cast<TQULONG>(b), u.get(), Body(data),
                           static_cast<TQULONG>(length));
  });
}

TQJV_NATIVE(std::int32_t) com_zivezevivi_applogic_AppLogic_logoutSessionnative(HAppLogic* self, std::int32_t x) {
  return tqjv::Status<ITQAppLogic>(self,
                                   [&](ITQAppLogic* p) { return p->LogoutSession(static_cast<TQULONG>(x)); });
}

TQJV_NATIVE(HCOM*) com_zivezevivi_applogic_AppLogic_getSessionCrednative(HAppLogic* self, std::int32_t x) {
  // Yields the same ITQCred interface and wrapper class as authenticatenative, so Java can use
  // either credential in isAuthorizednative.
  return WrapOut<ITQCred>(self, kJvLogicCredClass, [&](ITQAppLogic* p, ITQCred** out) {
    return p->GetSessionCred(static_cast<TQULONG>(x), out);
  });
}

TQJV_NATIVE(std::int32_t)
com_zivezevivi_applogic_AppLogic_evalOutputnative(HAppLogic* self, Hjava_lang_String* name, HCOM* data, HCOM* map,
                                                  HCOM* stream, HCOM* list) {
  // Has the shape of evalTemplatenative and differs only in the operation called.
  return tqjv::Status<ITQAppLogic>(self, [&](ITQAppLogic* p) {
    CStr n(name);
    TemplateObjects o(data, map, stream, list);
    return p->EvalOutput(n.get(), o.data.get(), o.map.get(), o.stream.get(), o.list.get());
  });
}

TQJV_NATIVE(Hjava_lang_String*)
com_zivezevivi_applogic_AppLogic_evalExpressionnative(HAppLogic* self, Hjava_lang_String* expression,
                                                      std::int32_t a, HCOM* x, HCOM* y) {
  // The evaluated text is written to a buffer with its own size constant, separate from the one
  // for configuration values. Changing one does not affect the other.
  return tqjv::Text<ITQAppLogic>(
      self, kJvLogicExpressionBufferSize, [&](ITQAppLogic* p, char* buffer, TQULONG size) {
        CStr e(expression);
        // Taken as bare ITQObject references, so this layer does not restrict what kind of object
        // either argument is.
        tqjv::Ref<ITQObject> ox = Arg<ITQObject>(x), oy = Arg<ITQObject>(y);
        return p->EvalExpression(e.get(), static_cast<TQULONG>(a), ox.get(), oy.get(), buffer, size);
      });
}

TQJV_NATIVE(HCOM*) com_zivezevivi_applogic_AppLogic_createDataConnSetnative(HAppLogic* self, std::int32_t a) {
  // The set comes back as a plain ITQObject. The resulting handle can be given to
  // loadHierQuerynative, which also takes its set as ITQObject.
  return WrapOut<ITQObject>(self, kJvLogicDataConnSetClass, [&](ITQAppLogic* p, ITQObject** out) {
    return p->CreateDataConnSet(static_cast<TQULONG>(a), out);
  });
}

TQJV_NATIVE(HCOM*)
com_zivezevivi_applogic_AppLogic_loadHierQuerynative(HAppLogic* self, Hjava_lang_String* name, HCOM* set,
                                                     std::int32_t a, HCOM* list) {
  return WrapOut<ITQHierQuery>(self, kJvLogicHierQueryClass, [&](ITQAppLogic* p, ITQHierQuery** out) {
    CStr n(name);
    // The set is passed on as ITQObject while the list must offer ITQValList, so the two handles
    // are taken through different interfaces.
    tqjv::Ref<ITQObject> s = Arg<ITQObject>(set);
    tqjv::Ref<ITQValList> l = Arg<ITQValList>(list);
    return p->LoadHierQuery(n.get(), s.get(), static_cast<TQULONG>(a), l.get(), out);
  });
}

TQJV_NATIVE(HCOM*)
com_zivezevivi_applogic_AppLogic_loadQuerynative(HAppLogic* self, Hjava_lang_String* file, Hjava_lang_String* name,
                                                 std::int32_t a, HCOM* list) {
  return WrapOut<ITQObject>(self, kJvLogicQueryClass, [&](ITQAppLogic* p, ITQObject** out) {
    // File first, then name: both are plain strings, and the compiler would accept them the wrong
    // way round.
    CStr f(file), n(name);
    tqjv::Ref<ITQValList> l = Arg<ITQValList>(list);
    return p->LoadQuery(f.get(), n.get(), static_cast<TQULONG>(a), l.get(), out);
  });
}

TQJV_NATIVE(HCOM*)
com_zivezevivi_applogic_AppLogic_createMailboxnative(HAppLogic* self, Hjava_lang_String* a, Hjava_lang_String* b,
                                                     Hjava_lang_String* c, Hjava_lang_String* d) {
  return WrapOut<ITQObject>(self, kJvLogicMailboxClass, [&](ITQAppLogic* p, ITQObject** out) {
    // Four separate conversions, one per argument, all alive until CreateMailbox returns. They are
    // passed in the order Java gave them.
    CStr sa(a), sb(b), sc(c), sd(d);
    return p->CreateMailbox(sa.get(), sb.get(), sc.get(), sd.get(), out);
  });
}

TQJV_NATIVE(HCOM*) com_zivezevivi_applogic_AppLogic_getAppEventnative(HAppLogic* self) {
  // The lambda captures nothing because the operation needs only the peer and the output slot.
  return WrapOut<ITQAppEvent>(self, kJvLogicAppEventClass,
                              [](ITQAppLogic* p, ITQAppEvent** out) { return p->GetAppEvent(out); });
}

TQJV_NATIVE(HCOM*)
com_zivezevivi_applogic_AppLogic_createSessionWithCBnative(HAppLogic* self, std::int32_t flags,
                                                           std::int32_t timeout, Hjava_lang_String* application,
                                                           Hjava_lang_String* passed, HCOM* generator,
                                                           Hjava_lang_String* callback, std::int32_t argument) {
  // The arguments of createSessionnative, followed by a callback name and a number for it. The
  // name is converted for this call only, so its pointer must not be relied on after
  // CreateSessionWithCB returns.
  return WrapOut<ITQSession2>(self, kJvLogicSessionClass, [&](ITQAppLogic* p, ITQSession2** out) {
    CStr a(application), s(passed), cb(callback);
    tqjv::Ref<ITQSessionIDGen> g = Arg<ITQSessionIDGen>(generator);
    return p->CreateSessionWithCB(static_cast<TQULONG>(flags), static_cast<TQULONG>(timeout), a.get(), s.get(),
                                  g.get(), cb.get(), static_cast<TQULONG>(argument), out);
  });
}

TQJV_NATIVE(std::int32_t)
com_zivezevivi_applogic_AppLogic_setSessionVisibilitynative(HAppLogic* self, Hjava_lang_String* domain,
                                                            Hjava_lang_String* path, bool secure) {
  return tqjv::Status<ITQAppLogic>(self, [&](ITQAppLogic* p) {
    CStr d(domain), pa(path);
    // As in setVariablenative, the boolean becomes a char of 1 or 0 for the interface.
    return p->SetSessionVisibility(d.get(), pa.get(), static_cast<char>(secure ? 1 : 0));
  });
}

// ---- TemplateMapBasic and TemplateDataBasic ------------------------------------------

// A new basic map in a new COM object (which holds the map's only
// reference), or null.
TQJV_NATIVE(HCOM*) com_zivezevivi_applogic_TemplateMapBasic_nativeCreate(HCOM*) {
  // The local pointer drops its reference when the function returns, on the null path as well as
  // after the wrapper is made. That leaves the new COM object as the map's sole holder.
  TQComPtr<TQTemplateMapBasic> map(TQCreateTemplateMapBasic());
  if (!map) return nullptr;
  // The cast picks the ITQTemplateMap face for the wrapper, the same interface putnative later
  // takes back from the handle before it looks for the concrete class.
  return TQJavaConstructorCOM(kTQJavaCOMClass, static_cast<ITQTemplateMap*>(map.get()));
}

// Stores the buffer under the name in this object's map; 0 and nothing
// called when this object holds no basic map.
TQJV_NATIVE(std::int32_t)
com_zivezevivi_applogic_TemplateMapBasic_putnative(HMap* self, Hjava_lang_String* name, HCOM* value) {
  // Must outlive map below, which is a bare pointer into the same object without a reference of
  // its own. BasicData needs an extra AddRef because its result leaves the function; here nothing
  // does.
  tqjv::Ref<ITQTemplateMap> m = tqjv::Take<ITQTemplateMap>(self);
  // Gives null for an empty handle and for a map of another class, so the test below answers both.
  auto* map = dynamic_cast<TQTemplateMapBasic*>(m.get());
  if (map == nullptr) return 0;
  CStr n(name);
  tqjv::Ref<ITQBuffer> b = Arg<ITQBuffer>(value);
  return static_cast<std::int32_t>(map->Put(n.get(), b.get()));
}

// A new basic data group of that name in a new COM object, or null.
TQJV_NATIVE(HCOM*) com_zivezevivi_applogic_TemplateDataBasic_nativeCreate(HCOM*, Hjava_lang_String* name) {
  CStr n(name);
  // The name is converted first and stays alive through the creation. Ownership then runs as for
  // the map: the local reference ends here and the wrapper's remains.
  TQComPtr<TQTemplateDataBasic> data(TQCreateTemplateDataBasic(n.get()));
  if (!data) return nullptr;
  return TQJavaConstructorCOM(kTQJavaCOMClass, static_cast<ITQTemplateData*>(data.get()));
}

// Appends a row to this object's data; 0 and nothing called when it holds
// no basic data.
TQJV_NATIVE(std::int32_t)
com_zivezevivi_applogic_TemplateDataBasic_rowAppendnative(HData* self, Hjava_lang_String* row) {
  // BasicData returns a counted reference, so the data cannot go away during the append even if
  // the Java object lets go of it meanwhile.
  tqjv::Ref<TQTemplateDataBasic> d = BasicData(self);
  if (!d) return 0;
  CStr r(row);
  return static_cast<std::int32_t>(d->RowAppend(r.get()));
}

// Attaches the group's data to this data's last row; a null group (a null
// handle, an empty one, or one that holds no basic data) is passed on as
// null.
TQJV_NATIVE(std::int32_t) com_zivezevivi_applogic_TemplateDataBasic_groupAppendnative(HData* self, HData* group) {
  // Only a missing target ends the call early. The group is resolved after that test and may be
  // null.
  tqjv::Ref<TQTemplateDataBasic> d = BasicData(self);
  if (!d) return 0;
  tqjv::Ref<TQTemplateDataBasic> g = BasicData(group);
  // g gives up its reference on return, so the raw pointer is lent to GroupAppend for the length
  // of the call.
  return static_cast<std::int32_t>(d->GroupAppend(g.get()));
}

// The stubs are produced from the list JVLOGIC_NATIVES, so a native added above needs a row there
// too.
TQJV_DEFINE_STUBS(JVLOGIC_NATIVES)
