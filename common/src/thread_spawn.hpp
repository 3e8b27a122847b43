#pragma once
// Starting the program's threads. A thread that cannot be started means the
// program cannot work as configured, so it says why and ends with status 1;
// an exception that would leave a thread's body does the same, instead of
// the abort std::terminate would give.

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace quenmar {

// Prints "[!!] failed to spawn thread: <system text of errnum>", waits for
// the console to write it (flush_console), and ends the program with status
// 1 without running destructors under the threads that may still run.
[[noreturn]] void exit_failed_spawn(int errnum);

// Runs `body`; an exception that leaves it is printed as
// "[!!] errore interno: <what>" and ends the program with status 1, as above.
void run_guarded(const std::function<void()>& body);

// Threads started as one group. None runs its body before release(), so that
// a count the system refuses part of the way is found before any of them has
// allocated or hashed anything, and the group is cheap to start whatever its
// size. Owned and used by one thread.
class ThreadGroup {
public:
    ThreadGroup() = default;
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;
    // Releases and joins whatever is still running.
    ~ThreadGroup();

    // Starts a thread that runs `body` (through run_guarded) once the group is
    // released. When the system refuses the thread, or memory for it runs
    // out, ends the program through exit_failed_spawn.
    void spawn(std::function<void()> body);
    // Lets every thread started so far, and every later one, run its body.
    void release();
    // Releases, then joins every thread in start order.
    void join_all();

private:
    std::atomic<bool> released_{false};
    std::vector<std::thread> threads_;
};

}  // namespace quenmar
