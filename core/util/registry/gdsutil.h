// Store helpers shared by the settings, registration and packing code of the
// core library (not exported).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "tqcontext.h"
#include "tqgds.h"

// Whether the default may be written after a read of `name` that ended with
// `status`: only when the value is missing.  A buffer too small means the
// value is there; so does a length query that succeeds, or the value showing
// in the key's enumeration, after a failed read.  A read that succeeded (a
// value of another type) may be written: the store keeps a value's type.
bool tq_gds_may_write_default(ITQGDSKey* key, const char* name, TQSTATUS status);

// The store's local root, through the store module registered in the context
// under "IID_ITQModuleGDS".  0x8024000d when there is a module but no root.
TQSTATUS tq_gds_context_root(ITQContext* ctx, ITQGDSKey** root);

// Joins texts (kept out of line of the standard library's operator+, whose
// instances would otherwise leave the library).
inline std::string tq_cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (std::string_view p : parts) s.append(p.data(), p.size());
  return s;
}

// A path below the product root.
inline std::string tq_product(std::initializer_list<std::string_view> parts) {
  std::string s(TQ_PRODUCT_ROOT_KEY);
  s.append("\\");
  for (std::string_view p : parts) s.append(p.data(), p.size());
  return s;
}
