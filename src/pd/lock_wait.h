// Waiting for another run to let go of a lock.
#pragma once

#include <string>

namespace zymbo {

// How long a run waits for another to let go of a lock before it gives up.
constexpr unsigned kLockWaitMinutes = 10;

// Takes the lock on the open file `fd`, waiting while another run holds it:
// after about a second it says on standard error what it waits for, and
// after kLockWaitMinutes it gives up with a message and exit status 255.
// A lock that cannot be taken at all is a failure too. `name` names the
// file in the messages.
void wait_for_lock(int fd, const std::string& name);

}  // namespace zymbo
