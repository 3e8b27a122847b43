#include "console.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "texts.hpp"

namespace quenmar {

namespace {

// A line that cannot be written (its reader went away) is dropped; the
// stream's error is cleared so that nothing sticks to the next line.
void write_whole(std::FILE* stream, std::string_view text) {
    const std::size_t written = std::fwrite(text.data(), 1, text.size(), stream);
    if (std::fflush(stream) != 0 || written != text.size()) std::clearerr(stream);
}

// The observer is set while other threads may already print (the reload
// thread starts before pool mode sets it): it is read and written under a lock.
std::mutex& observer_lock() {
    static std::mutex lock;
    return lock;
}

std::function<void(std::string_view)>& failure_observer() {
    static std::function<void(std::string_view)> observer;  // guarded by observer_lock()
    return observer;
}

}  // namespace

void print_out(std::string_view line) {
    std::string text(line);
    text += '\n';
    write_whole(stdout, text);
}

void print_err(std::string_view line) {
    // The observer hears of a failure before it is printed, so that whoever
    // has read the line finds it in the status too.
    if (line.starts_with("[!!] ")) {
        std::function<void(std::string_view)> observer;
        {
            std::lock_guard lock(observer_lock());
            observer = failure_observer();
        }
        if (observer) observer(line);
    }
    std::string text(line);
    text += '\n';
    write_whole(stderr, text);
}

void on_failure_line(std::function<void(std::string_view line)> observer) {
    std::lock_guard lock(observer_lock());
    failure_observer() = std::move(observer);
}

void print_out_partial(std::string_view text) { write_whole(stdout, text); }

std::string system_error_text(int errnum) {
    char buffer[256];
    // GNU strerror_r: returns the text, which may or may not be in buffer.
    const char* description = strerror_r(errnum, buffer, sizeof buffer);
    return fmt::format(texts::system_error, description, errnum);
}

}  // namespace quenmar
