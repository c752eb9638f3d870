#include "pd/journal.h"

#include <errno.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/messages.h"
#include "host/fd_io.h"
#include "host/interrupt.h"
#include "host/path.h"
#include "pd/run_files.h"

namespace zymbo {

namespace {

constexpr char kMagic[8] = {'Z', 'Y', 'M', 'B', 'O', '-', 'J', '3'};
// What every version's trailer ends with, before its version.
constexpr char kMagicStem[] = "ZYMBO-J";
constexpr char kMarkMagic[8] = {'Z', 'Y', 'M', 'B', 'O', '-', 'M', '1'};
constexpr char kMarkAttribute[] = "user.zymbo.journal";
constexpr uint64_t kPage = 4096;
// The smallest block a file system writes: after a power loss a page may be
// part new, part never written (zeros), at such a bound.
constexpr uint64_t kDiskBlock = 1024;
constexpr size_t kBlock = 256 * 1024;  // a multiple of kPage
// The trailer's fixed words: magic, new and old length, device, inode,
// page, count, the hash of the PD file's path, the identity (two words),
// the old content's hash, the PD file's origin (three: see file_origin);
// after the page hashes: the trailer's own hash, its length, magic.
constexpr size_t kHeadWords = 14, kFootWords = 3;
// read_trailer's answer for the trailer of another version.
constexpr int kOtherVersion = 10003;
// The mark's words: magic, identity (two), old length and hash, new length
// and hash, flags, the path's length; then the path, then the hash of it
// all. The new content's hash is known once the PD file holds it (it is
// taken on the way there, not in a pass of its own): kNewHashKnown.
constexpr size_t kMarkWords = 9;
constexpr uint64_t kNewHashKnown = 1;
// The longest path a run can open in one call (Linux's PATH_MAX).
constexpr size_t kPathMax = 4096;

struct Identity {
  uint64_t w[2] = {0, 0};
  bool operator==(const Identity&) const = default;
};

struct Trailer {
  uint64_t new_size = 0, old_size = 0, dev = 0, ino = 0, path = 0;
  uint64_t old_hash = 0;
  Identity id;
  FileOrigin origin;            // the PD file's
  std::vector<uint64_t> pages;  // hash of each page of the old content
};

struct Mark {
  Identity id;
  uint64_t old_size = 0, old_hash = 0, new_size = 0, new_hash = 0, flags = 0;
  std::string path;  // the journal's, at the time it was named
};

// Not a defence against anyone: it tells pages apart, and a torn trailer.
// Eight chains side by side, so that a page hashes at the speed of memory.
uint64_t hash_bytes(const char* p, size_t n, uint64_t seed = 0x9e3779b97f4a7c15u) {
  constexpr int kLanes = 8;
  uint64_t h[kLanes];
  for (int k = 0; k < kLanes; ++k) h[k] = (seed ^ n) + 0x243f6a8885a308d3u * uint64_t(k + 1);
  size_t i = 0;
  for (; i + 8 * kLanes <= n; i += 8 * kLanes) {
    for (int k = 0; k < kLanes; ++k) {
      uint64_t w;
      std::memcpy(&w, p + i + 8 * k, 8);
      h[k] = (h[k] ^ w) * 0xff51afd7ed558ccdu;
      h[k] ^= h[k] >> 29;
    }
  }
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    h[0] = (h[0] ^ w) * 0xff51afd7ed558ccdu;
    h[0] ^= h[0] >> 29;
  }
  for (; i < n; ++i) h[0] = (h[0] ^ static_cast<unsigned char>(p[i])) * 0x100000001b3u;
  uint64_t r = n;
  for (uint64_t x : h) {
    r = (r ^ x) * 0xc4ceb9fe1a85ec53u;
    r ^= r >> 32;
  }
  return r;
}

uint64_t words_hash(const std::vector<uint64_t>& w) {
  return hash_bytes(reinterpret_cast<const char*>(w.data()), w.size() * 8);
}

uint64_t word_of(const char (&magic)[8]) {
  uint64_t w;
  std::memcpy(&w, magic, 8);
  return w;
}

int read_exactly(int fd, char* p, size_t n, uint64_t at) {
  while (n > 0) {
    long got = read_at(fd, p, n, at);
    if (got < 0) return static_cast<int>(-got);
    if (got == 0) return EIO;  // shorter than it said
    p += got;
    n -= static_cast<size_t>(got);
    at += static_cast<uint64_t>(got);
  }
  return 0;
}

// The hash of each page of the first `limit` bytes at `fd` (all of them
// where `limit` is UINT64_MAX), and their length. 0 or the errno.
int hash_pages(int fd, uint64_t limit, std::vector<uint64_t>* pages, uint64_t* size) {
  static char buf[kBlock];
  pages->clear();
  uint64_t at = 0;
  for (bool end = false; !end && at < limit;) {
    // A whole block, however short the reads: a page must not be split.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kBlock, limit - at));
    size_t have = 0;
    while (have < want) {
      long got = read_at(fd, buf + have, want - have, at + have);
      if (got < 0) return static_cast<int>(-got);
      if (got == 0) {
        end = true;
        break;
      }
      have += static_cast<size_t>(got);
    }
    for (size_t p = 0; p < have; p += kPage) {
      pages->push_back(hash_bytes(buf + p, std::min<size_t>(kPage, have - p)));
    }
    at += have;
  }
  if (limit != UINT64_MAX && at != limit) return EIO;
  *size = at;
  return 0;
}

// The content's hash, from its pages' hashes and its length.
uint64_t content_hash(const std::vector<uint64_t>& pages, uint64_t size) {
  return hash_bytes(reinterpret_cast<const char*>(pages.data()), pages.size() * 8, size);
}

std::string encode_mark(const Mark& m) {
  std::vector<uint64_t> w = {word_of(kMarkMagic), m.id.w[0],  m.id.w[1], m.old_size,   m.old_hash,
                             m.new_size,          m.new_hash, m.flags,   m.path.size()};
  std::string s(reinterpret_cast<const char*>(w.data()), w.size() * 8);
  s += m.path;
  const uint64_t h = hash_bytes(s.data(), s.size());
  s.append(reinterpret_cast<const char*>(&h), 8);
  return s;
}

bool decode_mark(const std::string& s, Mark* m) {
  if (s.size() < kMarkWords * 8 + 8) return false;
  uint64_t w[kMarkWords], h;
  std::memcpy(w, s.data(), sizeof w);
  std::memcpy(&h, s.data() + s.size() - 8, 8);
  if (w[0] != word_of(kMarkMagic) || w[8] != s.size() - sizeof w - 8 ||
      hash_bytes(s.data(), s.size() - 8) != h) {
    return false;
  }
  m->id.w[0] = w[1];
  m->id.w[1] = w[2];
  m->old_size = w[3];
  m->old_hash = w[4];
  m->new_size = w[5];
  m->new_hash = w[6];
  m->flags = w[7];
  m->path = s.substr(sizeof w, w[8]);
  return !m->path.empty() && m->path[0] == '/';
}

// The trailer of a journal of `size` bytes (its real size: nothing read
// from it sizes anything beyond that): 0, EBADMSG where it has no whole
// one, kOtherVersion where it is another version's, or the errno of a
// failed read.
int read_trailer(int fd, uint64_t size, Trailer* t) {
  constexpr uint64_t kMin = (kHeadWords + kFootWords) * 8;
  if (size < kMin) return EBADMSG;
  uint64_t foot[kFootWords];
  if (int err = read_exactly(fd, reinterpret_cast<char*>(foot), sizeof foot, size - sizeof foot))
    return err;
  const uint64_t len = foot[1];
  if (foot[2] != word_of(kMagic) && std::memcmp(&foot[2], kMagicStem, sizeof kMagicStem - 1) == 0)
    return kOtherVersion;
  if (foot[2] != word_of(kMagic) || len < kMin || len > size || (len - kMin) % 8 != 0)
    return EBADMSG;
  // Its head first: a length that its own words do not bear out (a sparse
  // file, zeros where the head should be) sizes nothing.
  uint64_t head[kHeadWords];
  if (int err = read_exactly(fd, reinterpret_cast<char*>(head), sizeof head, size - len))
    return err;
  if (head[0] != word_of(kMagic) || head[5] != kPage || head[6] != (len - kMin) / 8 ||
      head[6] != (head[2] + kPage - 1) / kPage || head[1] != size - len) {
    return EBADMSG;
  }
  std::vector<uint64_t> words((len - sizeof foot) / 8);
  if (int err =
          read_exactly(fd, reinterpret_cast<char*>(words.data()), words.size() * 8, size - len))
    return err;
  if (words[0] != word_of(kMagic) || words[6] != words.size() - kHeadWords || words[5] != kPage ||
      words_hash(words) != foot[0]) {
    return EBADMSG;
  }
  t->new_size = words[1];
  t->old_size = words[2];
  t->dev = words[3];
  t->ino = words[4];
  t->path = words[7];
  t->id.w[0] = words[8];
  t->id.w[1] = words[9];
  t->old_hash = words[10];
  t->origin = FileOrigin{words[11], words[12], words[13]};
  t->pages.assign(words.begin() + kHeadWords, words.end());
  return t->new_size == size - len && t->pages.size() == (t->old_size + kPage - 1) / kPage
             ? 0
             : EBADMSG;
}

bool all_zero(const char* p, size_t n) {
  return std::all_of(p, p + n, [](char c) { return c == 0; });
}

// Whether the PD file at `pd_fd` (of `size` bytes) is as the cut-short
// rewrite may have left it: each page either the new content's or the
// old's (zeros past the old end), and a length between the two. A page
// that reaches past the old end may also hold new bytes up to a disk block's
// bound and zeros from there (blocks never written before a power loss).
// A failed read's errno, with *in_journal where it was the journal's.
int as_left(int pd_fd, uint64_t size, int journal_fd, const Trailer& t, bool* ok,
            bool* in_journal) {
  *ok = false;
  *in_journal = false;
  if (size < std::min(t.old_size, t.new_size) || size > std::max(t.old_size, t.new_size)) return 0;
  std::vector<char> now(kBlock), fresh(kBlock);
  for (uint64_t at = 0; at < size; at += kBlock) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, size - at));
    if (int err = read_exactly(pd_fd, now.data(), n, at)) return err;
    size_t have_new =
        at >= t.new_size ? 0 : static_cast<size_t>(std::min<uint64_t>(n, t.new_size - at));
    if (int err = read_exactly(journal_fd, fresh.data(), have_new, at)) {
      *in_journal = true;
      return err;
    }
    for (size_t p = 0; p < n; p += kPage) {
      const size_t len = std::min<size_t>(kPage, n - p);
      const char* page_now = now.data() + p;
      const uint64_t page = (at + p) / kPage;
      const uint64_t start = page * kPage;
      const size_t fresh_len = have_new > p ? std::min(len, have_new - p) : 0;
      if (fresh_len == len && std::memcmp(page_now, fresh.data() + p, len) == 0) continue;
      const size_t old_len =
          start < t.old_size ? static_cast<size_t>(std::min<uint64_t>(kPage, t.old_size - start))
                             : 0;
      if (old_len <= len && (old_len == 0 || hash_bytes(page_now, old_len) == t.pages[page]) &&
          all_zero(page_now + old_len, len - old_len)) {
        continue;
      }
      // New bytes, then zeros from a block bound at or past the old end.
      if (start + len > t.old_size) {
        size_t zeros = len;
        while (zeros > 0 && page_now[zeros - 1] == 0) --zeros;
        size_t cut = std::max<size_t>(zeros, old_len);
        cut = static_cast<size_t>((cut + kDiskBlock - 1) / kDiskBlock * kDiskBlock);
        if (cut < len && cut <= fresh_len && std::memcmp(page_now, fresh.data() + p, cut) == 0)
          continue;
      }
      return 0;
    }
  }
  *ok = true;
  return 0;
}

