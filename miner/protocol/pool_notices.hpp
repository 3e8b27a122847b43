#pragma once
// What the miner prints for the pool's messages other than jobs. Every text
// the pool chose is printed through printable(): control characters escaped,
// at most 1000 characters of each.

#include <string>

#include "protocol.hpp"

namespace quenmar {

// "[share] <status or ?>[ — <reason>]" for an ack that did not accept the share.
std::string rejected_ack_line(const Ack& ack);
// "\n★★★ BLOCCO <height JSON or ?> — <status or ?> ★★★\n": the announcement
// with an empty line before and after.
std::string block_announcement(const Block& block);
// "[pool] login accettato (extranonce <JSON or ?>)"
std::string login_result_line(const LoginResult& login_result);
// "[pool] <message, or the whole message as JSON when it has no text>"
std::string pool_message_line(const PoolNotice& notice);
// "[!!] messaggio non JSON dalla pool: <the JSON reader's description>"
std::string not_json_line(const std::string& description);

}  // namespace quenmar
