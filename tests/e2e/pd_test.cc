// The PD update end to end: where the new lines go in each mode, the exact
// bytes of the rewritten file, the checks on the PD file and its directory
// with their messages, and what the commit keeps (name, permission bits,
// links).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/harness.h"

using namespace zymbo_test;

namespace {

// The order of these two lines is also the order of the entries in kEntries, and the lower-case
// names let the expected bytes show the upper-casing.
const char kListing[] = "a.zip  Alpha\r\nb.zip  Beta\r\n";
// The rewritten form of kListing: "a.zip  Alpha" becomes the name in capitals twice, a quoted
// blank, then the description. kNew is built from this string at start-up, so this definition has
// to stay above it in the file.
const std::string kEntries = "A.ZIP A.ZIP ' ' Alpha\r\nB.ZIP B.ZIP ' ' Beta\r\n";
// The note "Note" (with the blank that ends the rebuilt command line), the
// entries and the /BA line.
const std::string kNew = "Note \r\n" + kEntries + ";\r\n";

// One row of the table in ModeTable, which is one run in a directory of its own. A missing PD file
// and an empty one both have old_bytes "", so exists is what tells them apart.
struct ModeCase {
  const char* what;
  bool exists;
  std::string old_bytes;
  std::vector<std::string> options;  // between /FB= and the note
  std::string note;                  // "" for none
  std::string expected;
};

std::vector<std::string> pd_args(const std::string& pd, std::vector<std::string> options,
                                 const std::string& note = "") {
  std::vector<std::string> args = {"/PD=" + pd, "/FB=up.bbs"};
  args.insert(args.end(), options.begin(), options.end());
  if (!note.empty()) args.push_back(note);
  return args;
}

// Uses lstat, so a symbolic link would give its own bits and not those of its target; callers pass
// the real file. The mask drops the file type and keeps the permission, set-id and sticky bits. If
// lstat fails, the failure is recorded and the zeroed struct gives 0.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Follows links, unlike mode_of. Two equal results mean the same file only within one file system,
// which holds for names in one temporary directory.
ino_t inode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

}  // namespace

