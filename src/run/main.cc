#include <new>

#include "run/messages.h"
#include "run/run.h"

namespace {

// Set aside at start, given back when memory runs out, so that the failure
// exit can still build its message and clean up.
char* g_reserve = new (std::nothrow) char[64 * 1024];

void out_of_memory() {
  delete[] g_reserve;
  g_reserve = nullptr;
  std::set_new_handler(nullptr);
  zymbo::fail("Out of memory.\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::set_new_handler(out_of_memory);
  return zymbo::run(argc, argv);
}
