#include "host/memzip.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "host/error.h"
#include "host/lazylib.h"

namespace plindo::utils::memzip {
namespace {

// libzip is loaded on first use, like libcurl (host/curl_api.h): only a run
// that uploads its results needs it, and every forked child would otherwise
// carry it in its address space.
constexpr const char* kSoname = "libzip.so.4";

struct ZipApi {
  decltype(&::zip_error_init) error_init;
  decltype(&::zip_error_fini) error_fini;
  decltype(&::zip_error_strerror) error_strerror;
  decltype(&::zip_source_buffer_create) source_buffer_create;
  decltype(&::zip_source_keep) source_keep;
  decltype(&::zip_source_free) source_free;
  decltype(&::zip_source_open) source_open;
  decltype(&::zip_source_close) source_close;
  decltype(&::zip_source_seek) source_seek;
  decltype(&::zip_source_tell) source_tell;
  decltype(&::zip_source_read) source_read;
  decltype(&::zip_source_error) source_error;
  decltype(&::zip_open_from_source) open_from_source;
  decltype(&::zip_discard) discard;
  decltype(&::zip_close) close;
  decltype(&::zip_strerror) strerror;
  decltype(&::zip_get_error) get_error;
  decltype(&::zip_source_buffer) source_buffer;
  decltype(&::zip_file_add) file_add;
  decltype(&::zip_set_file_compression) set_file_compression;
};

const ZipApi& zipapi() {
  static ZipApi a;
  static std::once_flag once;
  std::call_once(once, [] {
    void* h = lazylib::open(kSoname);
    ZipApi t{};
    lazylib::bind(h, kSoname, t.error_init, "zip_error_init");
    lazylib::bind(h, kSoname, t.error_fini, "zip_error_fini");
    lazylib::bind(h, kSoname, t.error_strerror, "zip_error_strerror");
    lazylib::bind(h, kSoname, t.source_buffer_create, "zip_source_buffer_create");
    lazylib::bind(h, kSoname, t.source_keep, "zip_source_keep");
    lazylib::bind(h, kSoname, t.source_free, "zip_source_free");
    lazylib::bind(h, kSoname, t.source_open, "zip_source_open");
    lazylib::bind(h, kSoname, t.source_close, "zip_source_close");
    lazylib::bind(h, kSoname, t.source_seek, "zip_source_seek");
    lazylib::bind(h, kSoname, t.source_tell, "zip_source_tell");
    lazylib::bind(h, kSoname, t.source_read, "zip_source_read");
    lazylib::bind(h, kSoname, t.source_error, "zip_source_error");
    lazylib::bind(h, kSoname, t.open_from_source, "zip_open_from_source");
    lazylib::bind(h, kSoname, t.discard, "zip_discard");
    lazylib::bind(h, kSoname, t.close, "zip_close");
    lazylib::bind(h, kSoname, t.strerror, "zip_strerror");
    lazylib::bind(h, kSoname, t.get_error, "zip_get_error");
    lazylib::bind(h, kSoname, t.source_buffer, "zip_source_buffer");
    lazylib::bind(h, kSoname, t.file_add, "zip_file_add");
    lazylib::bind(h, kSoname, t.set_file_compression, "zip_set_file_compression");
    a = t;
  });
  return a;
}

// What libzip leaves for an archive without entries is nothing at all; a
// reader expects the end-of-central-directory record alone.
const std::string kEmptyArchive = std::string("PK\x05\x06", 4) + std::string(18, '\0');

[[noreturn]] void zip_fail(const std::string& what, zip_error_t* err) {
  std::string msg = fmt::format("{}: {}", what, zipapi().error_strerror(err));
  throw OSError(msg);
}

[[noreturn]] void os_fail(int e, const std::string& path) {
  throw OSError(fmt::format("[Errno {}] {}: {}", e, std::strerror(e), py_repr_str(path)));
}

struct Buffer {
  char* data = nullptr;
  size_t size = 0;
  ~Buffer() { std::free(data); }
  char* release() {
    char* d = data;
    data = nullptr;
    return d;
  }
};

// The file's bytes in a malloc'd buffer that libzip can take over, so a large
// file is held once, not copied through streams. False when `path` is not a
// regular file: opening without blocking and checking the opened file itself
// means a FIFO, a socket or a device never stalls or floods the archive, even
// when one takes a file's place between the listing and the read.
bool read_regular_file(const std::string& path, Buffer& out) {
  // Checked before opening too: opening some devices acts on them.
  struct stat before {};
  if (::stat(path.c_str(), &before) == 0 && !S_ISREG(before.st_mode)) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    int e = errno;
    if (e == ENXIO) return false;  // a socket, or a FIFO without a writer
    os_fail(e, path);
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    os_fail(e, path);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  size_t capacity = static_cast<size_t>(st.st_size) + 1;  // +1: notice growth without a second pass
  out.data = static_cast<char*>(std::malloc(capacity));
  if (!out.data) {
    ::close(fd);
    throw std::bad_alloc();
  }
  while (true) {
    if (out.size == capacity) {
      size_t bigger = capacity * 2;
      char* p = static_cast<char*>(std::realloc(out.data, bigger));
      if (!p) {
        ::close(fd);
        throw std::bad_alloc();
      }
      out.data = p;
      capacity = bigger;
    }
    ssize_t got = ::read(fd, out.data + out.size, capacity - out.size);
    if (got < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      os_fail(e, path);
    }
    if (got == 0) break;
    out.size += static_cast<size_t>(got);
  }
  ::close(fd);
  return true;
}

}  // namespace

struct MemoryZip::Impl {
  zip_source_t* src = nullptr;
  zip_t* za = nullptr;
  size_t entries = 0;

