#pragma once
// The console: the consumer of the pool-mode run's events that prints them,
// each as one whole line on standard output, or standard error for failures
// and fallbacks.

#include <optional>
#include <string>

#include "miner_events.hpp"

namespace quenmar {

class ConsoleEvents final : public MinerEvents {
public:
    void connection_ended(const EndedConnection& ended) override;
    void share_answered(const Ack& ack) override;
    void block_announced(const Block& block) override;
    void login_answered(const LoginResult& login) override;
    void pool_notice(const PoolNotice& notice) override;
    void shares_unanswered(std::uint64_t count) override;
    void context_building(bool with_dataset) override;
    void pages_fallback(PagesFallback fallback) override;
    void binding_refused(const std::string& why) override;
    void context_ready(double seconds, const ContextInUse& context) override;
    void job_published(const PublishedJob& job) override;
    void report(const ReportFigures& figures) override;
    void pause_changed(bool paused) override;
    void config_reloaded(const ConfigReloaded& reloaded) override;
    void nothing_to_reload() override;
    void placement_refused(const Placement& refused) override;
    void failure(const Failure& failure) override;
};

// The "[!!] " line the console prints for `failure`.
std::string failure_line(const Failure& failure);

// The failure an ended connection is, when it failed: the retry.
std::optional<Failure> failure_of(const EndedConnection& ended);

}  // namespace quenmar
