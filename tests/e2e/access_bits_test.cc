// Which permission bits count when a listing is tested for reading and a PD
// file for writing: for root any read or write bit (a file with none is
// read-only as on DOS); for a user the bits of the class they are in, the
// group's and the others' bits as well when the file is not theirs. The
// user runs are made as another user through setuid in the child.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/pd_fault.h"

using namespace zymbo_test;

namespace {

constexpr uid_t kUser = 65534;   // nobody
constexpr gid_t kGroup = 65534;  // nogroup, not one of root's

const char kListing[] = "a.zip  Alpha\r\n";
const char kEntry[] = "A.ZIP A.ZIP ' ' Alpha\r\n";
const char kOld[] = "OLD.ZIP OLD.ZIP ' ' Old\r\n";

struct Case {
  const char* title;
  bool as_user;  // run as kUser, else as root
  bool pd;       // the file is the PD file, else the listing
  uid_t owner;
  gid_t group;
  unsigned mode;
  const char* err;  // "" when the run succeeds
};

const Case kCases[] = {
    {"RootReadsByGroupAndOtherBits", false, false, 0, 0, 0044, ""},
    {"RootReadsNoFileWithoutReadBits", false, false, 0, 0, 0333,
     "Error with L.BBS, file or directory can't be read.\r\n"},
    {"RootWritesByGroupAndOtherBits", false, true, 0, 0, 0066, ""},
    {"RootWritesNoFileWithoutWriteBits", false, true, 0, 0, 0444,
     "Error with SUB\\FILES.PD, file or directory can't be written.\r\n"},
    {"UserReadsByOtherBits", true, false, 0, 0, 0004, ""},
    {"UserReadsByGroupBitsOfTheirGroup", true, false, 0, kGroup, 0040, ""},
    {"UserReadsNotByGroupBitsOfAnotherGroup", true, false, 0, 0, 0440,
     "Error with L.BBS, file or directory can't be read.\r\n"},
    {"UserReadsTheirOwnFileByOwnerBitsOnly", true, false, kUser, 0, 0044,
     "Error with L.BBS, file or directory can't be read.\r\n"},
    {"UserWritesByOtherBits", true, true, 0, 0, 0606, ""},
    {"UserWritesByGroupBitsOfTheirGroup", true, true, 0, kGroup, 0064, ""},
    {"UserWritesNotByOwnerBitsOfAnother", true, true, 0, 0, 0644,
     "Error with SUB\\FILES.PD, file or directory can't be written.\r\n"},
    {"UserWritesTheirOwnFileByOwnerBitsOnly", true, true, kUser, 0, 0466,
     "Error with SUB\\FILES.PD, file or directory can't be written.\r\n"},
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.title;
}

struct AccessBits : ::testing::TestWithParam<Case> {};

TEST_P(AccessBits, ReadAndWriteTests) {
  const Case& c = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give files away and to run as another user";
  if (const char* wrap = getenv("ZYMBO_WRAPPER"); wrap && *wrap)
    GTEST_SKIP() << "the binary runs under a wrapper";
  TempDir dir;
  // The current directory: the user may make tempfile.xxx there. The PD
  // file lies in a directory of root's, so it is rewritten where it is.
  ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
  dir.write("l.bbs", kListing);
  dir.write("sub/files.pd", kOld);
  const std::string file = dir.file(c.pd ? "sub/files.pd" : "l.bbs");
  ASSERT_EQ(chown(file.c_str(), c.owner, c.group), 0);
  ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
  if (c.pd) {
    ASSERT_EQ(chmod(dir.file("l.bbs").c_str(), 0644), 0);
  }

  RunSpec job;
  job.cwd = dir.path;
  job.args = {"/FB=l.bbs"};
  if (c.pd) job.args.push_back("/PD=sub\\files.pd");
  std::optional<RunResult> got = c.as_user ? try_run_as(job, kUser, kGroup, true) : run_zymbo(job);
  if (!got) GTEST_SKIP() << "cannot run as user " << kUser << " here";
  const RunResult& r = *got;

  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, *c.err ? 255 : 0);
  if (c.pd) {
    chmod(file.c_str(), 0644);
    EXPECT_EQ(dir.read("sub/files.pd"), *c.err ? std::string(kOld) : std::string(kOld) + kEntry);
  } else {
    EXPECT_EQ(r.out, *c.err ? "" : kEntry);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, AccessBits, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.title);
                         });

}  // namespace
