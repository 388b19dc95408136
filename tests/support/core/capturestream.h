// A stream that keeps every byte sent on it, for tests of what components
// write to a request's stream and of the filters that pass calls on to a
// downstream.  Safe for several threads.
#pragma once

#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "tqbuffer.h"
#include "tqobject.h"
#include "tqstream.h"

namespace tqtest {

class CaptureStream : public TQObjectImpl<TQQI_STANDARD, ITQStream> {
 public:
  // One Send or SendBuffer as it came.
  struct Call {
    TQULONG flags;
    std::string bytes;
  };

  TQSTATUS Send(TQULONG flags, const char* data, TQULONG length) override {
    if (data == nullptr && length != 0) return TQ_E_INVALIDARG;
    std::lock_guard<std::mutex> g(mu_);
    try {
      text_.append(data, length);
      calls_.push_back({flags, length != 0 ? std::string(data, length) : std::string()});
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
  TQSTATUS Close() override {
    std::lock_guard<std::mutex> g(mu_);
    ++closes_;
    return TQ_S_OK;
  }
  // The stream has no buffer and no attributes unless a test sets answers
  // (see Answer).
  TQSTATUS GetBuffer(TQULONG* kind, ITQBuffer** buffer) override {
    if (buffer != nullptr) *buffer = nullptr;
    std::lock_guard<std::mutex> g(mu_);
    if (answered_ && kind != nullptr) *kind = bufferKind_;
    return bufferStatus_;
  }
  TQSTATUS GetAttributes(TQULONG id, TQULONG* value) override {
    std::lock_guard<std::mutex> g(mu_);
    if (!answered_) return TQ_E_FAIL;
    if (value != nullptr) *value = id + 1;
    return attributesStatus_;
  }
  TQSTATUS SetAttributes(TQULONG, TQULONG*) override {
    std::lock_guard<std::mutex> g(mu_);
    return attributesStatus_;
  }

  // Answers of its own, for a test that a filter hands back what its
  // downstream says: GetBuffer gives `bufferStatus` with the kind
  // `bufferKind` and no buffer; GetAttributes gives `attributesStatus` with
  // the attribute's number plus one, and SetAttributes `attributesStatus`.
  void Answer(TQSTATUS bufferStatus, TQULONG bufferKind, TQSTATUS attributesStatus) {
    std::lock_guard<std::mutex> g(mu_);
    bufferStatus_ = bufferStatus;
    bufferKind_ = bufferKind;
    attributesStatus_ = attributesStatus;
    answered_ = true;
  }

  std::string Text() {
    std::lock_guard<std::mutex> g(mu_);
    return text_;
  }
  // Hands out the text so far and starts again (the calls too).
  std::string Take() {
    std::lock_guard<std::mutex> g(mu_);
    std::string t;
    t.swap(text_);
    calls_.clear();
    return t;
  }
  // The calls since the start (or the last Take), in order.
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  int Sends() {
    std::lock_guard<std::mutex> g(mu_);
    return sends_;
  }
  int Flushes() {
    std::lock_guard<std::mutex> g(mu_);
    return flushes_;
  }
  int Closes() {
    std::lock_guard<std::mutex> g(mu_);
    return closes_;
  }

 private:
  std::mutex mu_;
  std::string text_;
  std::vector<Call> calls_;
  int sends_ = 0;
  int flushes_ = 0;
  int closes_ = 0;
  TQSTATUS bufferStatus_ = TQ_E_FAIL;
  TQULONG bufferKind_ = 0;
  TQSTATUS attributesStatus_ = TQ_E_FAIL;
  bool answered_ = false;
};

}  // namespace tqtest
