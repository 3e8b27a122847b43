#include "pool_notices.hpp"

#include "printable.hpp"

namespace {

// Every piece the pool chose goes through printable(): it cannot move the
// cursor, forge a line of ours or flood the journal.
std::string pool_text(const std::string& text) { return printable(text); }

std::string string_or_unknown(const Json& object, const char* key) {
    const std::string* text = string_member(object, key);
    return text != nullptr ? pool_text(*text) : "?";
}

std::string json_member_or_unknown(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() ? pool_text(compact_json(*it)) : "?";
}

}  // namespace

bool ack_accepted(const Json& ack) {
    const std::string* status = string_member(ack, "status");
    return status != nullptr && *status == "accepted";
}

std::string rejected_ack_line(const Json& ack) {
    const std::string* reason = string_member(ack, "reason");
    std::string line = "[share] " + string_or_unknown(ack, "status");
    if (reason != nullptr && !reason->empty()) line += " — " + pool_text(*reason);
    return line;
}

std::string block_announcement(const Json& block) {
    return "\n★★★ BLOCCO " + json_member_or_unknown(block, "height") + " — " + string_or_unknown(block, "status") +
           " ★★★\n";
}

std::string login_result_line(const Json& login_result) {
    return "[pool] login accettato (extranonce " + json_member_or_unknown(login_result, "extranonce") + ")";
}

std::string pool_message_line(const Json& message) {
    const std::string* text = string_member(message, "message");
    return "[pool] " + pool_text(text != nullptr ? *text : compact_json(message));
}

std::string not_json_line(const std::string& description) {
    return "[!!] messaggio non JSON dalla pool: " + pool_text(description);
}
