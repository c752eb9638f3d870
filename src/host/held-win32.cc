#include "host/held-win32.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace zymbo::win32 {

namespace {

// A run holds a handful of descriptors at a time.
std::vector<Held> g_held;

}  // namespace

void add_held(Held held) {
  g_held.push_back(std::move(held));
}

Held* held_of(int fd) {
  for (Held& h : g_held)
    if (h.fd == fd) return &h;
  return nullptr;
}

const Held* held_as(int fd, HeldKind kind) {
  const Held* h = held_of(fd);
  return h && h->kind == kind ? h : nullptr;
}

void forget_held(int fd) {
  auto it = std::find_if(g_held.begin(), g_held.end(), [fd](const Held& h) { return h.fd == fd; });
  if (it == g_held.end()) return;
  if (it->lock) {
    ReleaseMutex(it->lock);
    CloseHandle(it->lock);
  }
  g_held.erase(it);
}

}  // namespace zymbo::win32
