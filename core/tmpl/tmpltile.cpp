// The tile map and tile data of tile evaluation.
#include "tmpltile.h"

#include <cstring>
#include <limits>
#include <new>

#include "tmplgen.h"
#include "tqbuffer.h"

namespace {

// Room a cell buffer keeps beyond the name and the value.
constexpr std::size_t kCellSlack = 128;

std::string Marker(const char* open, const char* group, const char* close) {
  std::string m(open);
  if (group != nullptr) m += group;
  m += close;
  return m;
}

}  // namespace

std::string TQTileCellMarker(const char* name, const char* value, std::size_t valueLength) {
  std::string m = Marker("<gdcell id=\"", name, "\">");
  if (value != nullptr) m.append(value, valueLength);
  m += "</gdcell>";
  return m;
}

std::string TQTileStartMarker(const char* group) { return Marker("<gdtile id=\"", group, "\">"); }
std::string TQTileEndMarker(const char* group) { return Marker("</gdtile id=\"", group, "\">"); }
std::string TQTileRowMarker(const char* group) { return Marker("<gdtilerec id=\"", group, "\">"); }

// ---- Map ----------------------------------------------------------------------

TQTileTemplateMap::TQTileTemplateMap(ITQStream* stream, ITQTemplateMap* map) : stream_(stream), map_(map) {
  if (stream_ != nullptr) stream_->AddRef();
  if (map_ != nullptr) map_->AddRef();
}

TQTileTemplateMap::~TQTileTemplateMap() {
  if (stream_ != nullptr) stream_->Release();
  if (map_ != nullptr) map_->Release();
}

TQSTATUS TQTileTemplateMap::Get(const char* name, ITQObject* inputObject, ITQObject* second, ITQBuffer** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (map_ == nullptr) return TQ_S_OK;
  ITQBuffer* value = nullptr;
  TQSTATUS st = map_->Get(name, inputObject, second, &value);
  if (st != TQ_S_OK || value == nullptr) {
    if (value != nullptr) value->Release();
    return st;
  }
  if (name == nullptr || name[0] == '$') {
    *out = value;
    return TQ_S_OK;
  }

  st = TQ_S_OK;
  try {
    const char* text = reinterpret_cast<const char*>(value->GetAddress());
    const std::size_t textLength = text != nullptr ? TQTmplBufferTextLength(value) : 0;
    const std::string cell = TQTileCellMarker(name, text, textLength);
    // The buffer is sized as value, name and slack; the marker always fits
    // in it, and no length of name or value is refused short of the 32-bit
    // size limit.
    const std::size_t size = static_cast<std::size_t>(value->GetSize()) + std::strlen(name) + kCellSlack;
    if (size > std::numeric_limits<TQULONG>::max()) {
      st = TQ_E_OUTOFMEMORY;
    } else if (ITQBuffer* buffer = TQCreateBuffer()) {
      st = buffer->Alloc(static_cast<TQULONG>(size));
      if (st == TQ_S_OK && buffer->GetAddress() != nullptr && buffer->GetSize() > cell.size()) {
        std::memcpy(buffer->GetAddress(), cell.data(), cell.size());
        buffer->GetAddress()[cell.size()] = '\0';
        *out = buffer;
      } else {
        if (st == TQ_S_OK) st = TQ_E_OUTOFMEMORY;
        buffer->Release();
      }
    }
  } catch (const std::bad_alloc&) {
    st = TQ_E_OUTOFMEMORY;
  }
  value->Release();
  return st;
}

// ---- Data -----------------------------------------------------------------------

TQTileTemplateData::TQTileTemplateData(ITQStream* stream, ITQTemplateData* data)
    : TQTemplateDataBasic(""), stream_(stream), data_(data), notify_(this) {
  if (stream_ != nullptr) stream_->AddRef();
  if (data_ != nullptr) data_->AddRef();
}

TQTileTemplateData::~TQTileTemplateData() {
  if (stream_ != nullptr) stream_->Release();
  if (data_ != nullptr) data_->Release();
}

void TQTileTemplateData::Send(const std::string& marker) {
  if (stream_ != nullptr && !marker.empty()) (void)stream_->Send(0, marker.data(), static_cast<TQULONG>(marker.size()));
}

TQSTATUS TQTileTemplateData::QueryInterface(const GUID& iid, void** out) {
  if (out == nullptr) return TQ_E_POINTER;
  *out = nullptr;
  if (data_ != nullptr && (iid == IID_ITQHierResultSet || iid == IID_ITQResultSet || iid == IID_ITQTemplateData)) {
    if (data_->QueryInterface(iid, out) == TQ_S_OK && *out != nullptr) return TQ_S_OK;
    *out = nullptr;
  }
  if (iid == IID_ITQNotify) {
    AddRef();
    *out = static_cast<ITQNotify*>(&notify_);
    return TQ_S_OK;
  }
  return TQTemplateDataBasic::QueryInterface(iid, out);
}

TQSTATUS TQTileTemplateData::IsEmpty(const char* group, char* empty) {
  if (empty == nullptr) return TQ_E_INVALIDARG;
  *empty = 1;
  if (data_ == nullptr) return TQ_E_FAIL;
  TQSTATUS st = data_->IsEmpty(group, empty);
  if (stream_ != nullptr) {
    try {
      Send(TQTileStartMarker(group));
      if (st != TQ_S_OK || *empty != 0) Send(TQTileEndMarker(group));
    } catch (const std::bad_alloc&) {
    }
  }
  return st;
}

TQSTATUS TQTileTemplateData::MoveNext(const char* group) {
  if (data_ == nullptr) return TQ_E_FAIL;
  TQSTATUS st = data_->MoveNext(group);
  if (stream_ != nullptr) {
    try {
      Send(st == TQ_S_OK ? TQTileRowMarker(group) : TQTileEndMarker(group));
    } catch (const std::bad_alloc&) {
    }
  }
  return st;
}

// ---- Notification -------------------------------------------------------------------

TQSTATUS TQTileTemplateData_Notify::QueryInterface(const GUID& iid, void** out) {
  return owner_->QueryInterface(iid, out);
}
TQULONG TQTileTemplateData_Notify::AddRef() { return owner_->AddRef(); }
TQULONG TQTileTemplateData_Notify::Release() { return owner_->Release(); }

TQSTATUS TQTileTemplateData_Notify::OnNotify(ITQObject*, TQULONG code, std::uintptr_t group, std::uintptr_t,
                                             std::uintptr_t) {
  if ((code == 0x50001u || code == 0x50002u) && group != 0 && owner_ != nullptr && owner_->HasStream()) {
    try {
      owner_->Send(TQTileEndMarker(reinterpret_cast<const char*>(group)));
    } catch (const std::bad_alloc&) {
    }
  }
  return TQ_S_OK;
}
