/*
 * Carries a thread's NLS settings along with bean calls as one text, "locale,charset,flag". The
 * sending side reads the thread's environment into a service context, which writes itself to the
 * request or reply stream. The receiving side has the factory supply an empty context to fill from
 * the stream, then parses its text into its own thread's environment. While a request is served, a
 * per-thread record holds what the thread had before. It must be saved before the caller's text is
 * applied and put back only after the reply's context is made.
 */
#include "nlsstate.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "nlsfuncs.h"
#include "nlslib.h"
#include "tqstatus.h"

// ---------------------------------------------------------------- state text

char* TQGetNLSState(ITQNLSEnvironment* env) {
  if (env == nullptr) return nullptr;
  char locale[128] = {};
  char charset[128] = {};
  if (env->GetOperatingLocale(locale, sizeof locale) != TQ_S_OK) return nullptr;
  if (env->GetOperatingCharset(charset, sizeof charset) != TQ_S_OK) return nullptr;
  const char flag = env->GetOperatingCharsetOverridableFlag() != 0 ? '1' : '0';
  // Two commas, the flag and the terminator need 4 bytes; 10 leaves room to spare. "en_US" and
  // "UTF8" give 19 bytes for the 13 that "en_US,UTF8,1" takes. The caller frees the result with
  // delete[].
  const std::size_t size = std::strlen(locale) + std::strlen(charset) + 10;
  char* state = new (std::nothrow) char[size];
  if (state == nullptr) return nullptr;
  std::snprintf(state, size, "%s,%s,%c", locale, charset, flag);
  return state;
}

void TQSetNLSState(ITQNLSEnvironment* env, const char* state) {
  if (env == nullptr || state == nullptr || state[0] == '\0') return;
  // The longest text TQGetNLSState builds is 127 + 1 + 127 + 1 + 1 = 257 characters, so it fits.
  // strncpy adds no terminator when it fills its range, hence the explicit one below.
  char text[270];
  std::strncpy(text, state, sizeof text - 1);
  text[sizeof text - 1] = '\0';
  char* comma1 = std::strchr(text, ',');
  // Both commas must be found before a setter runs, so malformed text changes nothing.
  if (comma1 == nullptr) return;
  *comma1 = '\0';
  char* charset = comma1 + 1;
  char* comma2 = std::strchr(charset, ',');
  if (comma2 == nullptr) return;
  *comma2 = '\0';
  // Only '0' clears the flag; "en_US,UTF8," with nothing after the comma sets it to 1.
  const char flag = comma2[1] == '0' ? 0 : 1;
  (void)env->SetOperatingLocale(text);
  (void)env->SetOperatingCharset(charset);
  (void)env->SetOperatingCharsetOverridableFlag(flag);
}

// ----------------------------------------------------------- service context

TQNLSServiceCtx::TQNLSServiceCtx(ITQModuleNLS*) { TQNLSLibLockInc(); }

// When the environment cannot be read, state_ is null and the context counts as empty.
TQNLSServiceCtx::TQNLSServiceCtx(ITQNLSEnvironment* env) : state_(TQGetNLSState(env)) { TQNLSLibLockInc(); }

TQNLSServiceCtx::~TQNLSServiceCtx() {
  delete[] state_;
  TQNLSLibLockDec();
}

// Layout: the bytes 1 and 0, the length as a long, then the characters without a terminator.
// "en_US,UTF8,1" is written with length 12; a null state is written as length 0.
TQSTATUS TQNLSServiceCtx::Serialize(ITQOutputStream* stream) {
  if (stream == nullptr) return TQ_E_INVALIDARG;
  const std::size_t length = state_ != nullptr ? std::strlen(state_) : 0;
  if (length > TQNLS_STATEMAX) return TQ_E_FAIL;
  TQSTATUS st = stream->WriteByte(1);
  if (st == TQ_S_OK) st = stream->WriteByte(0);
  if (st == TQ_S_OK) st = stream->WriteLong(static_cast<TQLONG>(length));
  if (st == TQ_S_OK && length != 0)
    st = stream->WriteBytes(reinterpret_cast<const unsigned char*>(state_), static_cast<TQULONG>(length));
  return st;
}

