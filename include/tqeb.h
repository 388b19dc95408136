// The Enterprise Beans container and remote invocation: object identifiers,
// the bean store, transport, activation, the running object table, bean
// meta-data, remote object references, requests and replies, the stub and
// skeleton managers, and the faces that the Java bean bridges implement
// (home factories, homes, dispatchers, unregister callbacks).
//
// Operations are listed in slot order after QueryInterface, AddRef and
// Release; every one returns a 32-bit status.  Out-pointers are handed out
// with a reference unless a comment says the value is lent.
#pragma once

#include "tqebxptr.h"
#include "tqstream.h"
#include "tqunknown.h"

// Types declared here are named only through pointers in what follows, so a bare declaration is
// enough. Some of them, such as ITQEBHome, ITQEBObject, ITQFPRequest and ITQEBACL, are defined
// further down, where each needs the names of others before their bodies appear. A caller that
// invokes an operation on one of the rest must also include the header that defines it.
struct ITQBuffer;
struct ITQContext;
struct ITQGDSKey;
struct ITQValList;
struct ITQPrincipal;
struct ITQEBHome;
struct ITQEBObject;  // a bean object of the Java bean bridge
struct ITQFPRequest;
struct ITQFPReply;
struct ITQFPObjectRef;
struct ITQEBMetaControl;
struct ITQEBACL;

// Class identifiers of the container module, the remote-invocation module
// and the container's boot class.  The last two are exported data of the
// remote-invocation library.
inline constexpr GUID TQEBModuleGUID{0xbe5cfde0, 0xcd9e, 0x11d1, {0x94, 0xaa, 0x00, 0x60, 0x08, 0x3a, 0x50, 0x82}};
// Being inline, the constant has a single definition however many source files include this
// header, so its address is the same wherever it is used inside the module. The export mark makes
// it visible as data outside the library as well.
TQ_EXPORT inline constexpr GUID TQFPModuleGUID{
    0x446fa360, 0xcd80, 0x11d1, {0x94, 0xaa, 0x00, 0x60, 0x08, 0x3a, 0x50, 0x82}};
TQ_EXPORT inline constexpr GUID TQEBBootGUID{
    0x18c06cf0, 0x21dd, 0x11d2, {0x94, 0xb6, 0x00, 0x60, 0x08, 0x3a, 0x50, 0x82}};

// Object identifier types.
constexpr TQULONG TQEB_ID_HOME = 0;
// A session identifier may be stateless or stateful, and this number alone does not tell which.
// Ask ITQEBObjectId::IsStateless as well when the difference matters.
constexpr TQULONG TQEB_ID_SESSION = 1;
constexpr TQULONG TQEB_ID_ENTITY = 2;

// ---------------------------------------------------------------------------
// Object identifiers and the store manager.

struct TQ_EXPORT ITQObjectId : ITQSerializable {
  // Slots 1 to 3 are the base operations and 4 and 5 come from ITQSerializable, so the first
  // operation added here is slot 6. Callers bind to the position, not the name: inserting or
  // moving a line shifts every later slot, here and in ITQEBObjectId, and all users and
  // implementers must then be rebuilt together.
  TQ_INTERFACE_ID(ITQObjectId, ITQSerializable)
  // Serialize 4, Unserialize 5 (ITQSerializable).
  virtual TQSTATUS Hash(TQULONG* out) = 0;                            // 6
  virtual TQSTATUS Compare(ITQObjectId* other, TQULONG* result) = 0;  // 7
  // The answer comes back in the out parameter and the status reports only whether the question
  // could be answered. Check the status first, then the value. The other yes-or-no operations in
  // this header that return a char work in the same way.
  virtual TQSTATUS Equals(ITQObjectId* other, char* out) = 0;         // 8
  virtual TQSTATUS PrettyPrint(char* buffer, TQULONG size) = 0;       // 9
  virtual TQSTATUS GetGUID(GUID* out) = 0;                            // 10
  // Lends the key: the serialised block after the GUID (24 + n bytes).
  virtual TQSTATUS GetKey(unsigned char** key, TQULONG* size) = 0;           // 11
  // Use the copying form when the bytes must outlive the identifier, because the pointer lent by
  // GetKey belongs to it. Ask GetKeySize first and allocate that much: with n = 10 the block is 24
  // + 10 = 34 bytes, and with n = 0 it is still 24.
  virtual TQSTATUS GetKeyWithCopy(unsigned char* buffer, TQULONG size) = 0;  // 12
  virtual TQSTATUS GetKeySize(TQULONG* out) = 0;                             // 13

 protected:
  // The destructor is protected, so deleting through an interface pointer does not compile; an
  // object's life ends through Release. It is not declared virtual, which keeps it from taking a
  // slot in the numbered order. The other interfaces here follow the same pattern.
  ~ITQObjectId() = default;
};

// The operations of ITQObjectId keep slots 4 to 13 and this interface continues at 14. A function
// that hands out a plain ITQObjectId, such as ITQFPObjectRef::GetObjectId, must be followed by
// QueryInterface for this type before the object is passed where an ITQEBObjectId is wanted.
struct TQ_EXPORT ITQEBObjectId : ITQObjectId {
  TQ_INTERFACE_ID(ITQEBObjectId, ITQObjectId)
  virtual TQSTATUS GetType(TQULONG* out) = 0;     // 14
  virtual TQSTATUS IsStateless(char* out) = 0;    // 15
  virtual TQSTATUS GetFlags1(TQULONG* out) = 0;   // 16
  virtual TQSTATUS GetFlags2(TQULONG* out) = 0;   // 17
  virtual TQSTATUS GetStoreId(TQULONG* out) = 0;  // 18
  // Lends the store key (null when there is none).
  virtual TQSTATUS GetStoreKey(unsigned char** key, TQULONG* size) = 0;           // 19
  // The store key is not the key of GetKey. This one is the key inside the store, while GetKey
  // gives the whole serialised block after the GUID, which is what instance entries of the running
  // object table are looked up by. Mixing the two makes such a lookup miss.
  virtual TQSTATUS GetStoreKeyWithCopy(unsigned char* buffer, TQULONG size) = 0;  // 20
  virtual TQSTATUS GetStoreKeySize(TQULONG* out) = 0;                             // 21

 protected:
  ~ITQEBObjectId() = default;
};