bool ends_with(const std::string& s, std::string_view end) {
  return s.size() > end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// Whether `name` is a journal's name (see journal_name) for a PD file of
// inode `ino`, given by any of its links; with `by_inode`, only the names
// of that inode.
bool is_journal_name(const std::string& name, uint64_t ino, bool by_inode) {
  if (!ends_with(name, kJournalSuffix)) return false;
  std::string_view id(name);
  id.remove_suffix(std::strlen(kJournalSuffix));
  const std::string zymbo = "zymbo-" + std::to_string(ino);
  if (id.substr(0, zymbo.size()) == zymbo) {
    id.remove_prefix(zymbo.size());
    return id.empty() || (id[0] == '-' && all_digits(id.substr(1)));
  }
  if (by_inode) return false;
  const size_t dot = id.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  id.remove_prefix(dot + 1);
  return is_run_id(id);
}

// The journal names of a PD file of inode `ino` (named `pd_name`, and
// `pd_file` on disk) in `dir`: its entries that are (`by_inode`: the
// zymbo-INODE ones only), or, where this user may not list it (a drop-box,
// where a run names its journal so), every zymbo-INODE name. Listed through
// `dir_fd` where the directory is held (the PD file's), not looked up again
// by its path. A listing that fails otherwise (an I/O error, no descriptor
// free) may hide a journal of any name: a refusal, which names the journal
// names to look for.
std::vector<std::string> journals_in(const std::string& pd_name, const std::string& pd_file,
                                     const std::string& dir, uint64_t ino, bool by_inode,
                                     int dir_fd = -1) {
  std::vector<std::string> names, found;
  const bool held = dir_fd >= 0 || dir_fd == kHereDir;
  if (int err = held ? list_dir_at(dir_fd, &names) : list_dir(dir, &names); err != 0) {
    if (err != EACCES) {
      const std::string here = dir == "." ? current_dir_path() : "";
      const std::string shown_dir = dir != "."     ? dir
                                    : here.empty() ? "the current directory"
                                                   : "the current directory (" + here + ")";
      const std::string inode_name = journal_name("", ino, 0, false);
      // A journal in the current directory is found by no run from
      // elsewhere: another directory is a way out only where none is here.
      const std::string advice =
          by_inode
              ? "Run again once it can be listed (a journal of " + pd_name + " there is named " +
                    inode_name + ")"
              : "Run again once it can be listed; or, if it holds no journal of " + pd_name + " (" +
                    inode_name + ", or a name of it with a process number and " + kJournalSuffix +
                    ", such as " + pd_file + ".123" + kJournalSuffix + "), from another directory";
      fail("Error with " + pd_name + ", " + shown_dir + " can't be listed (" + error_text(err) +
           "), and a journal of an update of it that was cut short may be there; " + pd_name +
           " is left as it is. " + advice + ".\n");
    }
    names.clear();
    // Each takes the first one free, and a finished one frees its own: a
    // gap does not end them.
    for (int n = 0; n < 1000; ++n) names.push_back(journal_name("", ino, n, false));
  }
  for (const std::string& n : names)
    if (is_journal_name(n, ino, by_inode)) found.push_back(dir == "." ? n : join_path(dir, n));
  return found;
}

// The path of a journal as messages name it: by its name alone where it
// lies in the current directory.
std::string shown(const std::string& path, const std::string& here) {
  if (!here.empty() && dir_of(path) == here) return base_of(path);
  return path;
}

std::string where_of(const std::string& shown_name) {
  return shown_name.find('/') == std::string::npos ? " in the current directory" : "";
}

// A journal candidate, opened and checked before any byte of it is read.
struct Candidate {
  int fd = -1;
  Trailer t;
  std::string why;              // why it cannot be used ("can't be read..."); "" when it can
  int err = 0;                  // the errno where it can't be read
  bool open_to_others = false;  // others may write it
  bool present = false;
  std::string other;   // what is at its name where that is no file ("a FIFO"), else ""
  std::string advice;  // what to do where it is not "run as its owner or from its directory"
};

constexpr char kDamaged[] = "is damaged or incomplete";

// What is at `path`, which is not a regular file, as a message names it.
std::string what_is_at(const std::string& path) {
  FileInfo info;
  if (stat_at(kHereDir, path, &info) != 0) return "something that is not a file";
  if (info.is_link) return "a symbolic link";
  if (info.is_dir) return "a directory";
  if (info.is_fifo) return "a FIFO";
  if (info.is_socket) return "a socket";
  return info.is_regular ? "a file" : "a device";
}

// Opens the journal at `path` (never through a link, never blocking), and
// checks, before a byte of it is read, that this user or root made it and
// no one else may write it; then reads its trailer.
Candidate open_journal(const std::string& path) {
  Candidate c;
  // Never a device or a FIFO: the mark that names it may be anyone's.
  int held = open_regular_read(path);
  if (held == -kNotRegular) c.other = what_is_at(path);
  if (held == -ENOENT || held == -kNotRegular) return c;
  c.present = true;
  if (held < 0) {
    c.err = -held;
    c.why = "can't be read (" + error_text(c.err) + ")";
    return c;
  }
  FileInfo info;
  if (int err = fstat_fd(held, &info)) {
    close_fd(held);
    c.err = err;
    c.why = "can't be read (" + error_text(err) + ")";
    return c;
  }
  if (!info.is_regular) {
    close_fd(held);
    c.present = false;
    return c;
  }
  if ((info.uid != user_id() && info.uid != 0) || others_may_write(info)) {
    close_fd(held);
    c.why = "may have been written by another user";
    c.open_to_others = info.uid == user_id() || info.uid == 0;
    return c;
  }
  if (int err = read_trailer(held, info.size, &c.t)) {
    close_fd(held);
    if (err != EBADMSG && err != kOtherVersion) c.err = err;
    c.why = err == EBADMSG         ? kDamaged
            : err == kOtherVersion ? "was made by another version of this program"
                                   : "can't be read (" + error_text(err) + ")";
    if (err == kOtherVersion)
      c.advice = "Finish the update with the version of this program that made " + path;
    return c;
  }
  c.fd = held;
  return c;
}

// `other`: what is at the journal's name where that is no file (see
// Candidate), else ""; `advice`, where it is not to run as the journal's
// owner or from its directory.
[[noreturn]] void refuse(const std::string& pd_name, const std::string& pd_host_path,
                         const std::string& journal, const std::string& why,
                         const std::string& other = "", const std::string& advice = "") {
  const std::string gone = "; if it is gone for good, compare " + pd_name +
                           " with what it should hold, then remove its mark (setfattr -x " +
                           kMarkAttribute + " " + pd_host_path + ").\n";
  if (!other.empty()) {
    // No one made a journal there: whoever may write the PD file or that
    // directory may have put it there, and the journal may lie elsewhere.
    fail("Error with " + pd_name + ", an update of it was cut short, and its complete new " +
         "content should be in " + journal + ", but what is at that name is not a file (" + other +
         "); " + pd_name + " and " + journal + " are left as they are. If the journal was moved, " +
         "put it back at that name, or run from the directory it is in" + gone);
  }
  fail("Error with " + pd_name + ", an update of it was cut short, and its complete new content " +
       "is in " + journal + ", but " + why + "; " + pd_name + " and " + journal +
       " are left as they are. " +
       (advice.empty()
            ? "Run again as the user who made " + journal + ", or from the directory it is in"
            : advice) +
       gone);
}

// Without a mark, a journal that no run can use is all that stops the runs:
// once the PD file is checked, removing it is the way out for good. The
// one beside the PD file, by its inode's name, is that file's (`sure`); one
// in the current directory may be another PD file's, whose update its
// removal would lose.
std::string rid_of(const std::string& pd_name, const std::string& name, bool sure) {
  // A zymbo-INODE name tells only an inode number, which a PD file on
  // another disk, updated from this directory, may have too.
  const bool by_number = base_of(name).rfind("zymbo-", 0) == 0;
  return "compare " + pd_name + " with what it should hold, then remove " + name +
         (sure ? ""
          : by_number
              ? ", unless it is another PD file's journal (its name says only the inode number, "
                "which a PD file on another disk may have too: ask who else updates PD files "
                "from this directory)"
              : ", unless it is another PD file's journal (its name begins with that file's name)");
}

// Only a run from the current directory finds a journal without a mark
// there.
std::string from_here(const std::string& name) {
  return where_of(name).empty() ? "" : ", from this directory";
}

// Without a mark: what to do about the journal `name` of candidate `c`,
// which a run cannot use.
std::string unmarked_advice(const std::string& pd_name, const std::string& name, const Candidate& c,
                            bool sure) {
  const std::string rid = rid_of(pd_name, name, sure);
  if (c.why == kDamaged) return "No run can finish the update from it: " + rid;
  if (!c.advice.empty()) return c.advice + from_here(name) + "; if that can't be, " + rid;
  if (c.open_to_others) {
    return "If no one else changed it, take back the others' right to write " + name +
           ", then run again" + from_here(name) + "; else " + rid;
  }
  if (c.err != 0 && c.err != EACCES && c.err != EPERM)
    return "Run again once " + name + " can be read" + from_here(name) + "; if it never can be, " +
           rid;
  return "Run again as the user who made " + name + from_here(name) + "; if that can't be, " + rid;
}

// Without a mark: refuses the journal `name` of candidate `c`, which may
// hold the complete new content of the PD file's cut-short update but
// cannot be used, with what to do.
[[noreturn]] void refuse_unmarked(const std::string& pd_name, const std::string& name,
                                  const Candidate& c, bool sure) {
  fail("Error with " + pd_name + ", " + name + where_of(name) +
       " may hold the complete new content of an update of it that was cut short, but it " + c.why +
       "; " + pd_name + " and " + name + " are left as they are. " +
       unmarked_advice(pd_name, name, c, sure) + ".\n");
}

// Clears the PD file's mark and syncs it; a mark that stays would stop
// every later run, so failing here is a failure.
void clear_mark_or_fail(const std::string& pd_name, int lock_fd) {
  int err = clear_mark(lock_fd);
  if (err == 0) err = sync_fd(lock_fd);
  if (err) {
    fail("Error with " + pd_name + ", its mark of an update that was cut short can't be removed (" +
         error_text(err) + "); it is left as it is.\n");
  }
}

// Removes the journal at `path`, open at `fd`, and syncs its directory.
int remove_journal(const std::string& path, int fd) {
  // The check and the removal act on one held directory: by the path twice,
  // a directory on the way swapped for a link between them (by anyone who
  // may write its parent) would remove another file of that name.
  // Where the directory may not be read (a drop-box), by the path still.
  const std::string dir = dir_of(path), name = base_of(path);
  int held = kHereDir;
  if (dir != "." && !is_current_dir(dir)) held = open_dir(dir);
  int err = 0;
  if (held == kHereDir || held >= 0) {
    err = remove_own_entry(held, name, fd);
    if (held != kHereDir) close_fd(held);
  } else {
    err = remove_if_file(path.c_str(), fd);
  }
  // A directory this user may not open: its file system, through the
  // journal, still open.
  if (err == 0) err = sync_dir_through(dir_of(path), fd);
  return err;
}

// Finishes the rewrite from the journal open at `fd` (shown as `name`),
// where the PD file is as it may have left it; fails naming both otherwise.
// `marked`: the PD file bears a mark, which names the journal to every run.
void finish_from(const std::string& pd_name, int lock_fd, const std::string& pd_host_path,
                 const FileInfo& pd, int fd, const Trailer& t, const std::string& name,
                 bool marked) {
  const std::string where = where_of(name);
  const std::string both = "; " + pd_name + " and " + name + " are left as they are.";
  // Without a mark, the PD file may be torn, and only a run that finds the
  // journal again finishes it.
  auto torn_unread = [&](int code) {
    if (marked) report_file_error(pd_name, kMayRead, code);
    fail(file_error_text(pd_name, kMayRead, code) + name + where +
         " may hold the complete new content of an update of " + pd_name + " that was cut short" +
         both + " Run again once " + pd_name + " can be read" + from_here(name) + ".\n");
  };
  int reader = open_held_read(lock_fd, pd_host_path);
  if (reader < 0) torn_unread(dos_error_code(-reader));
  bool ok = false, in_journal = false;
  int err = as_left(reader, pd.size, fd, t, &ok, &in_journal);
  close_fd(reader);
  if (err && in_journal) {
    Candidate c;
    c.err = err;
    c.why = "can't be read (" + error_text(err) + ")";
    if (marked) refuse(pd_name, pd_host_path, name, "it " + c.why);
    refuse_unmarked(pd_name, name, c, true);
  }
  if (err) torn_unread(dos_error_code(err));
  if (!ok) {
    fail("Error with " + pd_name + ", it was changed since an update of it was cut short; " +
         "the complete new content of that update is in " + name + where + both + " Compare " +
         pd_name + " with what it should hold (" + name +
         " holds that update's new content, then a trailer of this program's), " +
         "put it right, then remove " + name +
         (marked ? " and the mark (setfattr -x " + std::string(kMarkAttribute) + " " +
                       pd_host_path + ")."
                 : ".") +
         "\n");
  }
  // What is left where the PD file cannot be written (`unread`: where the
  // journal cannot be read): the journal, for the next run that finds it.
  auto incomplete = [&](int code, int e, bool unread) {
    const std::string until = unread
                                  ? name + " can be read"
                                  : pd_name + " can be written (make room, where the disk is full)";
    fail(file_error_text(pd_name, kMayWrite, code) + pd_name +
         " is incomplete: its complete new content is still in " + name + where +
         std::string(" (") + error_text(e) + ")." + " Run again" + (marked ? "" : from_here(name)) +
         " once " + until + ": that run finishes the update from " + name +
         (marked || where.empty() ? ""
                                  : "; a run from another directory finds no " + name +
                                        ", and would build on " + pd_name + " as it is") +
         ".\n");
  };
  int writer = open_held_write(lock_fd, pd_host_path);
  if (writer < 0) {
    if (marked) report_host_error(pd_name, kMayWrite, -writer);
    incomplete(dos_error_code(-writer), -writer, false);
  }
  hold_interrupts();
  err = 0;
  bool unread = false;
  static char buf[kBlock];
  for (uint64_t at = 0; err == 0 && at < t.new_size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, t.new_size - at));
    err = read_exactly(fd, buf, n, at);
    unread = err != 0;
    if (err == 0) err = write_at(writer, buf, n, at);
    at += n;
  }
  if (err == 0) err = truncate_fd(writer, t.new_size);
  if (err == 0) err = sync_fd(writer);
  int cerr = close_fd(writer);
  release_interrupts();
  if (err == 0) err = cerr;
  if (err) incomplete(kAccessDenied, err, unread);
  write_error_text("Note: an update of " + pd_name + " was cut short; it is finished now from " +
                   name + where + ", which held its complete new content.\n");
}

