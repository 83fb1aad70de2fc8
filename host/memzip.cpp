#include "host/memzip.h"

#include <fmt/format.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "host/dynlib.h"
#include "host/error.h"

namespace plindo::utils::memzip {
namespace {

// libzip, loaded on first use (see host/dynlib.h).
struct ZipApi {
#define GLIMMET_ZIP_FN(name) decltype(&::zip_##name) name;
  GLIMMET_ZIP_FN(error_init)
  GLIMMET_ZIP_FN(source_buffer_create)
  GLIMMET_ZIP_FN(error_strerror)
  GLIMMET_ZIP_FN(source_keep)
  GLIMMET_ZIP_FN(open_from_source)
  GLIMMET_ZIP_FN(source_free)
  GLIMMET_ZIP_FN(error_fini)
  GLIMMET_ZIP_FN(discard)
  GLIMMET_ZIP_FN(source_buffer)
  GLIMMET_ZIP_FN(get_error)
  GLIMMET_ZIP_FN(file_add)
  GLIMMET_ZIP_FN(set_file_compression)
  GLIMMET_ZIP_FN(close)
  GLIMMET_ZIP_FN(strerror)
  GLIMMET_ZIP_FN(source_open)
  GLIMMET_ZIP_FN(source_seek)
  GLIMMET_ZIP_FN(source_error)
  GLIMMET_ZIP_FN(source_tell)
  GLIMMET_ZIP_FN(source_read)
  GLIMMET_ZIP_FN(source_close)
#undef GLIMMET_ZIP_FN
};

const ZipApi& zip_api() {
  static ZipApi a;
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string so = "libzip.so.4";
    void* h = dynlib::open_library(so);
    ZipApi t{};
#define GLIMMET_ZIP_LOAD(name) t.name = dynlib::symbol<decltype(t.name)>(h, so, "zip_" #name);
    GLIMMET_ZIP_LOAD(error_init)
    GLIMMET_ZIP_LOAD(source_buffer_create)
    GLIMMET_ZIP_LOAD(error_strerror)
    GLIMMET_ZIP_LOAD(source_keep)
    GLIMMET_ZIP_LOAD(open_from_source)
    GLIMMET_ZIP_LOAD(source_free)
    GLIMMET_ZIP_LOAD(error_fini)
    GLIMMET_ZIP_LOAD(discard)
    GLIMMET_ZIP_LOAD(source_buffer)
    GLIMMET_ZIP_LOAD(get_error)
    GLIMMET_ZIP_LOAD(file_add)
    GLIMMET_ZIP_LOAD(set_file_compression)
    GLIMMET_ZIP_LOAD(close)
    GLIMMET_ZIP_LOAD(strerror)
    GLIMMET_ZIP_LOAD(source_open)
    GLIMMET_ZIP_LOAD(source_seek)
    GLIMMET_ZIP_LOAD(source_error)
    GLIMMET_ZIP_LOAD(source_tell)
    GLIMMET_ZIP_LOAD(source_read)
    GLIMMET_ZIP_LOAD(source_close)
#undef GLIMMET_ZIP_LOAD
    a = t;
  });
  return a;
}

}  // namespace
namespace {

// What libzip leaves for an archive without entries is nothing at all; a
// reader expects the end-of-central-directory record alone.
const std::string kEmptyArchive = std::string("PK\x05\x06", 4) + std::string(18, '\0');

[[noreturn]] void zip_fail(const std::string& what, zip_error_t* err) {
  const ZipApi& Z = zip_api();
  std::string msg = fmt::format("{}: {}", what, Z.error_strerror(err));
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
  const ZipApi& Z = zip_api();
  zip_error_t err;
  Z.error_init(&err);
  impl_->src = Z.source_buffer_create(nullptr, 0, 0, &err);
  if (!impl_->src) zip_fail("Could not create the archive buffer", &err);
  // The buffer must outlive the archive handle: its bytes are read after close.
  Z.source_keep(impl_->src);
  impl_->za = Z.open_from_source(impl_->src, ZIP_TRUNCATE, &err);
  if (!impl_->za) {
    Z.source_free(impl_->src);
    impl_->src = nullptr;
    zip_fail("Could not open the archive buffer", &err);
  }
  Z.error_fini(&err);
}

MemoryZip::~MemoryZip() {
  const ZipApi& Z = zip_api();
  if (impl_->za) Z.discard(impl_->za);
  if (impl_->src) Z.source_free(impl_->src);
}

void MemoryZip::add_file(const std::string& path, const std::string& entry_name) {
  add_bytes(entry_name, read_file(path));
}

void MemoryZip::add_bytes(const std::string& entry_name, std::string data) {
  const ZipApi& Z = zip_api();
  if (!impl_->za) throw RuntimeError("The archive is already closed.");
  void* buf = nullptr;
  if (!data.empty()) {
    buf = std::malloc(data.size());
    if (!buf) throw std::bad_alloc();
    std::memcpy(buf, data.data(), data.size());
  }
  zip_source_t* s = Z.source_buffer(impl_->za, buf, data.size(), 1);
  if (!s) {
    std::free(buf);
    zip_fail("Could not add " + entry_name, Z.get_error(impl_->za));
  }
  zip_int64_t idx = Z.file_add(impl_->za, entry_name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (idx < 0) {
    Z.source_free(s);
    zip_fail("Could not add " + entry_name, Z.get_error(impl_->za));
  }
  if (Z.set_file_compression(impl_->za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0) < 0)
    zip_fail("Could not store " + entry_name, Z.get_error(impl_->za));
  ++impl_->entries;
}

size_t MemoryZip::size() const { return impl_->entries; }

std::string MemoryZip::close() {
  const ZipApi& Z = zip_api();
  if (!impl_->za) throw RuntimeError("The archive is already closed.");
  if (Z.close(impl_->za) < 0) {
    std::string msg = fmt::format("Could not complete the archive: {}", Z.strerror(impl_->za));
    Z.discard(impl_->za);
    impl_->za = nullptr;
    throw OSError(msg);
  }
  impl_->za = nullptr;
  if (impl_->entries == 0) return kEmptyArchive;  // libzip removed the buffer's content
  std::string out;
  zip_source_t* src = impl_->src;
  if (Z.source_open(src) < 0) zip_fail("Could not read the archive buffer", Z.source_error(src));
  if (Z.source_seek(src, 0, SEEK_END) < 0) {
    Z.source_close(src);
    zip_fail("Could not read the archive buffer", Z.source_error(src));
  }
  zip_int64_t len = Z.source_tell(src);
  Z.source_seek(src, 0, SEEK_SET);
  if (len > 0) {
    out.resize(static_cast<size_t>(len));
    zip_int64_t got = Z.source_read(src, out.data(), static_cast<zip_uint64_t>(len));
    if (got != len) {
      Z.source_close(src);
      zip_fail("Could not read the archive buffer", Z.source_error(src));
    }
  }
  Z.source_close(src);
  Z.source_free(src);
  impl_->src = nullptr;
  return out;
}

}  // namespace plindo::utils::memzip
