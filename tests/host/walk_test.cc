#include "host/walk.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/messages.h"

using namespace zymbo;
namespace fs = std::filesystem;

namespace {

// A fresh directory that is the current one for the test:
//   upload.bbs  Mixed.Txt  ab.txt  AB.TXT  Sub/inner.pd  Sub/Deeper/x.y
class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "dos_path_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    for (const char* name : {"upload.bbs", "Mixed.Txt", "ab.txt", "AB.TXT"}) touch(name);
    fs::create_directories("Sub/Deeper");
    touch("Sub/inner.pd");
    touch("Sub/Deeper/x.y");
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }
  static void touch(const char* name) {
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << name;
    close(fd);
  }
  // The test directory as an upper-cased DOS path: \TMP\DOS_PATH_TEST.ABCDEF
  std::string dos_dir() const {
    std::string s = dir_.string();
    for (char& c : s) {
      if (c == '/') c = '\\';
      if (c >= 'a' && c <= 'z') c = char(c - 32);
    }
    return s;
  }

  fs::path dir_, old_cwd_;
};

}  // namespace

TEST_F(WalkTest, FindsEntriesCaseInsensitively) {
  struct Case {
    const char* dos;
    const char* host_path;
    const char* host_dir;
  } cases[] = {
      {"UPLOAD.BBS", "upload.bbs", "."},
      {"upload.bbs", "upload.bbs", "."},
      {"MIXED.TXT", "Mixed.Txt", "."},
      {"mixed.txt", "Mixed.Txt", "."},
      // An exact match is taken before a folded one.
      {"AB.TXT", "AB.TXT", "."},
      {"ab.txt", "ab.txt", "."},
      // Every directory component is folded too.
      {"SUB\\INNER.PD", "Sub/inner.pd", "Sub"},
      {"sub\\Inner.Pd", "Sub/inner.pd", "Sub"},
      {"SUB\\DEEPER\\X.Y", "Sub/Deeper/x.y", "Sub/Deeper"},
      {"SUB", "Sub", "."},
      // A trailing backslash names the directory itself.
      {"SUB\\", "Sub", "Sub"},
      {"SUB\\DEEPER\\", "Sub/Deeper", "Sub/Deeper"},
  };
  for (const Case& c : cases) {
    Walked r = walk_dos_path(c.dos);
    EXPECT_EQ(r.code, 0) << c.dos;
    EXPECT_EQ(r.path, c.host_path) << c.dos;
    EXPECT_EQ(r.dir_path, c.host_dir) << c.dos;
  }
}

// Where several names fold to the one looked up and none matches exactly,
// the smallest in byte order is taken (upper case before lower), whatever
// order the directory lists them in: made here in both orders.
TEST_F(WalkTest, SmallestOfSeveralFoldedNamesIsTaken) {
  std::vector<std::string> names;
  for (int bits = 0; bits < 8; ++bits) {
    std::string n = "xy.z";
    for (int i = 0; i < 3; ++i) {
      char& c = n[i < 2 ? size_t(i) : 3];
      if (bits & (1 << i)) c = char(c - 32);
    }
    if (n != "xy.z") names.push_back(n);  // left out: the name looked up
  }
  ASSERT_EQ(names.size(), 7u);
  fs::create_directory("fwd");
  fs::create_directory("rev");
  for (size_t i = 0; i < names.size(); ++i) {
    touch(("fwd/" + names[i]).c_str());
    touch(("rev/" + names[names.size() - 1 - i]).c_str());
  }
  for (const char* dir : {"FWD", "REV"}) {
    Walked r = walk_dos_path(std::string(dir) + "\\xy.z");
    EXPECT_EQ(r.code, 0) << dir;
    EXPECT_EQ(r.path.substr(4), "XY.Z") << dir;
  }
  // The same for a directory: of two and TWO the lookup goes into TWO only.
  fs::create_directories("two");
  fs::create_directories("TWO");
  touch("two/in.two");
  touch("two/only.two");
  touch("TWO/IN.TWO");
  EXPECT_EQ(walk_dos_path("Two\\In.Two").path, "TWO/IN.TWO");
  EXPECT_EQ(walk_dos_path("Two\\ONLY.TWO").code, kNoSuchFile);
}

