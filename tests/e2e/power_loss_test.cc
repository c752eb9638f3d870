// A power loss during a rewrite in place: the run works on an ext4 image
// mounted through a loop device and is frozen (SIGSTOP through the fault
// library) at each I/O call from its first sync on. While it stands, the
// image is copied as the disk holds it: as the run's own syncs left it,
// after a journal commit that another program forces, and after part and
// then all of the PD file's dirty pages are written back. Each copy is
// mounted (its journal replays), and what is there, and what the next run
// makes of it, is held to the rule in e2e/crash_loop.h.
//
// Each copy comes back as a disk re-plugged would: under another loop device
// (another device number) and at another mount point. A run from another
// directory on it goes first, and must make its update right or refuse
// naming the PD file and the copy it needs; then the run from the killed
// run's own directory, through the same name. One case is on a file system
// of 1 KiB blocks, where a page at the old end of the PD file may come back
// part new, part zeros. Needs root, mkfs.ext4 and free loop devices; skips
// otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "e2e/crash_loop.h"
#include "e2e/harness.h"
#include "e2e/pd_fault.h"
#include "e2e/placements.h"

using namespace zymbo_test;

namespace {

constexpr uid_t kPdOwner = 1234;  // no one's: a user's PD file, as root sees it
constexpr uid_t kUser = 65534;    // nobody, for the run in a read-only directory

// Faults known today, each expected to show (and the test to fail once it
// no longer does). None in the Linux build. The portable build keeps no
// marks, and the read-only directory cannot take the journal beside the PD
// file: it stays in the current directory, and is matched there by the
// device or the path it was made on, both of which a disk that comes back
// elsewhere changes. The next run, from another directory or its own, then
// builds on a torn PD file (exit 0), and the journal stays.
const std::vector<KnownFault> kFailsToday =
    portable_build()
        ? std::vector<KnownFault>{{"in place, read-only directory", "", Check::kNextRunRight},
                                  {"in place, read-only directory", "", Check::kNothingLeft},
                                  {"in place, read-only directory", "", Check::kElsewhereRight}}
        : std::vector<KnownFault>{};

// A program from the system's directories, or "".
std::string tool(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// Runs a program to its end (a minute at most); "" when it exits 0, else
// what it said.
std::string run_tool(const std::vector<std::string>& argv, const std::string& scratch) {
  Launch l;
  l.exe = argv[0];
  l.args.assign(argv.begin() + 1, argv.end());
  l.cwd = "/";
  l.err_file = scratch + "/tool.err";
  Ended e = run_launch(l);
  return e.status == 0 ? "" : argv[0] + ": " + how_ended(e) + ": " + e.err;
}

// The image copied as it stands, holes kept.
std::string copy_image(const std::string& from, const std::string& to) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  struct stat st {};
  std::string err;
  if (in < 0 || out < 0 || fstat(in, &st) != 0 || ftruncate(out, st.st_size) != 0)
    err = "cannot copy " + from + ": " + strerror(errno);
  std::vector<char> buf(1 << 20);
  for (off_t at = 0; err.empty() && at < st.st_size;) {
    off_t data = lseek(in, at, SEEK_DATA);
    if (data < 0) break;  // only a hole is left
    off_t hole = lseek(in, data, SEEK_HOLE);
    for (off_t pos = data; err.empty() && pos < hole;) {
      ssize_t n = pread(in, buf.data(), std::min<off_t>(off_t(buf.size()), hole - pos), pos);
      if (n <= 0 || pwrite(out, buf.data(), size_t(n), pos) != n) err = "cannot copy " + from;
      pos += n;
    }
    at = hole;
  }
  if (in >= 0) close(in);
  if (out >= 0 && close(out) != 0 && err.empty()) err = "cannot write " + to;
  return err;
}

// An image mounted through a free loop device (detached again at the
// unmount), unmounted at the end whatever happens.
struct Mounted {
  std::string at, why_not;
  bool ok = false;
  Mounted(const std::string& image, const std::string& where, const std::string& scratch)
      : at(where) {
    why_not = run_tool({tool("mount"), "-o", "loop", image, where}, scratch);
    ok = why_not.empty();
  }
  ~Mounted() { unmount(); }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;
  bool unmount() {
    if (!ok) return true;
    ok = false;
    // Written back first: a run in a mount namespace of its own that was
    // made meanwhile holds a copy of this mount, and then the unmount
    // succeeds here but writes nothing to the image.
    int fd = open(at.c_str(), O_RDONLY | O_DIRECTORY);
    bool synced = fd >= 0 && syncfs(fd) == 0;
    if (fd >= 0) close(fd);
    if (!synced) {
      umount2(at.c_str(), MNT_DETACH);
      return false;
    }
    if (umount2(at.c_str(), 0) == 0) return true;
    umount2(at.c_str(), MNT_DETACH);
    return false;
  }
};

struct Placing {
  std::string name;
  PlacementArgs placement;
  bool read_only_dir;         // else the PD file has another link
  bool small_blocks = false;  // a file system of 1 KiB blocks
};

// Every placement of the table, on a PD file with another link and in a
// read-only directory.
std::vector<Placing> all_placings() {
  std::vector<Placing> all;
  for (bool read_only_dir : {false, true}) {
    for (const PlacementArgs& placement : every_placement()) {
      all.push_back({std::string(read_only_dir ? "ReadOnlyDir_" : "Linked_") + placement.name,
                     placement, read_only_dir});
    }
  }
  // Prepended: the page at the old end gets new bytes.
  for (const PlacementArgs& placement : every_placement())
    if (placement.name == std::string("P"))
      all.push_back({"Linked_P_1KiB", placement, false, true});
  return all;
}

void PrintTo(const Placing& p, std::ostream* os) {
  *os << p.name;
}

struct PowerLoss : ::testing::TestWithParam<Placing> {};

// The states of the disk a frozen run can leave, each a step further on.
const char* const kStates[] = {"as the run's syncs left it", "after a journal commit",
                               "with half the PD file written back",
                               "with all the PD file written back"};

TEST_P(PowerLoss, InPlaceRewriteFrozenAtEveryCall) {
  const Placing& pl = GetParam();
  if (windows_build()) GTEST_SKIP() << "POSIX hosts only";
  if (geteuid() != 0) GTEST_SKIP() << "mounting an ext4 image needs root";
  if (const char* wrap = getenv("ZYMBO_WRAPPER"); wrap && *wrap)
    GTEST_SKIP() << "the binary runs under a wrapper";
  if (access(ZYMBO_FAULT_SHIM, R_OK) != 0) GTEST_SKIP() << "no fault library at " ZYMBO_FAULT_SHIM;
  if (tool("mkfs.ext4").empty() || tool("mount").empty())
    GTEST_SKIP() << "no mkfs.ext4 (e2fsprogs) or mount here";

  TempDir temp;
  chmod(temp.path.c_str(), 0755);
  // The images in memory: the run's syncs reach them as they would a disk,
  // but cost nothing.
  Tmpfs memory(temp.path + "/fs", "256m");
  const std::string base = memory.mounted ? memory.path : temp.path, mnt = base + "/mnt",
                    pristine = base + "/pristine.img", mnt2 = base + "/replugged",
                    spacer_mnt = base + "/spacer", spacer = base + "/spacer.img";
  for (const std::string& d : {mnt, mnt2, spacer_mnt}) mkdir(d.c_str(), 0755);
  {
    int fd = open(pristine.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 16 << 20), 0);
    close(fd);
  }
  std::vector<std::string> mkfs = {tool("mkfs.ext4"), "-q", "-F"};
  if (pl.small_blocks) mkfs.insert(mkfs.end(), {"-b", "1024"});
  mkfs.push_back(pristine);
  if (std::string why = run_tool(mkfs, base); !why.empty())
    GTEST_SKIP() << "mkfs.ext4 failed: " << why;
  // Holds the loop device the run's disk had while a state of it is looked
  // at, so that the state comes back under another.
  ASSERT_EQ(copy_image(pristine, spacer), "");

