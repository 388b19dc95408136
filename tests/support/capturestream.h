// A stream that keeps every byte sent on it, for tests of what components
// write to a request's stream.  Safe for several threads.
#pragma once

#include <mutex>
#include <new>
#include <string>

#include "tqbuffer.h"
#include "tqobject.h"
#include "tqstream.h"

namespace tqtest {

class CaptureStream : public TQObjectImpl<TQQI_STANDARD, ITQStream> {
 public:
  TQSTATUS Send(TQULONG, const char* data, TQULONG length) override {
    if (data == nullptr && length != 0) return TQ_E_INVALIDARG;
    std::lock_guard<std::mutex> g(mu_);
    try {
      text_.append(data, length);
    } catch (const std::bad_alloc&) {
      return TQ_E_OUTOFMEMORY;
    }
    ++sends_;
    return TQ_S_OK;
  }
  TQSTATUS SendBuffer(TQULONG flags, ITQBuffer* buffer) override {
    if (buffer == nullptr) return TQ_E_INVALIDARG;
    return Send(flags, reinterpret_cast<const char*>(buffer->GetAddress()), buffer->GetSize());
  }
  TQSTATUS Flush() override {
    std::lock_guard<std::mutex> g(mu_);
    ++flushes_;
    return TQ_S_OK;
  }
  TQSTATUS Close() override { return TQ_S_OK; }
  TQSTATUS GetBuffer(TQULONG*, ITQBuffer** buffer) override {
    if (buffer != nullptr) *buffer = nullptr;
    return TQ_E_FAIL;
  }
  TQSTATUS GetAttributes(TQULONG, TQULONG*) override { return TQ_E_FAIL; }
  TQSTATUS SetAttributes(TQULONG, TQULONG*) override { return TQ_E_FAIL; }

  std::string Text() {
    std::lock_guard<std::mutex> g(mu_);
    return text_;
  }
  // Hands out the text so far and starts again.
  std::string Take() {
    std::lock_guard<std::mutex> g(mu_);
    std::string t;
    t.swap(text_);
    return t;
  }
  int Sends() {
    std::lock_guard<std::mutex> g(mu_);
    return sends_;
  }
  int Flushes() {
    std::lock_guard<std::mutex> g(mu_);
    return flushes_;
  }

 private:
  std::mutex mu_;
  std::string text_;
  int sends_ = 0;
  int flushes_ = 0;
};

}  // namespace tqtest
