#include "pd/journal.h"

#include <errno.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/messages.h"
#include "host/fd_io.h"
#include "host/interrupt.h"
#include "host/path.h"

namespace zymbo {

namespace {

constexpr char kMagic[8] = {'Z', 'Y', 'M', 'B', 'O', '-', 'J', '1'};
constexpr uint64_t kPage = 4096;
constexpr size_t kBlock = 256 * 1024;  // a multiple of kPage
// The fixed words: magic, new and old length, device, inode, page, count,
// the hash of the PD file's path; and after the page hashes: the trailer's
// own hash, its length, magic.
constexpr size_t kHeadWords = 8, kFootWords = 3;

struct Trailer {
  uint64_t new_size = 0, old_size = 0, dev = 0, ino = 0, path = 0;
  std::vector<uint64_t> pages;  // hash of each page of the old content
};

// Not a defence against anyone: it tells pages apart, and a torn trailer.
uint64_t hash_bytes(const char* p, size_t n, uint64_t h = 0x9e3779b97f4a7c15u) {
  h ^= n;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = (h ^ w) * 0xff51afd7ed558ccdu;
    h ^= h >> 29;
  }
  for (; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 0x100000001b3u;
  h ^= h >> 32;
  return h * 0xc4ceb9fe1a85ec53u;
}

uint64_t magic_word() {
  uint64_t w;
  std::memcpy(&w, kMagic, 8);
  return w;
}

std::string error_text(int err) {
  return std::strerror(err);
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

// The trailer of a journal of `size` bytes, if it has a whole one; where a
// read failed, its errno in *err (else 0).
bool read_trailer(int fd, uint64_t size, Trailer* t, int* err) {
  constexpr uint64_t kMin = (kHeadWords + kFootWords) * 8;
  *err = 0;
  if (size < kMin) return false;
  uint64_t foot[kFootWords];
  if ((*err = read_exactly(fd, reinterpret_cast<char*>(foot), sizeof foot, size - sizeof foot)))
    return false;
  const uint64_t len = foot[1];
  if (foot[2] != magic_word() || len < kMin || len > size || (len - kMin) % 8 != 0) return false;
  std::vector<uint64_t> words((len - sizeof foot) / 8);
  if ((*err =
           read_exactly(fd, reinterpret_cast<char*>(words.data()), words.size() * 8, size - len))) {
    return false;
  }
  if (words[0] != magic_word() || words[6] != words.size() - kHeadWords || words[5] != kPage ||
      hash_bytes(reinterpret_cast<const char*>(words.data()), words.size() * 8) != foot[0]) {
    return false;
  }
  t->new_size = words[1];
  t->old_size = words[2];
  t->dev = words[3];
  t->ino = words[4];
  t->path = words[7];
  t->pages.assign(words.begin() + kHeadWords, words.end());
  return t->new_size == size - len && t->pages.size() == (t->old_size + kPage - 1) / kPage;
}

// Whether the PD file at `pd_fd` (of `size` bytes) is as the cut-short
// rewrite may have left it: each page either the new content's or the
// old's (zeros past the old end), and a length between the two.
int as_left(int pd_fd, uint64_t size, int journal_fd, const Trailer& t, bool* ok) {
  *ok = false;
  if (size < std::min(t.old_size, t.new_size) || size > std::max(t.old_size, t.new_size)) return 0;
  std::vector<char> now(kBlock), fresh(kBlock);
  for (uint64_t at = 0; at < size; at += kBlock) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, size - at));
    if (int err = read_exactly(pd_fd, now.data(), n, at)) return err;
    size_t have_new =
        at >= t.new_size ? 0 : static_cast<size_t>(std::min<uint64_t>(n, t.new_size - at));
    if (int err = read_exactly(journal_fd, fresh.data(), have_new, at)) return err;
    for (size_t p = 0; p < n; p += kPage) {
      const size_t len = std::min<size_t>(kPage, n - p);
      const uint64_t page = (at + p) / kPage;
      bool is_new = p + len <= have_new && std::memcmp(now.data() + p, fresh.data() + p, len) == 0;
      // The old page, where the old file had one; past the old end a power
      // loss may leave the new length with pages never written: zeros.
      const uint64_t start = page * kPage;
      const size_t old_len =
          start < t.old_size ? static_cast<size_t>(std::min<uint64_t>(kPage, t.old_size - start))
                             : 0;
      bool is_old = old_len <= len &&
                    (old_len == 0 || hash_bytes(now.data() + p, old_len) == t.pages[page]) &&
                    std::all_of(now.data() + p + old_len, now.data() + p + len,
                                [](char c) { return c == 0; });
      if (!is_new && !is_old) return 0;
    }
  }
  *ok = true;
  return 0;
}