// The factory of identifiers and keeper of passivated state
// ("IID_ITQEBStoreMgr").
struct TQ_EXPORT ITQEBStoreMgr : ITQObject {
  // Register, Unregister and Lookup manage numbered stores, and the storeId given to
  // CreateUnnamedId or CreateNamedId is stored with the identifier, where GetStoreId reads it
  // back. Register a store under its number before relying on identifiers that name it.
  TQ_INTERFACE_ID(ITQEBStoreMgr, ITQObject)
  virtual TQSTATUS Register(TQULONG id, const char* name, ITQObject* object) = 0;  // 4
  // The object that leaves the table is handed to the caller with a reference, so the caller must
  // release it. Ignoring the out value would leak the object. The Unregister operations of the
  // transport manager and the running object table hand back what they remove in the same way.
  virtual TQSTATUS Unregister(TQULONG id, ITQObject** out) = 0;                    // 5
  virtual TQSTATUS Lookup(TQULONG id, ITQObject** out) = 0;                        // 6
  virtual TQSTATUS UnmarshalId(ITQInputStream* stream, ITQEBObjectId** out) = 0;   // 7
  // IdToString and StringToId form a pair for carrying an identifier as text.
  // ITQObjectId::PrettyPrint also writes text, but no operation here reads that form back, so do
  // not feed its output to StringToId.
  virtual TQSTATUS IdToString(ITQEBObjectId* id, char* buffer, TQULONG size) = 0;  // 8
  virtual TQSTATUS StringToId(const char* text, ITQEBObjectId** out) = 0;          // 9
  virtual TQSTATUS CreateHomeId(const GUID& guid, TQULONG flags1, TQULONG flags2,
                                ITQEBObjectId** out) = 0;  // 10
  // No type parameter is taken here or by CreateHomeId, because the operation itself settles the
  // kind. CreateUnnamedId and CreateNamedId serve more than one kind and therefore need one of the
  // TQEB_ID values.
  virtual TQSTATUS CreateStatelessBeanId(const GUID& guid, TQULONG flags1, TQULONG flags2,
                                         ITQEBObjectId** out) = 0;  // 11
  virtual TQSTATUS CreateUnnamedId(const GUID& guid, TQULONG type, TQULONG flags1, TQULONG flags2, TQULONG storeId,
                                   ITQEBObjectId** out) = 0;  // 12
  // The key is passed with its length and so may contain zero bytes; it need not be terminated
  // text. The type comes before the two flag words and the store number comes last, after the key.
  // All are plain numbers, so the compiler does not notice when two of them are swapped.
  virtual TQSTATUS CreateNamedId(const GUID& guid, TQULONG type, TQULONG flags1, TQULONG flags2,
                                 unsigned char* key, TQULONG keyLength, TQULONG storeId,
                                 ITQEBObjectId** out) = 0;                             // 13
  // Load, Store and Destroy receive the identifier and no store number, so the store has to be
  // found from the identifier itself. Load hands out a buffer with a reference, which the caller
  // releases after reading the state.
  virtual TQSTATUS Load(ITQEBObjectId* id, ITQBuffer** out) = 0;                       // 14
  virtual TQSTATUS Store(ITQEBObjectId* id, unsigned char* data, TQULONG length) = 0;  // 15
  virtual TQSTATUS Destroy(ITQEBObjectId* id) = 0;                                     // 16

 protected:
  ~ITQEBStoreMgr() = default;
};

// ---------------------------------------------------------------------------
// Transport, activation and identity.

struct ITQEBActivatorCB;

// The table has the same numbered form as the store manager's, but each registered transport also
// leads to two callback faces. GetInterceptorCB and GetActivatorCB take the same id that was used
// with Register and hand out referenced pointers.
struct TQ_EXPORT ITQEBTransportMgr : ITQObject {
  TQ_INTERFACE_ID(ITQEBTransportMgr, ITQObject)
  virtual TQSTATUS Register(TQULONG id, const char* name, ITQObject* transport) = 0;  // 4
  virtual TQSTATUS Unregister(TQULONG id, ITQObject** out) = 0;                       // 5
  virtual TQSTATUS Lookup(TQULONG id, ITQObject** out) = 0;                           // 6
  virtual TQSTATUS GetInterceptorCB(TQULONG id, ITQEBInterceptorCB** out) = 0;        // 7
  virtual TQSTATUS GetActivatorCB(TQULONG id, ITQEBActivatorCB** out) = 0;            // 8
  // This answers without handing out an object, so a plain presence test leaves nothing to
  // release. The answer can be out of date by the time a later Lookup runs, so the status of
  // Lookup must still be checked.
  virtual TQSTATUS IsRegistered(TQULONG id, char* out) = 0;                           // 9

 protected:
  ~ITQEBTransportMgr() = default;
};

// Brings homes and beans into existence ("IID_ITQEBActivatorCB").
struct TQ_EXPORT ITQEBActivatorCB : ITQObject {
  // Activate returns a status and no object. A caller that then needs the bean has to fetch it,
  // for example from slot 0 of its instance entry in the running object table, where
  // ITQEBHome::Activate registers it. GetEBHome takes a class GUID rather than an identifier,
  // because a home belongs to the class.
  TQ_INTERFACE_ID(ITQEBActivatorCB, ITQObject)
  virtual TQSTATUS Activate(ITQEBObjectId* id) = 0;                   // 4
  virtual TQSTATUS Deactivate(ITQEBObjectId* id) = 0;                 // 5
  virtual TQSTATUS GetEBHome(const GUID& guid, ITQEBHome** out) = 0;  // 6

 protected:
  ~ITQEBActivatorCB() = default;
};

// The administration summary of one bean class.
struct TQ_EXPORT ITQEBMetaAdminInfo : ITQObject {
  // The version is a pair of numbers here, while ITQEBMetaDeployment::GetVersion returns a single
  // one. The two results cannot be compared directly.
  TQ_INTERFACE_ID(ITQEBMetaAdminInfo, ITQObject)
  virtual TQSTATUS GetVersion(TQULONG* major, TQULONG* minor) = 0;  // 4
  virtual TQSTATUS SetVersion(TQULONG major, TQULONG minor) = 0;    // 5
  virtual TQSTATUS GetName(char* buffer, TQULONG size) = 0;         // 6
  virtual TQSTATUS SetName(const char* name) = 0;                   // 7
  virtual TQSTATUS GetGUID(GUID* out) = 0;                          // 8
  virtual TQSTATUS SetGUID(const GUID& guid) = 0;                   // 9
  virtual TQSTATUS GetIsEnabled(char* out) = 0;                     // 10
  virtual TQSTATUS SetIsEnabled(char enabled) = 0;                  // 11

 protected:
  ~ITQEBMetaAdminInfo() = default;
};

// The container's system identity.
struct TQ_EXPORT ITQEBPrincipalMgr : ITQObject {
  // The identity is handled as text in both directions. The reader supplies the buffer and its
  // size, so nothing is handed out that must be released.
  TQ_INTERFACE_ID(ITQEBPrincipalMgr, ITQObject)
  virtual TQSTATUS GetSystemIdentity(char* buffer, TQULONG size) = 0;  // 4
  virtual TQSTATUS SetSystemIdentity(const char* name) = 0;            // 5

 protected:
  ~ITQEBPrincipalMgr() = default;
};

