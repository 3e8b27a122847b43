#include "thread_spawn.hpp"

#include <cstdlib>

#include "console.hpp"

void exit_failed_spawn(int errnum) {
    print_err("[!!] failed to spawn thread: " + system_error_text(errnum));
    // Other threads may be running: end at once, without running destructors under them.
    std::_Exit(1);
}
