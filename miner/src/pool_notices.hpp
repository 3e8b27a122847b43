#pragma once
// What the miner prints for the pool's messages other than jobs. Every text
// the pool chose is printed through printable(): control characters escaped,
// at most 1000 characters of each.

#include <string>

#include "protocol.hpp"

namespace quenmar {

// An ack whose "status" is the string "accepted".
bool ack_accepted(const Json& ack);
// "[share] <status or ?>[ — <reason>]" for any other ack.
std::string rejected_ack_line(const Json& ack);
// "\n★★★ BLOCCO <height JSON or ?> — <status or ?> ★★★\n": the announcement
// with an empty line before and after.
std::string block_announcement(const Json& block);
// "[pool] login accettato (extranonce <JSON or ?>)"
std::string login_result_line(const Json& login_result);
// "[pool] <message, or the whole message as JSON when it has no text>"
std::string pool_message_line(const Json& message);
// "[!!] messaggio non JSON dalla pool: <the JSON reader's description>"
std::string not_json_line(const std::string& description);

}  // namespace quenmar
