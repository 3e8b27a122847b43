#pragma once
// --cpu-priority's levels, set on the calling thread only (Linux keeps a nice
// value per thread): 0 idle scheduling (SCHED_IDLE), 1 nice 19, 2 nice 10,
// 3 nice 0, 4 nice -5, 5 nice -10.

namespace quenmar {

inline constexpr int max_cpu_priority = 5;

// What set_thread_priority did: the level asked for and the one in force.
struct PriorityOutcome {
    int asked;
    int applied;  // below `asked` when the system refused it (a negative nice without privilege)
};

// Sets `level` (0..max_cpu_priority) on the calling thread; a level the
// system refuses is tried again one lower, down to the nearest it allows
// (level 0 and 1 never need privilege). Prints nothing.
PriorityOutcome set_thread_priority(int level);

}  // namespace quenmar
