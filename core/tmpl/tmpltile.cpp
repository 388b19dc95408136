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

// A null group adds nothing, so the marker still comes out whole, with an empty id.
std::string Marker(const char* open, const char* group, const char* close) {
  std::string m(open);
  if (group != nullptr) m += group;
  m += close;
  return m;
}

}  // namespace

// The value is copied by length, so it needs no terminating NUL: name "A" with value "xyz" and
// length 2 gives a cell holding "xy". A null value gives an empty cell, whatever the length.
std::string TQTileCellMarker(const char* name, const char* value, std::size_t valueLength) {
  std::string m = Marker("<gdcell id=\"", name, "\">");
  if (value != nullptr) m.append(value, valueLength);
  m += "</gdcell>";
  return m;
}

std::string TQTileStartMarker(const char* group) { return Marker("<gdtile id=\"", group, "\">"); }
// The closing marker repeats the group id, so it names the tile that it ends.
std::string TQTileEndMarker(const char* group) { return Marker("</gdtile id=\"", group, "\">"); }
std::string TQTileRowMarker(const char* group) { return Marker("<gdtilerec id=\"", group, "\">"); }

// ---- Map ----------------------------------------------------------------------

TQTileTemplateMap::TQTileTemplateMap(ITQStream* stream, ITQTemplateMap* map)
    : stream_(TQComPtr<ITQStream>::share(stream)), map_(TQComPtr<ITQTemplateMap>::share(map)) {}

TQTileTemplateMap::~TQTileTemplateMap() = default;

// Fetches the value from the wrapped map and hands back a new buffer with the value inside a cell
// marker. With no map the result is TQ_S_OK and a null *out, so callers must check the pointer as
// well as the status.
TQSTATUS TQTileTemplateMap::Get(const char* name, ITQObject* inputObject, ITQObject* second, ITQBuffer** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (!map_) return TQ_S_OK;
  TQComPtr<ITQBuffer> value;
  TQSTATUS st = map_->Get(name, inputObject, second, value.put());
  if (st != TQ_S_OK || !value) return st;
  // Names starting with '$' get the map's own buffer, without a marker. A null name must leave
  // here too, since strlen below needs a real string.
  if (name == nullptr || name[0] == '$') {
    *out = value.detach();
    return TQ_S_OK;
  }

  return TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
    TQSTATUS made = TQ_S_OK;
    const char* text = reinterpret_cast<const char*>(value->GetAddress());
    const std::size_t textLength = text != nullptr ? TQTmplBufferTextLength(value.get()) : 0;
    const std::string cell = TQTileCellMarker(name, text, textLength);
    // The buffer is sized as value, name and slack; the marker always fits
    // in it, and no length of name or value is refused short of the 32-bit
    // size limit.
    const std::size_t size = static_cast<std::size_t>(value->GetSize()) + std::strlen(name) + kCellSlack;
    // Alloc takes a 32-bit size, so a larger sum must be refused before the cast cuts it down.
    if (size > std::numeric_limits<TQULONG>::max()) {
      made = TQ_E_OUTOFMEMORY;
    } else if (TQComPtr<ITQBuffer> buffer{TQCreateBuffer()}) {
      made = buffer->Alloc(static_cast<TQULONG>(size));
      // Strictly greater, because the terminating NUL needs one byte beyond the cell text.
      if (made == TQ_S_OK && buffer->GetAddress() != nullptr && buffer->GetSize() > cell.size()) {
        std::memcpy(buffer->GetAddress(), cell.data(), cell.size());
        buffer->GetAddress()[cell.size()] = '\0';
        *out = buffer.detach();
      } else if (made == TQ_S_OK) {
        made = TQ_E_OUTOFMEMORY;
      }
    }
    return made;
  });
}

// ---- Data -----------------------------------------------------------------------

