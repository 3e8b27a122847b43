#include "cpu_priority.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace quenmar {

namespace {

constexpr int nice_of_level[] = {19, 19, 10, 0, -5, -10};

bool try_level(int level) {
    // A thread's own id: setpriority on a process id would renice only the main thread.
    const auto tid = static_cast<id_t>(gettid());
    if (level == 0) {
        sched_param param{};
        return sched_setscheduler(0, SCHED_IDLE, &param) == 0;
    }
    return setpriority(PRIO_PROCESS, tid, nice_of_level[level]) == 0;
}

}  // namespace

PriorityOutcome set_thread_priority(int level) {
    int applied = level;
    while (applied > 0 && !try_level(applied)) --applied;
    if (applied == 0) (void)try_level(0);
    return PriorityOutcome{level, applied};
}

}  // namespace quenmar
