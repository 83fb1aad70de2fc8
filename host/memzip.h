// A ZIP archive built wholly in memory, entries stored without compression.
// libzip is loaded when the first archive is made; plindo::OSError when it
// cannot be.
#pragma once

#include <memory>
#include <string>

namespace plindo::utils::memzip {

class MemoryZip {
 public:
  MemoryZip();
  ~MemoryZip();
  MemoryZip(const MemoryZip&) = delete;
  MemoryZip& operator=(const MemoryZip&) = delete;

  // Reads the file at `path` now and adds its bytes under `entry_name`
  // (stored as the bytes it is, UTF-8 or not). Returns false and adds nothing
  // when `path` is not a regular file (a FIFO, a socket, a device), without
  // ever blocking on it. A file that cannot be read raises plindo::OSError
  // naming it.
  bool add_file(const std::string& path, const std::string& entry_name);
  // Adds bytes given directly.
  void add_bytes(const std::string& entry_name, std::string data);
  size_t size() const;

  // Completes the archive and returns all its bytes; the object is spent.
  std::string close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace plindo::utils::memzip