TQTileTemplateData::TQTileTemplateData(ITQStream* stream, ITQTemplateData* data)
    : TQTemplateDataBasic(""),
      stream_(TQComPtr<ITQStream>::share(stream)),
      data_(TQComPtr<ITQTemplateData>::share(data)),
      notify_(this) {}

TQTileTemplateData::~TQTileTemplateData() = default;

// The stream's status is dropped, so a marker that can't be sent doesn't alter the result of the
// data call it accompanies.
void TQTileTemplateData::Send(const std::string& marker) {
  if (stream_ && !marker.empty()) (void)stream_->Send(0, marker.data(), static_cast<TQULONG>(marker.size()));
}

TQSTATUS TQTileTemplateData::QueryInterface(const GUID& iid, void** out) {
  if (out == nullptr) return TQ_E_POINTER;
  *out = nullptr;
  // The wrapped data answers first for these three interfaces and its pointer goes out as it is.
  // The base class is asked only when the wrapped data declines or yields null.
  if (data_ && (iid == IID_ITQHierResultSet || iid == IID_ITQResultSet || iid == IID_ITQTemplateData)) {
    if (data_->QueryInterface(iid, out) == TQ_S_OK && *out != nullptr) return TQ_S_OK;
    *out = nullptr;
  }
  if (iid == IID_ITQNotify) return TQAnswer<ITQNotify>(&notify_, out);
  return TQTemplateDataBasic::QueryInterface(iid, out);
}

// Opens the tile in the stream as a side effect, so each call with data and a stream sends another
// start marker. *empty is preset to 1, so a call without data reads as empty.
TQSTATUS TQTileTemplateData::IsEmpty(const char* group, char* empty) {
  if (empty == nullptr) return TQ_E_INVALIDARG;
  *empty = 1;
  if (!data_) return TQ_E_FAIL;
  TQSTATUS st = data_->IsEmpty(group, empty);
  if (stream_) {
    (void)TQGuardAlloc(TQ_S_OK, [&] {
      Send(TQTileStartMarker(group));
      // An empty or failed group is closed at once. Otherwise the tile stays open until MoveNext
      // or a notification sends the end marker.
      if (st != TQ_S_OK || *empty != 0) Send(TQTileEndMarker(group));
      return TQ_S_OK;
    });
  }
  return st;
}

TQSTATUS TQTileTemplateData::MoveNext(const char* group) {
  if (!data_) return TQ_E_FAIL;
  TQSTATUS st = data_->MoveNext(group);
  if (stream_) {
    (void)TQGuardAlloc(TQ_S_OK, [&] {
      // Any status but TQ_S_OK, errors included, ends the tile. After IsEmpty has found rows, one
      // successful MoveNext and then an unsuccessful one make the stream read start, row, end.
      Send(st == TQ_S_OK ? TQTileRowMarker(group) : TQTileEndMarker(group));
      return TQ_S_OK;
    });
  }
  return st;
}

// ---- Notification -------------------------------------------------------------------

TQSTATUS TQTileTemplateData_Notify::QueryInterface(const GUID& iid, void** out) {
  return owner_->QueryInterface(iid, out);
}
// The notification face is part of its owner and counts on it.
TQULONG TQTileTemplateData_Notify::AddRef() { return owner_->AddRef(); }
TQULONG TQTileTemplateData_Notify::Release() { return owner_->Release(); }

TQSTATUS TQTileTemplateData_Notify::OnNotify(ITQObject*, TQULONG code, std::uintptr_t group, std::uintptr_t,
                                             std::uintptr_t) {
  // The group arrives as an integer that carries a pointer to a NUL-terminated name, and zero
  // means no group. Other codes are ignored and still answered with TQ_S_OK.
  if ((code == 0x50001u || code == 0x50002u) && group != 0 && owner_ != nullptr && owner_->HasStream()) {
    (void)TQGuardAlloc(TQ_S_OK, [&] {
      owner_->Send(TQTileEndMarker(reinterpret_cast<const char*>(group)));
      return TQ_S_OK;
    });
  }
  return TQ_S_OK;
}
