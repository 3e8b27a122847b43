/*
 * Builds the console lines for what the pool sends: share acks, found blocks, the login result,
 * free messages and text that is not JSON. Missing members become a fixed placeholder, so an
 * incomplete message still gives a full line.
 */
#include "pool_notices.hpp"

#include <fmt/format.h>

#include "printable.hpp"
#include "texts.hpp"

namespace quenmar {

namespace {

// Every piece the pool chose goes through printable(): it cannot move the
// cursor, forge a line of ours or flood the journal.
std::string string_or_unknown(const Json& object, const char* key) {
    const std::string* text = string_member(object, key);
    return text != nullptr ? printable(*text) : texts::unknown_value;
}

// Takes a member of whatever JSON type and shows it as JSON text: the number 120 appears as 120,
// while a string keeps its quotes.
std::string json_member_or_unknown(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() ? printable(compact_json(*it)) : texts::unknown_value;
}

}  // namespace

// Only the exact text "accepted" counts; an ack without a status is taken as not accepted.
bool ack_accepted(const Json& ack) {
    const std::string* status = string_member(ack, "status");
    return status != nullptr && *status == "accepted";
}

// An empty reason is treated like a missing one, and the line then gives the status alone.
std::string rejected_ack_line(const Json& ack) {
    const std::string* reason = string_member(ack, "reason");
    if (reason == nullptr || reason->empty()) return fmt::format(texts::share_rejected, string_or_unknown(ack, "status"));
    return fmt::format(texts::share_rejected_reason, string_or_unknown(ack, "status"), printable(*reason));
}

std::string block_announcement(const Json& block) {
    return fmt::format(texts::block_found, json_member_or_unknown(block, "height"), string_or_unknown(block, "status"));
}

std::string login_result_line(const Json& login_result) {
    return fmt::format(texts::login_accepted, json_member_or_unknown(login_result, "extranonce"));
}

// Without a "message" text the whole object is shown as JSON, so nothing the pool said is silently
// lost.
std::string pool_message_line(const Json& message) {
    const std::string* text = string_member(message, "message");
    return fmt::format(texts::pool_says, printable(text != nullptr ? *text : compact_json(message)));
}

std::string not_json_line(const std::string& description) {
    return fmt::format(texts::not_json, printable(description));
}

}  // namespace quenmar
