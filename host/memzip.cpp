#include "host/memzip.h"

#include <fmt/format.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "host/error.h"

namespace plindo::utils::memzip {
namespace {

// What libzip leaves for an archive without entries is nothing at all; a
// reader expects the end-of-central-directory record alone.
const std::string kEmptyArchive = std::string("PK\x05\x06", 4) + std::string(18, '\0');

[[noreturn]] void zip_fail(const std::string& what, zip_error_t* err) {
  std::string msg = fmt::format("{}: {}", what, zip_error_strerror(err));
  throw OSError(msg);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int e = errno;
    throw OSError(fmt::format("[Errno {}] {}: {}", e, std::strerror(e), py_repr_str(path)));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    int e = errno;
    throw OSError(fmt::format("[Errno {}] {}: {}", e, std::strerror(e), py_repr_str(path)));
  }
  return ss.str();
}

}  // namespace

struct MemoryZip::Impl {
  zip_source_t* src = nullptr;
  zip_t* za = nullptr;
  size_t entries = 0;
};

MemoryZip::MemoryZip() : impl_(std::make_unique<Impl>()) {
  zip_error_t err;
  zip_error_init(&err);
  impl_->src = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!impl_->src) zip_fail("Could not create the archive buffer", &err);
  // The buffer must outlive the archive handle: its bytes are read after close.
  zip_source_keep(impl_->src);
  impl_->za = zip_open_from_source(impl_->src, ZIP_TRUNCATE, &err);
  if (!impl_->za) {
    zip_source_free(impl_->src);
    impl_->src = nullptr;
    zip_fail("Could not open the archive buffer", &err);
  }
  zip_error_fini(&err);
}

MemoryZip::~MemoryZip() {
  if (impl_->za) zip_discard(impl_->za);
  if (impl_->src) zip_source_free(impl_->src);
}

void MemoryZip::add_file(const std::string& path, const std::string& entry_name) {
  add_bytes(entry_name, read_file(path));
}

void MemoryZip::add_bytes(const std::string& entry_name, std::string data) {
  if (!impl_->za) throw RuntimeError("The archive is already closed.");
  void* buf = nullptr;
  if (!data.empty()) {
    buf = std::malloc(data.size());
    if (!buf) throw std::bad_alloc();
    std::memcpy(buf, data.data(), data.size());
  }
  zip_source_t* s = zip_source_buffer(impl_->za, buf, data.size(), 1);
  if (!s) {
    std::free(buf);
    zip_fail("Could not add " + entry_name, zip_get_error(impl_->za));
  }
  zip_int64_t idx = zip_file_add(impl_->za, entry_name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (idx < 0) {
    zip_source_free(s);
    zip_fail("Could not add " + entry_name, zip_get_error(impl_->za));
  }
  if (zip_set_file_compression(impl_->za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0) < 0)
    zip_fail("Could not store " + entry_name, zip_get_error(impl_->za));
  ++impl_->entries;
}

size_t MemoryZip::size() const { return impl_->entries; }

std::string MemoryZip::close() {
  if (!impl_->za) throw RuntimeError("The archive is already closed.");
  if (zip_close(impl_->za) < 0) {
    std::string msg = fmt::format("Could not complete the archive: {}", zip_strerror(impl_->za));
    zip_discard(impl_->za);
    impl_->za = nullptr;
    throw OSError(msg);
  }
  impl_->za = nullptr;
  if (impl_->entries == 0) return kEmptyArchive;  // libzip removed the buffer's content
  std::string out;
  zip_source_t* src = impl_->src;
  if (zip_source_open(src) < 0) zip_fail("Could not read the archive buffer", zip_source_error(src));
  if (zip_source_seek(src, 0, SEEK_END) < 0) {
    zip_source_close(src);
    zip_fail("Could not read the archive buffer", zip_source_error(src));
  }
  zip_int64_t len = zip_source_tell(src);
  zip_source_seek(src, 0, SEEK_SET);
  if (len > 0) {
    out.resize(static_cast<size_t>(len));
    zip_int64_t got = zip_source_read(src, out.data(), static_cast<zip_uint64_t>(len));
    if (got != len) {
      zip_source_close(src);
      zip_fail("Could not read the archive buffer", zip_source_error(src));
    }
  }
  zip_source_close(src);
  zip_source_free(src);
  impl_->src = nullptr;
  return out;
}

}  // namespace plindo::utils::memzip
