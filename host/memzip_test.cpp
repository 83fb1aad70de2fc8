/*
 * Tests MemoryZip by building archives in memory and reading their bytes back through a ZIP reader
 * helper, checking entry names, contents and that entries are stored uncompressed. Each test makes
 * its own MemoryZip and calls close() last, since close() spends the object and returns the
 * finished archive. Tests that need files write them into a fresh temporary directory and remove
 * it at the end.
 */
#include "host/memzip.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "host/error.h"
#include "tests/peers/peers.h"
#include "tests/peers/zipread.h"

namespace plindo::utils::memzip {
namespace {

// Entry name to (bytes, compression method).
std::map<std::string, std::pair<std::string, int>> read_archive(const std::string& bytes) {
  std::map<std::string, std::pair<std::string, int>> out;
  // Entries are keyed by name, so two entries with one name would collapse into one here.
  for (const auto& e : glimmet_test::read_zip(bytes)) out[e.name] = {e.data, e.method};
  return out;
}

TEST(MemoryZip, EntriesAreStoredUnderTheirNames) {
  std::string dir = glimmet_test::make_temp_dir();
  glimmet_test::write_text(dir + "/a.log", "alpha\n");
  MemoryZip z;
  z.add_file(dir + "/a.log", "a.log");
  z.add_bytes("sub/b.txt", std::string(100000, 'b'));
  z.add_bytes("empty", "");
  auto entries = read_archive(z.close());
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries["a.log"].first, "alpha\n");
  EXPECT_EQ(entries["sub/b.txt"].first, std::string(100000, 'b'));
  EXPECT_EQ(entries["empty"].first, "");
  // Method 0 is the ZIP format's stored method, which add() sets for every entry.
  for (auto& [name, e] : entries) EXPECT_EQ(e.second, 0) << name;  // stored
  std::filesystem::remove_all(dir);
}

TEST(MemoryZip, AnArchiveWithoutEntriesIsStillAnArchive) {
  MemoryZip z;
  std::string bytes = z.close();
  // 22 bytes is the 4-byte signature plus the 18 zero bytes that close() returns when nothing was
  // added.
  EXPECT_EQ(bytes.size(), 22u);
  EXPECT_TRUE(read_archive(bytes).empty());
}

// Only regular files become entries: a FIFO (which would block the read for
// ever), a socket or a device is passed over, and nothing waits on it.
TEST(MemoryZip, OnlyRegularFilesAreAdded) {
  std::string dir = glimmet_test::make_temp_dir();
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  // Binding the socket to a path leaves a socket file in the directory for add_file to meet.
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = dir + "/sock";
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock_path.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // stat follows the link, so it is rejected like the FIFO itself, before any open.
  std::filesystem::create_symlink(dir + "/fifo", dir + "/link-to-fifo");
  MemoryZip z;
  for (const char* special : {"/fifo", "/sock", "/link-to-fifo"}) {
    SCOPED_TRACE(special);
    // `special + 1` drops the leading slash, so the entry name would be "fifo", "sock" and so on.
    EXPECT_FALSE(z.add_file(dir + special, special + 1));
  }
  // A character device: the stat check rejects it, so its endless read never starts.
  EXPECT_FALSE(z.add_file("/dev/zero", "zero"));
  glimmet_test::write_text(dir + "/real.log", "x");
  EXPECT_TRUE(z.add_file(dir + "/real.log", "real.log"));
  EXPECT_EQ(z.size(), 1u);
  auto entries = read_archive(z.close());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries["real.log"].first, "x");
  close(sock);
  std::filesystem::remove_all(dir);
}

// A name that is not UTF-8 (a device name from a testbed) is kept byte for byte.
TEST(MemoryZip, NamesAreStoredAsTheirBytes) {
  MemoryZip z;
  // Only the second name is valid UTF-8; both must come back as two distinct entries.
  const std::string latin1 = "Glimmet.caf\xe9.log";
  const std::string utf8 = "Glimmet.caf\xc3\xa9.log";
  z.add_bytes(latin1, "a");
  z.add_bytes(utf8, "b");
  auto entries = read_archive(z.close());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[latin1].first, "a");
  EXPECT_EQ(entries[utf8].first, "b");
}

TEST(MemoryZip, UnreadableFileNamesTheFile) {
  MemoryZip z;
  try {
    z.add_file("/nonexistent/dir/x.log", "x.log");
    // Reached only if add_file returns instead of throwing.
    FAIL();
  } catch (const plindo::OSError& e) {
    // os_fail quotes the path with py_repr_str, hence the single quotes searched for.
    EXPECT_NE(std::string(e.what()).find("'/nonexistent/dir/x.log'"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace plindo::utils::memzip