// The transaction callbacks of a session bean.  No module of the system
// implements it; the bean bridge calls whatever object a Java handle holds.
struct TQ_EXPORT ITQEBSessionSyncCB : ITQObject {
  // The slots do not follow the course of a transaction. BeginTransaction is slot 6,
  // BeforeCompletion slot 5 and AfterCompletion slot 4, although the begin comes first and the
  // completion last. Do not sort them into running order, since that would change the slots that
  // callers use.
  TQ_INTERFACE_ID(ITQEBSessionSyncCB, ITQObject)
  virtual TQSTATUS AfterCompletion(char committed) = 0;  // 4
  virtual TQSTATUS BeforeCompletion() = 0;               // 5
  virtual TQSTATUS BeginTransaction() = 0;               // 6

 protected:
  ~ITQEBSessionSyncCB() = default;
};

// The running object table ("IID_ITQEBRot"): per class GUID an entry with
// four object slots, and below it instance entries keyed by an identifier's
// key, again with four slots.
struct TQ_EXPORT ITQEBRot : ITQObject {
  // Slots are counted from 0, so the four of an entry are 0 to 3. The slot argument of these
  // operations selects one of those object places and has nothing to do with the operation numbers
  // noted at the right.
  TQ_INTERFACE_ID(ITQEBRot, ITQObject)
  virtual TQSTATUS LookupInterface(TQULONG slot, const GUID& guid, ITQObject** out) = 0;      // 4
  virtual TQSTATUS RegisterInterface(TQULONG slot, const GUID& guid, ITQObject* object) = 0;  // 5
  virtual TQSTATUS UnregisterInterface(TQULONG slot, const GUID& guid, ITQObject** out) = 0;  // 6
  // The class GUID picks the outer entry and the key picks the instance below it. Take both from
  // the same identifier, with GetGUID and GetKey, and pass the length that GetKey returned.
  // LookupInterface stops at the class level and never sees an instance.
  virtual TQSTATUS LookupInstance(TQULONG slot, const GUID& guid, unsigned char* key, TQULONG keyLength,
                                  ITQObject** out) = 0;  // 7
  virtual TQSTATUS RegisterInstance(TQULONG slot, const GUID& guid, unsigned char* key, TQULONG keyLength,
                                    ITQObject* object) = 0;  // 8
  virtual TQSTATUS UnregisterInstance(TQULONG slot, const GUID& guid, unsigned char* key, TQULONG keyLength,
                                      ITQObject** out) = 0;  // 9
  // The lock is asked for by class GUID alone, with no slot or key, so it cannot be narrowed to
  // one instance. Pair each LockEntries with an UnlockEntries for the same GUID on every way out,
  // including the paths taken after an error.
  virtual TQSTATUS LockEntries(const GUID& guid) = 0;        // 10
  virtual TQSTATUS UnlockEntries(const GUID& guid) = 0;      // 11

 protected:
  ~ITQEBRot() = default;
};

// ---------------------------------------------------------------------------
// Meta-data.

struct ITQEBMetaDeployment;
struct ITQEBMetaSession;
struct ITQEBMetaEntity;

struct TQ_EXPORT ITQEBMetaMgr : ITQObject {
  // A descriptor can be fetched by its general type or by its kind. GetDeploymentDescriptor hands
  // out the shared base, while GetSessionDescriptor and GetEntityDescriptor hand out the faces
  // with the added operations. The ByString forms take the GUID as text, and there is no such form
  // for the session and entity getters.
  TQ_INTERFACE_ID(ITQEBMetaMgr, ITQObject)
  virtual TQSTATUS GetDeploymentDescriptor(const GUID& guid, char readOnly, ITQObject*, TQULONG,
                                           ITQEBMetaDeployment** out) = 0;  // 4
  virtual TQSTATUS GetDeploymentDescriptorByString(const char* guidText, char readOnly, ITQObject*, TQULONG,
                                                   ITQEBMetaDeployment** out) = 0;  // 5
  // The readOnly flag sits between the GUID and the unnamed object and number. The Create
  // operations have no such flag and carry a description in that place instead, so arguments
  // cannot be copied from one call to the other unchanged.
  virtual TQSTATUS GetSessionDescriptor(const GUID& guid, char readOnly, ITQObject*, TQULONG,
                                        ITQEBMetaSession** out) = 0;  // 6
  virtual TQSTATUS GetEntityDescriptor(const GUID& guid, char readOnly, ITQObject*, TQULONG,
                                       ITQEBMetaEntity** out) = 0;  // 7
  virtual TQSTATUS GetAdminInfo(const GUID& guid, char readOnly, ITQObject*, TQULONG,
                                ITQEBMetaAdminInfo** out) = 0;  // 8
  virtual TQSTATUS GetAdminInfoByString(const char* guidText, char readOnly, ITQObject*, TQULONG,
                                        ITQEBMetaAdminInfo** out) = 0;     // 9
  virtual TQSTATUS GetNameRoot(ITQObject*, TQULONG, ITQGDSKey** out) = 0;  // 10
  virtual TQSTATUS IsAvailableLocally(const GUID& guid, char* out) = 0;    // 11
  virtual TQSTATUS CreateSessionDescriptor(const GUID& guid, const char* description, ITQObject*, TQULONG,
                                           ITQEBMetaSession** out) = 0;  // 12
  virtual TQSTATUS CreateEntityDescriptor(const GUID& guid, const char* description, ITQObject*, TQULONG,
                                          ITQEBMetaEntity** out) = 0;            // 13
  // One removal serves both kinds of descriptor, since the GUID alone names it. There are separate
  // Create operations because each hands out a different interface.
  virtual TQSTATUS RemoveDescriptor(const GUID& guid, ITQObject*, TQULONG) = 0;  // 14

 protected:
  ~ITQEBMetaMgr() = default;
};

// The seven named-value operations shared by descriptors, control
// descriptors and method access lists.
#define TQEB_NAMED_VALUE_OPS                                                                     \
  virtual TQSTATUS GetNamedVal(const char* name, TQULONG* out) = 0;                              \
  virtual TQSTATUS SetNamedVal(const char* name, TQULONG value) = 0;                             \
  virtual TQSTATUS GetNamedStringVal(const char* name, char* buffer, TQULONG size) = 0;          \
  virtual TQSTATUS SetNamedStringVal(const char* name, const char* value) = 0;                   \
  virtual TQSTATUS GetNamedBinaryVal(const char* name, unsigned char* buffer, TQULONG size) = 0; \
  virtual TQSTATUS SetNamedBinaryVal(const char* name, unsigned char* data, TQULONG length) = 0; \
  virtual TQSTATUS GetNamedBinaryValSize(const char* name, TQULONG* out) = 0;