  // Hands `data` (malloc'd, may be null when size is 0) to the archive.
  void add(const std::string& entry_name, char* data, size_t size) {
    const auto& z = zipapi();
    if (!za) {
      std::free(data);
      throw RuntimeError("The archive is already closed.");
    }
    zip_source_t* s = z.source_buffer(za, data, size, 1);
    if (!s) {
      std::free(data);
      zip_fail("Could not add " + py_repr_str(entry_name), z.get_error(za));
    }
    // Names are stored as the bytes they are: valid UTF-8 is marked as such,
    // anything else goes in unflagged rather than being refused.
    zip_int64_t idx = z.file_add(za, entry_name.c_str(), s, ZIP_FL_ENC_GUESS | ZIP_FL_OVERWRITE);
    if (idx < 0) {
      z.source_free(s);
      zip_fail("Could not add " + py_repr_str(entry_name), z.get_error(za));
    }
    if (z.set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0) < 0)
      zip_fail("Could not store " + py_repr_str(entry_name), z.get_error(za));
    ++entries;
  }
};

MemoryZip::MemoryZip() : impl_(std::make_unique<Impl>()) {
  const auto& z = zipapi();
  zip_error_t err;
  z.error_init(&err);
  impl_->src = z.source_buffer_create(nullptr, 0, 0, &err);
  if (!impl_->src) zip_fail("Could not create the archive buffer", &err);
  // The buffer must outlive the archive handle: its bytes are read after close.
  z.source_keep(impl_->src);
  impl_->za = z.open_from_source(impl_->src, ZIP_TRUNCATE, &err);
  if (!impl_->za) {
    z.source_free(impl_->src);
    impl_->src = nullptr;
    zip_fail("Could not open the archive buffer", &err);
  }
  z.error_fini(&err);
}

MemoryZip::~MemoryZip() {
  if (!impl_->za && !impl_->src) return;
  const auto& z = zipapi();
  if (impl_->za) z.discard(impl_->za);
  if (impl_->src) z.source_free(impl_->src);
}

bool MemoryZip::add_file(const std::string& path, const std::string& entry_name) {
  Buffer b;
  if (!read_regular_file(path, b)) return false;
  size_t size = b.size;
  impl_->add(entry_name, b.release(), size);
  return true;
}

void MemoryZip::add_bytes(const std::string& entry_name, std::string data) {
  char* buf = nullptr;
  if (!data.empty()) {
    buf = static_cast<char*>(std::malloc(data.size()));
    if (!buf) throw std::bad_alloc();
    std::memcpy(buf, data.data(), data.size());
  }
  impl_->add(entry_name, buf, data.size());
}

size_t MemoryZip::size() const { return impl_->entries; }

std::string MemoryZip::close() {
  const auto& z = zipapi();
  if (!impl_->za) throw RuntimeError("The archive is already closed.");
  if (z.close(impl_->za) < 0) {
    std::string msg = fmt::format("Could not complete the archive: {}", z.strerror(impl_->za));
    z.discard(impl_->za);
    impl_->za = nullptr;
    throw OSError(msg);
  }
  impl_->za = nullptr;
  if (impl_->entries == 0) return kEmptyArchive;  // libzip removed the buffer's content
  std::string out;
  zip_source_t* src = impl_->src;
  if (z.source_open(src) < 0) zip_fail("Could not read the archive buffer", z.source_error(src));
  if (z.source_seek(src, 0, SEEK_END) < 0) {
    z.source_close(src);
    zip_fail("Could not read the archive buffer", z.source_error(src));
  }
  zip_int64_t len = z.source_tell(src);
  z.source_seek(src, 0, SEEK_SET);
  if (len > 0) {
    out.resize(static_cast<size_t>(len));
    zip_int64_t got = z.source_read(src, out.data(), static_cast<zip_uint64_t>(len));
    if (got != len) {
      z.source_close(src);
      zip_fail("Could not read the archive buffer", z.source_error(src));
    }
  }
  z.source_close(src);
  z.source_free(src);
  impl_->src = nullptr;
  return out;
}

}  // namespace plindo::utils::memzip