TEST_F(WalkTest, LeadingBackslashIsAbsolute) {
  std::string abs = fs::canonical(dir_).string();
  Walked r = walk_dos_path(dos_dir() + "\\SUB\\INNER.PD");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(fs::canonical(r.path), fs::path(abs) / "Sub" / "inner.pd");
  EXPECT_EQ(r.path.front(), '/');

  // From another current directory the same path still finds the file.
  fs::current_path("Sub/Deeper");
  r = walk_dos_path(dos_dir() + "\\MIXED.TXT");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(fs::canonical(r.path), fs::path(abs) / "Mixed.Txt");
  // Without the leading backslash the path is relative.
  EXPECT_EQ(walk_dos_path(dos_dir().substr(1) + "\\MIXED.TXT").code, ENOTDIR);
}

TEST_F(WalkTest, Failures) {
  struct Case {
    const char* dos;
    int code;               // an errno
    const char* host_path;  // checked when not null: where a new file would go
    const char* host_dir;
  } cases[] = {
      // A wildcard names no file, even where one would match.
      {"*.BBS", ENOENT, nullptr, nullptr},
      {"UPLOAD.BB?", ENOENT, nullptr, nullptr},
      {"SUB\\*", ENOENT, nullptr, nullptr},
      {"NO*DIR\\X", ENOENT, nullptr, nullptr},
      // The directory holds no such entry.
      {"", ENOENT, nullptr, nullptr},
      {"NEW.PD", ENOENT, "NEW.PD", "."},
      {"SUB\\NEW.PD", ENOENT, "Sub/NEW.PD", "Sub"},
      {"sub\\deeper\\NEW.PD", ENOENT, "Sub/Deeper/NEW.PD", "Sub/Deeper"},
      // The directory part is missing.
      {"NODIR\\X.PD", ENOTDIR, nullptr, nullptr},
      {"SUB\\NODIR\\X.PD", ENOTDIR, nullptr, nullptr},
      {"NODIR\\", ENOTDIR, nullptr, nullptr},
      // A file used as a directory.
      {"UPLOAD.BBS\\X", ENOTDIR, nullptr, nullptr},
      {"UPLOAD.BBS\\", ENOTDIR, nullptr, nullptr},
      {"SUB\\INNER.PD\\X\\Y", ENOTDIR, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    Walked r = walk_dos_path(c.dos);
    EXPECT_EQ(r.code, c.code) << c.dos;
    if (c.host_path) {
      EXPECT_EQ(r.path, c.host_path) << c.dos;
      EXPECT_EQ(r.dir_path, c.host_dir) << c.dos;
    }
  }
}

TEST_F(WalkTest, CheckAccessModes) {
  touch("ro.pd");
  touch("none.pd");
  touch("wo.pd");
  ASSERT_EQ(chmod("ro.pd", 0444), 0);
  ASSERT_EQ(chmod("none.pd", 0000), 0);
  ASSERT_EQ(chmod("wo.pd", 0200), 0);
  ASSERT_EQ(mkdir("rodir", 0555), 0);
  struct Case {
    const char* dos;
    AccessMode mode;
    int code;
  } cases[] = {
      {"UPLOAD.BBS", kExists, 0},
      {"UPLOAD.BBS", kMayWrite, 0},
      {"upload.bbs", kMayRead, 0},
      // A file without any write bit is read-only for everyone, root too.
      {"RO.PD", kExists, 0},
      {"RO.PD", kMayWrite, kAccessDenied},
      {"RO.PD", kMayRead, 0},
      {"NONE.PD", kExists, 0},
      {"NONE.PD", kMayWrite, kAccessDenied},
      {"NONE.PD", kMayRead, kAccessDenied},
      {"WO.PD", kMayWrite, 0},
      {"WO.PD", kMayRead, kAccessDenied},
      // A directory passes; opening it as a file is what fails.
      {"SUB", kExists, 0},
      {"SUB", kMayWrite, 0},
      {"SUB", kMayRead, 0},
      {"SUB\\", kMayRead, 0},
      // A directory without write bits is read-only: no new file goes there.
      {"RODIR", kExists, 0},
      {"RODIR\\", kMayWrite, kAccessDenied},
      {"rodir", kMayRead, 0},
      {"MISSING", kExists, kNoSuchFile},
      {"MISSING", kMayRead, kNoSuchFile},
      {"", kMayRead, kNoSuchFile},
      {"MISSING\\X", kMayWrite, kPathNotFound},
      {"UPLOAD.BBS\\X", kMayRead, kPathNotFound},
      {"*.*", kExists, kNoSuchFile},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_access(walk_dos_path(c.dos), c.mode), c.code) << c.dos << " mode " << c.mode;
  }
}
