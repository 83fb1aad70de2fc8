// A small reader of ZIP archives for tests: the central directory's entries
// and, for stored entries, their bytes. Independent of the writer under test.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace glimmet_test {

struct ZipEntry {
  std::string name;
  int method = -1;  // 0: stored
  uint64_t size = 0;
  std::string data;  // filled for stored entries
};

// Reads the `n` bytes at `at` as a little-endian unsigned number, the last byte the highest; bytes
// 50 4B 05 06 give 0x06054b50. It throws rather than read past the end, so every offset taken from
// the archive is bounds-checked here.
inline uint32_t zip_le(const std::string& b, size_t at, int n) {
  if (at + static_cast<size_t>(n) > b.size()) throw std::runtime_error("truncated ZIP archive");
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  return v;
}

inline std::vector<ZipEntry> read_zip(const std::string& b) {
  if (b.size() < 22) throw std::runtime_error("not a ZIP archive");
  size_t eocd = std::string::npos;
  // Scans backwards from size-22, the last place a 22-byte end record can start, so a trailing
  // archive comment is skipped; a 22-byte input tries only offset 0.
  for (size_t i = b.size() - 22 + 1; i-- > 0;) {
    if (zip_le(b, i, 4) == 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (eocd == std::string::npos) throw std::runtime_error("no end of central directory");
  // The end record holds the total entry count at offset 10 and the central directory's start at
  // offset 16.
  uint32_t count = zip_le(b, eocd + 10, 2);
  size_t at = zip_le(b, eocd + 16, 4);
  std::vector<ZipEntry> out;
  for (uint32_t n = 0; n < count; ++n) {
    if (zip_le(b, at, 4) != 0x02014b50) throw std::runtime_error("bad central directory entry");
    ZipEntry e;
    e.method = static_cast<int>(zip_le(b, at + 10, 2));
    uint32_t csize = zip_le(b, at + 20, 4);
    e.size = zip_le(b, at + 24, 4);
    uint32_t name_len = zip_le(b, at + 28, 2), extra_len = zip_le(b, at + 30, 2),
             comment_len = zip_le(b, at + 32, 2);
    size_t local = zip_le(b, at + 42, 4);
    e.name = b.substr(at + 46, name_len);
    if (e.method == 0) {
      // The data starts after the local header's own name and extra lengths, which can differ from
      // the central entry's, so they are read from the 30-byte local header.
      uint32_t lname = zip_le(b, local + 26, 2), lextra = zip_le(b, local + 28, 2);
      e.data = b.substr(local + 30 + lname + lextra, csize);
    }
    out.push_back(e);
    // Each central entry is 46 fixed bytes followed by its name, extra field and comment.
    at += 46 + name_len + extra_len + comment_len;
  }
  return out;
}

}  // namespace glimmet_test
