// Basic types shared by every library of the system.
//
// The system's binary forms and interfaces were designed around 32-bit
// "long" quantities.  On this LP64 platform those are spelled with the
// fixed-width aliases below; a plain `long` never appears in an interface.
#pragma once

#include <cstddef>
#include <cstdint>

using TQBYTE = std::uint8_t;
using TQSHORT = std::int16_t;
using TQUSHORT = std::uint16_t;
using TQLONG = std::int32_t;    // 32-bit signed quantity
using TQULONG = std::uint32_t;  // 32-bit unsigned quantity: counts, sizes, ids, flags
using TQLONGLONG = std::int64_t;
using TQULONGLONG = std::uint64_t;

// HRESULT-style status: 0 is success, the top bit marks a failure.
using TQSTATUS = std::uint32_t;

constexpr bool TQ_SUCCEEDED(TQSTATUS s) { return (s & 0x80000000u) == 0; }
constexpr bool TQ_FAILED(TQSTATUS s) { return (s & 0x80000000u) != 0; }

// Symbols that other libraries use carry TQ_EXPORT; everything else stays
// hidden inside its shared object.
#define TQ_EXPORT __attribute__((visibility("default")))
#define TQ_HIDDEN __attribute__((visibility("hidden")))

#ifdef __cplusplus
#define TQ_EXTERN_C extern "C"
#else
#define TQ_EXTERN_C
#endif
