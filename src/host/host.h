// Start-up of the host layer: the standard streams as the program uses them.
#pragma once

namespace zymbo {

// Called once before anything is read or written.
void init_host();

}  // namespace zymbo
