/* The floor of a line-by-line filter: reads a file in 256 KiB blocks, finds
   every line feed with memchr and writes the blocks to standard output.
   The listing benchmark times it beside cat and zymbo to show how much of
   zymbo's time any line-oriented program pays anyway. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  static char buf[256 * 1024];
  int fd = argc > 1 ? open(argv[1], O_RDONLY) : 0;
  unsigned long lines = 0;
  ssize_t n;
  if (fd < 0) return 2;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    const char* p = buf;
    const char* e = buf + n;
    const char* lf;
    while ((lf = memchr(p, '\n', (size_t)(e - p))) != NULL) {
      p = lf + 1;
      ++lines;
    }
    for (p = buf; p < e;) {
      ssize_t w = write(1, p, (size_t)(e - p));
      if (w < 0) return 1;
      p += w;
    }
  }
  fprintf(stderr, "%lu lines\n", lines);
  return n < 0;
}
