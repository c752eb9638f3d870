#include <cstdlib>
#include <new>

#include "core/messages.h"
#include "host/fd_io.h"
#include "run/run.h"

namespace {

void out_of_memory();

// Set aside at start, given back when memory runs out, so that the failure
// exit can still build its message and clean up. The handler is set with it,
// before anything else of the program runs.
char* g_reserve = [] {
  std::set_new_handler(out_of_memory);
  return new (std::nothrow) char[64 * 1024];
}();

void out_of_memory() {
  std::set_new_handler(nullptr);
  if (!g_reserve) {
    // Short of memory from the start, before the run made anything: no
    // room even to build the message.
    static const char kMessage[] = "Out of memory.\r\n";
    (void)zymbo::write_all(2, kMessage, sizeof kMessage - 1);
    std::_Exit(zymbo::kFailStatus);
  }
  delete[] g_reserve;
  g_reserve = nullptr;
  zymbo::fail("Out of memory.\n");
}

}  // namespace

int main(int argc, char** argv) {
  return zymbo::run(argc, argv);
}