  // Every run: root on a file of another's with a second link, or, as root
  // may write any directory, a user on their own file in a read-only one.
  Launch run;
  run.args = {"/PD=pd\\files.pd"};
  run.args.insert(run.args.end(), pl.placement.args.begin(), pl.placement.args.end());
  // The note opens a ";+" section, so a placement that stops at one (/P /AC)
  // is taken there.
  run.args.insert(run.args.end(), {"/FB=up.bbs", "/N=;+ Power"});
  Seen pd_rights;
  pd_rights.mode = 0600;
  pd_rights.uid = pd_rights.gid = kPdOwner;
  std::string shim = ZYMBO_FAULT_SHIM;
  if (pl.read_only_dir) {
    RunSpec probe;
    if (std::string why = share_binary(probe); !why.empty()) GTEST_SKIP() << why;
    run.exe = probe.exe;
    run.uid = run.gid = kUser;
    pd_rights.uid = pd_rights.gid = kUser;
    shim = base + "/fault_shim.so";
    write_file(shim, read_file(ZYMBO_FAULT_SHIM));
    chmod(shim.c_str(), 0755);
  }
  auto launch = [&](const std::string& cwd, const std::string& name) {
    Launch l = run;
    l.cwd = cwd;
    l.err_file = base + "/" + name + ".err";
    return l;
  };

