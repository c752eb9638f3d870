#include "run/help.h"

#include <cstddef>
#include <iterator>
#include <string_view>

#include "core/messages.h"
#include "host/dos_stream.h"
#include "host/host.h"
#include "listing/kinds.h"
#include "pd/placement.h"

namespace zymbo {

// Both version_line() and version_text() take the number from here, so the two cannot differ.
const char kVersion[] = "1.2";

namespace {

// A row beginning with '|' continues the row before it; in a head row the
// first '|' ends the short text.
constexpr const char* kHelpRows[] = {
    "Arguments :",
    " /FB=files.bbs    FB file.|  The  /FB= option  specifies  the",
    "|                    name  of a file formatted in the  manner",
    "|                    described for an FB file.",
    " /FL=flea.log     FL file.|  The  /FL= option  specifies  the",
    "|                    name  of a file formatted in the  manner",
    "|                    described for an FL file.",
    " /DD=dosdir.txt   DD file.|  The  /DD= option  specifies  the",
    "|                    name  of a file formatted in the  manner",
    "|                    described for an DD file.",
    " /CD=cdromdir.txt CD file.|  The  /CD= option  specifies  the",
    "|                    name  of a file formatted in the  manner",
    "|                    described for a CD file.",
    " /PD=pseudo.dir   PD file.|  The  /PD= option  specifies  the",
    "|                    name of a file formatted in a number  of",
    "|                    possible   ways,  controlled  by   other",
    "|                    options. In general, however, it means a",
    "|                    file  formatted in the manner  described",
    "|                    for PD files.",
    " /SD              Supresses  Duplicate.| The second  copy  of",
    "|                    the  file name, which is output  by  de-",
    "|                    fault, is supressed. Thus, giving only a",
    "|                    single file name on each output line.",
    " /SQ              Supress  Quotes.| The ' '  (quotes),  which",
    "|                    are output by default, are supressed.",
    " /A               Append.|  Results are added to the  end  of",
    "|                    the  PD  file. This is the  default  and",
    "|                    need not be specified.",
    " /P               Prepend.|  Results are added to the  begin-",
    "|                    ning of the PD file, pushing those lines",
    "|                    aready  there  towords the end.  The  /P",
    "|                    option  is  not allowed unless  /PD=  is",
    "|                    specified.",
    " /AC              After Comments.|  Normally a prepend opera-",
    "|                    tion  (/P) adds the new lines to the  PD",
    "|                    file at the very beginning, even  before",
    "|                    any comments that may begin the PD file.",
    "|                    When  the /AC option is  specified,  the",
    "|                    new  information is added to the  begin-",
    "|                    ning  of the PD file AFTER any  comments",
    "|                    that may begin that file, but BEFORE the",
    "|                    first  data line. The /AC option is  not",
    "|                    allowed unless /P is specified.",
    " /CC              Copy  Comments.|  Normally, comments in  FB",
    "|                    and  FL files are ignored by  this  pro-",
    "|                    gram,  and  thus do not  appear  in  the",
    "|                    output.  If the /CC option is  included,",
    "|                    these  comments are copied unchanged  to",
    "|                    the  output.",
    " /ST              Supress Truncation.| Normally, the descrip-",
    "|                    tion  part of the lines from the FB  and",
    "|                    FL files are truncated at 40 characters.",
    "|                    If  the /ST option is given, the  entire",
    "|                    description is kept.",
    " /COL             Columns.| Normally, this program outputs  a",
    "|                    single  space between each part  of  the",
    "|                    output  line.  If /COL is given,  spaces",
    "|                    will be padded into the output to  cause",
    "|                    neat columns to be produced.",
    " /BA              Blank  After.|   This option adds  a  blank",
    "|                    line starting with a semicolon after the",
    "|                    results. Using  this option and /NG will",
    "|                    let you maintain a PD  file  with  blank",
    "|                    lines before and after ;+ comments.",
    " /N=note          Note.| This option must be the last on  the",
    "|                    command  line.  It causes  remainder  of",
    "|                    the  command  line, beginning  with  the",
    "|                    first  character after the =,to be  sent",
    "|                    to the PD file before any other informa-",
    "|                    tion  is  added to that  file.   If  the",
    "|                    three  character sequence $d$ or $D$  is",
    "|                    included  in this note, it  is  replaced",
    "|                    with  the system date. If  this  comment",
    "|                    begins with ;+, and both the /P and  /AC",
    "|                    options  have been given, then the  pro-",
    "|                    gram  will  consider the  first  comment",
    "|                    line in the PD file which begins with ;+",
    "|                    to be a data line and will add it's  new",
    "|                    informat before that comment line.",
    " /NG=note         Note  Gap.| This option works precisely  as",
    "|                    the /N= option EXCEPT that an blank line",
    "|                    starting with a semicolon is added after",
    "|                    the note.",
};
// Counts continuation rows too, since page lengths are measured in screen lines.
constexpr size_t kHelpRowCount = std::size(kHelpRows);

// Whether a head row begins with " /NAME" and then `next`.
constexpr bool has_head_row(std::string_view name, char next) {
  for (std::string_view row : kHelpRows) {
    // The size test comes first because it keeps the index of `next` inside the row. Testing that
    // character tells a name from a longer one: for "A", the row " /AC" has 'C' at index 3 where a
    // blank is wanted, so only " /A " matches.
    if (row.size() > name.size() + 2 && row.substr(0, 2) == " /" &&
        row.substr(2, name.size()) == name && row[name.size() + 2] == next) {
      return true;
    }
  }
  return false;
}

// Every row of the option tables has its text here.
constexpr bool every_option_has_help() {
  // A listing kind takes a value, so its name must be followed by '='; the entry and placement
  // options below take none and need a blank. /PD= and /BA are in none of these three tables, so
  // their rows are not checked here.
  for (const KindRules& k : kKinds) {
    if (!has_head_row(k.name, '=')) return false;
  }
  for (const EntryOption& e : kEntryOptions) {
    if (!has_head_row(e.name, ' ')) return false;
  }
  for (const PlacementOption& p : kPlacementOptions) {
    if (!has_head_row(p.name, ' ')) return false;
  }
  return true;
}
// A row added to one of the tables without its help text stops the build here.
static_assert(every_option_has_help(), "an option of the tables has no help rows");

// The full screen pauses after whole options only, each page as many as fit
// in kPageRows, so that no page outgrows a 25-line screen (the line above
// the page and the prompt below it take the other two).
constexpr size_t kPageRows = 23;

// The last row of each page that another page follows. There can be no more ends than rows, so the
// array cannot overflow.
struct PageEnds {
  size_t rows[kHelpRowCount] = {};  // counted from 1
  size_t count = 0;
};

// Fills pages greedily, an option with its continuation rows at a time. The heading and the
// options up to /SD take 1 + 12 + 6 + 4 = 23 rows, so /SQ with its 2 would make 25 and the first
// page ends at row 23. The next one closes at row 43 with only 20 rows, as /CC needs 6 more.
constexpr PageEnds page_ends() {
  PageEnds ends;
  size_t filled = 0;
  for (size_t row = 0; row < kHelpRowCount;) {
    size_t next = row + 1;
    while (next < kHelpRowCount && kHelpRows[next][0] == '|') ++next;
    // Without the test for an empty page, an option longer than kPageRows would record an end
    // before any row was placed; as it is, such an option gets a page of its own.
    if (filled != 0 && filled + (next - row) > kPageRows) {
      // `row` is the index from 0 of the option that did not fit, which is also the number,
      // counted from 1, of the row before it.
      ends.rows[ends.count++] = row;
      filled = 0;
    }
    filled += next - row;
    row = next;
  }
  // The last page is not recorded, so no prompt follows the final row.
  return ends;
}
constexpr PageEnds kPageEnds = page_ends();

// Takes the row's number counted from 1, as PageEnds holds it.
bool ends_a_page(size_t row) {
  for (size_t i = 0; i < kPageEnds.count; ++i)
    if (row == kPageEnds.rows[i]) return true;
  return false;
}

// The width is needed again to blank the prompt out, so the assertion below ties it to the text;
// the 1 taken off there is the closing NUL.
constexpr size_t kPromptWidth = 45;
const char kPrompt[] = "--Press Enter for more, ^C or BREAK to quit--";
static_assert(sizeof(kPrompt) - 1 == kPromptWidth);

const char kHint[] = "Try  ZYMBO /HELP for more complete information.\n";

// What the DOS help cannot say: how a shell on Linux passes these options.
// Only --help shows it; /HELP and the short help stay as they are.
#ifdef _WIN32
const char kShellNotes[] = "";
#else
const char kShellNotes[] =
    "\n"
    "On Linux (man zymbo tells more):\n"
    "  Put each option that holds a backslash, ; or $ in single quotes:\n"
    "    zymbo /PD=FILES.PD '/FB=incoming\\upload.bbs' '/NG=;+ New $d$'\n"
    "  Paths are DOS paths: backslashes between their parts, and a\n"
    "  leading one for the root: '/PD=\\srv\\bbs\\FILES.PD'. A / or a blank\n"
    "  ends a value: for a Linux path in $f write\n"
    "    \"/FB=$(printf %s \"$f\" | tr / '\\\\')\"\n"
    "  and cd first into a directory whose path holds a blank.\n"
    "  The short help means the command line could not be read: see\n"
    "  WHEN YOU SEE THE SHORT HELP in man zymbo.\n";
#endif

std::string version_line() {
  return std::string("ZYMBO version ") + kVersion + " - Nettlewick\n";
}

// The row as it is shown, with its line end; nothing for a continuation row
// of the short form.
std::string help_line(bool full, std::string_view text) {
  // An empty result means "print nothing". It cannot be mistaken for an empty row, which comes
  // back as a bare line end.
  if (!full && !text.empty() && text[0] == '|') return "";
  std::string line;
  for (char c : text) {
    // The bar itself is never shown. The short form cuts " /SQ              Supress  Quotes.| The
    // ..." after "Quotes.", while the full form drops the bar and keeps the rest.
    if (c == '|') {
      if (!full) break;
      continue;
    }
    line += c;
  }
  line += '\n';
  return line;
}

}  // namespace

// Skips the write for the continuation rows that the short form leaves out.
void print_help_line(bool full, std::string_view text) {
  std::string line = help_line(full, text);
  if (!line.empty()) write_error_text(line);
}

void pause_for_enter(bool full) {
  // Written to a file or a pipe, no one sees the prompt to press Enter.
  if (!full || !is_terminal(2)) return;
  write_error_text(kPrompt);
  // The end of standard input ends the wait too: no one is there to press Enter.
  DosReader& in = stdin_reader();
  // Reads up to the line end, not just one character, so that anything typed before Enter is used
  // up and does not answer the next prompt.
  for (int c = in.get(); c != -1 && c != '\n'; c = in.get()) {
  }
  // Overwrites the prompt's columns with blanks and goes back to the first one, so that no part of
  // the prompt is left beside a shorter row.
  write_error_text("\r" + std::string(kPromptWidth, ' ') + "\r");
}

void show_help(bool full) {
  write_error_text(version_line());
  // Counted from 1 to agree with ends_a_page(), hence the `row - 1` in the lookup.
  for (size_t row = 1; row <= kHelpRowCount; ++row) {
    print_help_line(full, kHelpRows[row - 1]);
    if (ends_a_page(row)) pause_for_enter(full);
  }
  // The hint has its own line end and help_line() adds another, so a blank line follows it.
  if (!full) print_help_line(false, kHint);
  // The help text is already written, so fail() gets an empty message.
  fail("");
}

std::string full_help_text() {
  std::string text = version_line();
  for (const char* row : kHelpRows) text += help_line(true, row);
  return text + kShellNotes;
}

std::string version_text() {
  return std::string("zymbo ") + kVersion + "\n";
}

}  // namespace zymbo
