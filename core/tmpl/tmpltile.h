// Tile evaluation: a map and a data wrapper that mark up generation's output
// for a client that assembles pages from parts.  Every value from the map is
// wrapped in a cell marker; every tile (repeated group) is framed by tile
// markers with a row marker between its rows.  The tile and row markers go
// straight to the output stream, past any replace filter of generation.
//
//   cell        <gdcell id="NAME">VALUE</gdcell>
//   tile start  <gdtile id="GROUP">
//   tile end    </gdtile id="GROUP">
//   row         <gdtilerec id="GROUP">
//
// Markers are formed at the length their names need: a group or value name
// of any length is marked up whole.
#pragma once

#include <cstdint>
#include <string>

#include "tqnotify.h"
#include "tqobject.h"
#include "tqstream.h"
#include "tqtmplagent.h"

// The marker texts, built for any name length.
std::string TQTileCellMarker(const char* name, const char* value, std::size_t valueLength);
std::string TQTileStartMarker(const char* group);
std::string TQTileEndMarker(const char* group);
std::string TQTileRowMarker(const char* group);

// A map that hands out the inner map's values wrapped in cell markers ("$"
// indirection names unwrapped).  What Put stores is never read by Get.
class TQTileTemplateMap final : public TQTemplateMapBasic {
 public:
  TQTileTemplateMap(ITQStream* stream, ITQTemplateMap* map);
  ~TQTileTemplateMap() override;
  TQTileTemplateMap(const TQTileTemplateMap&) = delete;
  TQTileTemplateMap& operator=(const TQTileTemplateMap&) = delete;

  TQSTATUS Get(const char* name, ITQObject* inputObject, ITQObject* second, ITQBuffer** out) override;

 private:
  TQComPtr<ITQStream> stream_;
  TQComPtr<ITQTemplateMap> map_;
};

class TQTileTemplateData;

// The tile data's notification sink: the end of a tile that stopped at its
// maximum or failed writes the tile end marker.  It shares the tile data's
// reference count.
class TQTileTemplateData_Notify final : public ITQNotify {
 public:
  explicit TQTileTemplateData_Notify(TQTileTemplateData* owner) : owner_(owner) {}

  TQSTATUS QueryInterface(const GUID& iid, void** out) override;
  TQULONG AddRef() override;
  TQULONG Release() override;
  TQSTATUS OnNotify(ITQObject* source, TQULONG code, std::uintptr_t group, std::uintptr_t b,
                    std::uintptr_t userData) override;

 private:
  TQTileTemplateData* owner_;
};

// A data wrapper that writes the tile markers around the wrapped data's
// groups.  Its own groups stay empty: in tile evaluation values reach
// generation through the map only.  Queries for the data and result-set
// interfaces go to the wrapped data first, so an evaluation manager that is
// handed the wrapper as its input object reaches the caller's data.
class TQTileTemplateData final : public TQTemplateDataBasic {
 public:
  TQTileTemplateData(ITQStream* stream, ITQTemplateData* data);
  ~TQTileTemplateData() override;
  TQTileTemplateData(const TQTileTemplateData&) = delete;
  TQTileTemplateData& operator=(const TQTileTemplateData&) = delete;

  TQSTATUS QueryInterface(const GUID& iid, void** out) override;
  TQSTATUS IsEmpty(const char* group, char* empty) override;
  TQSTATUS MoveNext(const char* group) override;

  // Sends a marker on the stream, if there is one.
  void Send(const std::string& marker);
  bool HasStream() const { return static_cast<bool>(stream_); }

 private:
  TQComPtr<ITQStream> stream_;
  TQComPtr<ITQTemplateData> data_;
  TQTileTemplateData_Notify notify_;
};