// A PD file on a file system without marks: its journal is looked for
// beside it, by its inode, then in the current directory, by the PD file's
// inode on its device or, where the disk came back under another device
// number, at the same path.
void finish_unmarked(const std::string& pd_name, int lock_fd, int pd_dir_fd,
                     const std::string& pd_host_path, const FileInfo& pd) {
  // Beside the PD file, the journals named by its inode: those of other PD
  // files there are no concern of this run.
  std::vector<std::string> names =
      journals_in(pd_name, base_of(pd_host_path), dir_of(pd_host_path), pd.ino, true, pd_dir_fd);
  const size_t beside = names.size();
  for (const std::string& n : journals_in(pd_name, base_of(pd_host_path), ".", pd.ino, false))
    names.push_back(n);
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    Candidate c = open_journal(name);
    if (!c.present) continue;
    if (c.fd < 0) {
      // Root's journals count as this user's own (a run from cron): one
      // that cannot be read may be this PD file's, and building on the
      // file it would finish loses that update for good. So may a damaged
      // one beside it under its inode's name: no other PD file's journal
      // goes there.
      if (c.why != kDamaged || i < beside) refuse_unmarked(pd_name, name, c, i < beside);
      continue;
    }
    // One beside the PD file is on its disk, whatever device number or
    // mount point that disk came back under: its inode says which file.
    if (c.t.ino != pd.ino || (i >= beside && c.t.dev != pd.dev &&
                              c.t.path != hash_bytes(pd_host_path.data(), pd_host_path.size()))) {
      close_fd(c.fd);
      continue;
    }
    finish_from(pd_name, lock_fd, pd_host_path, pd, c.fd, c.t, name, false);
    int err = remove_journal(name, c.fd);
    close_fd(c.fd);
    // Left, it would be finished again, or, once a run that did not see it
    // has changed the PD file, refused for ever.
    if (err) {
      fail("Error with " + name + ", it could not be removed (" + error_text(err) + "); " +
           pd_name + " holds its content now and is left as it is. Remove " + name +
           " if it is still there, then run again: this run's own update was not made.\n");
    }
    return;
  }
}

