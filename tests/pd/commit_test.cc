#include "pd/commit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "host/dos_stream.h"

using namespace zymbo;
namespace fs = std::filesystem;

namespace {

// Each test in a current directory of its own, where tempfile.xxx goes.
class CommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zymbo-commit-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  static void put(const std::string& path, const std::string& bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write_all(fd, bytes.data(), bytes.size()), 0);
    close(fd);
  }
  static std::string get(const std::string& path) {
    std::string s;
    int fd = open(path.c_str(), O_RDONLY);
    char buf[4096];
    for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, size_t(n));
    if (fd >= 0) close(fd);
    return s;
  }
  static bool locked_by_us(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY);
    bool locked = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (fd >= 0) close(fd);
    return locked;
  }
  static CommitTarget target(const std::string& path) {
    // In the current directory, by name: the commit's own checks of the
    // entry are what is tested here.
    CommitTarget t;
    t.name = t.base = t.file_path = path;
    t.dir_path = ".";
    t.dir_fd = kHereDir;
    t.exists = stat_at(kHereDir, path, &t.old) == 0;
    if (t.exists) {
      t.file_fd = open_lock_file(path);
      EXPECT_GE(t.file_fd, 0);
    }
    return t;
  }
  static void write_content(TempFile& temp, const std::string& bytes) {
    ASSERT_EQ(write_all(temp.fd, bytes.data(), bytes.size()), 0);
  }
  static void release(TempFile& temp) {
    if (temp.fd >= 0) close(temp.fd);
    close(temp.hold);
  }
  fs::path dir_, old_cwd_;
};

}  // namespace

TEST_F(CommitTest, TempFileIsMadeAnewAndLocked) {
  put("tempfile.xxx", "stale content\r\n");
  struct stat before {};
  ASSERT_EQ(stat("tempfile.xxx", &before), 0);
  put("victim", "precious");
  TempFile temp = open_temp_file();
  struct stat st {};
  ASSERT_EQ(lstat("tempfile.xxx", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
  EXPECT_TRUE(locked_by_us("tempfile.xxx"));
  remove_run_files();
  release(temp);

  // A link at the name is no lock of any run: it goes, and what it points
  // at stays as it was.
  ASSERT_EQ(symlink("victim", "tempfile.xxx"), 0);
  temp = open_temp_file();
  ASSERT_EQ(lstat("tempfile.xxx", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(get("victim"), "precious");
  remove_run_files();
  EXPECT_FALSE(fs::exists(fs::symlink_status("tempfile.xxx")));
  release(temp);
}

TEST_F(CommitTest, NewTargetAndReplacedTarget) {
  TempFile temp = open_temp_file();
  write_content(temp, "NEW\r\n");
  commit_temp_file(temp, target("new.pd"));
  EXPECT_EQ(get("new.pd"), "NEW\r\n");
  EXPECT_FALSE(fs::exists("tempfile.xxx"));
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(fs::status("new.pd").permissions(), fs::perms(0666 & ~mask));
  release(temp);

  // An existing file keeps its permission bits; with a second link it is
  // rewritten where it is, a longer and then a shorter content.
  ASSERT_EQ(chmod("new.pd", 0640), 0);
  ASSERT_EQ(link("new.pd", "twin.pd"), 0);
  for (const std::string& content : {std::string(100000, 'x') + "\r\n", std::string("SHORT\r\n")}) {
    temp = open_temp_file();
    write_content(temp, content);
    commit_temp_file(temp, target("new.pd"));
    EXPECT_EQ(get("new.pd"), content);
    EXPECT_EQ(get("twin.pd"), content);
    EXPECT_EQ(fs::status("new.pd").permissions(), fs::perms(0640));
    EXPECT_FALSE(fs::exists("tempfile.xxx"));
    release(temp);
  }
  unlink("twin.pd");
  temp = open_temp_file();
  write_content(temp, "RENAMED\r\n");
  commit_temp_file(temp, target("new.pd"));
  EXPECT_EQ(get("new.pd"), "RENAMED\r\n");
  EXPECT_EQ(fs::status("new.pd").permissions(), fs::perms(0640));
  release(temp);
}

// The clean-up removes the run's files, never a file that took the name.
TEST_F(CommitTest, CleanupRemovesOnlyWhatTheRunMade) {
  TempFile temp = open_temp_file();
  remove_run_files();
  EXPECT_FALSE(fs::exists("tempfile.xxx"));
  release(temp);

  temp = open_temp_file();
  put("other", "someone else's");
  ASSERT_EQ(rename("other", "tempfile.xxx"), 0);
  remove_run_files();
  EXPECT_EQ(get("tempfile.xxx"), "someone else's");
  release(temp);
}

// A file swapped in at tempfile.xxx before the commit is not committed.
TEST_F(CommitTest, SwappedTempFileIsNotCommitted) {
  put("files.pd", "OLD\r\n");
  EXPECT_EXIT(
      {
        TempFile temp = open_temp_file();
        write_content(temp, "NEW\r\n");
        put("swap", "planted\r\n");
        rename("swap", "tempfile.xxx");
        commit_temp_file(temp, target("files.pd"));
        exit(0);
      },
      ::testing::ExitedWithCode(255), "it is not the file this run wrote; files.pd is left");
  EXPECT_EQ(get("files.pd"), "OLD\r\n");
  EXPECT_EQ(get("tempfile.xxx"), "planted\r\n");
}

// A new target that another program made meanwhile is not replaced.
TEST_F(CommitTest, NewTargetMadeMeanwhileIsKept) {
  EXPECT_EXIT(
      {
        TempFile temp = open_temp_file();
        CommitTarget t = target("new.pd");
        write_content(temp, "NEW\r\n");
        put("new.pd", "theirs\r\n");
        commit_temp_file(temp, t);
        exit(0);
      },
      ::testing::ExitedWithCode(255), "another program made it");
  EXPECT_EQ(get("new.pd"), "theirs\r\n");
}