bool ends_with(const std::string& s, std::string_view end) {
  return s.size() > end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

std::string own_file_name(const std::string& stem, int n, const char* suffix) {
  std::string name = stem + "." + std::to_string(process_id());
  if (n > 0) name += "-" + std::to_string(n);
  return name + suffix;
}

std::string journal_name(const std::string& stem, uint64_t ino, int n, bool listable) {
  if (listable) return own_file_name(stem, n, kJournalSuffix);
  return "zymbo-" + std::to_string(ino) + (n > 0 ? "-" + std::to_string(n) : "") + kJournalSuffix;
}

int append_journal_trailer(int temp_fd, uint64_t content_size, int pd_read_fd, const FileInfo& pd,
                           const std::string& pd_path) {
  std::vector<uint64_t> words(kHeadWords);
  std::vector<char> buf(kBlock);
  uint64_t old_size = 0;
  for (;;) {
    long got = read_at(pd_read_fd, buf.data(), buf.size(), old_size);
    if (got < 0) return static_cast<int>(-got);
    if (got == 0) break;
    for (long p = 0; p < got; p += kPage) {
      words.push_back(hash_bytes(buf.data() + p, std::min<size_t>(kPage, got - p)));
    }
    old_size += static_cast<uint64_t>(got);
    // A short read mid-file would split a page: read on at page bounds only.
    if (got % kPage != 0) {
      got = read_at(pd_read_fd, buf.data(), 1, old_size);
      if (got < 0) return static_cast<int>(-got);
      if (got > 0) return EIO;
      break;
    }
  }
  words[0] = magic_word();
  words[1] = content_size;
  words[2] = old_size;
  words[3] = pd.dev;
  words[4] = pd.ino;
  words[5] = kPage;
  words[6] = words.size() - kHeadWords;
  words[7] = hash_bytes(pd_path.data(), pd_path.size());
  const uint64_t hash = hash_bytes(reinterpret_cast<const char*>(words.data()), words.size() * 8);
  const uint64_t len = (words.size() + kFootWords) * 8;
  words.push_back(hash);
  words.push_back(len);
  words.push_back(magic_word());
  return write_at(temp_fd, reinterpret_cast<const char*>(words.data()), words.size() * 8,
                  content_size);
}

int overwrite_with(int from, int to, uint64_t size) {
  static char buf[kBlock];
  for (uint64_t at = 0; at < size;) {
    long got = read_at(from, buf, static_cast<size_t>(std::min<uint64_t>(kBlock, size - at)), at);
    if (got < 0) return static_cast<int>(-got);
    if (got == 0) return EIO;
    if (int err = write_at(to, buf, static_cast<size_t>(got), at)) return err;
    at += static_cast<uint64_t>(got);
  }
  if (int err = truncate_fd(to, size)) return err;
  return sync_fd(to);
}

void finish_cut_short_rewrite(const std::string& pd_name, int lock_fd,
                              const std::string& pd_host_path) {
  FileInfo pd;
  if (int err = fstat_fd(lock_fd, &pd)) report_file_error(pd_name, kMayRead, dos_error_code(err));
  std::vector<std::string> names;
  // A directory this user may not list (a drop-box): every name a journal
  // gets there. Each takes the first one free, and a finished one frees its
  // own: a gap does not end them. One it may list but whose listing failed
  // may hide a journal under the other names.
  if (int list_err = list_dir(".", &names)) {
    if (access_error(".", kMayRead) == 0) {
      fail("Error with " + pd_name +
           ", the current directory can't be read to look for the complete new content of an "
           "update of it that was cut short (" +
           error_text(list_err) + "); " + pd_name + " is left as it is.\n");
    }
    names.clear();
    FileInfo info;
    for (int n = 0; n < 1000; ++n) {
      std::string name = journal_name(base_of(pd_host_path), pd.ino, n, false);
      if (lstat_path(name, &info) == 0) names.push_back(name);
    }
  }
  // The journal of a run started in another directory, named on the PD
  // file itself.
  std::string marked;
  int err = read_mark(lock_fd, &marked);
  if (err == 0 && !marked.empty() && marked[0] == '/') {
    // One here goes by its name here, as the messages name it.
    names.insert(names.begin(), is_current_dir(dir_of(marked)) ? base_of(marked) : marked);
  } else if (err != 0 && err != ENODATA) {
    report_file_error(pd_name, kMayRead, dos_error_code(err));
  }
  // A name this PD file's journal may have (or the one its mark gives).
  const std::string stem = base_of(pd_host_path) + ".";
  auto may_be_its = [&](const std::string& name) {
    const std::string base = base_of(name);
    return name[0] == '/' || base.rfind(stem, 0) == 0 || base.rfind("zymbo-", 0) == 0;
  };
  for (const std::string& name : names) {
    if (!ends_with(name, kJournalSuffix)) continue;
    const char* where = name[0] == '/' ? "" : " in the current directory";
    // One of this user's or root's (a run from cron) that cannot be read
    // may be this PD file's, and building on the file it would finish loses
    // that update for good.
    auto unreadable = [&](int err) {
      fail("Error with " + pd_name + ", " + name + std::string(where) +
           " may hold the complete new content of an update of it "
           "that was cut short, but it can't be read (" +
           error_text(err) + "); " + pd_name + " and " + name + " are left as they are.\n");
    };
    FileInfo info;
    if (int e = lstat_path(name, &info)) {
      if (e != ENOENT && may_be_its(name)) unreadable(e);
      continue;
    }
    if (!info.is_regular) continue;
    const bool mine = info.uid == 0 || info.uid == user_id();
    int held = open_lock_file(name);  // never through a link, never blocking
    if (held < 0) {
      if (mine && may_be_its(name) && held != -ENOENT && held != -ELOOP) unreadable(-held);
      continue;
    }
    int fd = open_held_read(held, name);  // the same file, for its bytes
    close_fd(held);
    if (fd < 0) {
      if (mine && may_be_its(name) && fd != -ENOENT) unreadable(-fd);
      continue;
    }
    Trailer t;
    int e = fstat_fd(fd, &info);
    bool whole = e == 0 && info.is_regular && read_trailer(fd, info.size, &t, &e);
    if (e != 0 && mine && may_be_its(name)) {
      close_fd(fd);
      unreadable(e);
    }
    // Its inode on its device; after a power loss the disk may come back
    // under another device number (its place among the disks), but then at
    // the same path. Inode numbers alone repeat from one file system to
    // the next: a journal of another PD file must not be taken for this
    // one's, nor removed as done.
    if (!whole || t.ino != pd.ino ||
        (t.dev != pd.dev && t.path != hash_bytes(pd_host_path.data(), pd_host_path.size()))) {
      close_fd(fd);
      continue;
    }
    const std::string both = "; " + pd_name + " and " + name + " are left as they are.\n";
    if ((info.uid != user_id() && info.uid != 0) || others_may_write(info)) {
      fail("Error with " + pd_name + ", " + name + std::string(where) +
           " claims to hold its new content, but another user could "
           "have written it" +
           both);
    }
    int reader = open_held_read(lock_fd, pd_host_path);
    if (reader < 0) report_file_error(pd_name, kMayRead, dos_error_code(-reader));
    bool ok = false;
    err = as_left(reader, pd.size, fd, t, &ok);
    close_fd(reader);
    if (err) report_file_error(pd_name, kMayRead, dos_error_code(err));
    if (!ok) {
      fail("Error with " + pd_name + ", it was changed since an update of it was cut short; " +
           "the complete new content of that update is in " + name + where + both);
    }
    int writer = open_held_write(lock_fd, pd_host_path);
    if (writer < 0) report_file_error(pd_name, kMayWrite, dos_error_code(-writer));
    hold_interrupts();
    err = overwrite_with(fd, writer, t.new_size);
    int cerr = close_fd(writer);
    release_interrupts();
    if (err == 0) err = cerr;
    if (err) {
      fail(file_error_text(pd_name, kMayWrite, kAccessDenied) + pd_name +
           " is incomplete: its complete new content is still in " + name + where +
           std::string(" (") + error_text(err) + ").\n");
    }
    write_error_text("Note: an update of " + pd_name + " was cut short; it is finished now from " +
                     name + where + ", which held its complete new content.\n");
    err = remove_if_file(name.c_str(), fd);
    // A directory this user may not open: its file system, through the
    // journal, still open.
    if (err == 0) err = sync_dir_through(dir_of(name), fd);
    close_fd(fd);
    // A mark left on the PD file would name a file that is gone: no harm.
    if (int e = clear_mark(lock_fd)) {
      write_error_text("Note: the mark on " + pd_name + " that named " + name +
                       " could not be removed (" + error_text(e) + "); it does no harm.\n");
    }
    if (err) {
      fail("Error with " + name + ", it could not be removed (" + error_text(err) + "); " +
           pd_name + " holds its content now and is left as it is.\n");
    }
    return;
  }
}

}  // namespace zymbo