// A bean's deployment descriptor (34 operations).
struct TQ_EXPORT ITQEBMetaDeployment : ITQObject {
  // The operations run from slot 4 to slot 37, and 37 - 4 + 1 gives the 34 named above. Text
  // getters write into the caller's buffer of the given size, whereas GetProperties hands out a
  // list with a reference that the caller must release.
  TQ_INTERFACE_ID(ITQEBMetaDeployment, ITQObject)
  virtual TQSTATUS GetVersion(TQULONG* out) = 0;                                 // 4
  virtual TQSTATUS GetCurrentVersion(TQULONG* out) = 0;                          // 5
  virtual TQSTATUS GetBeanHomeName(char* buffer, TQULONG size) = 0;              // 6
  virtual TQSTATUS SetBeanHomeName(const char* name) = 0;                        // 7
  virtual TQSTATUS GetHomeInterfaceClassName(char* buffer, TQULONG size) = 0;    // 8
  virtual TQSTATUS SetHomeInterfaceClassName(const char* name) = 0;              // 9
  virtual TQSTATUS GetEnterpriseBeanClassName(char* buffer, TQULONG size) = 0;   // 10
  virtual TQSTATUS SetEnterpriseBeanClassName(const char* name) = 0;             // 11
  virtual TQSTATUS GetRemoteInterfaceClassName(char* buffer, TQULONG size) = 0;  // 12
  virtual TQSTATUS SetRemoteInterfaceClassName(const char* name) = 0;            // 13
  virtual TQSTATUS GetPropertiesName(char* buffer, TQULONG size) = 0;            // 14
  virtual TQSTATUS SetPropertiesName(const char* name) = 0;                      // 15
  virtual TQSTATUS GetProperties(ITQValList** out) = 0;                          // 16
  virtual TQSTATUS SetProperties(ITQValList* list) = 0;                          // 17
  virtual TQSTATUS GetIsReentrant(char* out) = 0;                                // 18
  virtual TQSTATUS SetIsReentrant(char value) = 0;                               // 19
  virtual TQSTATUS GetPassivationTimeout(TQULONG* out) = 0;                      // 20
  virtual TQSTATUS SetPassivationTimeout(TQULONG value) = 0;                     // 21
  // The same method descriptors can be reached by method name or by position. Both ways hand out a
  // referenced object, and so do CreateControlDescriptor and CreateACLEntry, which means that
  // deleting an entry by name does not discharge a reference the caller still holds.
  virtual TQSTATUS GetControlDescriptorByMethod(const char* method, ITQObject*, TQULONG,
                                                ITQEBMetaControl** out) = 0;                     // 22
  virtual TQSTATUS GetACLByMethod(const char* method, ITQObject*, TQULONG, ITQEBACL** out) = 0;  // 23
  virtual TQSTATUS GetControlDescriptorAtIndex(TQULONG index, ITQObject*, TQULONG,
                                               ITQEBMetaControl** out) = 0;                // 24
  virtual TQSTATUS GetACLAtIndex(TQULONG index, ITQObject*, TQULONG, ITQEBACL** out) = 0;  // 25
  virtual TQSTATUS CreateControlDescriptor(const char* method, ITQObject*, TQULONG,
                                           ITQEBMetaControl** out) = 0;                          // 26
  virtual TQSTATUS DeleteControlDescriptor(const char* method, ITQObject*, TQULONG) = 0;         // 27
  virtual TQSTATUS CreateACLEntry(const char* method, ITQObject*, TQULONG, ITQEBACL** out) = 0;  // 28
  virtual TQSTATUS DeleteACLEntry(const char* method, ITQObject*, TQULONG) = 0;                  // 29
  // The macro expands to seven operations at this point, so it takes slots 30 to 36 and Flush
  // lands on 37. Adding an eighth to the macro would push Flush to 38 and the first operations of
  // ITQEBMetaSession and ITQEBMetaEntity to 39, and would lengthen the control descriptor and the
  // access list too. For a binary value, call GetNamedBinaryValSize first, because
  // GetNamedBinaryVal does not report a length.
  TQEB_NAMED_VALUE_OPS                                                                           // 30-36
      virtual TQSTATUS
      Flush() = 0;  // 37

 protected:
  ~ITQEBMetaDeployment() = default;
};

struct TQ_EXPORT ITQEBMetaSession : ITQEBMetaDeployment {
  // The added operations start at slot 38, directly after Flush. ITQEBMetaEntity starts at 38 as
  // well, so the same slot is GetSessionTimeout here and GetPrimaryKeyClassName there. Obtain the
  // right interface with QueryInterface and never cast a base descriptor on a guess, or a number
  // pointer would be taken for a text buffer.
  TQ_INTERFACE_ID(ITQEBMetaSession, ITQEBMetaDeployment)
  virtual TQSTATUS GetSessionTimeout(TQULONG* out) = 0;        // 38
  virtual TQSTATUS SetSessionTimeout(TQULONG value) = 0;       // 39
  virtual TQSTATUS GetStateManagementType(TQULONG* out) = 0;   // 40
  virtual TQSTATUS SetStateManagementType(TQULONG value) = 0;  // 41
  virtual TQSTATUS GetIsThreadSafe(char* out) = 0;             // 42
  virtual TQSTATUS SetIsThreadSafe(char value) = 0;            // 43

 protected:
  ~ITQEBMetaSession() = default;
};

struct TQ_EXPORT ITQEBMetaEntity : ITQEBMetaDeployment {
  // Only two operations are added, so this interface ends at slot 39 while the session one runs to
  // 43. Calling a session slot above 39 on an entity descriptor would read past its operations.
  TQ_INTERFACE_ID(ITQEBMetaEntity, ITQEBMetaDeployment)
  virtual TQSTATUS GetPrimaryKeyClassName(char* buffer, TQULONG size) = 0;  // 38
  virtual TQSTATUS SetPrimaryKeyClassName(const char* name) = 0;            // 39

 protected:
  ~ITQEBMetaEntity() = default;
};

// A method's control descriptor.
struct TQ_EXPORT ITQEBMetaControl : ITQObject {
  // The method name can be read but not set through an operation of its own. It is given to
  // CreateControlDescriptor, so a descriptor for another method is made by creating a new one
  // under that name.
  TQ_INTERFACE_ID(ITQEBMetaControl, ITQObject)
  virtual TQSTATUS GetIsolationLevel(TQULONG* out) = 0;               // 4
  virtual TQSTATUS SetIsolationLevel(TQULONG value) = 0;              // 5
  virtual TQSTATUS GetTransactionAttribute(TQULONG* out) = 0;         // 6
  virtual TQSTATUS SetTransactionAttribute(TQULONG value) = 0;        // 7
  virtual TQSTATUS GetRunAsMode(TQULONG* out) = 0;                    // 8
  virtual TQSTATUS SetRunAsMode(TQULONG value) = 0;                   // 9
  virtual TQSTATUS GetIndex(TQULONG* out) = 0;                        // 10
  virtual TQSTATUS SetIndex(TQULONG value) = 0;                       // 11
  virtual TQSTATUS GetPassByValue(char* out) = 0;                     // 12
  virtual TQSTATUS SetPassByValue(char value) = 0;                    // 13
  // The setter comes before the getter here, unlike the pairs above it, so slot 14 writes and slot
  // 15 reads. The identity is set as text, and GetRunAsPrincipal returns it as an object that the
  // caller must release; there is no matching setter that takes a principal.
  virtual TQSTATUS SetRunAsIdentity(const char* name) = 0;            // 14
  virtual TQSTATUS GetRunAsIdentity(char* buffer, TQULONG size) = 0;  // 15
  virtual TQSTATUS GetRunAsPrincipal(ITQPrincipal** out) = 0;         // 16
  virtual TQSTATUS GetMethodName(char* buffer, TQULONG size) = 0;     // 17
  TQEB_NAMED_VALUE_OPS                                                // 18-24