  // The content of the run, and of the run done twice, on an ordinary disk.
  Expected x;
  x.old = crash_old_pd();
  auto populate = [&](const std::string& top) {
    mkdir((top + "/run").c_str(), 0755);
    mkdir((top + "/run/pd").c_str(), 0755);
    mkdir((top + "/aside").c_str(), 0755);
    mkdir((top + "/elsewhere").c_str(), 0755);
    write_file(top + "/run/up.bbs", kListing);
    write_file(top + "/elsewhere/up.bbs", kListing);
    const std::string pd = top + "/run/pd/files.pd";
    write_file(pd, x.old);
    chmod(pd.c_str(), pd_rights.mode);
    EXPECT_EQ(chown(pd.c_str(), pd_rights.uid, pd_rights.gid), 0) << pd;
    if (pl.read_only_dir) {
      EXPECT_EQ(chown((top + "/run").c_str(), kUser, kUser), 0) << top;
      EXPECT_EQ(chown((top + "/elsewhere").c_str(), kUser, kUser), 0) << top;
      chmod((top + "/run/pd").c_str(), 0555);
    } else {
      EXPECT_EQ(link(pd.c_str(), (top + "/run/pd/twin.pd").c_str()), 0) << pd;
    }
  };
  {
    const std::string plain = base + "/plain";
    mkdir(plain.c_str(), 0755);
    populate(plain);
    Launch l = launch(plain + "/run", "plain");
    std::string thrice;
    for (std::string* out : {&x.one, &x.twice, &thrice}) {
      Ended e = run_launch(l);
      ASSERT_EQ(e.status, 0) << how_ended(e) << ": " << e.err;
      *out = read_file(plain + "/run/pd/files.pd");
    }
    x.both_one = thrice;  // the update after a crash, from elsewhere, then here
    remove_tree(plain);
  }

  Places p;
  p.cwd = mnt + "/run";
  p.pd_dir = mnt + "/run/pd";
  p.pd_file = "files.pd";
  p.twin = pl.read_only_dir ? "" : "twin.pd";
  p.inputs = {"run/up.bbs"};
  // The same, where the disk comes back.
  Places back = p;
  back.cwd = mnt2 + "/run";
  back.pd_dir = mnt2 + "/run/pd";

  // The pristine image, and the counting run on a copy of it.
  Tree before;
  std::vector<TracedCall> calls;
  {
    Mounted m(pristine, mnt, base);
    if (!m.ok) GTEST_SKIP() << "no loop mount of an ext4 image here: " << m.why_not;
    populate(mnt);
    ASSERT_TRUE(m.unmount());
    const std::string work = base + "/work.img";
    ASSERT_EQ(copy_image(pristine, work), "");
    Mounted w(work, mnt, base);
    ASSERT_TRUE(w.ok) << w.why_not;
    before = scan_places(p);
    Launch l = launch(p.cwd, "count");
    l.shim = shim;
    l.trace = base + "/trace";
    write_file(l.trace, "");  // for the user's run to write
    chmod(l.trace.c_str(), 0666);
    Ended e = run_launch(l);
    ASSERT_EQ(e.status, 0) << how_ended(e) << ": " << e.err;
    ASSERT_TRUE(read_file(p.pd_dir + "/files.pd") == x.one);
    calls = read_calls(l.trace);
    ASSERT_TRUE(w.unmount());
    unlink(work.c_str());
  }
  // The rewrite: from the first sync on.
  size_t from = 0;
  while (from < calls.size() && calls[from].name != "fsync" && calls[from].name != "fdatasync")
    ++from;
  ASSERT_LT(from, calls.size()) << "the run never syncs";