// Where the file system keeps no marks: the journal beside the PD file,
// where every run for it looks first, under a name of its inode
// (zymbo-INODE.new), so that a run given any of its links there finds it:
// a second name of tempfile.xxx, or a copy where the current directory is
// on another file system. Made and registered with no interrupt between.
// Its path, and in *fd its descriptor; "" where the directory cannot take
// it (the journal then stays in the current directory).
std::string journal_beside(const RewriteTarget& t, int temp_hold, int* fd) {
  const std::string dir = dir_of(t.file_path);
  for (int n = 0; n < 1000; ++n) {
    const std::string path = join_path(dir, journal_name("", t.old.ino, n, false));
    if (!fits_run_files(path)) return "";
    hold_interrupts();
    int err = link_new(kTempName, path);
    bool added = err == 0 && add_run_file_held(path, temp_hold);
    release_interrupts();
    if (err == EEXIST) continue;
    if (err == 0 && added) {
      *fd = temp_hold;
      return path;
    }
    if (err == 0) (void)remove_file(path);
    if (err != EXDEV) return "";
    hold_interrupts();
    int copy = create_new(path, 0600);
    added = copy >= 0 && add_run_file_held(path, copy);
    release_interrupts();
    if (copy == -EEXIST) continue;
    if (copy < 0) return "";
    if (!added || copy_fd(temp_hold, copy) != 0 || sync_fd(copy) != 0) {
      (void)remove_if_file(path.c_str(), copy);
      forget_run_file(path);
      close_fd(copy);
      return "";
    }
    *fd = copy;
    return path;
  }
  return "";
}

}  // namespace