      protected : ~ITQEBMetaControl() = default;
};

// A method's access list.
struct TQ_EXPORT ITQEBACL : ITQObject {
  // Allowed identities are addressed by position, and no operation returns how many there are. A
  // loop over them has to watch the status of GetAllowedIdentity to find its end. A single entry
  // can be overwritten, but removal is offered only for the whole set, through
  // ClearAllowedIdentities.
  TQ_INTERFACE_ID(ITQEBACL, ITQObject)
  virtual TQSTATUS GetIndex(TQULONG* out) = 0;                                            // 4
  virtual TQSTATUS SetIndex(TQULONG value) = 0;                                           // 5
  virtual TQSTATUS SetAllowedIdentity(TQULONG position, const char* name) = 0;            // 6
  virtual TQSTATUS ClearAllowedIdentities() = 0;                                          // 7
  virtual TQSTATUS GetAllowedIdentity(TQULONG position, char* buffer, TQULONG size) = 0;  // 8
  virtual TQSTATUS GetMethodName(char* buffer, TQULONG size) = 0;                         // 9
  // Two answers come back: the status says whether the check could be made, and the result says
  // what it found. A caller that looks only at the status would take a completed check for a
  // granted one.
  virtual TQSTATUS IsAuthorized(ITQPrincipal* principal, TQULONG* result) = 0;            // 10
  virtual TQSTATUS Delete() = 0;                                                          // 11
  TQEB_NAMED_VALUE_OPS                                                                    // 12-18

      protected : ~ITQEBACL() = default;
};

#undef TQEB_NAMED_VALUE_OPS

// The container defaults ("IID_ITQEBMetaAdmin").
struct TQ_EXPORT ITQEBMetaAdmin : ITQObject {
  // Each pair has its setter on the even slot and its getter on the following odd one, the reverse
  // of the getter-first order in ITQEBMetaDeployment. These are values for the container as a
  // whole; the figures of a single home are reached through ITQEBHomeAdmin.
  TQ_INTERFACE_ID(ITQEBMetaAdmin, ITQObject)
  virtual TQSTATUS SetDefaultSessionTimeout(TQULONG value) = 0;       // 4
  virtual TQSTATUS GetDefaultSessionTimeout(TQULONG* out) = 0;        // 5
  virtual TQSTATUS SetDefaultPassivationTimeout(TQULONG value) = 0;   // 6
  virtual TQSTATUS GetDefaultPassivationTimeout(TQULONG* out) = 0;    // 7
  virtual TQSTATUS SetDefaultTransportTimeout(TQULONG value) = 0;     // 8
  virtual TQSTATUS GetDefaultTransportTimeout(TQULONG* out) = 0;      // 9
  virtual TQSTATUS SetDefaultCacheSize(TQULONG value) = 0;            // 10
  virtual TQSTATUS GetDefaultCacheSize(TQULONG* out) = 0;             // 11
  // The implementation pools come before the object pools here, while ITQEBHomeAdmin lists them
  // the other way round. The free-pool limit for implementations is set at slot 12 in this
  // interface and at slot 8 in that one, so slot numbers must not be carried across.
  virtual TQSTATUS SetDefaultEJBImplFreePoolMax(TQULONG value) = 0;   // 12
  virtual TQSTATUS GetDefaultEJBImplFreePoolMax(TQULONG* out) = 0;    // 13
  virtual TQSTATUS SetDefaultEJBImplPoolMax(TQULONG value) = 0;       // 14
  virtual TQSTATUS GetDefaultEJBImplPoolMax(TQULONG* out) = 0;        // 15
  virtual TQSTATUS SetDefaultEBObjectFreePoolMax(TQULONG value) = 0;  // 16
  virtual TQSTATUS GetDefaultEBObjectFreePoolMax(TQULONG* out) = 0;   // 17
  virtual TQSTATUS SetDefaultEBObjectPoolMax(TQULONG value) = 0;      // 18
  virtual TQSTATUS GetDefaultEBObjectPoolMax(TQULONG* out) = 0;       // 19
  virtual TQSTATUS SetDefaultEBTimerInterval(TQULONG value) = 0;      // 20
  virtual TQSTATUS GetDefaultEBTimerInterval(TQULONG* out) = 0;       // 21

 protected:
  ~ITQEBMetaAdmin() = default;
};

// Help for deployment tools ("IID_ITQEBMetaToolHelp").
struct TQ_EXPORT ITQEBMetaToolHelp : ITQObject {
  // The new GUID is delivered as text, which suits the ByString operations of ITQEBMetaMgr. It
  // must be converted before use with the operations that take a GUID structure. GetPrincipalName
  // fills the caller's buffer, while GetPrincipal hands out an object to be released.
  TQ_INTERFACE_ID(ITQEBMetaToolHelp, ITQObject)
  virtual TQSTATUS CreateNewGuid(char* buffer, TQULONG size) = 0;                        // 4
  virtual TQSTATUS GetPrincipalName(ITQObject* object, char* buffer, TQULONG size) = 0;  // 5
  virtual TQSTATUS GetPrincipal(ITQObject* object, ITQPrincipal** out) = 0;              // 6
  virtual TQSTATUS StopGDSRefresh() = 0;                                                 // 7

 protected:
  ~ITQEBMetaToolHelp() = default;
};

// What a method of a bean class is ("IID_ITQEBMetaMethodInfo").
struct TQ_EXPORT ITQEBMetaMethodInfo : ITQObject {
  // The five questions take a bean identifier and a method text rather than a class GUID. They are
  // separate answers and not one classification, so a caller that wants the exact kind may have to
  // ask more than one of them.
  TQ_INTERFACE_ID(ITQEBMetaMethodInfo, ITQObject)
  virtual TQSTATUS IsEJBObject(ITQEBObjectId* id, const char* method, char* out) = 0;     // 4
  virtual TQSTATUS IsEJBHome(ITQEBObjectId* id, const char* method, char* out) = 0;       // 5
  virtual TQSTATUS IsRemoveMethod(ITQEBObjectId* id, const char* method, char* out) = 0;  // 6
  virtual TQSTATUS IsCreateMethod(ITQEBObjectId* id, const char* method, char* out) = 0;  // 7
  virtual TQSTATUS IsFinderMethod(ITQEBObjectId* id, const char* method, char* out) = 0;  // 8

