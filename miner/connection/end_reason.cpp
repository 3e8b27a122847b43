/*
 * Maps the reason a connection stopped to the ConnectionEnd handed back. Reasons from before the
 * login return at once as failures, so the job flag and duration keep their defaults. Later ones
 * go through served_end for kind and error, then get both values copied from the served record.
 */
#include "end_reason.hpp"

#include <fmt/format.h>

#include "texts.hpp"

namespace quenmar {

namespace {

ConnectionEnd failed(std::string error) {
    ConnectionEnd end;
    end.kind = ConnectionEnd::Kind::failed;
    end.error = std::move(error);
    return end;
}

// The kind and the error text of an end after the login.
ConnectionEnd served_end(const EndReason& reason, const std::optional<std::string>& send_failure) {
    if (const auto* read = std::get_if<ReadFailed>(&reason)) return failed(fmt::format(texts::read_failed, read->reason));
    if (const auto* silent = std::get_if<PoolSilent>(&reason)) {
        return failed(fmt::format(texts::pool_silent, silent->idle_timeout_secs));
    }
    ConnectionEnd end;
    // The order ranks the causes: a read failure or silence has already returned, and the stay
    // limit comes before a send failure, so a send failure decides only when the stream simply
    // ended.
    if (std::holds_alternative<StayLimitPassed>(reason)) {
        end.kind = ConnectionEnd::Kind::stay_limit;
    } else if (send_failure) {
        end = failed(fmt::format(texts::send_failed, *send_failure));
    } else {
        end.kind = ConnectionEnd::Kind::closed_by_pool;
    }
    return end;
}

}  // namespace

ConnectionEnd connection_end(const EndReason& reason, const Served& served) {
    if (const auto* unreachable = std::get_if<Unreachable>(&reason)) {
        return failed(fmt::format(texts::unreachable, unreachable->address, unreachable->reason));
    }
    if (const auto* login = std::get_if<LoginNotSent>(&reason)) {
        return failed(fmt::format(texts::login_send_failed, login->address, login->reason));
    }
    ConnectionEnd end = served_end(reason, served.send_failure);
    end.received_job = served.received_job;
    end.lasted = served.lasted;
    return end;
}

}  // namespace quenmar
