#pragma once

#include <thread>
#include <utility>

// Starts a thread; when the system refuses, the program cannot work as
// configured, so it says why and ends with status 1.
template <typename Body>
std::thread spawn_or_exit(Body&& body);

void exit_failed_spawn(int errnum);

template <typename Body>
std::thread spawn_or_exit(Body&& body) {
    try {
        return std::thread(std::forward<Body>(body));
    } catch (const std::system_error& error) {
        exit_failed_spawn(error.code().value());
    }
    return {};
}
