// The container's administration object ("EB Basic"): lists the deployed
// beans, reads and replaces serialised deployment descriptors, reads and
// changes the pool limits and counters of a bean's home and the container
// defaults.
//
// Command data travel in buffer objects of the input list: "inbuf" (the
// request) and "outbuf" (the caller's answer buffer).  Numbers in them are
// big-endian at any alignment, GUIDs 16 bytes in network order.  Every
// answer of a specific command begins with a u16 (the bytes that follow it)
// and a u32 status; a head still reading 0 and 0x80240011 was abandoned
// early.  Every read is checked against the input buffer's size (short input:
// 0x8024000d) and every write against the answer buffer's size (too small:
// 0x80240018, written into the head when the head fits).
#pragma once

#include "ebmodule.h"
#include "tqadmin.h"
#include "tqeb.h"
#include "tqvallist.h"

// Log messages of the administration commands.
constexpr TQULONG TQEB_MSG_SETVALUE = 0x80a10011u;
constexpr TQULONG TQEB_MSG_GETDEFAULT = 0x80a10012u;
constexpr TQULONG TQEB_MSG_ENUMEJBS = 0x80a10013u;
constexpr TQULONG TQEB_MSG_GETDD = 0x80a10014u;
constexpr TQULONG TQEB_MSG_UPDATEDD = 0x80a10015u;
constexpr TQULONG TQEB_MSG_GETGUID = 0x80a10016u;
constexpr TQULONG TQEB_MSG_GETALLHOME = 0x80a10022u;

// Specific commands ("speccmd").
constexpr TQULONG TQEB_CMD_ENUMEJBS = 10;
constexpr TQULONG TQEB_CMD_GETDD = 11;
constexpr TQULONG TQEB_CMD_UPDATEDD = 12;
constexpr TQULONG TQEB_CMD_GETGUID = 24;
constexpr TQULONG TQEB_CMD_GETALLHOME = 25;
// General commands ("gencmd", "speccmdext").
constexpr TQULONG TQEB_CMD_SETVALUES = 100;
constexpr TQULONG TQEB_CMD_GETDEFAULTS = 110;

// Entry tags of command 100.
constexpr unsigned char TQEB_TAG_BEAN = '<';
constexpr unsigned char TQEB_TAG_VALUE = '(';

class TQEBModuleAdmin : public TQAdmin {
 public:
  // Holds the module (through the base) and the context.
  TQEBModuleAdmin(TQEBModule* module, ITQContext* context);
  ~TQEBModuleAdmin() override;

  // Kind 2: commands 10 to 25 (others 0x8024000d); kinds 1 and 4: 100 and
  // 110 (others 0x80240011).  A null list or context gives 0x80240002.
  TQSTATUS ExecuteCmd(TQULONG cmd, TQULONG kind, ITQValList* in, ITQValList* out, ITQContext* context) override;

  // Null gives 0x80240011; otherwise the object is kept with a reference.
  TQSTATUS SetMetaMgr(ITQEBMetaMgr* mgr);
  TQSTATUS SetMetaAdmin(ITQEBMetaAdmin* defaults);
  TQSTATUS SetActivatorCB(ITQEBActivatorCB* activator);

  // Fetches "IID_ITQEBDeploymentDescriptorUtil" from the context unless one
  // is held; the lookup's failure, or 0.
  TQSTATUS BindDDUtil();
  // The bean's home administration face through the activator (which
  // activates the home when needed): the activator's failure; 0 with *out
  // null when no home came back.
  TQSTATUS NegotiateHomeAdmin(const GUID& bean, ITQEBHomeAdmin** out);

  // The handlers, one per command.  `reader` is the home getter of commands
  // 13 to 23.
  TQSTATUS EnumEJBs(ITQValList* in);
  TQSTATUS GetDeploymentDescriptor(ITQValList* in, ITQValList* out);
  TQSTATUS UpdateDeploymentDescriptor(ITQValList* in);
  TQSTATUS GetGUID(ITQValList* in);
  TQSTATUS GetHomeValue(ITQValList* in, TQSTATUS (ITQEBHomeAdmin::*reader)(TQULONG*));
  TQSTATUS GetAllHome(ITQValList* in);
  TQSTATUS SetValues(ITQValList* in);
  TQSTATUS GetDefaults(ITQValList* in);

 private:
  TQSTATUS NameRoot(ITQGDSKey** out);
  TQSTATUS SetBeanValue(const GUID& bean, TQUSHORT code, unsigned char tag, TQULONG value);
  TQSTATUS SetDefault(TQUSHORT code, unsigned char tag, TQULONG value);
  TQSTATUS GetDefault(TQUSHORT code, TQULONG* value);

  TQEBModule* module_;  // the owner, held through the base
  TQComPtr<ITQEBMetaMgr> meta_;
  TQComPtr<ITQEBMetaAdmin> defaults_;
  TQComPtr<ITQEBActivatorCB> activator_;
  TQComPtr<ITQEBDeploymentDescriptorUtil> dd_util_;
};

// A new text (delete[]) in which every `separator` of name is replaced by
// "//", the store's path form of a bean name; null when name holds no
// separator.
char* massageForGDS(const char* name, char separator);