TQSTATUS TQNLSServiceCtx::Unserialize(ITQInputStream* stream) {
  if (stream == nullptr) return TQ_E_INVALIDARG;
  unsigned char first = 0;
  unsigned char second = 0;
  TQLONG length = 0;
  TQSTATUS st = stream->ReadByte(&first);
  if (st == TQ_S_OK) st = stream->ReadByte(&second);
  if (st == TQ_S_OK) st = stream->ReadLong(&length);
  if (st != TQ_S_OK) return st;
  // An empty context was sent; the held state stays as it is.
  if (length == 0) return TQ_S_OK;
  // A length is believed only when it is sane and the stream still holds
  // that many bytes.
  if (length < 0 || static_cast<TQULONG>(length) > TQNLS_STATEMAX) return TQ_E_FAIL;
  void* raw = nullptr;
  if (stream->GetStreamState(&raw) == TQ_S_OK && raw != nullptr) {
    const auto* state = static_cast<const TQStreamState*>(raw);
    if (static_cast<TQULONG>(length) > state->remaining) return TQ_E_FAIL;
  }
  char* text = new (std::nothrow) char[static_cast<std::size_t>(length) + 1];
  if (text == nullptr) return TQ_E_OUTOFMEMORY;
  st = stream->ReadBytes(reinterpret_cast<unsigned char*>(text), static_cast<TQULONG>(length));
  if (st != TQ_S_OK) {
    delete[] text;
    return st;
  }
  text[length] = '\0';
  // The old text is freed only once the new one is completely read, so a failed read leaves the
  // context unchanged.
  delete[] state_;
  state_ = text;
  return TQ_S_OK;
}

// ------------------------------------------------------------------- factory

// The library lock is counted here, in libnatlang: the factory template
// would count the library of whoever includes it.
TQCFNLSServiceCtx::TQCFNLSServiceCtx(ITQModuleNLS* module) : TQMakerClassFactory(module) { TQNLSLibLockInc(); }

TQCFNLSServiceCtx::~TQCFNLSServiceCtx() { TQNLSLibLockDec(); }

// ------------------------------------------------------ serving thread state

namespace {

// What a serving thread had before the request it serves changed it.
struct ServingState {
  bool pending = false;
  TQComPtr<ITQNLSEnvironment> env;
  char* state = nullptr;  // owned
  ~ServingState() { Clear(); }
  void Clear() {
    pending = false;
    env.reset();
    delete[] state;
    state = nullptr;
  }
};

// One record per thread, so requests served in parallel do not mix; its destructor frees what is
// left at thread exit.
thread_local ServingState t_serving;

void SaveServingState(ITQNLSEnvironment* env) {
  t_serving.Clear();
  t_serving.env = TQComPtr<ITQNLSEnvironment>::share(env);
  t_serving.state = TQGetNLSState(env);
  t_serving.pending = true;
}

}  // namespace

void TQNLSRestoreServingState(void) {
  if (!t_serving.pending) return;
  // The record is emptied into locals first, so a second call finds nothing pending and does
  // nothing.
  TQComPtr<ITQNLSEnvironment> saved = std::move(t_serving.env);
  char* state = t_serving.state;
  t_serving.state = nullptr;
  t_serving.pending = false;
  TQComPtr<ITQNLSEnvironment> current(TQGetThreadNLSEnvironment());
  // The request may have installed another environment or only changed values inside the same one,
  // so the pointer and the text are restored separately. A null text leaves the values alone.
  if (current.get() != saved.get()) (void)TQSetThreadNLSEnvironment(saved.get());
  current.reset();
  TQSetNLSState(saved.get(), state);
  delete[] state;
}