TEST(PdUpdate, ModeTable) {
  // A single line of 5003 bytes: the semicolon, 5000 letters and CR LF. A copy that cut or split
  // long lines would change the compared bytes.
  const std::string big_comment = ";" + std::string(5000, 'x') + "\r\n";
  // The expected text is the whole file, so one misplaced or missing byte fails the row. New lines
  // go to the end by default, to the top with /P, and below the leading comments with /P /AC. A
  // last line without LF stays open when appended to ("L2" + "Note" gives "L2Note"), but a last
  // comment under /AC gets its CR LF first. Text with a NUL is built with an explicit length,
  // since the conversion from a bare literal would stop at the NUL.
  const std::vector<ModeCase> cases = {
      {"new file", false, "", {"/BA"}, "/N=Note", kNew},
      {"new file with /A", false, "", {"/A", "/BA"}, "/N=Note", kNew},
      {"new file with /P", false, "", {"/P", "/BA"}, "/N=Note", kNew},
      {"new file with /P /AC", false, "", {"/P", "/AC", "/BA"}, "/N=Note", kNew},
      {"append, mixed line ends",
       true,
       "L1\nL2\r\nL3\n",
       {"/BA"},
       "/N=Note",
       "L1\r\nL2\r\nL3\r\n" + kNew},
      {"append /A, SUB padding at the end dropped",
       true,
       "L1\r\n\x1a\x1a\r\n\n\x1a",
       {"/A", "/BA"},
       "/N=Note",
       "L1\r\n" + kNew},
      {"append, last line without LF takes the note",
       true,
       "L1\r\nL2",
       {"/BA"},
       "/N=Note",
       "L1\r\nL2" + kNew},
      {"append, last line without LF takes the first entry",
       true,
       "L1\r\nL2",
       {},
       "",
       "L1\r\nL2" + kEntries},
      {"append, NUL kept",
       true,
       std::string("A\0B\r\n", 5),
       {},
       "",
       std::string("A\0B\r\n", 5) + kEntries},
      {"append to an empty file", true, "", {"/BA"}, "/N=Note", kNew},
      // CRs that the read drops without joining lines: before a line feed,
      // at the end of the file, before the SUB.
      {"append, CR CR LF line ends", true, "A\r\r\nB\r\r\n", {}, "", "A\r\nB\r\n" + kEntries},
      {"append, a CR at the end", true, "OLD\r", {"/BA"}, "/N=Note", "OLD" + kNew},
      {"/P, a CR before the SUB", true, "+\t\n\r\x1a", {"/P"}, "", kEntries + "+\t\r\n"},
      {"/P /AC, CR CR LF comments and a CR at the end",
       true,
       "; a\r\r\n\r\r\nD\r\r\nE\r",
       {"/P", "/AC"},
       "",
       "; a\r\n\r\n" + kEntries + "D\r\nE"},
      {"/P /AC, comments only, a CR at the end",
       true,
       "; a\r\n; b\r",
       {"/P", "/AC"},
       "",
       "; a\r\n; b\r\n" + kEntries},
      {"/P", true, "L1\nL2\r\n", {"/P", "/BA"}, "/N=Note", kNew + "L1\r\nL2\r\n"},
      {"/P, last line without LF", true, "; c\r\nL2", {"/P", "/BA"}, "/N=Note", kNew + "; c\r\nL2"},
      {"/P, SUB padding dropped", true, "L1\r\n\x1a\r", {"/P"}, "", kEntries + "L1\r\n"},
      {"/P /AC, all comment starts and empty lines stay on top",
       true,
       "; head\r\n\r\n-dash\r\n.dot\r\n space\r\nDATA1\r\n;later\r\n",
       {"/P", "/AC", "/BA"},
       "/N=Note",
       "; head\r\n\r\n-dash\r\n.dot\r\n space\r\n" + kNew + "DATA1\r\n;later\r\n"},
      {"/P /AC, ;+ is a comment when the note is not ;+",
       true,
       "; a\r\n;+ sec\r\nD\r\n",
       {"/P", "/AC", "/BA"},
       "/N=Note",
       "; a\r\n;+ sec\r\n" + kNew + "D\r\n"},
      {"/P /AC, ;+ is a comment without a note",
       true,
       "; a\r\n;+ sec\r\nD\r\n",
       {"/P", "/AC"},
       "",
       "; a\r\n;+ sec\r\n" + kEntries + "D\r\n"},
      {"/P /AC, a ;+ note stops at the first ;+",
       true,
       "; a\r\n;+ old\r\nD\r\n;+ older\r\n",
       {"/P", "/AC"},
       "/N=;+ New",
       "; a\r\n;+ New \r\n" + kEntries + ";+ old\r\nD\r\n;+ older\r\n"},
      {"/P /AC, a ;+ note passes other comments whose second byte is +",
       true,
       "-+ dash\r\n.+ dot\r\n + space\r\n;+ sec\r\nD\r\n",
       {"/P", "/AC"},
       "/N=;+ New",
       "-+ dash\r\n.+ dot\r\n + space\r\n;+ New \r\n" + kEntries + ";+ sec\r\nD\r\n"},
      {"/P /AC, ;+ rule wants ;+ in the first two columns",
       true,
       "; a\r\n ;+ x\r\nD\r\n",
       {"/P", "/AC"},
       "/N=;+ New",
       "; a\r\n ;+ x\r\n;+ New \r\n" + kEntries + "D\r\n"},
      {"/P /AC, only comments, the last without LF",
       true,
       "; a\r\n; b",
       {"/P", "/AC", "/BA"},
       "/N=Note",
       "; a\r\n; b\r\n" + kNew},
      {"/P /AC, held last data line without LF",
       true,
       "; a\r\nDATA",
       {"/P", "/AC", "/BA"},
       "/N=Note",
       "; a\r\n" + kNew + "DATA"},
      {"/P /AC, empty file", true, "", {"/P", "/AC", "/BA"}, "/N=Note", kNew},
      {"/P /AC, only empty lines",
       true,
       "\r\n\n",
       {"/P", "/AC", "/BA"},
       "/N=Note",
       "\r\n\r\n" + kNew},
      {"/P /AC, SUB padding after the comments",
       true,
       "; a\r\n\x1a\n\x1a",
       {"/P", "/AC"},
       "",
       "; a\r\n" + kEntries},
      {"/P /AC, NUL and long comment kept whole",
       true,
       std::string(";x\0y\r\n", 6) + big_comment + "D\r\n",
       {"/P", "/AC"},
       "",
       std::string(";x\0y\r\n", 6) + big_comment + kEntries + "D\r\n"},
  };
  // The checks inside are EXPECTs, so one failing row doesn't hide the rows after it; the trace
  // names the row in the report.
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.write("up.bbs", kListing);
    // An existing PD file is found whatever its case and keeps its name; a
    // new one is named as on the command line after upper-casing.
    if (c.exists) dir.write("files.pd", c.old_bytes);
    const std::string made = c.exists ? "files.pd" : "FILES.PD";
    RunResult r = run_zymbo(pd_args("files.pd", c.options, c.note), dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    // Comparing the full directory also proves that no temporary file stays behind and that no
    // second PD file was made under another case.
    EXPECT_EQ(dir.list(), (std::vector<std::string>{made, "up.bbs"}));
    // If the file is missing, the list check above has already reported it, and reading it would
    // only add noise.
    if (dir.exists(made)) {
      EXPECT_EQ(dir.read(made), c.expected);
    }
  }
}

