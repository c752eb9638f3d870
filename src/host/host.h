// Start-up of the host layer: the standard streams as the program uses them.
#pragma once

namespace zymbo {

// Called once before anything is read or written.
void init_host();

// True when the descriptor is a terminal (a console on Windows) that a user
// reads and types at.
bool is_terminal(int fd);

}  // namespace zymbo
