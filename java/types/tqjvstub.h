// Entry stubs of native methods, generated from each bridge's table.
//
// A bridge lists its natives once, as an X-macro table of
//   X(package_with_underscores, Class, method, "descriptor", instance|static_)
// and defines each native function `<package>_<Class>_<method>` with
// TQJV_NATIVE.  TQJV_DEFINE_STUBS(TABLE) then defines every exported entry
// stub `Java_<package>_<Class>_<method>_stub(stack_item*, execenv*)`, checking
// at compile time that the function's parameters and result match the
// descriptor.  The stub:
//   1. reads the items: for an instance method item 0 is the receiver, for a
//      static method the function gets null first; then one item per
//      argument (int-like as `i`, float as `f`, references as `p`), two for a
//      double or a long, high word first;
//   2. stores the result in item 0 (a double or long in items 0 and 1, a
//      boolean as exactly 1 or 0);
//   3. returns the item pointer advanced by 0, 1 or 2 items.
// Parameter types: int32_t for I S C B Z (bool also for Z), float, double,
// int64_t for J, any handle pointer for L and [.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/nmi/nmi.h"
#include "tqtypes.h"

namespace tqjv {

// A method descriptor as a template argument.
template <std::size_t N>
struct Sig {
  char s[N]{};
  constexpr Sig(const char (&a)[N]) {
    for (std::size_t i = 0; i < N; ++i) s[i] = a[i];
  }
};

enum class Kind { instance, static_ };

// One native of a table, as the test kit declares it in the class table.
struct NativeDecl {
  const char* package;  // with underscores: "com_zivezevivi_types"
  const char* cls;
  const char* method;
  const char* sig;
  bool isStatic;
};

namespace detail {

inline constexpr int kMaxArgs = 32;

struct Shape {
  char args[kMaxArgs]{};
  int nargs = 0;
  char ret = 0;
  bool ok = false;
};

constexpr bool FieldType(const char* s, std::size_t n, std::size_t& i, char& l) {
  if (i >= n) return false;
  char c = s[i];
  if (c == 'B' || c == 'C' || c == 'D' || c == 'F' || c == 'I' || c == 'J' || c == 'S' || c == 'Z') {
    ++i;
    l = c;
    return true;
  }
  if (c == 'L') {
    std::size_t j = i + 1;
    while (j < n && s[j] != ';') ++j;
    if (j >= n || j == i + 1) return false;
    i = j + 1;
    l = 'L';
    return true;
  }
  if (c == '[') {
    ++i;
    char inner = 0;
    if (!FieldType(s, n, i, inner)) return false;
    l = '[';
    return true;
  }
  return false;
}

template <std::size_t N>
constexpr Shape Parse(const Sig<N>& sig) {
  Shape sh;
  const char* s = sig.s;
  std::size_t n = N - 1;
  if (n == 0 || s[0] != '(') return sh;
  std::size_t i = 1;
  while (i < n && s[i] != ')') {
    char l = 0;
    if (sh.nargs == kMaxArgs || !FieldType(s, n, i, l)) return sh;
    sh.args[sh.nargs++] = l;
  }
  if (i >= n) return sh;
  ++i;
  if (i + 1 == n && s[i] == 'V') {
    sh.ret = 'V';
    sh.ok = true;
    return sh;
  }
  char l = 0;
  if (!FieldType(s, n, i, l) || i != n) return sh;
  sh.ret = l;
  sh.ok = true;
  return sh;
}

template <Sig S>
struct ShapeOf {
  static constexpr Shape value = Parse(S);
};

constexpr int Width(char l) { return (l == 'D' || l == 'J') ? 2 : 1; }

// The item index of argument k.
constexpr int Offset(const Shape& sh, int first, int k) {
  int o = first;
  for (int i = 0; i < k; ++i) o += Width(sh.args[i]);
  return o;
}

template <char L, class T>
constexpr bool Fits() {
  if constexpr (L == 'Z') {
    return std::is_same_v<T, std::int32_t> || std::is_same_v<T, bool>;
  } else if constexpr (L == 'I' || L == 'S' || L == 'C' || L == 'B') {
    return std::is_same_v<T, std::int32_t>;
  } else if constexpr (L == 'F') {
    return std::is_same_v<T, float>;
  } else if constexpr (L == 'D') {
    return std::is_same_v<T, double>;
  } else if constexpr (L == 'J') {
    return std::is_same_v<T, std::int64_t>;
  } else if constexpr (L == 'V') {
    return std::is_void_v<T>;
  } else {
    return std::is_pointer_v<T>;
  }
}

inline std::uint64_t Wide(const stack_item* at) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(at[0].i)) << 32) |
         static_cast<std::uint32_t>(at[1].i);
}

