// Runs a piece of code when the scope it is declared in ends, however it
// ends:
//
//   TQOnExit unpin([&] { binder->Unpin(lib); });
//
// for the clean-up of one function that no type of its own owns (a flag set
// back, a pin let go, a secret wiped).  Dismiss() keeps it from running, for
// a path that hands what it guards on.  What it runs must not throw.
#pragma once

#include <utility>

template <class F>
class [[nodiscard]] TQOnExit {
 public:
  explicit TQOnExit(F f) : f_(std::move(f)) {}
  ~TQOnExit() {
    if (armed_) f_();
  }
  TQOnExit(const TQOnExit&) = delete;
  TQOnExit& operator=(const TQOnExit&) = delete;

  void Dismiss() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};
