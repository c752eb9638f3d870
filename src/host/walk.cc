// What a walked name holds, the same on every platform.
#include "host/walk.h"

#include <utility>

#include "host/file.h"

namespace zymbo {

Walked::Walked(Walked&& o) noexcept {
  *this = std::move(o);
}

Walked& Walked::operator=(Walked&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) close_fd(fd);
    close_dir();
    code = o.code;
    dir_code = o.dir_code;
    dir_fd = std::exchange(o.dir_fd, -1);
    name = std::move(o.name);
    fd = std::exchange(o.fd, -1);
    open_error = o.open_error;
    info = o.info;
    path = std::move(o.path);
    dir_path = std::move(o.dir_path);
  }
  return *this;
}

Walked::~Walked() {
  if (fd >= 0) close_fd(fd);
  fd = -1;
  close_dir();
}

void Walked::close_dir() {
  if (dir_fd >= 0) close_fd(dir_fd);
  dir_fd = -1;
}

}  // namespace zymbo