void tap_old_pages(void* old_pages, const char* p, size_t n) {
  OldPages& o = *static_cast<OldPages*>(old_pages);
  o.size += n;
  if (!o.carry.empty()) {
    const size_t take = std::min<size_t>(n, kPage - o.carry.size());
    o.carry.append(p, take);
    p += take;
    n -= take;
    if (o.carry.size() < kPage) return;
    o.pages.push_back(hash_bytes(o.carry.data(), kPage));
    o.carry.clear();
  }
  for (; n >= kPage; p += kPage, n -= kPage) o.pages.push_back(hash_bytes(p, kPage));
  o.carry.assign(p, n);
}

std::string journal_name(const std::string& stem, uint64_t ino, int n, bool listable) {
  if (listable) return own_file_name(stem, n, kJournalSuffix);
  return "zymbo-" + std::to_string(ino) + (n > 0 ? "-" + std::to_string(n) : "") + kJournalSuffix;
}

void finish_cut_short_rewrite(const std::string& pd_name, int lock_fd, int pd_dir_fd,
                              const std::string& pd_host_path) {
  FileInfo pd;
  if (int err = fstat_fd(lock_fd, &pd)) report_host_error(pd_name, kMayRead, err);
  std::string raw;
  int err = read_mark(lock_fd, &raw);
  if (err == ENODATA) return;  // no rewrite under way: a journal no mark names proves nothing
  if (err == EOPNOTSUPP) return finish_unmarked(pd_name, lock_fd, pd_dir_fd, pd_host_path, pd);
  if (err) {
    fail("Error with " + pd_name + ", its mark, which tells whether an update of it was cut " +
         "short, can't be read (" + error_text(err) + "); it is left as it is.\n");
  }
  Mark m;
  if (!decode_mark(raw, &m)) {
    fail("Error with " + pd_name + ", it bears a mark of an update that was cut short, but the " +
         "mark is damaged or of another version; it is left as it is. Compare it with what it " +
         "should hold, then remove the mark (setfattr -x " + kMarkAttribute + " " + pd_host_path +
         ").\n");
  }
  std::string here;
  here = current_dir_path();
  const std::string journal = shown(m.path, here);

  // Whole, old or new, by the mark's own hashes.
  int reader = open_held_read(lock_fd, pd_host_path);
  if (reader < 0) report_host_error(pd_name, kMayRead, -reader);
  std::vector<uint64_t> pages;
  uint64_t size = 0;
  FileOrigin origin;
  err = file_origin(reader, &origin);
  if (err == 0) err = hash_pages(reader, UINT64_MAX, &pages, &size);
  close_fd(reader);
  if (err) report_host_error(pd_name, kMayRead, err);
  const uint64_t hash = content_hash(pages, size);
  const bool is_new = (m.flags & kNewHashKnown) && size == m.new_size && hash == m.new_hash;
  const bool is_old = size == m.old_size && hash == m.old_hash;

  // The journal with the mark's identity: where the mark names it, then in
  // the current directory, then beside the PD file.
  // Each by its full path where the current directory's is known, so that
  // none is tried twice.
  std::vector<std::string> paths = {m.path};
  for (const std::string& dir : {std::string("."), dir_of(pd_host_path)}) {
    for (const std::string& p : journals_in(pd_name, base_of(pd_host_path), dir, pd.ino, dir != ".",
                                            dir != "." ? pd_dir_fd : -1)) {
      const std::string full = dir == "." && !here.empty() ? join_path(here, p) : p;
      if (std::find(paths.begin(), paths.end(), full) == paths.end()) paths.push_back(full);
    }
  }
  // Why the journal could not be used: where the mark names it, else the
  // first other journal of the PD file that could not be read.
  std::string why, why_other, other, advice;
  for (const std::string& path : paths) {
    Candidate c = open_journal(path);
    // Anyone who may read a marked file may copy its mark onto a file of
    // theirs: the journal must also be of this file, or a run for theirs
    // would use up the other file's journal. Its inode and origin stay
    // when the disk comes back elsewhere; the origin tells a file of the
    // same inode on another file system.
    if (c.fd >= 0 && (!(c.t.id == m.id) || c.t.ino != pd.ino || !(c.t.origin == origin) ||
                      c.t.old_size != m.old_size || c.t.new_size != m.new_size)) {
      if (c.t.id == m.id && path == m.path) {
        why = "it was made for another PD file, and " + pd_name + " bears a copy of its mark";
        advice = "It is no journal of " + pd_name + ": leave it to a run for that other file";
      }
      close_fd(c.fd);
      continue;
    }
    if (c.fd < 0) {
      if (path == m.path) other = c.other;
      if (c.present && path == m.path) advice = c.advice;
      if (c.present && path == m.path) why = "it " + c.why;
      if (c.present && path != m.path && why_other.empty())
        why_other = "it is not where the mark names it, and " + shown(path, here) + " " + c.why;
      continue;
    }
    const std::string name = shown(path, here);
    if (!is_new && !is_old) finish_from(pd_name, lock_fd, pd_host_path, pd, c.fd, c.t, name, true);
    if (is_new || is_old) {
      write_error_text("Note: an update of " + pd_name + " was cut short " +
                       (is_new ? "once it was made" : "before it changed it") + "; " + name +
                       where_of(name) + ", a copy of its new content, is removed.\n");
    }
    err = remove_journal(path, c.fd);
    close_fd(c.fd);
    // The PD file is whole: a journal no mark names is only a leftover.
    if (err) {
      write_error_text("Note: " + name + " could not be removed (" + error_text(err) + "); " +
                       pd_name + " is whole, and it does no harm.\n");
    }
    clear_mark_or_fail(pd_name, lock_fd);
    return;
  }
  if (is_new || is_old) {
    write_error_text("Note: an update of " + pd_name + " was cut short " +
                     (is_new ? "once it was made" : "before it changed it") +
                     "; its mark, which named " + journal + ", is removed.\n");
    clear_mark_or_fail(pd_name, lock_fd);
    return;
  }
  if (why.empty()) why = why_other;
  if (why.empty() && !other.empty()) refuse(pd_name, pd_host_path, journal, "", other);
  refuse(pd_name, pd_host_path, journal, why.empty() ? "it can't be found" : why, "", advice);
}

