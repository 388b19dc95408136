// Keys of the file store and the subtree map in front of them.  Internal to
// libdirsvc.
#pragma once

#include <string>
#include <vector>

#include "gdsdb.h"
#include "ldap/ldapbackend.h"
#include "tqgds.h"

namespace tqgds {

using BackEnd = TQGDSBackEnd;

// The subtree map: paths at or below a mount point are served by a remote
// backend.  Built once per library from "...\GDS\SUBTREEMAPS".
class Map {
 public:
  explicit Map(ITQGDSKey* root);
  TQSTATUS getRemoteKey(const std::string& parentPath, const char* name, ITQGDSKey** out);
  TQSTATUS createRemoteKey(const std::string& parentPath, const char* name, const char* className, TQULONG options,
                           std::string* localPath, ITQGDSKey** out);
  TQSTATUS deleteRemoteKey(const std::string& parentPath, const char* name, bool* handled);
  TQSTATUS initCache();
  bool Empty() const { return entries_.empty(); }

 private:
  struct Entry {
    std::string subtree;  // empty: inactive
    ITQGDSKey* remote = nullptr;
    BackEnd* backend = nullptr;
  };
  // The first active entry at or above the path, and the rest below it.
  const Entry* Match(const std::string& full, std::string* rest) const;
  std::vector<Entry> entries_;
};

// Reads a string value of up to 255 characters.
bool ReadString(ITQGDSKey* key, const char* name, std::string* out);

// The library's subtree map (null before the first module exists).
Map* LibraryMap();

// Joins a key path and a name: trailing backslashes of the name dropped, a
// leading backslash meaning a full path.
std::string JoinPath(const std::string& own, const char* name);

// One open key of the file store.
class Key : public TQObjectImpl<TQQI_STANDARD, ITQGDSKey, ITQGDSStamp> {
 public:
  explicit Key(DB* db);                // the root key
  Key(Key* parent, const char* name);  // a key below `parent`
  ~Key() override;

  TQSTATUS GetValue(const char* name, TQULONG* type, unsigned char* data, TQULONG* dataLength) override;
  TQSTATUS SetValue(const char* name, TQULONG type, const unsigned char* data, TQULONG dataLength) override;
  TQSTATUS EnumSubKeys(TQULONG index, char* name, TQULONG* nameLength) override;
  TQSTATUS EnumValues(TQULONG index, char* name, TQULONG* nameLength, TQULONG* type, unsigned char* data,
                      TQULONG* dataLength) override;
  TQSTATUS CreateSubKey(const char* name, const char* className, TQULONG options, ITQGDSKey** out) override;
  TQSTATUS GetSubKey(const char* name, ITQGDSKey** out) override;
  TQSTATUS DeleteKey(const char* name) override;
  TQSTATUS DeleteValue(const char* name) override;
  TQSTATUS GetOptions(TQULONG* options) override;
  TQSTATUS SetOptions(TQULONG options) override;
  TQSTATUS GetChangeStamp(std::uint64_t* out) override;

  const std::string& Path() const { return path_; }
  DB* Db() const { return db_.get(); }

 private:
  std::atomic<TQULONG> options_{0};  // the root key is shared by every thread
  TQComPtr<DB> db_;
  std::string path_;
};

}  // namespace tqgds
