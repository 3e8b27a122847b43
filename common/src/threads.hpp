#pragma once
// Running pieces of work on threads of their own, with the calling thread as
// the fallback when the system refuses a thread.

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quenmar {

// Names the calling thread as `top -H`, ps and /proc show it (at most 15
// bytes are kept): "hash-0", "status", "init-3". Best effort.
void name_this_thread(const std::string& name);

// Starts a thread running `body`, or nothing when the system refuses it (or
// there is no memory for it). Tests pass their own to refuse on purpose.
using ThreadStarter = std::function<std::optional<std::thread>(std::function<void()> body)>;
std::optional<std::thread> start_thread(std::function<void()> body);

// Runs every task, each on a thread of its own (named "<name>-<index>" when a
// name is given); a task whose thread cannot be started runs on the calling
// thread. Returns after every task is done.
void run_on_threads(const std::vector<std::function<void()>>& tasks, const ThreadStarter& starter = start_thread,
                    const std::string& name = "");

}  // namespace quenmar