  Tally tally;
  for (size_t i = from; i < calls.size(); ++i) {
    const TracedCall& call = calls[i];
    const std::string work = base + "/work.img";
    std::vector<std::string> images;
    {
      ASSERT_EQ(copy_image(pristine, work), "");
      Mounted w(work, mnt, base);
      ASSERT_TRUE(w.ok) << w.why_not;
      Launch l = launch(p.cwd, "frozen");
      l.shim = shim;
      l.at = call.n;
      l.signal = "STOP";
      Ended frozen = run_launch(l);
      // Ended before the image is unmounted, whatever happens.
      std::unique_ptr<Ended, void (*)(Ended*)> ender(&frozen, [](Ended* e) { end_frozen(*e); });
      if (!frozen.stopped) {
        ADD_FAILURE() << "call " << call.n << " (" << call.name << "): the run was not frozen but "
                      << how_ended(frozen) << ": " << frozen.err;
        continue;
      }
      auto take = [&] {
        images.push_back(base + "/state" + std::to_string(images.size()) + ".img");
        std::string err = copy_image(work, images.back());
        if (!err.empty()) ADD_FAILURE() << err;
      };
      take();
      // Another program's sync commits the journal of the whole file system.
      const std::string aside = mnt + "/aside/other";
      int fd = open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      bool committed = fd >= 0 && write(fd, "x", 1) == 1 && fsync(fd) == 0;
      if (fd >= 0) close(fd);
      EXPECT_TRUE(committed) << "cannot sync " << aside;
      take();
      fd = open((p.pd_dir + "/files.pd").c_str(), O_RDONLY);
      struct stat st {};
      EXPECT_TRUE(fd >= 0 && fstat(fd, &st) == 0);
      const unsigned flags =
          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
      EXPECT_EQ(sync_file_range(fd, 0, st.st_size / 2, flags), 0);
      take();
      EXPECT_EQ(sync_file_range(fd, 0, 0, flags), 0);
      take();
      if (fd >= 0) close(fd);
      end_frozen(frozen);
      ASSERT_TRUE(w.unmount()) << "cannot unmount " << mnt;
      unlink(work.c_str());
    }
    for (size_t s = 0; s < images.size(); ++s) {
      std::string where = "frozen before call " + std::to_string(call.n) + " (" + call.name + " " +
                          base_name(call.path) + "), disk " + kStates[s];
      std::vector<Fault> faults;
      {
        Mounted hold(spacer, spacer_mnt, base);
        Mounted m(images[s], mnt2, base);
        if (!m.ok) {
          ADD_FAILURE() << where << ": the image does not mount: " << m.why_not;
          unlink(images[s].c_str());
          continue;
        }
        const Tree crashed = scan_places(back);
        bool copy_found = false;
        std::string pd_is;
        check_crash_state(back, before, crashed, x, pd_rights, &faults, &copy_found, &pd_is);
        // From another directory first, the same update.
        Launch l = launch(mnt2 + "/elsewhere", "elsewhere");
        std::string pd_abs = back.pd_dir + "/" + (back.twin.empty() ? back.pd_file : back.twin);
        std::replace(pd_abs.begin(), pd_abs.end(), '/', '\\');
        l.args[0] = "/PD=" + pd_abs;
        Ended there = run_launch(l);
        Expected y = x;
        if (!check_elsewhere_run(back, crashed, scan_places(back), x, true, pd_is, copy_found,
                                 there, &faults)) {
          y.one = x.twice;
          y.twice = x.both_one;
        }
        Ended next = run_launch(launch(back.cwd, "next"));
        check_next_run(back, before, scan_places(back), y, pd_rights, true, pd_is, copy_found, next,
                       there.err + next.err, &faults);
        where += ": PD file " + pd_is + (copy_found ? " with a whole copy" : "") +
                 ", then the same update from another directory, " + how_ended(there) +
                 ", then from its own, " + how_ended(next);
        EXPECT_TRUE(m.unmount()) << "cannot unmount " << mnt2;
      }
      unlink(images[s].c_str());
      ++tally.states;
      tally.add(where, faults);
    }
  }
  std::printf("PowerLoss %s: %zu freeze points\n", pl.name.c_str(), calls.size() - from);
  report_tally(std::string("PowerLoss ") + pl.name,
               pl.read_only_dir ? "in place, read-only directory" : "in place, linked",
               pl.placement.label, tally, kFailsToday.data(), kFailsToday.size(), "crash states");
}

INSTANTIATE_TEST_SUITE_P(Placements, PowerLoss, ::testing::ValuesIn(all_placings()),
                         [](const ::testing::TestParamInfo<Placing>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
