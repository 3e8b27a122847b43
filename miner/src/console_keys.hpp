#pragma once
// Single keys typed on the terminal the miner runs in: p pauses, r resumes,
// h shows each thread's hash rate, s the shares, c the connection.

#include "session.hpp"
#include "telemetry.hpp"
#include "thread_spawn.hpp"

namespace quenmar {

// Pool mode's thread only, once. When standard input is a terminal and the
// miner is not in its background, puts it in non-canonical mode without echo
// (restored at exit and on death by SIGINT or SIGTERM) and starts a thread
// named "keys" in `threads` that reads it; otherwise does nothing. `session`
// and `telemetry` (what key c shows) must outlive that thread. Keys it does not know are ignored; the thread
// ends at the end of input.
void start_console_keys(Session& session, const Telemetry& telemetry, ThreadGroup& threads);

}  // namespace quenmar