TEST(PdUpdate, DirectoriesMatchedCaseInsensitively) {
  TempDir dir;
  dir.write("up.bbs", kListing);
  // The mixed case matches neither of the spellings used below ("sub" and "SUB"), so both runs
  // have to find the directory by a search that ignores case.
  ASSERT_EQ(mkdir(dir.file("SuB").c_str(), 0755), 0);
  RunResult r = run_zymbo({"/PD=sub\\new.pd", "/FB=up.bbs"}, dir.path);
  EXPECT_EQ(r.status, 0) << r.err;
  // The directory keeps its own spelling while the new file takes the upper-cased name. There is
  // no note and no /BA, so the file holds just the entries.
  EXPECT_EQ(read_file(dir.file("SuB/NEW.PD")), kEntries);

  write_file(dir.file("SuB/Old.Pd"), "; top\r\n");
  r = run_zymbo({"/PD=SUB\\OLD.PD", "/FB=up.bbs"}, dir.path);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir.file("SuB/Old.Pd")), "; top\r\n" + kEntries);
  // An update that missed Old.Pd would have made a new file under the upper-cased name, and this
  // check would find it.
  EXPECT_FALSE(dir.exists("SuB/OLD.PD"));
  EXPECT_FALSE(dir.exists("tempfile.xxx"));
}

