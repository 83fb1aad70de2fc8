#include "host/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "host/error.h"
#include "tests/peers/peers.h"
#include "tests/peers/waits.h"

namespace plindo::utils::files {
namespace {

namespace fs = std::filesystem;
using glimmet_test::read_text;
using glimmet_test::write_text;

class WriteFile : public ::testing::Test {
 protected:
  void SetUp() override { dir = glimmet_test::make_temp_dir("files-test"); }
  void TearDown() override {
    ::chmod(dir.c_str(), 0700);
    fs::remove_all(dir);
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }
  std::string dir;
};

// Reads a FIFO to its end in a thread, as another process would.
class FifoReader {
 public:
  explicit FifoReader(const std::string& path)
      : thread_([this, path] { got_ = glimmet_test::read_fifo(path); }) {}
  std::string finish() {
    thread_.join();
    return got_;
  }

 private:
  std::string got_;
  std::thread thread_;
};

TEST_F(WriteFile, EachKindOfPathGetsTheBytesWhereTheUserMeantThem) {
  const std::string bytes = "devices:\n  R1: {}\n";
  struct Case {
    std::string what;
    std::function<std::string(const std::string&)> prepare;  // gives the path to write
    std::function<void(const std::string&)> check;           // of that path
  };
  const Case cases[] = {
      {"a new file gets the umask's mode", [](const std::string& d) { return d + "/new.yaml"; },
       [&](const std::string& p) {
         mode_t mask = ::umask(0);
         ::umask(mask);
         EXPECT_EQ(fs::status(p).permissions(), static_cast<fs::perms>(0666 & ~mask));
         EXPECT_EQ(read_text(p), bytes);
       }},
      {"a file of mode 0600 keeps it",
       [](const std::string& d) {
         write_text(d + "/private.yaml", "old\n");
         ::chmod((d + "/private.yaml").c_str(), 0600);
         return d + "/private.yaml";
       },
       [&](const std::string& p) {
         EXPECT_EQ(fs::status(p).permissions(), static_cast<fs::perms>(0600));
         EXPECT_EQ(read_text(p), bytes);
       }},
      {"a symlink (of a chain) is followed, its target replaced",
       [](const std::string& d) {
         fs::create_directory(d + "/real");
         write_text(d + "/real/target.yaml", "old\n");
         fs::create_symlink("real/target.yaml", d + "/hop.yaml");
         fs::create_symlink(d + "/hop.yaml", d + "/link.yaml");
         return d + "/link.yaml";
       },
       [&](const std::string& p) {
         EXPECT_TRUE(fs::is_symlink(p));
         EXPECT_TRUE(fs::is_symlink(fs::path(p).parent_path() / "hop.yaml"));
         EXPECT_EQ(read_text(fs::path(p).parent_path() / "real/target.yaml"), bytes);
       }},
      {"a dangling symlink gets its target made",
       [](const std::string& d) {
         fs::create_symlink("made.yaml", d + "/dangling.yaml");
         return d + "/dangling.yaml";
       },
       [&](const std::string& p) {
         EXPECT_TRUE(fs::is_symlink(p));
         EXPECT_EQ(read_text(fs::path(p).parent_path() / "made.yaml"), bytes);
       }},
      {"a name of 255 bytes", [](const std::string& d) { return d + "/" + std::string(250, 'n') + ".yaml"; },
       [&](const std::string& p) { EXPECT_EQ(read_text(p), bytes); }},
      {"a name of 255 bytes of two-byte characters",
       [](const std::string& d) {
         std::string name;
         for (int i = 0; i < 125; ++i) name += "\xc3\xa9";
         return d + "/" + name + ".yaml";
       },
       [&](const std::string& p) { EXPECT_EQ(read_text(p), bytes); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir);
    fs::create_directory(dir);
    std::string path = c.prepare(dir);
    ASSERT_NO_THROW(write_file_atomically(path, bytes));
    c.check(path);
    // No temporary file is left behind.
    for (const auto& e : fs::recursive_directory_iterator(dir))
      EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
  }
}

// A reader that opened the old file still reads the old content: the new one
// replaced it whole, it was never truncated and rewritten.
TEST_F(WriteFile, AnExistingFileKeepsItsContentUntilTheNewOneIsComplete) {
  std::string path = dir + "/testbed.yaml";
  write_text(path, "old: content\n");
  int old_fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(old_fd, 0);
  write_file_atomically(path, "new: content\n");
  char buf[64] = {};
  ssize_t n = ::read(old_fd, buf, sizeof buf - 1);
  ::close(old_fd);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "old: content\n");
  EXPECT_EQ(read_text(path), "new: content\n");
  EXPECT_EQ(names(), std::set<std::string>{"testbed.yaml"});
}

TEST_F(WriteFile, AFifoIsWrittenThroughAndNeverReplaced) {
  std::string fifo = dir + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Larger than a pipe's buffer, so the writer waits for the reader.
  const std::string bytes(300000, 'x');
  FifoReader reader(fifo);
  ASSERT_NO_THROW(write_file_atomically(fifo, bytes));
  EXPECT_EQ(reader.finish(), bytes);
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(names(), std::set<std::string>{"pipe"});
}

TEST_F(WriteFile, AFifoNobodyReadsFailsInBoundedTime) {
  std::string fifo = dir + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  try {
    write_file_atomically(fifo, "x\n", 0.3);
    ADD_FAILURE() << "no error";
  } catch (const OSError& e) {
    EXPECT_NE(e.message().find("'" + fifo + "'"), std::string::npos) << e.message();
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(names(), std::set<std::string>{"pipe"});
}

// A reader that goes away costs the write (EPIPE), not the process (SIGPIPE).
TEST_F(WriteFile, AFifoReaderThatGoesAwayFailsTheWriteOnly) {
  std::string fifo = dir + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread reader([&] { glimmet_test::read_fifo(fifo, 16); });
  EXPECT_THROW(write_file_atomically(fifo, std::string(300000, 'x')), OSError);
  reader.join();
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST_F(WriteFile, ADeviceNodeIsWrittenThroughAndStaysADevice) {
  // As root a rename would replace /dev/null itself by a regular file.
  write_file_atomically("/dev/null", "devices: {}\n");
  struct stat st;
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  // A link to it is followed, not replaced.
  fs::create_symlink("/dev/null", dir + "/to-null");
  write_file_atomically(dir + "/to-null", "devices: {}\n");
  EXPECT_TRUE(fs::is_symlink(dir + "/to-null"));
  EXPECT_EQ(names(), std::set<std::string>{"to-null"});
  // A folder at the path is an error, left as it was.
  fs::create_directory(dir + "/folder");
  EXPECT_THROW(write_file_atomically(dir + "/folder", "x"), OSError);
  EXPECT_TRUE(fs::is_empty(dir + "/folder"));
}

// Runs `f` as a user who is not root when the test runs as root, so that
// folder permissions apply; gives the child's exit status.
int as_ordinary_user(const std::function<int()>& f) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(90);
    _exit(f());
  }
  int st = 0;
  if (!glimmet_test::wait_child(pid, &st)) return 99;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
}

TEST_F(WriteFile, PermissionsOfTheFolderAndTheFileAreHonoured) {
  std::string folder = dir + "/locked";
  fs::create_directory(folder);
  std::string path = folder + "/testbed.yaml";
  write_text(path, "old\n");
  ::chmod(path.c_str(), 0666);
  ::chmod(folder.c_str(), 0555);
  write_text(dir + "/read-only.yaml", "kept\n");
  ::chmod((dir + "/read-only.yaml").c_str(), 0444);
  // The other user may write in the scratch folder itself.
  ::chmod(dir.c_str(), 0777);
  int status = as_ordinary_user([&] {
    try {
      write_file_atomically(path, "new\n");
    } catch (const std::exception&) {
      return 1;
    }
    // A file that does not exist yet cannot be made there: an error naming it.
    try {
      write_file_atomically(folder + "/other.yaml", "x");
      return 2;
    } catch (const OSError& e) {
      if (e.message().find("Permission denied: '" + folder + "/other.yaml'") == std::string::npos) return 3;
    }
    // A read-only file in a writable folder is not replaced behind its back.
    try {
      write_file_atomically(dir + "/read-only.yaml", "x");
      return 4;
    } catch (const OSError& e) {
      return e.message().find("Permission denied: '" + dir + "/read-only.yaml'") == std::string::npos ? 5 : 0;
    }
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_text(dir + "/read-only.yaml"), "kept\n");
  EXPECT_EQ(read_text(path), "new\n");
  EXPECT_EQ(std::set<std::string>({"testbed.yaml"}), [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
  }());
  ::chmod(folder.c_str(), 0755);
}

}  // namespace
}  // namespace plindo::utils::files
