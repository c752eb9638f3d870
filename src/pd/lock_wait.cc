#include "pd/lock_wait.h"

#include <errno.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "core/messages.h"
#include "host/file.h"
#include "host/wait.h"

namespace zymbo {

void wait_for_lock(int fd, const std::string& name) {
  const uint64_t start = monotonic_ms();
  const uint64_t limit = uint64_t{kLockWaitMinutes} * 60 * 1000;
  bool told = false;
  for (unsigned pause = 1;; pause = std::min(pause * 2, 50u)) {
    int err = try_lock_fd(fd);
    if (err == 0) return;
    if (err != EWOULDBLOCK) {
      fail("Error with " + name + ", it can't be locked against other runs (" + error_text(err) +
           "); nothing was changed.\n");
    }
    uint64_t waited = monotonic_ms() - start;
    if (waited >= limit) {
      // Anyone who may read the file can lock it: the lock is only advisory.
      fail("Error with " + name + ", another run, or any program that may read it, has held " +
           "its lock for " + std::to_string(kLockWaitMinutes) +
           " minutes (fuser -v or lsof on the file shows which); nothing was changed.\n");
    }
    if (!told && waited >= 1000) {
      write_error_text("Waiting for another run to finish with " + name + "...\n");
      told = true;
    }
    sleep_ms(pause);
  }
}

}  // namespace zymbo
