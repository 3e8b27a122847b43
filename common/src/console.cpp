#include "console.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "texts.hpp"
#include "threads.hpp"

namespace quenmar {

namespace {

// At most this much text waits for a console that does not read. Hours of the
// usual lines fit (a status line of about 60 bytes every 10 s), so a console
// held for a while (Ctrl-S, a pager scrolled back) loses nothing; a pool that
// makes us print its long messages as fast as it sends them costs at most this
// much memory. Each text is counted with a fixed charge for its bookkeeping, so
// many short lines are bounded as well.
constexpr std::size_t queue_bound = std::size_t{1} << 20;
constexpr std::size_t text_charge = 64;

// What a console that takes nothing may cost a program that is ending.
constexpr auto flush_stall_limit = std::chrono::seconds(1);
constexpr auto flush_limit = std::chrono::seconds(5);

struct Text {
    int fd;
    std::string bytes;
};

// Writes all of `text` on `fd`, waiting as long as the reader makes it wait.
// A text that cannot be written (its reader went away) is dropped.
void write_whole(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written >= 0) {
            text.remove_prefix(static_cast<std::size_t>(written));
        } else if (errno == EAGAIN) {
            // A descriptor someone made non-blocking: wait for room as a blocking one would.
            pollfd room{fd, POLLOUT, 0};
            (void)::poll(&room, 1, -1);
        } else if (errno != EINTR) {
            return;
        }
    }
}

// The queue and the thread that empties it. Lives until the program ends,
// never destroyed: the thread may be writing while the program exits.
class ConsoleQueue {
public:
    void push(int fd, std::string text) {
        std::unique_lock lock(lock_);
        if (state_ == State::not_started) start_writer();
        if (state_ == State::direct) {
            // No thread of our own: written here, whole, one text at a time.
            write_whole(fd, text);
            return;
        }
        const std::size_t cost = text.size() + text_charge;
        if (lost_ > 0 || queued_ + cost > queue_bound) {
            ++lost_;
            return;
        }
        queued_ += cost;
        waiting_.push_back(Text{fd, std::move(text)});
        changed_.notify_all();
    }

    void flush() {
        std::unique_lock lock(lock_);
        if (state_ != State::queued) return;
        const auto end = std::chrono::steady_clock::now() + flush_limit;
        for (;;) {
            if (idle()) return;
            const std::uint64_t before = written_;
            const auto until = std::min(end, std::chrono::steady_clock::now() + flush_stall_limit);
            changed_.wait_until(lock, until, [&] { return idle() || written_ != before; });
            if (idle()) return;
            if (written_ == before || std::chrono::steady_clock::now() >= end) return;
        }
    }

private:
    enum class State { not_started, queued, direct };

    bool idle() const { return waiting_.empty() && lost_ == 0 && !writing_; }

    void start_writer() {
        auto thread = start_thread([this] {
            name_this_thread("console");
            write_forever();
        });
        if (thread) {
            thread->detach();
            state_ = State::queued;
        } else {
            state_ = State::direct;
        }
    }

    [[noreturn]] void write_forever() {
        std::unique_lock lock(lock_);
        for (;;) {
            changed_.wait(lock, [&] { return !waiting_.empty() || lost_ > 0; });
            Text text;
            if (!waiting_.empty()) {
                text = std::move(waiting_.front());
                waiting_.pop_front();
                queued_ -= text.bytes.size() + text_charge;
            } else {
                // Everything that waited is written: the console reads again.
                text = Text{STDOUT_FILENO, fmt::format(texts::console_lines_lost, lost_) + '\n'};
                lost_ = 0;
            }
            writing_ = true;
            lock.unlock();
            write_whole(text.fd, text.bytes);
            lock.lock();
            writing_ = false;
            ++written_;
            changed_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;  // a text queued, or one written
    State state_ = State::not_started; // guarded by lock_
    std::deque<Text> waiting_;         // guarded by lock_
    std::size_t queued_ = 0;           // guarded by lock_: the charge of waiting_
    // Texts dropped since the queue last filled, guarded by lock_. While not
    // zero every new text is dropped too, until the writer has taken all that
    // waited: the lost lines are one run, and their count comes in their place.
    std::uint64_t lost_ = 0;
    bool writing_ = false;             // guarded by lock_: the writer holds a text
    std::uint64_t written_ = 0;        // guarded by lock_: texts written so far
};

ConsoleQueue& console_queue() {
    // Never destroyed: threads (this one's writer among them) may print while
    // the program exits.
    static ConsoleQueue* const queue = new ConsoleQueue;
    return *queue;
}

}  // namespace

void print_out(std::string_view line) {
    std::string text(line);
    text += '\n';
    console_queue().push(STDOUT_FILENO, std::move(text));
}

void print_err(std::string_view line) {
    std::string text(line);
    text += '\n';
    console_queue().push(STDERR_FILENO, std::move(text));
}

void print_out_partial(std::string_view text) { console_queue().push(STDOUT_FILENO, std::string(text)); }

void flush_console() { console_queue().flush(); }

Status open_closed_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number: `fd` itself, as every lower one is open by now.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened < 0) return Error{system_error_text(errno)};
    }
    return ok_status();
}

std::string system_error_text(int errnum) {
    char buffer[256];
    // GNU strerror_r: returns the text, which may or may not be in buffer.
    const char* description = strerror_r(errnum, buffer, sizeof buffer);
    return fmt::format(texts::system_error, description, errnum);
}

}  // namespace quenmar
