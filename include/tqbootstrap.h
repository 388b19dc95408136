// Starting a process that hosts modules: the context bootstrap, which makes
// the configuration store module, opens the binder library, creates the
// process's context and registers the binders and the standard store keys in
// it, and the loading of further modules by class identifier (libcorebase).
#pragma once

#include "tqcontext.h"

// The messages the bootstrap prints on standard output.
inline constexpr const char TQBOOT_MSG_GDS_FAILED[] = "TQContextInit: GDS init failed\n";
inline constexpr const char TQBOOT_MSG_BINDINIT_FAILED[] = "TQContextInit: TQBindInit failed 2\n";
inline constexpr const char TQBOOT_MSG_NO_BINDERS[] = "TQContextInit: TQBindInit failed 1\n";
inline constexpr const char TQBOOT_MSG_NO_NLS[] = "TQContextInit: could not bind NLS DLM\n";
inline constexpr const char TQBOOT_MSG_BINDBASIC_FAILED[] = "TQBindInit: TQBindBasic failed\n";

// The store keys the bootstrap registers in the context.
inline constexpr const char TQ_CTX_KEY_ROOT[] = "IID_ITQGDSKey_Root";
inline constexpr const char TQ_CTX_KEY_CURRENT[] = "IID_ITQGDSKey_Current";
inline constexpr const char TQ_CTX_KEY_CURRENT_ENGINE[] = "IID_ITQGDSKey_CurrentEngine";

// Starts the process's context.
//
// `currentKeyName` names the current configuration key below the store's
// local root; `engineNumber` (may be null) is this engine's number as text.
// `binderLibrary` is the file opened to reach `TQBindBasic`; the binder,
// context and NLS module classes are bound by identifier.  The store module
// class is not used: the store module comes from its library's creator.
//
// The bootstrap keeps one reference to the context for the life of the
// process and hands `*out` a second one.  A non-zero status may come with a
// context (the NLS module was bound but failed to start): the caller then
// owns that reference and releases it like any other.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQContextInit(const char* currentKeyName, const char* engineNumber,
                                             const char* classSpace, const char* binderLibrary,
                                             const GUID* binderClass, const GUID* contextModuleClass,
                                             const GUID* storeModuleClass, const GUID* nlsModuleClass,
                                             ITQContext** out);

// Opens `binderLibrary`, creates the module binder through its `TQBindBasic`
// over the store module `store`, gives it its first phase (the store) and
// creates a binder.  Both out-pointers are required.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQBindInit(ITQObject* store, const char* classSpace, const char* binderLibrary,
                                          const GUID* binderClass, ITQObject** binder, ITQObject** moduleBinder);

// Binds `clsid` through the context's binder ("IID_ITQBinder"), version 0
// meaning 1.0 (0x10000), and gives the module `Init(context)`.  With `out`
// the module is handed out with a reference; without it the module is still
// initialised (and lives on through what it registered in the context).
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQContextLoadModule(ITQObject* context, const GUID& clsid, TQULONG version,
                                                   TQULONG reserved, ITQObject** out);
