#include "pool_notices.hpp"

namespace {

std::string json_member_or_unknown(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() ? compact_json(*it) : "?";
}

}  // namespace

bool ack_accepted(const Json& ack) {
    const std::string* status = string_member(ack, "status");
    return status != nullptr && *status == "accepted";
}

std::string rejected_ack_line(const Json& ack) {
    const std::string* status = string_member(ack, "status");
    const std::string* reason = string_member(ack, "reason");
    std::string line = "[share] " + (status != nullptr ? *status : std::string("?"));
    if (reason != nullptr && !reason->empty()) line += " — " + *reason;
    return line;
}

std::string block_announcement(const Json& block) {
    const std::string* status = string_member(block, "status");
    return "\n★★★ BLOCCO " + json_member_or_unknown(block, "height") + " — " +
           (status != nullptr ? *status : std::string("?")) + " ★★★\n";
}

std::string login_result_line(const Json& login_result) {
    return "[pool] login accettato (extranonce " + json_member_or_unknown(login_result, "extranonce") + ")";
}

std::string pool_message_line(const Json& message) {
    const std::string* text = string_member(message, "message");
    return "[pool] " + (text != nullptr ? *text : compact_json(message));
}
