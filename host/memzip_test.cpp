#include "host/memzip.h"

#include <gtest/gtest.h>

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
  for (auto& [name, e] : entries) EXPECT_EQ(e.second, 0) << name;  // stored
  std::filesystem::remove_all(dir);
}

TEST(MemoryZip, AnArchiveWithoutEntriesIsStillAnArchive) {
  MemoryZip z;
  std::string bytes = z.close();
  EXPECT_EQ(bytes.size(), 22u);
  EXPECT_TRUE(read_archive(bytes).empty());
}

TEST(MemoryZip, UnreadableFileNamesTheFile) {
  MemoryZip z;
  try {
    z.add_file("/nonexistent/dir/x.log", "x.log");
    FAIL();
  } catch (const plindo::OSError& e) {
    EXPECT_NE(std::string(e.what()).find("'/nonexistent/dir/x.log'"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace plindo::utils::memzip