// Each refused run leaves the directory as it was: the PD file byte for
// byte, and no tempfile.xxx.
TEST(PdUpdate, ChecksAndMessages) {
  if (windows_build()) GTEST_SKIP() << "POSIX hosts only: permission bits of files and directories";
  // The setup is a plain function pointer, so the lambdas below can't capture anything and get the
  // directory as their parameter. pd is spelt as on the command line, while err shows the path in
  // capitals.
  struct Case {
    const char* what;
    void (*setup)(const TempDir&);
    std::string pd;
    std::string err;
  };
  // Byte numbers in the messages count from 0. In "L1\r\n\x1a\r\nL2" the SUB is byte 4 and the
  // line end after it is passed over as padding, so the lost data starts at byte 7. For a run of
  // CRs the first one is named: in "L1\r\n\r\r\rL2" that is byte 4.
  const std::vector<Case> cases = {
      {"read-only PD file",
       [](const TempDir& d) {
         d.write("files.pd", "OLD\r\n");
         chmod(d.file("files.pd").c_str(), 0444);
       },
       "files.pd", "Error with FILES.PD, file or directory can't be written.\r\n"},
      // Write is tested before read.
      {"PD file without any permission bit",
       [](const TempDir& d) {
         d.write("files.pd", "OLD\r\n");
         chmod(d.file("files.pd").c_str(), 0);
       },
       "files.pd", "Error with FILES.PD, file or directory can't be written.\r\n"},
      // Old lines that the copy would merge or lose: refused, kept as they are.
      {"PD file with data after its SUB",
       [](const TempDir& d) { d.write("files.pd", "L1\r\n\x1a\r\nL2\r\n"); }, "files.pd",
       "Error with FILES.PD, the PD file has data after its end-of-file mark (byte 7); it is left "
       "as it is.\r\n"},
      {"PD file with CR-only line ends", [](const TempDir& d) { d.write("files.pd", "L1\rL2\r"); },
       "files.pd",
       "Error with FILES.PD, the PD file has a CR that is not part of a line end (byte 2); it is "
       "left as it is.\r\n"},
      {"PD file with a doubled CR inside a line",
       [](const TempDir& d) { d.write("files.pd", "L1\r\nL3\r\rx\r\n"); }, "files.pd",
       "Error with FILES.PD, the PD file has a CR that is not part of a line end (byte 6); it is "
       "left as it is.\r\n"},
      {"PD file with CRs before a line",
       [](const TempDir& d) { d.write("files.pd", "L1\r\n\r\r\rL2\r\n"); }, "files.pd",
       "Error with FILES.PD, the PD file has a CR that is not part of a line end (byte 4); it is "
       "left as it is.\r\n"},
      {"unreadable PD file",
       [](const TempDir& d) {
         d.write("files.pd", "OLD\r\n");
         chmod(d.file("files.pd").c_str(), 0200);
       },
       "files.pd", "Error with FILES.PD, file or directory can't be read.\r\n"},
      {"new PD file in a missing directory", [](const TempDir&) {}, "nodir\\files.pd",
       "Error with NODIR\\FILES.PD, part of path is not a directory.\r\n"},
      {"new PD file under a plain file", [](const TempDir&) {}, "up.bbs\\files.pd",
       "Error with UP.BBS\\FILES.PD, part of path is not a directory.\r\n"},
      {"new PD file in a read-only directory",
       [](const TempDir& d) { mkdir(d.file("ro").c_str(), 0555); }, "ro\\files.pd",
       "Error with RO\\, file or directory can't be written.\r\n"},
      // A wildcard names no file: the directory is checked as for a new one.
      {"wildcard PD name", [](const TempDir&) {}, "x*.pd",
       "Error with X*.PD, file or directory doesn't exist.\r\n"},
      {"wildcard PD name in a missing directory", [](const TempDir&) {}, "nodir\\x*.pd",
       "Error with NODIR\\, part of path is not a directory.\r\n"},
      {"wildcard PD name in a read-only directory",
       [](const TempDir& d) { mkdir(d.file("ro").c_str(), 0555); }, "ro\\x?.pd",
       "Error with RO\\, file or directory can't be written.\r\n"},
      {"new bare PD name in a read-only current directory",
       [](const TempDir& d) { chmod(d.path.c_str(), 0555); }, "files.pd",
       "Error with FILES.PD, file or directory can't be written.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.write("up.bbs", kListing);
    // Runs after the listing is written, because one setup takes the write permission from the
    // directory itself and the listing could not be made any more.
    c.setup(dir);
    // Taken after the setup, so that directories such as "ro" belong to the expected state.
    std::vector<std::string> before = dir.list();
    std::string old;
    if (dir.exists("files.pd")) {  // read past its own bits, as a plain user too
      unsigned bits = mode_of(dir.file("files.pd"));
      chmod(dir.file("files.pd").c_str(), 0644);
      old = dir.read("files.pd");
      // Without putting the bits back, the run would meet a file with mode 0644 and the permission
      // cases would test nothing.
      chmod(dir.file("files.pd").c_str(), bits);
    }
    RunResult r = run_zymbo({"/PD=" + c.pd, "/FB=up.bbs", "/N=Note"}, dir.path);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    // Undoes the setup that made the directory 0555; as long as that mode stands, a plain user
    // can't delete the entries in it.
    chmod(dir.path.c_str(), 0755);
    EXPECT_EQ(dir.list(), before);
    if (dir.exists("files.pd")) {
      // The cases with mode 0 and 0200 leave a file that a plain user can't read, so it is opened
      // up before the comparison.
      chmod(dir.file("files.pd").c_str(), 0644);
      EXPECT_EQ(dir.read("files.pd"), old);
    }
  }
}

// A fault far into the PD file, found while a placement copies it (for /P
// after the listing is read): refused all the same before the PD file is
// touched, at the byte it is at. The SUB's padding runs past the reader's
// first block.
TEST(PdUpdate, LateFaultsRefusedInEveryPlacement) {
  // Starts with one comment so that /AC has something to keep on top, then repeats a 37-byte line
  // until the text passes 3 MiB. The loop stops at 3145748 bytes, which is where the tail of each
  // fault begins.
  std::string sound = "; head\r\n";
  while (sound.size() < 3 * 1024 * 1024 + 17) sound += "FILE.ZIP FILE.ZIP ' ' A description\r\n";
  const size_t pad = 2 * 1024 * 1024;
  // The position is relative to the tail, and the expected message adds the size of the sound
  // part. The first fault is thus at byte 3145748 + 1 = 3145749. The second lies behind "END\r\n",
  // the SUB (6 bytes together), the padding and a CR LF, which makes 5242908.
  const struct Fault {
    std::string tail;
    size_t at;  // in the tail
    const char* what;
  } faults[] = {
      {"X\r\rY\r\n", 1, "a CR that is not part of a line end"},
      {"END\r\n\x1a" + std::string(pad, '\x1a') + "\r\nlost\r\n", 6 + pad + 2,
       "data after its end-of-file mark"},
  };
  // Append, top, and below the leading comments. The trace shows just the last option of each, so
  // "/AC" in a report stands for /P with /AC.
  const std::vector<std::string> placements[] = {{}, {"/P"}, {"/P", "/AC"}};
  for (const Fault& f : faults) {
    for (const std::vector<std::string>& placement : placements) {
      SCOPED_TRACE(std::string(f.what) + (placement.empty() ? "" : " " + placement.back()));
      TempDir dir;
      dir.write("up.bbs", kListing);
      const std::string old = sound + f.tail;
      dir.write("files.pd", old);
      RunResult r = run_zymbo(pd_args("files.pd", placement, "/N=Note"), dir.path);
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.err, "Error with FILES.PD, the PD file has " + std::string(f.what) + " (byte " +
                           std::to_string(sound.size() + f.at) + "); it is left as it is.\r\n");
      EXPECT_EQ(dir.list(), (std::vector<std::string>{"files.pd", "up.bbs"}));
      // Compared as a bool, because EXPECT_EQ would print both multi-megabyte strings on a
      // failure.
      EXPECT_TRUE(dir.read("files.pd") == old);
    }
  }
}

