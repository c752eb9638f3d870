// interrupt held|free DIR
//
// The console control events through src/host/interrupt-win32.cc, for a
// case that sends one (wine turns a SIGINT into a Ctrl-C). The handler
// makes DIR/handled. Creates DIR/ready, then waits for DIR/go (a minute at
// most, exit 3). With `held` it waits inside a held stretch and makes
// DIR/past before the release; past the release it waits for the handler,
// so that an event that comes late ends it too. An event ends it with the
// status of an unhandled Ctrl-C.
#include "host/interrupt.h"

#include <windows.h>

#include <string>

namespace {

std::string g_dir;

void make(const char* name) {
  std::string path = g_dir + "\\" + name;
  CloseHandle(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
}

void on_interrupt() {
  make("handled");
}

bool wait_for(const char* name) {
  std::string path = g_dir + "\\" + name;
  for (int waited = 0; GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES; waited += 10) {
    if (waited > 60000) return false;
    Sleep(10);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 1;
  const bool held = std::string(argv[1]) == "held";
  g_dir = argv[2];
  zymbo::set_interrupt_handler(on_interrupt);
  if (held) zymbo::hold_interrupts();
  make("ready");
  if (!wait_for("go")) return 3;
  if (!held) return 0;
  make("past");
  zymbo::release_interrupts();
  return wait_for("handled") ? 0 : 3;
}
