/*
 * Turns small JSON messages from a pool into text and compares the whole result, so wording,
 * spacing and quotes all count. Cases differ in which fields are present and of what type, which
 * pins down the fallbacks for a field that is missing or has the wrong type.
 */
#include "pool_notices.hpp"

#include <gtest/gtest.h>

namespace quenmar {

namespace {

Json parse(const char* text) { return Json::parse(text); }

TEST(PoolNotices, Acks) {
    EXPECT_TRUE(ack_accepted(parse(R"({"type":"ack","status":"accepted"})")));
    EXPECT_FALSE(ack_accepted(parse(R"({"type":"ack","status":"Accepted"})")));
    EXPECT_FALSE(ack_accepted(parse(R"({"type":"ack"})")));
    // The reason is appended only when it is a non-empty string, so "" and 5 both leave the dash
    // out. A status that is no string shows as ?.
    const std::pair<const char*, std::string> lines[] = {
        {R"({"type":"ack","status":"rejected","reason":"stale"})", "[share] rejected — stale"},
        {R"({"type":"ack","status":"rejected","reason":""})", "[share] rejected"},
        {R"({"type":"ack","status":"rejected","reason":5})", "[share] rejected"},
        {R"({"type":"ack"})", "[share] ?"},
        {R"({"type":"ack","status":1,"reason":"r"})", "[share] ? — r"},
    };
    for (const auto& [ack, line] : lines) EXPECT_EQ(rejected_ack_line(parse(ack)), line);
}

TEST(PoolNotices, BlockLoginAndMessages) {
    EXPECT_EQ(block_announcement(parse(R"({"type":"block","height":812,"status":"trovato"})")),
              "\n★★★ BLOCCO 812 — trovato ★★★\n");
    // The height is printed as JSON, so a string keeps its quotes; the status is printed bare.
    EXPECT_EQ(block_announcement(parse(R"({"type":"block","height":"812","status":3})")),
              "\n★★★ BLOCCO \"812\" — ? ★★★\n");
    EXPECT_EQ(block_announcement(parse(R"({"type":"block"})")), "\n★★★ BLOCCO ? — ? ★★★\n");
    EXPECT_EQ(login_result_line(parse(R"({"type":"login_result","extranonce":"ab12"})")),
              "[pool] login accettato (extranonce \"ab12\")");
    EXPECT_EQ(login_result_line(parse(R"({"type":"login_result","extranonce":{"b":[1,2.5,null],"a":true}})")),
              "[pool] login accettato (extranonce {\"a\":true,\"b\":[1,2.5,null]})");
    EXPECT_EQ(login_result_line(parse(R"({"type":"login_result"})")), "[pool] login accettato (extranonce ?)");
    EXPECT_EQ(pool_message_line(parse(R"({"type":"error","message":"worker sconosciuto"})")),
              "[pool] worker sconosciuto");
    // Without a string in message the whole object is printed, keys sorted and è unescaped.
    EXPECT_EQ(pool_message_line(parse(R"({"type":"pool_suspended","message":7,"z":"\u00e8/"})")),
              "[pool] {\"message\":7,\"type\":\"pool_suspended\",\"z\":\"\u00e8/\"}");
}

}  // namespace

}  // namespace quenmar