// The PD path naming tempfile.xxx of the current directory, however it is
// spelt, is refused before anything is deleted or written.
TEST(PdUpdate, PdFileNamingTheTempFileIsRefused) {
  const std::string old = "; keep me\r\nX.ZIP X.ZIP ' ' x\r\n";
  for (const char* pd : {"tempfile.xxx", "TempFile.XXX", "sub\\..\\tempfile.xxx"}) {
    SCOPED_TRACE(pd);
    TempDir dir;
    dir.write("up.bbs", kListing);
    dir.write("tempfile.xxx", old);
    mkdir(dir.file("sub").c_str(), 0755);
    for (const std::string mode : {"", "/P"}) {
      std::vector<std::string> args = {std::string("/PD=") + pd, "/FB=up.bbs"};
      if (!mode.empty()) args.push_back(mode);
      RunResult r = run_zymbo(args, dir.path);
      EXPECT_EQ(r.status, 255);
      EXPECT_NE(r.err.find("TEMPFILE.XXX"), std::string::npos) << r.err;
      EXPECT_EQ(dir.read("tempfile.xxx"), old);
      EXPECT_EQ(dir.list(), (std::vector<std::string>{"sub", "tempfile.xxx", "up.bbs"}));
    }
  }
  // Nor through a link: deleting the stale tempfile.xxx would lose the PD file.
  for (bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    TempDir dir;
    dir.write("up.bbs", kListing);
    dir.write("tempfile.xxx", old);
    ASSERT_EQ(hard ? link(dir.file("tempfile.xxx").c_str(), dir.file("files.pd").c_str())
                   : symlink("tempfile.xxx", dir.file("files.pd").c_str()),
              0);
    RunResult r = run_zymbo({"/PD=FILES.PD", "/FB=up.bbs"}, dir.path);
    EXPECT_EQ(r.status, 255);
    // A second name can go (the way out it names), a link's target not.
    EXPECT_EQ(r.err,
              std::string("Error with FILES.PD, the PD file can't be the temporary file "
                          "tempfile.xxx.") +
                  (hard ? " tempfile.xxx is another name of FILES.PD, as a run cut short once it "
                          "had made FILES.PD leaves it: remove tempfile.xxx (FILES.PD keeps its "
                          "content), then run again."
                        : "") +
                  "\r\n");
    EXPECT_EQ(dir.read("tempfile.xxx"), old);
    EXPECT_EQ(dir.read("files.pd"), old);
  }
  // A PD file of that name in another directory is an ordinary PD file.
  TempDir dir;
  mkdir(dir.file("work").c_str(), 0755);
  write_file(dir.file("work/up.bbs"), kListing);
  dir.write("tempfile.xxx", old);
  RunResult r = run_zymbo({"/PD=..\\tempfile.xxx", "/FB=up.bbs"}, dir.file("work"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.read("tempfile.xxx"), old + kEntries);
  EXPECT_FALSE(dir.exists("work/tempfile.xxx"));
}

// Sections headed by ";+" notes: each /P /AC run puts its section on top,
// below the file's own leading comments.
TEST(PdUpdate, PlusSectionsNewestOnTop) {
  TempDir dir;
  dir.write("files.pd", "; My files\r\n;\r\nOLD.ZIP OLD.ZIP ' ' old\r\n");
  // Grows at its front with each run, while the two leading comments of the file are added only in
  // the comparison.
  std::string expected_tail = "OLD.ZIP OLD.ZIP ' ' old\r\n";
  for (int week = 1; week <= 3; ++week) {
    std::string name = "w" + std::to_string(week) + ".zip";
    dir.write("up.bbs", name + "  Week file\r\n");
    // The words after /NG= belong to the note, so they have to come last. They are joined with
    // blanks, which gives ";+ Week 1 " with the closing blank.
    RunResult r = run_zymbo(
        {"/PD=files.pd", "/P", "/AC", "/FB=up.bbs", "/BA", "/NG=;+", "Week", std::to_string(week)},
        dir.path);
    // The next run builds on the file this one leaves, so going on after a failure would only
    // repeat it.
    ASSERT_EQ(r.status, 0) << r.err;
    std::string upper = "W" + std::to_string(week) + ".ZIP";
    // The first ";" is the gap line that /NG puts after the note, the second is the /BA line after
    // the entry. In run 2 the search through the leading comments stops at ";+ Week 1", so the
    // order becomes Week 2, Week 1, OLD.ZIP.
    expected_tail = ";+ Week " + std::to_string(week) + " \r\n;\r\n" + upper + " " + upper +
                    " ' ' Week file\r\n;\r\n" + expected_tail;
    EXPECT_EQ(dir.read("files.pd"), "; My files\r\n;\r\n" + expected_tail) << "after run " << week;
  }
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"files.pd", "up.bbs"}));
}

