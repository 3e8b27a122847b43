/*
 * Compares the printed pool lines with their full expected text, so a change to a wording in the
 * texts or to the "?" placeholder shows up here. The messages are built by hand, without going
 * through the parser.
 */
#include "pool_notices.hpp"

#include <gtest/gtest.h>

namespace quenmar {

namespace {

// An empty reason must print like a missing one, with no dangling dash, while a missing status
// still leaves room for the reason.
TEST(PoolNotices, RejectedAcks) {
    const std::pair<Ack, std::string> lines[] = {
        {Ack{false, "rejected", "stale"}, "[share] rejected — stale"},
        {Ack{false, "rejected", ""}, "[share] rejected"},
        {Ack{false, "rejected", std::nullopt}, "[share] rejected"},
        {Ack{false, std::nullopt, std::nullopt}, "[share] ?"},
        {Ack{false, std::nullopt, "r"}, "[share] ? — r"},
    };
    for (const auto& [ack, line] : lines) EXPECT_EQ(rejected_ack_line(ack), line);
}

// Heights and extranonces arrive as JSON text, so a string keeps its quotes and a number has none.
// The last pair checks that quotes, a slash and a non-ASCII letter come through unescaped.
TEST(PoolNotices, BlockLoginAndMessages) {
    const std::pair<std::string, std::string> lines[] = {
        {block_announcement(Block{"812", "trovato"}), "\n★★★ BLOCCO 812 — trovato ★★★\n"},
        {block_announcement(Block{"\"812\"", std::nullopt}), "\n★★★ BLOCCO \"812\" — ? ★★★\n"},
        {block_announcement(Block{std::nullopt, std::nullopt}), "\n★★★ BLOCCO ? — ? ★★★\n"},
        {login_result_line(LoginResult{"\"ab12\""}), "[pool] login accettato (extranonce \"ab12\")"},
        {login_result_line(LoginResult{"{\"a\":true,\"b\":[1,2.5,null]}"}),
         "[pool] login accettato (extranonce {\"a\":true,\"b\":[1,2.5,null]})"},
        {login_result_line(LoginResult{std::nullopt}), "[pool] login accettato (extranonce ?)"},
        {pool_message_line(PoolNotice{"worker sconosciuto"}), "[pool] worker sconosciuto"},
        {pool_message_line(PoolNotice{"{\"message\":7,\"type\":\"pool_suspended\",\"z\":\"\u00e8/\"}"}),
         "[pool] {\"message\":7,\"type\":\"pool_suspended\",\"z\":\"\u00e8/\"}"},
    };
    for (const auto& [line, expected] : lines) EXPECT_EQ(line, expected);
}

}  // namespace

}  // namespace quenmar