inline void PutWide(stack_item* at, std::uint64_t bits) {
  at[0].i = static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 32));
  at[1].i = static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
}

template <char L, class T>
T Read(const stack_item* at) {
  if constexpr (L == 'F') {
    return at->f;
  } else if constexpr (L == 'D') {
    return std::bit_cast<double>(Wide(at));
  } else if constexpr (L == 'J') {
    return static_cast<std::int64_t>(Wide(at));
  } else if constexpr (L == 'L' || L == '[') {
    return static_cast<T>(at->p);
  } else if constexpr (std::is_same_v<T, bool>) {
    return at->i != 0;
  } else {
    return at->i;
  }
}

template <char L, class R>
stack_item* Store(stack_item* sp, R r) {
  if constexpr (L == 'Z') {
    sp[0].i = r ? 1 : 0;
    return sp + 1;
  } else if constexpr (L == 'F') {
    sp[0].f = r;
    return sp + 1;
  } else if constexpr (L == 'D') {
    PutWide(sp, std::bit_cast<std::uint64_t>(r));
    return sp + 2;
  } else if constexpr (L == 'J') {
    PutWide(sp, static_cast<std::uint64_t>(r));
    return sp + 2;
  } else if constexpr (L == 'L' || L == '[') {
    sp[0].p = r;
    return sp + 1;
  } else {
    sp[0].i = r;
    return sp + 1;
  }
}

template <class F>
struct Native;
template <class R, class Self, class... A>
struct Native<R (*)(Self, A...)> {
  using Ret = R;
  using Receiver = Self;
  using Args = std::tuple<A...>;
  static constexpr std::size_t arity = sizeof...(A);
};

}  // namespace detail

// The body of every entry stub.
template <auto Fn, Sig S, Kind K>
stack_item* Stub(stack_item* sp, execenv*) {
  using detail::ShapeOf;
  constexpr const detail::Shape& sh = ShapeOf<S>::value;
  static_assert(sh.ok, "malformed method descriptor");
  using N = detail::Native<decltype(Fn)>;
  static_assert(N::arity == static_cast<std::size_t>(sh.nargs),
                "the native's parameters do not match its descriptor");
  static_assert(std::is_pointer_v<typename N::Receiver>, "the first parameter is the receiver's handle");
  static_assert(detail::Fits<sh.ret, typename N::Ret>(), "the native's result does not match its descriptor");
  constexpr int first = K == Kind::instance ? 1 : 0;
  typename N::Receiver self = nullptr;
  if constexpr (K == Kind::instance) self = static_cast<typename N::Receiver>(sp[0].p);
  return [&]<std::size_t... I>(std::index_sequence<I...>)->stack_item* {
    static_assert((detail::Fits<ShapeOf<S>::value.args[I], std::tuple_element_t<I, typename N::Args>>() && ...),
                  "a parameter of the native does not match its descriptor");
    if constexpr (ShapeOf<S>::value.ret == 'V') {
      Fn(self, detail::Read<ShapeOf<S>::value.args[I], std::tuple_element_t<I, typename N::Args>>(
                   sp + detail::Offset(ShapeOf<S>::value, first, static_cast<int>(I)))...);
      return sp;
    } else {
      auto r = Fn(self, detail::Read<ShapeOf<S>::value.args[I], std::tuple_element_t<I, typename N::Args>>(
                            sp + detail::Offset(ShapeOf<S>::value, first, static_cast<int>(I)))...);
      return detail::Store<ShapeOf<S>::value.ret>(sp, r);
    }
  }
  (std::make_index_sequence<N::arity>{});
}

}  // namespace tqjv

// Marks the definition of a native function (exported, C linkage).
#define TQJV_NATIVE(type) extern "C" TQ_EXPORT type

#define TQJV_STUB(pkg, cls, method, sig, kind)                                                         \
  extern "C" TQ_EXPORT stack_item* Java_##pkg##_##cls##_##method##_stub(stack_item* sp, execenv* ee) { \
    return ::tqjv::Stub<&pkg##_##cls##_##method, ::tqjv::Sig(sig), ::tqjv::Kind::kind>(sp, ee);        \
  }

// Defines the entry stubs of every native of a table (after the natives).
#define TQJV_DEFINE_STUBS(TABLE) TABLE(TQJV_STUB)

#define TQJV_NATIVE_DECL(pkg, cls, method, sig, kind) \
  ::tqjv::NativeDecl{#pkg, #cls, #method, sig, ::tqjv::Kind::kind == ::tqjv::Kind::static_},

// The natives of a table as data: { TQJV_NATIVE_DECLS(TABLE) }.
#define TQJV_NATIVE_DECLS(TABLE) TABLE(TQJV_NATIVE_DECL)