 protected:
  ~ITQEBMetaMethodInfo() = default;
};

// ---------------------------------------------------------------------------
// Remote invocation.

struct TQ_EXPORT ITQFPObjectRef : ITQSerializable {
  // A remote call starts here: CreateRequest names the method and hands out a request, and the
  // request's Invoke then yields the reply. Each of these objects carries its own reference, to be
  // released once the call is finished.
  TQ_INTERFACE_ID(ITQFPObjectRef, ITQSerializable)
  // Serialize 4, Unserialize 5.
  virtual TQSTATUS GetObjectId(ITQObjectId** out) = 0;                         // 6
  virtual TQSTATUS GetHost(TQULONG* out) = 0;                                  // 7
  virtual TQSTATUS GetPort(TQULONG* out) = 0;                                  // 8
  virtual TQSTATUS IsColocated(char* out) = 0;                                 // 9
  virtual TQSTATUS CreateRequest(const char* method, ITQFPRequest** out) = 0;  // 10

 protected:
  ~ITQFPObjectRef() = default;
};

struct TQ_EXPORT ITQFPRequest : ITQSerializable {
  // The request and the reply share many names but not slots. A request also has a target and two
  // method operations at 10 to 12, so its service contexts and payload sit at 13 to 15, against 10
  // to 12 in the reply.
  TQ_INTERFACE_ID(ITQFPRequest, ITQSerializable)
  // Serialize 4, Unserialize 5.
  virtual TQSTATUS GetId(TQULONG* out) = 0;              // 6
  virtual TQSTATUS SetId(TQULONG id) = 0;                // 7
  virtual TQSTATUS GetFlags(TQULONG* out) = 0;           // 8
  virtual TQSTATUS SetFlags(TQULONG flags) = 0;          // 9
  virtual TQSTATUS GetTarget(ITQFPObjectRef** out) = 0;  // 10
  // Lends the request's own method text.
  virtual TQSTATUS GetMethod(char** out) = 0;                                                  // 11
  // Use this copy when the text must survive the request. The pointer from GetMethod is lent, so
  // it must not be freed and must not be used after the request has gone.
  virtual TQSTATUS GetMethodWithCopy(char* buffer, TQULONG size) = 0;                          // 12
  virtual TQSTATUS GetServiceCtx(TQULONG id, ITQObjectFactory* factory, ITQObject** out) = 0;  // 13
  virtual TQSTATUS SetServiceCtx(TQULONG id, ITQObject* ctx) = 0;                              // 14
  // There is no operation that sets a payload, so whoever fills or reads it goes through this one.
  // The caller provides the factory for the object and receives a plain ITQObject, which has to be
  // queried for the interface actually needed.
  virtual TQSTATUS GetPayloadObj(ITQObjectFactory* factory, ITQObject** out) = 0;              // 15
  virtual TQSTATUS Invoke(ITQFPReply** out) = 0;                                               // 16

 protected:
  ~ITQFPRequest() = default;
};

struct TQ_EXPORT ITQFPReply : ITQSerializable {
  // A good status from Invoke means that a reply was obtained, not that the bean method ended
  // normally. How the call ended is recorded in the reply, so read GetExceptionMode before using
  // the payload.
  TQ_INTERFACE_ID(ITQFPReply, ITQSerializable)
  // Serialize 4, Unserialize 5.
  virtual TQSTATUS GetId(TQULONG* out) = 0;                                                    // 6
  virtual TQSTATUS SetId(TQULONG id) = 0;                                                      // 7
  virtual TQSTATUS GetFlags(TQULONG* out) = 0;                                                 // 8
  virtual TQSTATUS SetFlags(TQULONG flags) = 0;                                                // 9
  virtual TQSTATUS GetServiceCtx(TQULONG id, ITQObjectFactory* factory, ITQObject** out) = 0;  // 10
  virtual TQSTATUS SetServiceCtx(TQULONG id, ITQObject* ctx) = 0;                              // 11
  virtual TQSTATUS GetPayloadObj(ITQObjectFactory* factory, ITQObject** out) = 0;              // 12
  virtual TQSTATUS GetExceptionMode(TQULONG* out) = 0;                                         // 13
  virtual TQSTATUS SetExceptionMode(TQULONG mode) = 0;                                         // 14
  virtual TQSTATUS GetSystemExceptionId(TQULONG* out) = 0;                                     // 15
  virtual TQSTATUS SetSystemExceptionId(TQULONG id) = 0;                                       // 16

 protected:
  ~ITQFPReply() = default;
};

// The calling side ("IID_ITQFPStubMgr").
struct TQ_EXPORT ITQFPStubMgr : ITQObject {
  // The calling side turns an identifier into a reference with CreateRef and sends requests in
  // three ways. Their counterparts in ITQFPSkelMgr are ReceiveReq, ReceiveSerializedReq and
  // ReceiveRemoteReq. All three take a request object and hand out a reply object here, so any
  // change of form happens below this interface.
  TQ_INTERFACE_ID(ITQFPStubMgr, ITQObject)
  virtual TQSTATUS UnmarshalRef(ITQInputStream* stream, ITQFPObjectRef** out) = 0;    // 4
  virtual TQSTATUS RefToString(ITQFPObjectRef* ref, char* buffer, TQULONG size) = 0;  // 5
  virtual TQSTATUS StringToRef(const char* text, ITQFPObjectRef** out) = 0;           // 6
  virtual TQSTATUS CreateRef(ITQEBObjectId* id, ITQFPObjectRef** out) = 0;            // 7
  virtual TQSTATUS SendReq(ITQFPRequest* request, ITQFPReply** out) = 0;              // 8
  virtual TQSTATUS SendSerializedReq(ITQFPRequest* request, ITQFPReply** out) = 0;    // 9
  virtual TQSTATUS SendRemoteReq(ITQFPRequest* request, ITQFPReply** out) = 0;        // 10
  // SetHomeGuid and ClearHomeGuid both take the GUID as text. Pass the same text to the second as
  // to the first, so that the clearing names the home that was set.
  virtual TQSTATUS SetHomeGuid(const char* guidText) = 0;                             // 11
  virtual TQSTATUS ClearHomeGuid(const char* guidText) = 0;                           // 12

 protected:
  ~ITQFPStubMgr() = default;
};

// Declared ahead because UnregisterDispatcher takes a pointer to it, while the full definition
// follows after the dispatcher.
struct ITQFPUnregisterCB;

