/*
 * Builds and writes the text of the run's failure exits and help screens, and turns system error
 * numbers into the codes that the file error report words. Messages are composed with bare line
 * feeds and pass through one writer that makes them CR LF; only the pager prompt goes out raw. The
 * exits here meet in fail(), which writes, runs the registered cleanup once and leaves, so that
 * cleanup has to be registered before there is anything on disk to remove. The access checks only
 * return a code, and the caller decides whether to report it.
 */
#include "run/messages.h"

#include <errno.h>

#include <cstdlib>

#include "host/dos_path.h"
#include "host/dos_stream.h"
#include "host/file.h"

namespace zymbo {

namespace {

const char kVersion[] = "1.2";

// A row beginning with '|' continues the row before it; in a head row the
// first '|' ends the short text.
const char* const kHelpRows[] = {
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
// The page breaks in show_help are row numbers of this table, so a row added or removed means
// moving them together with this count.
static_assert(sizeof(kHelpRows) / sizeof(kHelpRows[0]) == 83);

// Null until a run registers its cleanup, and null again once fail() has taken it; a failure at
// either time skips the cleanup and just exits.
void (*g_cleanup)() = nullptr;

constexpr int kPromptWidth = 45;
const char kPrompt[] = "--Press Enter for more, ^C or BREAK to quit--";
// The pager blanks out exactly kPromptWidth columns, so the width must follow the prompt's text;
// the 1 taken off is the terminating NUL.
static_assert(sizeof(kPrompt) - 1 == kPromptWidth);

void write_raw_error(std::string_view s) {
  // Nothing is left to tell the user when standard error itself fails.
  (void)write_all(2, s.data(), s.size());
}

}  // namespace

// Expects bare line feeds: "a\n" goes out as "a\r\n", but a text that already held "\r\n" would
// get a second CR. The whole text is built first and handed over in one call.
void write_error_text(std::string_view text) {
  std::string out;
  // Room for eight added CRs before the string has to grow; a text with more line feeds still
  // works, at the cost of another allocation.
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  write_raw_error(out);
}

// Holds one handler: a later call replaces the earlier one, and null turns the cleanup off.
void set_failure_cleanup(void (*cleanup)()) {
  g_cleanup = cleanup;
}

// The message goes out before the cleanup, so it is seen even if the cleanup fails in turn. An
// empty message adds no text and still gives the cleanup and the failure status.
void fail(std::string_view message) {
  write_error_text(message);
  if (g_cleanup) {
    void (*cleanup)() = g_cleanup;
    g_cleanup = nullptr;  // a failure inside the cleanup must not loop
    cleanup();
  }
  // _Exit runs no destructors or atexit handlers and need not flush stdio buffers, so whatever
  // must happen before the end belongs in the cleanup.
  std::_Exit(kFailStatus);
}

// The row " /A               Append.|  Results are added" prints up to "Append." in the short
// form; the full form keeps both parts and drops the bar. The line feed is added here, so table
// rows carry none.
void print_help_line(bool full, std::string_view text) {
  if (!full && !text.empty() && text[0] == '|') return;
  std::string line;
  for (char c : text) {
    if (c == '|') {
      if (!full) break;
      continue;
    }
    line += c;
  }
  line += '\n';
  write_error_text(line);
}

// Input is consumed up to and including the line feed, so extra characters typed before Enter do
// not answer the next prompt.
void pause_for_enter(bool full) {
  if (!full) return;
  write_raw_error(kPrompt);
  // The end of standard input ends the wait too: no one is there to press Enter.
  DosReader& in = stdin_reader();
  for (int c = in.get(); c != -1 && c != '\n'; c = in.get()) {
  }
  // The first CR returns to column one, 45 spaces cover the prompt's width, and the second CR lets
  // the next row start at column one.
  write_raw_error("\r" + std::string(kPromptWidth, ' ') + "\r");
}

void show_help(bool full) {
  write_error_text(std::string("ZYMBO version ") + kVersion + " - Nettlewick\n");
  int row = 0;
  for (const char* text : kHelpRows) {
    print_help_line(full, text);
    ++row;
    // Each break falls between two options: after /SD, /AC and /BA. The first page is the version
    // line plus 23 rows, which with the prompt makes 25 lines.
    if (row == 23 || row == 43 || row == 64) pause_for_enter(full);
  }
  // The text brings its own line feed and print_help_line adds another, so an empty line follows
  // the hint.
  if (!full) print_help_line(false, "Try  ZYMBO /HELP for more complete information.\n");
  // Help leaves through the failure exit as well, so even /HELP ends with status 255 and runs the
  // cleanup.
  fail("");
}

// Numbers without a case pass through unchanged, so that file_error_text can still show an unusual
// one as "[error=N]".
int dos_error_code(int err) {
  switch (err) {
    case 0:
      return 0;
    case ENOENT:
      return kNoSuchFile;
    case ENOTDIR:
      return kPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return kAccessDenied;
    case EIO:
      return kGeneralFailure;
    default:
      return err;
  }
}

int check_access(std::string_view path, AccessMode mode) {
  return check_access(lookup_dos_path(path), mode);
}

// For a caller that already holds a lookup result. The lookup's own failure is answered first, so
// host_path is tested only after a lookup that succeeded; that success alone settles kExists.
int check_access(const DosLookup& found, AccessMode mode) {
  if (found.code != 0) return dos_error_code(found.code);
  if (mode == kExists) return 0;
  return dos_error_code(access_error(found.host_path, mode));
}

std::string operation_error_text(int number) {
  return "Operation error " + std::to_string(number) + ", get help\n";
}

// The operation matters only for kAccessDenied: "standard output" with kMayWrite gives "Error with
// standard output, file or directory can't be written."
std::string file_error_text(std::string_view name, int operation, int code) {
  std::string s = "Error with " + std::string(name) + ", ";
  switch (code) {
    case kPathNotFound:
      return s + "part of path is not a directory.\n";
    case kNoSuchFile:
      return s + "file or directory doesn't exist.\n";
    case kAccessDenied:
      s += "file or directory can't be ";
      switch (operation) {
        case kExists:
          return s + "found.\n";
        case kMayExamine:
          return s + "executed/examined.\n";
        case kMayWrite:
          return s + "written.\n";
        case kMayRead:
          return s + "read.\n";
        default:
          // A second line is added for values that have no wording: operation error 1 marks an
          // unknown operation, 2 an unknown code.
          return s + "[op=" + std::to_string(operation) + "].\n" + operation_error_text(1);
      }
    default:
      return s + "[error=" + std::to_string(code) + "].\n" + operation_error_text(2);
  }
}

void report_file_error(std::string_view name, int operation, int code) {
  fail(file_error_text(name, operation, code));
}

}  // namespace zymbo
