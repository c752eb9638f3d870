// Real published listings run through the program: every file of the corpus
// as every kind must convert cleanly, and a few files that show the awkward
// cases of real listings have parts of their output pinned byte for byte.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "listing/kinds.h"

using namespace zymbo_test;

namespace {

const char* const kSubdirs[] = {"fb", "fl", "dd", "cd"};

// "fb/name.txt" for every corpus file, sorted.
std::vector<std::string> corpus_files() {
  std::vector<std::string> files;
  for (const char* sub : kSubdirs) {
    if (DIR* d = opendir((corpus_dir() + "/" + sub).c_str())) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') files.push_back(std::string(sub) + "/" + e->d_name);
      }
      closedir(d);
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The listing name as given on the command line: a backslash path.
std::string dos_name(const std::string& file) {
  std::string s = file;
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

// The lines of a listing as the program reads them: up to a SUB, carriage
// returns dropped, split at line feeds (a last line without one counts).
std::vector<std::string> text_lines(const std::string& bytes) {
  std::string text = bytes.substr(0, bytes.find('\x1a'));
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    if (lf == std::string::npos) lf = text.size();
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

bool is_comment_line(const std::string& line) {
  return line.empty() || line[0] == ' ' || line[0] == '-' || line[0] == '.' || line[0] == ';';
}

// Splits an output line "N N ' ' D" into its name and description; false when
// the line does not have that form.
bool split_entry(const std::string& line, std::string* name, std::string* desc) {
  for (size_t p = line.find(" ' ' "); p != std::string::npos; p = line.find(" ' ' ", p + 1)) {
    if (p % 2 == 0) continue;
    size_t n = (p - 1) / 2;
    if (n > 0 && line[n] == ' ' && line.compare(0, n, line, n + 1, n) == 0) {
      *name = line.substr(0, n);
      *desc = line.substr(p + 5);
      return true;
    }
  }
  return false;
}

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

TEST(Corpus, EveryFileAsEveryKind) {
  if (!have_corpus()) GTEST_SKIP() << "no corpus at " << corpus_dir();
  std::vector<std::string> files = corpus_files();
  ASSERT_GE(files.size(), 15u) << "corpus not found under " << corpus_dir();
  for (const std::string& file : files) {
    const std::vector<std::string> in = text_lines(read_file(corpus_dir() + "/" + file));
    for (const zymbo::KindRules& kind : zymbo::kKinds) {
      const std::string option = "/" + std::string(kind.name) + "=";
      for (bool cc_st : {false, true}) {
        SCOPED_TRACE(file + " " + option + (cc_st ? " /CC /ST" : ""));
        std::vector<std::string> args = {option + dos_name(file)};
        if (cc_st) args.insert(args.end(), {"/CC", "/ST"});
        RunResult r = run_zymbo(args, corpus_dir());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");

        // Every line ends in CR LF and no other CR is written.
        std::vector<std::string> out;
        size_t start = 0;
        bool crlf = true;
        while (start < r.out.size()) {
          size_t lf = r.out.find('\n', start);
          if (lf == std::string::npos || lf == start || r.out[lf - 1] != '\r') {
            crlf = false;
            break;
          }
          std::string line = r.out.substr(start, lf - 1 - start);
          if (line.find('\r') != std::string::npos) crlf = false;
          out.push_back(line);
          start = lf + 1;
        }
        ASSERT_TRUE(crlf);

        // One output line per line with a name, plus each comment line with /CC.
        // Only a line that starts with a tab has no name, and only in FB and FL.
        size_t o = 0;
        for (const std::string& line : in) {
          const bool comment = is_comment_line(line);
          if (comment && !cc_st) continue;
          if (!comment && !kind.name_field && line[0] == '\t') continue;
          ASSERT_LT(o, out.size()) << "missing output for: " << line;
          const std::string& got = out[o++];
          if (comment) {
            EXPECT_EQ(got, line);
            continue;
          }
          std::string name, desc;
          ASSERT_TRUE(split_entry(got, &name, &desc)) << got;
          if (!kind.name_field) {
            EXPECT_EQ(name, upper(line.substr(0, line.find_first_of(" \t")))) << line;
          }
          if (!kind.description) {
            EXPECT_EQ(desc, "") << line;
          } else if (cc_st) {
            // The whole description: the end of its line.
            EXPECT_TRUE(line.size() >= desc.size() &&
                        line.compare(line.size() - desc.size(), desc.size(), desc) == 0)
                << line << " -> " << got;
          } else {
            EXPECT_LE(desc.size(), 40u) << got;
          }
        }
        EXPECT_EQ(o, out.size()) << "more output lines than listing lines";
      }
    }
  }
}

// Exact pieces of the output of chosen corpus files.
struct Pinned {
  const char* title;
  std::vector<std::string> args;  // the listing name is relative to the corpus
  std::string head;               // the output begins with this
  std::string tail;               // and ends with this
};

std::ostream& operator<<(std::ostream& os, const Pinned& c) {
  return os << c.title;
}

const Pinned kPinned[] = {
    // Win9x dir: header and '.'/'..' lines are comments, copied as they are with
    // /CC; names without extension; the totals at the end are comments.
    {"DirWithDotsAndTotals",
     {"/DD=dd\\qbasic-win9x-dir-4digit-year.txt", "/CC", "/COL"},
     " Volume in drive C is CDRIVE\r\n"
     " Directory of C:\\QBASIC\r\n"
     "\r\n"
     ".              <DIR>                 12-10-1996 21:14\r\n"
     "..             <DIR>                 23-07-2021  0:17\r\n"
     "2.MAT        2.MAT        ' ' \r\n"
     "2X.MAT       2X.MAT       ' ' \r\n"
     "A.MAT        A.MAT        ' ' \r\n"
     "AA.BAS       AA.BAS       ' ' \r\n",
     "X.BAS        X.BAS        ' ' \r\n"
     "              155 file(s)               823,045 bytes\r\n"
     "                2 dir(s)            262,144,000 bytes free\r\n"},
    {"DirWithoutComments",
     {"/DD=DD\\QBASIC-WIN9X-DIR-4DIGIT-YEAR.TXT", "/SD", "/SQ"},
     "2.MAT \r\n"
     "2X.MAT \r\n",
     "WPTOED.SPK \r\n"
     "X.BAS \r\n"},
    // A dir header without its leading blank is read as a file line.
    {"DirHeaderWithoutBlank",
     {"/DD=dd\\digger-dos7-dir-crlf-noblank-header.txt", "/CC"},
     "DIRECTORY.OF DIRECTORY.OF ' ' \r\n"
     ".              <DIR>            23-03-2019  6:58\r\n"
     "..             <DIR>            23-03-2019  6:56\r\n"
     "CONFIG.PAS CONFIG.PAS ' ' \r\n",
     ""},
    // CP/M names with a blank inside the field, tabs before the description,
    // and SUB record padding after the last line that gives no entry.
    {"CpmListWithSubPadding",
     {"/CD=cd\\walnut-cpm-mdm7-overlay-list-cpm-names-tabs-sub.txt", "/SD"},
     "MDM7XX.OVERLAY ' ' list as of 05/11/86\r\n"
     "LOCATE.YOURCOMPUTER ' ' system in the list to find the proper ov\r\n"
     "TO.USEWITHTHE ' ' various versions of MDM7xx.\r\n"
     "========================================================================== ' ' \r\n"
     "PREFERRED.VERS. ' ' Computer Description\t        Output Devi\r\n"
     "M7SS11-1.ASM ' ' Advanced Digital Super Sixer\r\n"
     "M7ALSPA..ASM ' ' Alspa Z-NET Computer\r\n"
     "M7ABC-1..ASM ' ' Archives Business Computer\r\n"
     "M7AC+4..ASM ' ' AppleCat II Overlay\r\n",
     "GET.NOANSWER ' ' or disconnected, call back in 5 minutes \r\n"
     "DENNIS RECLA ' ' \r\n"},
    // Tab-separated: name, TAB, [s] flag, TAB, description. Where the flag is
    // missing the first description word is skipped; lines that start with a
    // tab give nothing.
    {"TabSeparatedFlags",
     {"/FL=fl\\freyja-filelist-doc-tabs-s-flag-crlf.txt", "/ST"},
     "THIS THIS ' ' briefly describes each of the files included with Freyja2. \r\n"
     "THE THE ' ' marked with an [s] are included in the \"small\" version.\r\n"
     "CONVENTIONS: CONVENTIONS: ' ' \r\n"
     "README README ' ' general overview\r\n"
     "ANATOMY.TXT ANATOMY.TXT ' ' to write HP95LX applications\r\n"
     "ASCII.TXT ASCII.TXT ' ' chart\r\n"
     "C0S.ASM C0S.ASM ' ' startup code for use with the\r\n"
     "COPYING.DOC COPYING.DOC ' ' copying information\r\n",
     ""},
};

class CorpusPinned : public ::testing::TestWithParam<Pinned> {};

TEST_P(CorpusPinned, ExactHeadAndTail) {
  if (!have_corpus()) GTEST_SKIP() << "no corpus at " << corpus_dir();
  const Pinned& c = GetParam();
  RunResult r = run_zymbo(c.args, corpus_dir());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, c.head.size()), c.head);
  if (!c.tail.empty()) {
    ASSERT_GE(r.out.size(), c.tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - c.tail.size()), c.tail);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, CorpusPinned, ::testing::ValuesIn(kPinned),
                         [](const ::testing::TestParamInfo<Pinned>& info) {
                           return std::string(info.param.title);
                         });

}  // namespace