// The serving side ("IID_ITQFPSkelMgr").
struct TQ_EXPORT ITQFPSkelMgr : ITQObject {
  // RegisterDispatcher ties a dispatcher to an identifier and hands out the reference through
  // which callers reach it. LookupDispatcher returns the object as a plain ITQObject, so it must
  // be queried for ITQFPDispatcher before Invoke can be called.
  TQ_INTERFACE_ID(ITQFPSkelMgr, ITQObject)
  virtual TQSTATUS RegisterDispatcher(ITQEBObjectId* id, ITQObject* dispatcher, ITQFPObjectRef** out) = 0;  // 4
  // The return of this call does not mark the end of an accepted unregistration; the callback
  // does. Keep the callback object and whatever the dispatcher uses alive until UnregisterDone has
  // been called. The out value hands an object back with a reference, which must be released
  // separately.
  virtual TQSTATUS UnregisterDispatcher(ITQEBObjectId* id, ITQFPUnregisterCB* callback,
                                        ITQObject** out) = 0;                           // 5
  virtual TQSTATUS LookupDispatcher(ITQEBObjectId* id, ITQObject** out) = 0;            // 6
  virtual TQSTATUS ReceiveReq(ITQFPRequest* request, char flag, ITQFPReply** out) = 0;  // 7
  virtual TQSTATUS ReceiveSerializedReq(ITQBuffer* in, ITQBuffer** out) = 0;            // 8
  // The output list is passed as a single pointer, so the caller supplies it and the operation
  // fills it in. ReceiveSerializedReq differs: it hands out a new buffer that the caller must
  // release.
  virtual TQSTATUS ReceiveRemoteReq(ITQValList* in, ITQValList* out) = 0;               // 9

 protected:
  ~ITQFPSkelMgr() = default;
};

// One skeleton's dispatcher (implemented by the bridge).
struct TQ_EXPORT ITQFPDispatcher : ITQObject {
  // The reply is supplied by the caller and filled in, not created here. The returned status and
  // the exception fields of the reply are separate channels, and both have to be looked at after
  // the call.
  TQ_INTERFACE_ID(ITQFPDispatcher, ITQObject)
  virtual TQSTATUS Invoke(const char* method, ITQFPRequest* request, ITQFPReply* reply) = 0;  // 4

 protected:
  ~ITQFPDispatcher() = default;
};

// Called once when an accepted unregistration is complete.
struct TQ_EXPORT ITQFPUnregisterCB : ITQObject {
  TQ_INTERFACE_ID(ITQFPUnregisterCB, ITQObject)
  virtual TQSTATUS UnregisterDone() = 0;  // 4

 protected:
  ~ITQFPUnregisterCB() = default;
};

// XA routing of bean calls ("IID_ITQFPXAMgr").
struct TQ_EXPORT ITQFPXAMgr : ITQObject {
  // The two questions look alike but are distinct: one asks about the need for XA, the other about
  // routing because of it. SendInternalReq has the same form as ITQFPStubMgr::SendReq, while
  // ReceiveInternalReq works on two closures that the caller supplies.
  TQ_INTERFACE_ID(ITQFPXAMgr, ITQObject)
  virtual TQSTATUS RequiresXA(ITQFPRequest* request, char* out) = 0;              // 4
  virtual TQSTATUS RequiresXARouting(ITQFPRequest* request, char* out) = 0;       // 5
  virtual TQSTATUS ReceiveInternalReq(ITQEBClosure* in, ITQEBClosure* out) = 0;   // 6
  virtual TQSTATUS SendInternalReq(ITQFPRequest* request, ITQFPReply** out) = 0;  // 7

 protected:
  ~ITQFPXAMgr() = default;
};

// The caller's principal as service context 3 of a bean call.
struct TQ_EXPORT ITQEBSecServiceCtx : ITQSerializable {
  // To send a caller's identity, SetPrincipal fills this object and ITQFPRequest::SetServiceCtx
  // attaches it with id 3. The receiver calls GetServiceCtx with the same 3 and a factory, queries
  // the result for this interface and reads GetPrincipal. With any other id the two sides would
  // not meet.
  TQ_INTERFACE_ID(ITQEBSecServiceCtx, ITQSerializable)
  // Serialize 4, Unserialize 5.
  virtual TQSTATUS SetPrincipal(ITQPrincipal* principal) = 0;  // 6
  virtual TQSTATUS GetPrincipal(ITQPrincipal** out) = 0;       // 7

 protected:
  ~ITQEBSecServiceCtx() = default;
};

// ---------------------------------------------------------------------------
// Faces of the Java bean bridge that the container calls.

// Binds a bean class to its home ("IID_ITQEBBinder" binds the class to one).
struct TQ_EXPORT ITQEBHomeFactory : ITQObject {
  // CreateEBHome receives the identifier that the home is to have. DestroyEBHome takes no
  // argument, so it cannot choose among several homes; the factory itself has to know which one it
  // made.
  TQ_INTERFACE_ID(ITQEBHomeFactory, ITQObject)
  virtual TQSTATUS CreateEBHome(ITQEBObjectId* homeId, ITQEBHome** out) = 0;  // 4
  virtual TQSTATUS DestroyEBHome() = 0;                                       // 5
  virtual TQSTATUS SetContext(ITQContext* context) = 0;                       // 6

 protected:
  ~ITQEBHomeFactory() = default;
};

// A bean class's home.  Activate registers the bean object in slot 0 of its
// instance entry of the running object table.
struct TQ_EXPORT ITQEBHome : ITQObject {
  // Beans are reached by identifier. CreateStatefulEBObjectId or CreateEntityEBObjectId makes the
  // identifier first, and CreateSessionBean, GetEntityBean or Activate then takes it. The entity
  // form needs the primary key bytes and their length, while the session forms take no input.
  TQ_INTERFACE_ID(ITQEBHome, ITQObject)
  virtual TQSTATUS GetId(ITQEBObjectId** out) = 0;                      // 4
  virtual TQSTATUS InitTransport() = 0;                                 // 5
  virtual TQSTATUS UninitTransport() = 0;                               // 6
  virtual TQSTATUS UninitTransportCB() = 0;                             // 7
  virtual TQSTATUS EBObjectUninitTransportCB(ITQEBObject* object) = 0;  // 8
  virtual TQSTATUS EBObjectReinitTransport(ITQEBObject* object) = 0;    // 9
  virtual TQSTATUS GetEBObject(ITQEBObject** out) = 0;                  // 10
  // This gives a bean object back to the home and is not the same as Release, which drops one
  // COM-style reference. It pairs with GetEBObject, as DestroyEBObject pairs with CreateEBObject.
  // The reference received with the object still has to be accounted for.
  virtual TQSTATUS ReleaseEBObject(ITQEBObject* object) = 0;            // 11
  virtual TQSTATUS CreateEBObject(ITQEBObject** out) = 0;               // 12
  virtual TQSTATUS DestroyEBObject(ITQEBObject* object) = 0;            // 13
  // The bean comes back as a plain ITQObject, unlike GetEntityBean and CreateSessionBean, which
  // hand out an ITQEBObject. Query it for ITQEBObject before calling the bean's own operations.
  virtual TQSTATUS Activate(ITQEBObjectId* id, ITQObject** out) = 0;    // 14
  virtual TQSTATUS GetStatelessEBObjectId(ITQEBObjectId** out) = 0;     // 15
  virtual TQSTATUS CreateStatefulEBObjectId(ITQEBObjectId** out) = 0;   // 16
  virtual TQSTATUS CreateEntityEBObjectId(unsigned char* key, TQULONG length,
                                          ITQEBObjectId** out) = 0;              // 17
  virtual TQSTATUS DeactivateEntityBean(ITQEBObject* object) = 0;                // 18
  virtual TQSTATUS GetEntityBean(ITQEBObjectId* id, ITQEBObject** out) = 0;      // 19
  virtual TQSTATUS CreateSessionBean(ITQEBObjectId* id, ITQEBObject** out) = 0;  // 20
  virtual TQSTATUS RegisterEntityBean(ITQEBObject* object) = 0;                  // 21
  virtual TQSTATUS RemoveCOM(ITQEBObject* object) = 0;                           // 22

