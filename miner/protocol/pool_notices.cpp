#include "pool_notices.hpp"

#include <fmt/format.h>

#include "printable.hpp"
#include "texts.hpp"

namespace quenmar {

namespace {

// Every piece the pool chose goes through printable(): it cannot move the
// cursor, forge a line of ours or flood the journal.
std::string printable_or_unknown(const std::optional<std::string>& text) {
    return text ? printable(*text) : texts::unknown_value;
}

}  // namespace

std::string rejected_ack_line(const Ack& ack) {
    if (!ack.reason || ack.reason->empty()) return fmt::format(texts::share_rejected, printable_or_unknown(ack.status));
    return fmt::format(texts::share_rejected_reason, printable_or_unknown(ack.status), printable(*ack.reason));
}

std::string block_announcement(const Block& block) {
    return fmt::format(texts::block_found, printable_or_unknown(block.height_json), printable_or_unknown(block.status));
}

std::string login_result_line(const LoginResult& login_result) {
    return fmt::format(texts::login_accepted, printable_or_unknown(login_result.extranonce_json));
}

std::string pool_message_line(const PoolNotice& notice) {
    return fmt::format(texts::pool_says, printable(notice.text));
}

std::string not_json_line(const std::string& description) {
    return fmt::format(texts::not_json, printable(description));
}

}  // namespace quenmar