void rewrite_with_journal(const RewriteTarget& t, int temp_fd, int temp_hold, uint64_t size) {
  // The journal is owner-only: the next run trusts no journal others may write.
  FileInfo temp_info;
  if (fstat_fd(temp_fd, &temp_info) != 0) write_failed(kTempName);
  if (chmod_fd(temp_fd, temp_info.mode & 0600) != 0) write_failed(kTempName);

  // 1. The trailer, with the hashes of the old and the new content.
  Trailer tr;
  tr.new_size = size;
  tr.dev = t.old.dev;
  tr.ino = t.old.ino;
  tr.path = hash_bytes(t.file_path.data(), t.file_path.size());
  if (int err = random_bytes(tr.id.w, sizeof tr.id.w)) {
    fail("Error with " + t.name + ", no random identity for its rewrite (" + error_text(err) +
         "); nothing was changed.\n");
  }
  // One reader for the old pages (where the update did not hash them on
  // its way) and for the file system that holds the file.
  const int reader = open_held_read(t.lock_fd, t.file_path);
  int err = 0;
  if (t.seen && t.seen->size == t.old.size) {
    // As the update read it; a change since by another program shows as
    // such after a crash.
    tr.pages = t.seen->pages;
    if (!t.seen->carry.empty())
      tr.pages.push_back(hash_bytes(t.seen->carry.data(), t.seen->carry.size()));
    tr.old_size = t.seen->size;
  } else {
    if (reader < 0) report_host_error(t.name, kMayRead, -reader);
    err = hash_pages(reader, UINT64_MAX, &tr.pages, &tr.old_size);
    if (err) {
      close_fd(reader);
      report_host_error(t.name, kMayRead, err);
    }
  }
  tr.old_hash = content_hash(tr.pages, tr.old_size);
  err = reader < 0 ? -reader : file_origin(reader, &tr.origin);
  if (reader >= 0) close_fd(reader);
  if (err) {
    fail("Error with " + t.name + ", which file system holds it can't be told (" + error_text(err) +
         "); nothing was changed.\n");
  }
  {
    std::vector<uint64_t> words = {word_of(kMagic), tr.new_size, tr.old_size,     tr.dev,
                                   tr.ino,          kPage,       tr.pages.size(), tr.path,
                                   tr.id.w[0],      tr.id.w[1],  tr.old_hash,     tr.origin.kind,
                                   tr.origin.a,     tr.origin.b};
    words.insert(words.end(), tr.pages.begin(), tr.pages.end());
    const uint64_t hash = words_hash(words);
    const uint64_t len = (words.size() + kFootWords) * 8;
    words.push_back(hash);
    words.push_back(len);
    words.push_back(word_of(kMagic));
    if (write_at(temp_fd, reinterpret_cast<const char*>(words.data()), words.size() * 8, size))
      write_failed(kTempName);
  }
  if (sync_fd(temp_fd) != 0) write_failed(kTempName);
  if (close_fd(temp_fd) != 0) write_failed(kTempName);

  // 2. The mark, on disk before the journal has its name. It holds the
  // journal's full path: the name is chosen first, and where it is taken,
  // the mark is set again for the next.
  int fd = open_held_write(t.lock_fd, t.file_path);
  if (fd < 0) report_host_error(t.name, kMayWrite, -fd);
  std::string probe, here;
  bool marks = read_mark(fd, &probe) != EOPNOTSUPP;
  // A current directory whose path cannot be had is too long for a mark.
  if (marks) here = current_dir_path();
  err = marks && here.empty() ? ENAMETOOLONG : 0;
  int dir = open_dir(".");
  const bool listable = dir >= 0;
  if (dir >= 0) close_fd(dir);
  Mark m;
  m.id = tr.id;
  m.old_size = tr.old_size;
  m.old_hash = tr.old_hash;
  m.new_size = size;
  bool marked = false, named = false;
  std::string journal;
  int journal_fd = temp_hold;  // the journal's own descriptor: a copy's, or tempfile.xxx's
  auto undo = [&] {
    // A journal name that will not go stays registered: the failure exit
    // tries again, and names it.
    if (named && remove_if_file(journal.c_str(), journal_fd) == 0) {
      forget_run_file(journal);
      (void)sync_dir_through(dir_of(journal), journal_fd);
    }
    if (journal_fd != temp_hold) close_fd(journal_fd);
    forget_run_mark();
    if (marked && clear_mark(fd) == 0) (void)sync_fd(fd);
    close_fd(fd);
  };
  if (!marks) {
    journal = journal_beside(t, temp_hold, &journal_fd);
    named = !journal.empty();
  }
  for (int n = 0; !named && n < 1000; ++n) {
    journal = journal_name(base_of(t.file_path), t.old.ino, n, listable);
    if (marks) {
      if (err == 0) {
        m.path = join_path(here, journal);
        // A path no other run could open names nothing.
        if (m.path.size() >= kPathMax) err = ENAMETOOLONG;
      }
      if (err == 0) {
        // The file system keeps marks (read_mark said so): one that cannot
        // be set here is a refusal, or no run would find the journal.
        // Registered as it is set: an interrupt before the PD file changes
        // clears it.
        hold_interrupts();
        err = set_mark(fd, encode_mark(m));
        if (err == 0) add_run_mark_held(fd);
        release_interrupts();
      }
      if (err == E2BIG || err == ENOSPC || err == ERANGE || err == ENAMETOOLONG) {
        undo();
        fail("Error with " + t.name + ", it is rewritten in place and must name its journal, " +
             "but the mark that does so can't be set (" + error_text(err) +
             "): the current directory's path may be too long for it; run from a directory " +
             "with a shorter path, or make room. Nothing was changed.\n");
      }
      if (err == 0) {
        marked = true;
        err = sync_fd(fd);
      }
      if (err != 0) {
        const int e = err;
        undo();
        fail("Error with " + t.name + ", it can't be marked as being rewritten (" + error_text(e) +
             "); nothing was changed.\n");
      }
    }
    // 3. The name, made and registered with no interrupt between.
    hold_interrupts();
    err = link_new(kTempName, journal);
    if (err == 0 && !(named = add_run_file_held(journal, temp_hold))) {
      (void)remove_file(journal);
      err = ENAMETOOLONG;
    }
    release_interrupts();
    if (err != EEXIST) break;
    err = 0;
  }
  if (!named) {
    undo();
    write_failed(kTempName);
  }
  // Its name must be on disk before the PD file changes: a directory that
  // cannot be synced cannot hold a journal.
  if ((err = sync_dir_through(dir_of(journal), journal_fd))) {
    undo();
    report_host_error(journal, kMayWrite, err);
  }

  // 4. Space for the new length, then the overwrite.
  if (size > t.old.size) {
    err = reserve_fd(fd, size);
    if (err == EOPNOTSUPP) {
      write_error_text("Note: the file system of " + t.name +
                       " cannot reserve space ahead; it is rewritten in place all the same.\n");
    } else if (err != 0) {
      // What a reservation that failed halfway got is given back.
      (void)release_reserve(fd, t.old.size);
      undo();
      report_host_error(t.name, kMayWrite, err);  // nothing written yet
    }
  }
  // From here on the target is being changed: the journal stays until it
  // is whole again, and an interrupt waits for that.
  hold_interrupts();
  forget_run_file(journal);
  forget_run_mark();
  static char buf[kBlock];
  std::vector<uint64_t> fresh;  // the new content's pages, hashed on the way
  fresh.reserve(static_cast<size_t>((size + kPage - 1) / kPage));
  err = 0;
  for (uint64_t at = 0; err == 0 && at < size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, size - at));
    err = read_exactly(temp_hold, buf, n, at);
    if (err == 0) err = write_at(fd, buf, n, at);
    for (size_t p = 0; err == 0 && p < n; p += kPage)
      fresh.push_back(hash_bytes(buf + p, std::min<size_t>(kPage, n - p)));
    at += n;
  }
  if (err == 0) err = truncate_fd(fd, size);
  if (err == 0) err = sync_fd(fd);
  // Whole and synced: the mark learns the new content's hash, so that a run
  // that finds the journal gone (or out of its reach) can tell the PD file
  // whole. Then an interrupt that waited removes the journal too, and
  // leaves the mark, which the next run clears. Where the mark cannot learn
  // it, both stay: the next run finishes from the journal (rewriting what
  // is there) and clears them.
  int mark_err = 0;
  if (err == 0 && marked) {
    m.new_hash = content_hash(fresh, size);
    m.flags |= kNewHashKnown;
    mark_err = set_mark(fd, encode_mark(m));
    if (mark_err == 0) mark_err = sync_fd(fd);
  }
  if (err == 0 && mark_err == 0) {
    (void)add_run_file_held(journal, journal_fd);
    if (marked) add_run_mark_held(fd);
  }
  release_interrupts();
  if (err) {
    close_fd(fd);
    // Without a mark, only a run that looks where the journal lies finds
    // it: one beside the PD file every run, one in the current directory a
    // run from there alone.
    const std::string here = where_of(journal);
    fail(file_error_text(t.name, kMayWrite, kAccessDenied) + t.name +
         " is incomplete: its complete new content is in " + journal + here +
         ", and the next run for it" + (marked || here.empty() ? "" : " from this directory") +
         " finishes the update (" + error_text(err) + ")." +
         (marked ? ""
          : here.empty()
              ? " Run again once " + t.name + " can be written (make room, where the disk is full)."
              : " Run again from here once " + t.name +
                    " can be written (make room, where the disk is full): a run from another "
                    "directory finds no " +
                    journal + ", and would build on " + t.name + " as it is.") +
         "\n");
  }

  if (mark_err != 0) {
    write_error_text("The update of " + t.name + " was made, but its mark could not be updated (" +
                     error_text(mark_err) + "); the next run for it removes " + journal +
                     " and the mark.\n");
    if (journal_fd != temp_hold) close_fd(journal_fd);
    (void)close_fd(fd);
    return;
  }

  // 5. The journal goes, then 6. the mark.
  err = remove_journal(journal, journal_fd);
  forget_run_file(journal);
  if (journal_fd != temp_hold) close_fd(journal_fd);
  if (err != 0) {
    write_error_text("The update of " + t.name + " was made, but " + journal +
                     ", a copy of its new content, could not be removed (" + error_text(err) +
                     ").\n");
  }
  if (marked) {
    // Not synced: a mark that a power loss brings back holds the new
    // content's hash, and the next run finds the PD file new by it and
    // clears it.
    err = clear_mark(fd);
    if (err != 0) {
      write_error_text("The update of " + t.name + " was made, but its mark naming " + journal +
                       " could not be removed (" + error_text(err) +
                       "); the next run for it removes it.\n");
    }
  }
  forget_run_mark();
  if (int cerr = close_fd(fd)) {
    write_error_text("The update of " + t.name + " was made, but closing it failed (" +
                     error_text(cerr) + ").\n");
  }
}

}  // namespace zymbo