TEST(PdUpdate, NoteDateAndGapLine) {
  TempDir dir;
  dir.write("up.bbs", kListing);
  // The stamp is taken before and after the run, because the date may change in between; the
  // result may then carry either one.
  std::string before = today_stamp();
  RunResult r =
      run_zymbo({"/PD=files.pd", "/FB=up.bbs", "/NG=On", "$d$", "and", "$D$,", "$d$$d$"}, dir.path);
  std::string after = today_stamp();
  ASSERT_EQ(r.status, 0) << r.err;
  std::string got = dir.read("FILES.PD");
  // Both "$d$" and "$D$" are replaced. In "$d$$d$" the first stamp is replaced and the "$" right
  // after it is copied as it is, so the rest "d$" no longer forms a stamp and the text ends in the
  // date followed by "$d$".
  auto with = [](const std::string& d) {
    // The character after a replaced stamp is copied untested.
    return "On " + d + " and " + d + ", " + d + "$d$ \r\n;\r\n" + kEntries;
  };
  EXPECT_TRUE(got == with(before) || got == with(after)) << got;
}

TEST(PdUpdate, StaleTempFileIsDeletedAndNoneRemains) {
  // On POSIX, deleting a file needs write permission on its directory and not on the file, so a
  // read-only leftover has to go as well.
  for (unsigned stale_mode : {0644u, 0444u}) {
    TempDir dir;
    dir.write("up.bbs", kListing);
    dir.write("files.pd", "OLD\r\n");
    dir.write("tempfile.xxx", "STALE.ZIP STALE.ZIP ' ' left over\r\n");
    chmod(dir.file("tempfile.xxx").c_str(), stale_mode);
    // Both modes work on the same directory: the first run meets the leftover, the second starts
    // without one.
    for (const char* mode : {"/A", "/P"}) {
      RunResult r = run_zymbo({"/PD=files.pd", mode, "/FB=up.bbs"}, dir.path);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(dir.list(), (std::vector<std::string>{"files.pd", "up.bbs"}));
    }
    // The first run appends the entries after OLD and the second puts them on top, hence one set
    // on each side. STALE.ZIP appearing here would mean that the leftover had been taken for the
    // run's own output.
    EXPECT_EQ(dir.read("files.pd"), kEntries + "OLD\r\n" + kEntries);
  }
}

