/*
 * Compares the exact strings printable() returns for control bytes, malformed UTF-8 and overlong
 * text. The last test takes a longer way: classify_pool_line() decodes a raw line, std::get opens
 * the expected alternative, and a line-building function turns it into console text. A wrong
 * alternative makes std::get throw, which fails the test.
 */
#include "printable.hpp"

#include <gtest/gtest.h>

#include "pool_notices.hpp"

namespace quenmar {

namespace {

TEST(Printable, ControlCharactersBecomeVisibleEscapes) {
    // The NUL row passes its length, 3 + 1 + 4 = 8, because a plain literal would end at the NUL.
    // The csi row is split into two literals since a hex escape takes every hex digit after it, so
    // \x9b would swallow the 3 and the 1.
    const std::pair<std::string, std::string> cases[] = {
        {"plain text · è ★ 日本", "plain text · è ★ 日本"},
        {"tab\tstays", "tab\tstays"},
        {"\x1b]0;title\x07", "\\u001b]0;title\\u0007"},
        {"\x1b[2J\x1b[H", "\\u001b[2J\\u001b[H"},
        {"a\rb\nc", "a\\u000db\\u000ac"},
        {std::string("nul\0byte", 8), "nul\\u0000byte"},
        {"del\x7f", "del\\u007f"},
        {"csi\xc2\x9b" "31m", "csi\\u009b31m"},            // C1 as UTF-8
        {"nbsp\xc2\xa0ok", "nbsp\xc2\xa0ok"},               // U+00A0 is not a control
        {"stray\xef'", "stray\\xef'"},                      // a byte that is not UTF-8
        {"", ""},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(printable(text), expected) << text;
}

TEST(Printable, LongTextIsCutWithTheCountOfWhatWasLeftOut) {
    EXPECT_EQ(printable(std::string(1000, 'x')), std::string(1000, 'x'));
    EXPECT_EQ(printable(std::string(1001, 'x')), std::string(1000, 'x') + "… [tagliati 1 caratteri]");
    // Characters, not bytes: 1500 two-byte characters keep 1000 whole ones.
    std::string wide;
    for (int i = 0; i < 1500; ++i) wide += "è";
    const std::string kept = printable(wide);
    EXPECT_EQ(kept.substr(0, 2000), wide.substr(0, 2000));
    EXPECT_EQ(kept.substr(2000), "… [tagliati 500 caratteri]");
    // The limit counts characters before escaping: the first 1000 line feeds grow to six bytes
    // each, 6000 in all, and 1048576 - 1000 = 1047576 are reported as left out.
    EXPECT_EQ(printable(std::string(1 << 20, '\n')).size(), 6000 + std::string("… [tagliati 1047576 caratteri]").size());
}

// What the pool controls reaches the console only through printable().
TEST(Printable, EveryPoolTextIsEscaped) {
    // From the line, as the connection gets them: decoding keeps the pool's
    // text as it is, and the line made of it is escaped.
    auto decoded = [](const std::string& line) { return classify_pool_line(line); };
    EXPECT_EQ(rejected_ack_line(std::get<Ack>(decoded(R"({"type":"ack","status":"rejected\r[share] ok","reason":"\u001b[2J"})"))),
              "[share] rejected\\u000d[share] ok — \\u001b[2J");
    EXPECT_EQ(pool_message_line(std::get<PoolNotice>(decoded(R"({"type":"error","message":"a\nb\u009b"})"))),
              "[pool] a\\u000ab\\u009b");
    EXPECT_EQ(pool_message_line(std::get<PoolNotice>(decoded(R"({"type":"error","message":1,"x":"\u007f"})"))),
              "[pool] {\"message\":1,\"type\":\"error\",\"x\":\"\\u007f\"}");
    EXPECT_EQ(block_announcement(std::get<Block>(decoded(R"({"type":"block","height":"\u0007","status":"\u001b"})"))),
              "\n★★★ BLOCCO \"\\u0007\" — \\u001b ★★★\n");
    EXPECT_EQ(login_result_line(std::get<LoginResult>(decoded(R"({"type":"login_result","extranonce":"\u0085"})"))),
              "[pool] login accettato (extranonce \"\\u0085\")");
    EXPECT_EQ(pool_message_line(std::get<PoolNotice>(decoded(
                  (R"({"type":"error","message":")" + std::string(1500, 'm') + R"("})")))),
              "[pool] " + std::string(1000, 'm') + "… [tagliati 500 caratteri]");
    EXPECT_EQ(not_json_line("last read: '\x1b'"), "[!!] messaggio non JSON dalla pool: last read: '\\u001b'");
    // The fixed prefix does not count towards the 1000 characters kept.
    EXPECT_EQ(not_json_line(std::string(5000, 'y')).size(),
              std::string("[!!] messaggio non JSON dalla pool: ").size() + 1000 + std::string("… [tagliati 4000 caratteri]").size());
}

}  // namespace

}  // namespace quenmar
