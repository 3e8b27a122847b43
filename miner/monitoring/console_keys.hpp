#pragma once
// Single keys typed on the terminal the miner runs in: p pauses, r resumes,
// h shows each thread's hash rate, s the shares, c the connection.

#include "session.hpp"
#include "telemetry.hpp"
#include "thread_spawn.hpp"

namespace quenmar {

// Pool mode's thread only, once. When standard input is a terminal and the
// miner is not in its background, puts it in non-canonical mode without echo
// and starts a thread named "keys" in `threads` that reads it; otherwise does
// nothing. `session` and `telemetry` (what key c shows) must outlive that
// thread. Keys it does not know are ignored.
//
// The terminal follows job control as a terminal program's does: its modes
// come back at exit, on death by SIGINT, SIGTERM or SIGQUIT, and when the
// miner is stopped (SIGTSTP), in each case only while the miner is in the
// foreground (in the background the terminal is the shell's); the keys thread
// takes the keys mode back whenever it finds the miner in the foreground
// again (after SIGCONT at once, after `fg` of a running job within half a
// second), and reads nothing while it is in the background. When the
// terminal hangs up (its window closed), the program dies of SIGHUP, which
// otherwise the reload thread would take.
void start_console_keys(Session& session, const Telemetry& telemetry, ThreadGroup& threads);

}  // namespace quenmar
