// An LD_PRELOAD library that caps a run's heap where a test wants it, so
// that an allocation of any size can be made to fail, a small one too:
//
//   ZYMBO_HEAP_FREEZE_AT=N  from the Nth allocation on (from 1), the heap
//                           may not grow past what it held just before it:
//                           an allocation that would make it fails, with
//                           ENOMEM; memory given back may be taken again
//   ZYMBO_HEAP_LOG=path     after each allocation, one line at the start of
//                           the file: the allocations so far, and the size
//                           of the first that failed (0: none)
//
// Built on glibc's own allocator entry points, so it needs nothing that
// allocates. A sanitizer build brings its own allocator, which this does
// not reach.
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstddef>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

struct Heap {
  bool ready = false;
  long freeze_at = 0;  // 0: never
  int log_fd = -1;
  long count = 0;
  size_t live = 0;
  size_t frozen = 0;  // what the heap may hold once frozen
  size_t first_failed = 0;
};

Heap g_heap;  // plain data: ready before any constructor runs

void init() {
  if (g_heap.ready) return;
  g_heap.ready = true;
  if (const char* at = getenv("ZYMBO_HEAP_FREEZE_AT")) g_heap.freeze_at = atol(at);
  if (const char* log = getenv("ZYMBO_HEAP_LOG"))
    g_heap.log_fd = open(log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

// Digits of v at the end of buf[0..n), blank-filled in front.
void put_number(char* buf, size_t n, unsigned long v) {
  memset(buf, ' ', n);
  for (size_t i = n; i-- > 0;) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
    if (v == 0) break;
  }
}

void log_state() {
  if (g_heap.log_fd < 0) return;
  char line[42];
  put_number(line, 20, static_cast<unsigned long>(g_heap.count));
  put_number(line + 20, 20, g_heap.first_failed);
  line[40] = '\n';
  int saved = errno;
  (void)!pwrite(g_heap.log_fd, line, 41, 0);
  errno = saved;
}

// One allocation of `size` bytes to come: false when it must fail.
bool may_allocate(size_t size) {
  init();
  ++g_heap.count;
  bool ok = true;
  if (g_heap.freeze_at > 0 && g_heap.count >= g_heap.freeze_at) {
    if (g_heap.count == g_heap.freeze_at) g_heap.frozen = g_heap.live;
    ok = g_heap.live + size <= g_heap.frozen;
    if (!ok && g_heap.first_failed == 0) g_heap.first_failed = size ? size : 1;
  }
  log_state();
  if (!ok) errno = ENOMEM;
  return ok;
}

void* taken(void* p) {
  if (p) g_heap.live += malloc_usable_size(p);
  return p;
}

void given_back(void* p) {
  if (p) g_heap.live -= malloc_usable_size(p);
}

}  // namespace

extern "C" {

void* malloc(size_t n) {
  return may_allocate(n) ? taken(__libc_malloc(n)) : nullptr;
}

void free(void* p) {
  given_back(p);
  __libc_free(p);
}

void* calloc(size_t n, size_t size) {
  size_t total = n * size;
  if (size != 0 && total / size != n) total = static_cast<size_t>(-1);
  return may_allocate(total) ? taken(__libc_calloc(n, size)) : nullptr;
}

void* realloc(void* p, size_t n) {
  if (!p) return malloc(n);
  if (n == 0) {
    free(p);
    return nullptr;
  }
  const size_t old = malloc_usable_size(p);
  if (!may_allocate(n > old ? n - old : 0)) return nullptr;
  void* q = __libc_realloc(p, n);
  if (q) {
    g_heap.live -= old;
    taken(q);
  }
  return q;
}

void* memalign(size_t align, size_t n) {
  return may_allocate(n) ? taken(__libc_memalign(align, n)) : nullptr;
}

void* aligned_alloc(size_t align, size_t n) {
  return memalign(align, n);
}

int posix_memalign(void** out, size_t align, size_t n) {
  if (!may_allocate(n)) return ENOMEM;
  void* p = taken(__libc_memalign(align, n));
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(size_t n) {
  return memalign(static_cast<size_t>(sysconf(_SC_PAGESIZE)), n);
}

}  // extern "C"
