/* The floor of a run's start: a static C program that opens the file named
   by its argument, reads it and writes it to standard output, and nothing
   else. startup.sh times zymbo's small runs against it to show what a
   process costs the system (exec, mappings, page faults, exit) before any
   program's own work. */
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  static char buf[64 * 1024];
  int fd = argc > 1 ? open(argv[1], O_RDONLY) : 0;
  ssize_t n;
  if (fd < 0) return 2;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    for (char* p = buf; p < buf + n;) {
      ssize_t w = write(1, p, (size_t)(buf + n - p));
      if (w < 0) return 1;
      p += w;
    }
  }
  return n < 0;
}