// --------------------------------------------------------------- interceptor

TQEBNLSInterceptor::TQEBNLSInterceptor(ITQModuleNLS* module)
    : module_(TQComPtr<ITQModuleNLS>::share(module)), factory_(new (std::nothrow) TQCFNLSServiceCtx(module)) {
  TQNLSLibLockInc();
}

TQEBNLSInterceptor::~TQEBNLSInterceptor() {
  // Members would otherwise be released after the destructor body, when the library count has
  // already dropped.
  factory_.reset();
  module_.reset();
  TQNLSLibLockDec();
}

TQSTATUS TQEBNLSInterceptor::SendState(ITQEBInterceptorRequest* request) {
  if (request == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQNLSEnvironment> env(TQIsInternational() ? TQGetThreadNLSEnvironment() : nullptr);
  if (!env) return request->SetServiceCtx(TQEB_SERVICECTX_NLS, nullptr);
  TQComPtr<TQNLSServiceCtx> ctx(new (std::nothrow) TQNLSServiceCtx(env.get()));
  if (!ctx) return TQ_E_OUTOFMEMORY;
  return request->SetServiceCtx(TQEB_SERVICECTX_NLS, ctx->AsObject());
}

// Every path answers TQ_S_OK: a missing or unreadable context must not fail the call itself.
TQSTATUS TQEBNLSInterceptor::ApplyState(ITQEBInterceptorRequest* request, bool serving) {
  if (request == nullptr) return TQ_S_OK;
  TQComPtr<ITQObject> object;
  if (request->GetServiceCtx(TQEB_SERVICECTX_NLS, factory_.get(), object.put()) != TQ_S_OK || !object)
    return TQ_S_OK;
  TQComPtr<ITQNLSServiceCtx> ctx;
  const TQSTATUS qst = object.As(ctx);
  object.reset();
  if (qst != TQ_S_OK || !ctx) return TQ_S_OK;
  TQComPtr<ITQNLSEnvironment> env(TQGetThreadNLSEnvironment());
  if (!env && module_) {
    if (module_->CreateNLSEnvironment(env.put()) == TQ_S_OK && env) {
      (void)TQSetThreadNLSEnvironment(env.get());
    } else {
      (void)env.detach();
    }
  }
  if (env) {
    // Saving has to come first, or the caller's values would be recorded as the thread's own. An
    // environment created just above is the one saved, so the thread keeps it with its starting
    // values.
    if (serving) SaveServingState(env.get());
    TQSetNLSState(env.get(), ctx->GetNLSState());
  }
  return TQ_S_OK;
}

TQSTATUS TQEBNLSInterceptor::SendRequestPreMarshal(ITQEBInterceptorRequest* request, char, ITQEBClosure*) {
  return SendState(request);
}

// Nothing is saved here: the calling thread keeps the settings the reply brought.
TQSTATUS TQEBNLSInterceptor::ReceiveReply(ITQEBInterceptorRequest* request, char, ITQEBClosure*) {
  return ApplyState(request, false);
}

TQSTATUS TQEBNLSInterceptor::ReceiveRequest(ITQEBInterceptorRequest* request, char, ITQEBClosure*) {
  // A request whose reply never ran leaves its state until now.
  TQNLSRestoreServingState();
  return ApplyState(request, true);
}

TQSTATUS TQEBNLSInterceptor::SendReplyPreMarshal(ITQEBInterceptorRequest* request, char, ITQEBClosure*) {
  // The reply must carry the settings as the request left them, so the context is made before the
  // restore, which runs even if making it failed.
  const TQSTATUS st = SendState(request);
  TQNLSRestoreServingState();
  return st;
}

TQSTATUS TQEBNLSInterceptor::ReplyFailure(ITQEBInterceptorRequest*, char, ITQEBClosure*) {
  TQNLSRestoreServingState();
  return TQ_S_OK;
}
