/*
 * Runs a blocking name lookup under a deadline by giving it a thread the caller can abandon.
 * lookup_host() first takes a place in LookupPlaces, then starts the thread and waits on a
 * PendingLookup that both sides share. Whoever gives up first leaves the other a valid object, and
 * the thread, not the caller, returns the place.
 */
#include "name_lookup.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "console.hpp"
#include "texts.hpp"
#include "thread_spawn.hpp"
#include "threads.hpp"

namespace quenmar {

namespace {

// Places for lookup threads. Never destroyed: a thread that was given up may
// still release its place while the program exits.
class LookupPlaces {
public:
    static LookupPlaces& instance() {
        static LookupPlaces* const places = new LookupPlaces;
        return *places;
    }

    bool take(MonotonicClock::time_point deadline) {
        std::unique_lock lock(mutex_);
        // With four abandoned lookups still running, a fifth caller waits here until one ends or
        // its own deadline passes.
        if (!freed_.wait_until(lock, deadline, [this] { return taken_ < max_outstanding_lookups; })) return false;
        ++taken_;
        return true;
    }

    void release() {
        {
            std::lock_guard lock(mutex_);
            --taken_;
        }
        // Notified after the lock is dropped, so the woken thread does not at once block on the
        // mutex.
        freed_.notify_one();
    }

    std::size_t taken() {
        std::lock_guard lock(mutex_);
        return taken_;
    }

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t taken_ = 0;  // guarded by mutex_
};

// One lookup's answer, shared by its thread and the caller that may give up on it.
struct PendingLookup {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<LookupAnswer> answer;  // guarded by mutex
};

Error lookup_error(const std::string& reason) { return Error{fmt::format(texts::lookup_failed, reason)}; }

Error temporary_failure() { return lookup_error(gai_strerror(EAI_AGAIN)); }

Result<AddrInfoList> to_result(LookupAnswer answer) {
    if (answer.code != 0) {
        // errnum means something only with EAI_SYSTEM; other codes have their text from
        // gai_strerror.
        return lookup_error(answer.code == EAI_SYSTEM ? system_error_text(answer.errnum) : gai_strerror(answer.code));
    }
    return std::move(answer.addresses);
}

}  // namespace

LookupAnswer system_lookup(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    LookupAnswer answer;
    answer.code = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    // Saved at once, before a later call can overwrite errno.
    answer.errnum = errno;
    answer.addresses.reset(list);
    return answer;
}

Result<AddrInfoList> lookup_host(const std::string& host, const std::string& port,
                                 std::optional<MonotonicClock::time_point> deadline, const Resolver& resolver,
                                 const ThreadStarter& starter) {
    if (!deadline) return to_result(resolver(host, port));
    LookupPlaces& places = LookupPlaces::instance();
    if (!places.take(*deadline)) return temporary_failure();
    auto pending = std::make_shared<PendingLookup>();
    // Host, port and resolver are copied because the caller may have returned while the thread
    // still runs.
    auto thread = starter([pending, host, port, resolver, &places] {
        run_guarded([&] {
            name_this_thread("lookup");
            LookupAnswer answer = resolver(host, port);
            std::lock_guard lock(pending->mutex);
            pending->answer = std::move(answer);
            pending->answered.notify_one();
        });
        // Comes after the resolver has returned, so a lookup that was given up keeps counting as
        // outstanding.
        places.release();
    });
    if (!thread) {
        // The thread never ran, so its own release will not happen and the place must be returned
        // here.
        places.release();
        return temporary_failure();
    }
    thread->detach();
    std::unique_lock lock(pending->mutex);
    // The predicate covers an answer stored before the wait began, as well as spurious wake-ups.
    if (!pending->answered.wait_until(lock, *deadline, [&] { return pending->answer.has_value(); })) {
        return temporary_failure();
    }
    return to_result(std::move(*pending->answer));
}

std::size_t outstanding_lookups() { return LookupPlaces::instance().taken(); }

}  // namespace quenmar
