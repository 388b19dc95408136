// Builds small zip archives in memory for the reader's tests: members
// stored or deflated (raw deflate through zlib), with an optional prefix
// before the first local header and a comment after the end record.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace ziptest {

// Describes one archive member; build goes through a list of them once and grows two strings side
// by side, the local headers with their data and the matching directory entries. The end record
// comes last because it needs the final length of both. put16 and put32 append the header fields,
// rawDeflate supplies the compressed bytes, and writeFile puts a finished archive on disk. The
// sizes and checksum are worked out from the data, while flags are written as given without
// changing the data.
struct Member {
  std::string name;
  std::string data;
  bool deflate = false;
  uint16_t flags = 0;
  bool corrupt = false;  // damage the compressed bytes
};

// Low byte first, as zip requires; bits above the 16th are dropped.
inline void put16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
// 0x04034B50 comes out as 50 4B 03 04, the "PK" signature of a local header.
inline void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

inline std::string rawDeflate(const std::string& in) {
  z_stream zs{};
  // Negative window bits give a raw stream without zlib's header and trailer, which is what zip
  // method 8 holds.
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // The buffer is sized for the worst case so that a single deflate call can finish; total_out
  // then cuts it to the real length.
  std::string out(deflateBound(&zs, in.size()) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The archive's bytes: prefix, local headers and data, central directory,
// end record, comment.
inline std::string build(const std::vector<Member>& members, const std::string& prefix = "",
                         const std::string& comment = "") {
  std::string body, dir;
  for (const Member& m : members) {
    std::string data = m.deflate ? rawDeflate(m.data) : m.data;
    if (m.corrupt && !data.empty()) {
      // The length stays the same, so the headers still agree with the data. The first byte
      // becomes 0xFF, whose low bits name the reserved block type 3, so inflating a deflated
      // member fails at once.
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(0xFF ^ (i * 37));
    }
    // The checksum covers the uncompressed data, and is taken from the original even for a corrupt
    // member.
    const uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size()));
    // Taken before this member is appended, and without counting the prefix.
    const uint32_t offset = static_cast<uint32_t>(body.size());
    std::string lh;
    put32(lh, 0x04034B50);
    put16(lh, 20);
    put16(lh, m.flags);
    put16(lh, m.deflate ? 8 : 0);
    put32(lh, 0);
    put32(lh, crc);
    put32(lh, static_cast<uint32_t>(data.size()));
    put32(lh, static_cast<uint32_t>(m.data.size()));
    put16(lh, static_cast<uint32_t>(m.name.size()));
    put16(lh, 0);
    body += lh + m.name + data;
    put32(dir, 0x02014B50);
    put16(dir, 20);
    put16(dir, 20);
    put16(dir, m.flags);
    put16(dir, m.deflate ? 8 : 0);
    put32(dir, 0);
    put32(dir, crc);
    put32(dir, static_cast<uint32_t>(data.size()));
    put32(dir, static_cast<uint32_t>(m.data.size()));
    put16(dir, static_cast<uint32_t>(m.name.size()));
    put16(dir, 0);
    put16(dir, 0);
    put16(dir, 0);
    put16(dir, 0);
    put32(dir, 0);
    put32(dir, offset);
    dir += m.name;
  }
  std::string end;
  put32(end, 0x06054B50);
  put16(end, 0);
  put16(end, 0);
  put16(end, static_cast<uint32_t>(members.size()));
  put16(end, static_cast<uint32_t>(members.size()));
  put32(end, static_cast<uint32_t>(dir.size()));
  put32(end, static_cast<uint32_t>(body.size()));  // relative to the archive data
  put16(end, static_cast<uint32_t>(comment.size()));
  return prefix + body + dir + end + comment;
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  // The temporary stream closes at the end of the statement, so the bytes are flushed before a
  // caller opens the path.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace ziptest