 protected:
  ~ITQEBHome() = default;
};

// Pool limits and counters of a home.
struct TQ_EXPORT ITQEBHomeAdmin : ITQObject {
  // Two pools are described, one of bean objects and one of implementations, each with a limit on
  // its free members and one on its size. The current sizes can only be read, while the limits can
  // also be set.
  TQ_INTERFACE_ID(ITQEBHomeAdmin, ITQObject)
  virtual TQSTATUS SetEBObjectFreePoolMax(TQULONG value) = 0;         // 4
  virtual TQSTATUS GetEBObjectFreePoolMax(TQULONG* out) = 0;          // 5
  virtual TQSTATUS SetEBObjectPoolMax(TQULONG value) = 0;             // 6
  virtual TQSTATUS GetEBObjectPoolMax(TQULONG* out) = 0;              // 7
  virtual TQSTATUS SetEBImplFreePoolMax(TQULONG value) = 0;           // 8
  virtual TQSTATUS GetEBImplFreePoolMax(TQULONG* out) = 0;            // 9
  virtual TQSTATUS SetEBImplPoolMax(TQULONG value) = 0;               // 10
  virtual TQSTATUS GetEBImplPoolMax(TQULONG* out) = 0;                // 11
  virtual TQSTATUS GetCurrentEBObjectPoolSize(TQULONG* out) = 0;      // 12
  virtual TQSTATUS GetCurrentEBImplPoolSize(TQULONG* out) = 0;        // 13
  // Resetting and reading are separate calls, so an error counted between a read and the following
  // reset is lost from the figures. Code that needs a steady total should keep the earlier reading
  // and subtract: 12 now and 9 before means 3 new errors.
  virtual TQSTATUS ResetEBObjectPoolAllocErrorCount() = 0;            // 14
  virtual TQSTATUS GetEBObjectPoolAllocErrorCount(TQULONG* out) = 0;  // 15
  virtual TQSTATUS ResetEBImplPoolAllocErrorCount() = 0;              // 16
  virtual TQSTATUS GetEBImplPoolAllocErrorCount(TQULONG* out) = 0;    // 17
  virtual TQSTATUS ResetSystemExceptionCount() = 0;                   // 18
  virtual TQSTATUS GetSystemExceptionCount(TQULONG* out) = 0;         // 19
  virtual TQSTATUS ResetApplicationExceptionCount() = 0;              // 20
  virtual TQSTATUS GetApplicationExceptionCount(TQULONG* out) = 0;    // 21
  virtual TQSTATUS SetSessionTimerInterval(TQULONG value) = 0;        // 22
  virtual TQSTATUS GetSessionTimerInterval(TQULONG* out) = 0;         // 23

 protected:
  ~ITQEBHomeAdmin() = default;
};

// Serialised deployment descriptors on the Java side
// ("IID_ITQEBDeploymentDescriptorUtil").
struct TQ_EXPORT ITQEBDeploymentDescriptorUtil : ITQObject {
  // Each block travels with its own length, so it may contain zero bytes and must not be measured
  // as text. Bytes read back are lent: copy them if they are needed later, and do not free them.
  TQ_INTERFACE_ID(ITQEBDeploymentDescriptorUtil, ITQObject)
  virtual TQSTATUS UpdateSerializedDeploymentDescriptor(unsigned char* block1, TQULONG length1,
                                                        unsigned char* block2, TQULONG length2) = 0;  // 4
  // The bytes are lent.
  virtual TQSTATUS GetSerializedDeploymentDescriptor(const GUID& bean, char flag, unsigned char** bytes,
                                                     TQULONG* length) = 0;  // 5

 protected:
  ~ITQEBDeploymentDescriptorUtil() = default;
};

// A bean object of the Java bean bridge: the native face of one Java bean,
// pooled and activated by its home (ITQEBHome).  Transport states: 0 none,
// 1 starting, 2 up, 3 going down (the teardown's callback is awaited),
// 4 reactivating.
struct TQ_EXPORT ITQEBObject : ITQObject {
  // A pooled object has no lasting identity of its own: AssignId gives it one and RevokeId takes
  // it away, so GetId is meaningful only between the two. After RevokeId the same object may serve
  // another identifier, and a pointer kept by a caller must not be taken for the old bean.
  TQ_INTERFACE_ID(ITQEBObject, ITQObject)
  virtual TQSTATUS GetEBHome(ITQEBHome** out) = 0;                    // 4
  virtual TQSTATUS GetId(ITQEBObjectId** out) = 0;                    // 5
  virtual TQSTATUS Init() = 0;                                        // 6
  virtual TQSTATUS AssignId(ITQEBObjectId* id) = 0;                   // 7
  virtual TQSTATUS RevokeId() = 0;                                    // 8
  virtual TQSTATUS Activate() = 0;                                    // 9
  virtual TQSTATUS InitTransport() = 0;                               // 10
  virtual TQSTATUS UninitTransport() = 0;                             // 11
  // This is the second half of UninitTransport. While the callback is awaited the transport is in
  // state 3, so the object must not be treated as free of its transport (state 0) merely because
  // UninitTransport has returned.
  virtual TQSTATUS UninitTransportCB() = 0;                           // 12
  virtual TQSTATUS Destroy() = 0;                                     // 13
  virtual TQSTATUS RemoveCOM() = 0;                                   // 14
  // The caller passes the interval to test against and reads the answer from the out value. A good
  // status alone does not mean that the bean has timed out.
  virtual TQSTATUS IsTimeOut(TQULONG interval, TQULONG* out) = 0;     // 15
  // The transaction number ties the three calls together: AfterAssociation comes first, then
  // BeforeCompletion, then AfterCompletion with the outcome. ITQEBSessionSyncCB has similar
  // operations without a number, so the two interfaces are not interchangeable.
  virtual TQSTATUS AfterAssociation(TQULONG tid) = 0;                 // 16
  virtual TQSTATUS BeforeCompletion(TQULONG tid) = 0;                 // 17
  virtual TQSTATUS AfterCompletion(TQULONG tid, char committed) = 0;  // 18

 protected:
  ~ITQEBObject() = default;
};
