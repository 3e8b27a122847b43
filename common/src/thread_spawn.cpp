#include "thread_spawn.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <system_error>

#include "console.hpp"
#include "texts.hpp"

namespace quenmar {

namespace {

// The line, and everything queued before it, written before the end. A quick
// exit: other threads may still run, so no static object is destroyed, but
// what registered with at_quick_exit (the terminal's modes) is given back.
[[noreturn]] void exit_with(const std::string& line) {
    print_err(line);
    flush_console();
    std::quick_exit(1);
}

}  // namespace

void exit_failed_spawn(int errnum) { exit_with(fmt::format(texts::failed_spawn, system_error_text(errnum))); }

void run_guarded(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& error) {
        exit_with(fmt::format(texts::internal_error, error.what()));
    } catch (...) {
        exit_with(fmt::format(texts::internal_error, texts::unknown_exception));
    }
}

ThreadGroup::~ThreadGroup() { join_all(); }

void ThreadGroup::spawn(std::function<void()> body) {
    try {
        threads_.emplace_back([this, body = std::move(body)] {
            released_.wait(false, std::memory_order_acquire);
            run_guarded(body);
        });
    } catch (const std::system_error& error) {
        exit_failed_spawn(error.code().value());
    } catch (const std::bad_alloc&) {
        exit_failed_spawn(ENOMEM);
    }
}

void ThreadGroup::release() {
    released_.store(true, std::memory_order_release);
    released_.notify_all();
}

void ThreadGroup::join_all() {
    release();
    for (std::thread& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
    threads_.clear();
}

}  // namespace quenmar
