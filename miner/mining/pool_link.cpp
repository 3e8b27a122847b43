#include "pool_link.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "console.hpp"
#include "texts.hpp"

namespace quenmar {

PoolLink::PoolLink(UniqueFd socket, MiningCounters& counters, std::chrono::milliseconds line_limit)
    : PoolLink(std::make_shared<PlainStream>(std::move(socket)), counters, line_limit) {}

PoolLink::PoolLink(std::shared_ptr<PoolStream> stream, MiningCounters& counters, std::chrono::milliseconds line_limit)
    : counters(counters), at_start(counters.counts()), stream_(std::move(stream)), line_limit_(line_limit) {}

Status PoolLink::send_line(const Json& value) {
    std::string line = compact_json(value);
    line += '\n';
    std::lock_guard lock(send_lock_);
    return send_locked(line);
}

Status PoolLink::send_share(const Json& submission) {
    std::string line = compact_json(submission);
    line += '\n';
    std::lock_guard lock(send_lock_);
    if (!send_failure_ && !finished_) {
        // Before the line goes out, so that its answer never comes first; a
        // send that fails breaks the link, after which no answer is read for it.
        std::lock_guard waiting(waiting_lock_);
        if (waiting_.size() == waiting_shares_limit) waiting_.pop_front();
        waiting_.push_back(MonotonicClock::now());
    }
    return send_locked(line);
}

std::optional<std::chrono::duration<double>> PoolLink::share_answered() {
    const auto now = MonotonicClock::now();
    std::lock_guard waiting(waiting_lock_);
    if (waiting_.empty()) return std::nullopt;
    const std::chrono::duration<double> waited = now - waiting_.front();
    waiting_.pop_front();
    return waited;
}

Status PoolLink::send_locked(const std::string& line) {
    if (send_failure_) return Error{*send_failure_};
    if (finished_) return Error{system_error_text(EPIPE)};
    Status sent = stream_->send_all(line, line_limit_);
    if (!sent) {
        // Part of the line may be out: nothing may follow it on this
        // connection, and the reading side must end now, not at the pool's leisure.
        send_failure_ = sent.error();
        failed_.store(true, std::memory_order_release);
        stream_->shut_down();
    }
    return sent;
}

void PoolLink::finish_sending() {
    std::lock_guard lock(send_lock_);
    if (finished_ || send_failure_) return;
    finished_ = true;
    stream_->finish_sending();
}

std::optional<std::string> PoolLink::send_failure() const {
    if (!failed_.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(send_lock_);
    return send_failure_;
}

}  // namespace quenmar