TEST(PdUpdate, PermissionBitsKept) {
  if (windows_build()) GTEST_SKIP() << "POSIX hosts only: permission bits";
  // All of them let the owner read and write, or the run would be refused. 0664 and 0660 have a
  // group write bit that a common umask of 022 would take from a newly made file, so they show
  // that the bits are carried over and not just left to the default.
  for (unsigned mode : {0640u, 0600u, 0604u, 0664u, 0660u}) {
    // Printed in decimal, so mode 0640 shows up as 416 in a report.
    SCOPED_TRACE(mode);
    TempDir dir;
    dir.write("up.bbs", kListing);
    dir.write("files.pd", "OLD\r\n");
    chmod(dir.file("files.pd").c_str(), mode);
    RunResult r = run_zymbo({"/PD=files.pd", "/P", "/AC", "/FB=up.bbs"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mode_of(dir.file("files.pd")), mode);
    EXPECT_EQ(dir.read("files.pd"), kEntries + "OLD\r\n");
  }
  // A new PD file is made as any new file: 0666 less the umask.
  TempDir dir;
  dir.write("up.bbs", kListing);
  // The mask can only be read by setting it, so it is set to 0 and put back at once. In between,
  // the whole process runs with an open mask.
  mode_t mask = umask(0);
  umask(mask);
  ASSERT_EQ(run_zymbo({"/PD=files.pd", "/FB=up.bbs"}, dir.path).status, 0);
  // With a umask of 022 this is 0644. The file name is in capitals because the run made the file.
  EXPECT_EQ(mode_of(dir.file("FILES.PD")), 0666u & ~mask);
}

// The link stays a link; the file it leads to (through a chain of links,
// into another directory) gets the new content and keeps its bits.
TEST(PdUpdate, SymlinkPdKeepsTheLink) {
  if (windows_build()) GTEST_SKIP() << "POSIX hosts only: symbolic links";
  TempDir dir;
  dir.write("up.bbs", kListing);
  ASSERT_EQ(mkdir(dir.file("store").c_str(), 0755), 0);
  write_file(dir.file("store/target.pd"), "OLD\r\n");
  chmod(dir.file("store/target.pd").c_str(), 0640);
  // A link's target is relative to the link's own directory: "target.pd" here means
  // store/target.pd, while the link in the next line needs the "store/" in front.
  ASSERT_EQ(symlink("target.pd", dir.file("store/hop.pd").c_str()), 0);
  ASSERT_EQ(symlink("store/hop.pd", dir.file("files.pd").c_str()), 0);
  for (const char* mode : {"/A", "/P"}) {
    RunResult r = run_zymbo({"/PD=files.pd", mode, "/FB=up.bbs"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // readlink doesn't end the text with a NUL. The zeroed buffer and the size less one make sure
  // there is one for the string comparison.
  char buf[64] = {};
  ASSERT_GT(readlink(dir.file("files.pd").c_str(), buf, sizeof buf - 1), 0);
  EXPECT_STREQ(buf, "store/hop.pd");
  // Needed because the second target is shorter: "target.pd" written over "store/hop.pd" would
  // otherwise read as "target.pd.pd".
  std::fill(buf, buf + sizeof buf, 0);
  ASSERT_GT(readlink(dir.file("store/hop.pd").c_str(), buf, sizeof buf - 1), 0);
  EXPECT_STREQ(buf, "target.pd");
  EXPECT_EQ(read_file(dir.file("store/target.pd")), kEntries + "OLD\r\n" + kEntries);
  EXPECT_EQ(mode_of(dir.file("store/target.pd")), 0640u);
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"files.pd", "store", "up.bbs"}));
  // The temporary file must be gone not only from the current directory, which the list above
  // covers, but also from beside the real file.
  EXPECT_FALSE(dir.exists("store/tempfile.xxx"));
}

// A link whose file is not there yet: the run makes that file and the link
// stays, as a write through the link would.
TEST(PdUpdate, DanglingSymlinkPdGetsItsTargetMade) {
  if (windows_build()) GTEST_SKIP() << "POSIX hosts only: symbolic links";
  TempDir dir;
  dir.write("up.bbs", kListing);
  ASSERT_EQ(mkdir(dir.file("store").c_str(), 0755), 0);
  ASSERT_EQ(symlink("store/target.pd", dir.file("files.pd").c_str()), 0);
  RunResult r = run_zymbo({"/PD=files.pd", "/FB=up.bbs"}, dir.path);
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and report a regular file even with the
  // link intact.
  ASSERT_EQ(lstat(dir.file("files.pd").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
  EXPECT_TRUE(dir.exists("store/target.pd"));
  // Read through the link, so this also shows that the link still leads to the file that was made.
  EXPECT_EQ(dir.read("files.pd"), kEntries);
}

TEST(PdUpdate, HardLinkedPdRewrittenInPlace) {
  TempDir dir;
  dir.write("up.bbs", kListing);
  dir.write("files.pd", "; c\r\nOLD\r\n");
  // Both names now stand for one file. If the update renamed a new file over files.pd, other.pd
  // would keep the old lines and the two would part.
  ASSERT_EQ(link(dir.file("files.pd").c_str(), dir.file("other.pd").c_str()), 0);
  ino_t ino = inode_of(dir.file("files.pd"));
  RunResult r = run_zymbo({"/PD=files.pd", "/P", "/AC", "/FB=up.bbs"}, dir.path);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.read("files.pd"), "; c\r\n" + kEntries + "OLD\r\n");
  EXPECT_EQ(dir.read("other.pd"), "; c\r\n" + kEntries + "OLD\r\n");
  // The same inode shows that the bytes were written into the existing file. Equal contents alone
  // would also fit two separate copies.
  EXPECT_EQ(inode_of(dir.file("files.pd")), ino);
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"files.pd", "other.pd", "up.bbs"}));
}

// A PD file that is also an input listing is read as it was before the run:
// nothing of the run's own output comes back in.
TEST(PdUpdate, PdFileAlsoNamedAsListing) {
  const std::string old = "X.ZIP X.ZIP ' ' desc\r\n";
  // Read as a listing line, the old entry has the name X.ZIP and everything after it as its
  // description. The new entry is therefore the usual start "X.ZIP X.ZIP ' ' " followed by "X.ZIP
  // ' ' desc".
  const std::string as_listing = "X.ZIP X.ZIP ' ' X.ZIP ' ' desc\r\n";
  struct Case {
    const char* mode;
    std::string expected;
  };
  // The PD file is named as the first listing, so its entry comes before those of up.bbs in both
  // modes. The old line itself stays once, at the top with /A and at the bottom with /P.
  for (const Case& c :
       {Case{"/A", old + as_listing + kEntries}, Case{"/P", as_listing + kEntries + old}}) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    dir.write("up.bbs", kListing);
    dir.write("files.pd", old);
    RunResult r = run_zymbo({"/PD=files.pd", c.mode, "/FB=files.pd", "/FB=up.bbs"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dir.read("files.pd"), c.expected);
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"files.pd", "up.bbs"}));
  }
}
