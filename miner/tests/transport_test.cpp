// The pure parts of reaching a pool: fingerprints, proxy addresses, host and
// port, and the SOCKS5 messages, as tables.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pool_endpoint.hpp"
#include "socks5.hpp"
#include "texts.hpp"
#include "transport_options.hpp"

namespace quenmar {

namespace {

using namespace std::string_literals;

// The factor 9 is odd, so the products stay distinct modulo 256 and a swapped or shifted byte
// shows up in the comparison. The values wrap: index 29 gives 261, stored as 5.
Fingerprint counting() {
    Fingerprint value{};
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(i * 9);
    return value;
}

// The valid rows are spellings of the one value from counting(), so they must all parse to the
// same bytes. Several invalid rows are 62 digits plus two other bytes: they total 64, so a check
// of the length alone would let them through.
TEST(Transport, FingerprintTable) {
    std::string hex;
    // The padding to two digits matters: the first bytes are 0 and 9, which must give 0009 and not
    // 09.
    for (const std::uint8_t byte : counting()) hex += fmt::format("{:02x}", byte);
    std::string colons;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        if (i > 0) colons += ':';
        colons.append(hex, i, 2);
    }
    std::string upper = colons;
    // The cast to unsigned char is there because toupper is undefined for negative values other
    // than EOF. Colons pass through unchanged.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {hex, true},
        {colons, true},
        {upper, true},
        // A colon groups digits wherever it stands.
        {":" + hex + ":", true},
        {hex.substr(0, 1) + ":" + hex.substr(1), true},
        {hex.substr(0, 32) + ":::" + hex.substr(32), true},
        {hex.substr(0, 62), false},
        {hex + "00", false},
        {hex.substr(0, 63) + "g", false},
        {hex.substr(0, 63) + " ", false},
        // No whitespace, whether the digits without it are 64 or fewer.
        {hex + " ", false},
        {" " + colons, false},
        {"\t" + hex + "\n", false},
        {hex.substr(0, 62) + "  ", false},
        {fmt::format("\t{}\n", hex.substr(0, 62)), false},
        {hex.substr(0, 62) + "\xc2\xa0", false},
        {hex.substr(0, 32) + " " + hex.substr(32), false},
        {hex.substr(0, 62) + "\xc3\xa9", false},
        {"", false},
        {":::", false},
        {"sha256:" + hex, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_fingerprint(c.text);
        // ASSERT rather than EXPECT, because the dereference below needs a value; a mismatch ends
        // the test at this row.
        ASSERT_EQ(parsed.has_value(), c.valid);
        if (c.valid) {
            EXPECT_EQ(*parsed, counting());
        }
    }
}

// The last @ ends the credentials and the first colon within them ends the user name, so
// me:p@ss:w@rd@[::1]:1080 gives the password p@ss:w@rd. An empty user or password is refused, as
// is a user of 256 bytes, since SOCKS5 stores that length in one byte. Ports 0 and 65536 lie just
// outside the accepted range.
TEST(Transport, ProxyTable) {
    const struct {
        std::string text;
        std::optional<ProxyAddress> expected;
    } cases[] = {
        {"127.0.0.1:1080", ProxyAddress{"127.0.0.1:1080", {}, {}}},
        {"socks5://proxy.lan:9050", ProxyAddress{"proxy.lan:9050", {}, {}}},
        {"socks5://me:p@ss:w@rd@[::1]:1080", ProxyAddress{"[::1]:1080", "me", "p@ss:w@rd"}},
        {"socks5://:pw@h:1", std::nullopt},
        {"socks5://u:@h:1", std::nullopt},
        {"socks5://" + std::string(256, 'u') + ":pw@h:1", std::nullopt},
        {"proxy.lan", std::nullopt},
        {"proxy.lan:0", std::nullopt},
        {":1080", std::nullopt},
        {"proxy.lan:65536", std::nullopt},
        {"http://proxy.lan:3128", std::nullopt},
        {"socks5://socks5://h:1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_proxy(c.text), c.expected);
    }
}

TEST(Transport, HostPortAndEndpoints) {
    EXPECT_EQ(split_host_port("pool.example:3334").value(), (HostPort{"pool.example", 3334, HostKind::name}));
    EXPECT_EQ(split_host_port("10.1.2.3:1").value(), (HostPort{"10.1.2.3", 1, HostKind::ipv4}));
    // The brackets are dropped from the host here, whereas parse_proxy keeps them in its address.
    EXPECT_EQ(split_host_port("[::1]:443").value(), (HostPort{"::1", 443, HostKind::ipv6}));
    EXPECT_EQ(split_host_port("x.onion:80").value().kind, HostKind::name);
    // A missing port is an error of the address as a whole; one that is present but above 65535
    // has its own error.
    EXPECT_EQ(split_host_port("pool").error(), texts::invalid_socket_address);
    EXPECT_EQ(split_host_port("pool:99999").error(), texts::invalid_port);

    // The prefix is stripped from the address and turns TLS on even when the flag is false. The
    // flag does the same for a bare address.
    EXPECT_EQ(pool_endpoint("tls://p:1", false).address, "p:1");
    EXPECT_TRUE(pool_endpoint("tls://p:1", false).tls);
    EXPECT_FALSE(pool_endpoint("p:1", false).tls);
    EXPECT_TRUE(pool_endpoint("p:1", true).tls);
    EXPECT_EQ(shown_pool("p:1", false), "p:1");
    EXPECT_EQ(shown_pool("p:1", true), "tls://p:1");
    // A prefix already present is not doubled.
    EXPECT_EQ(shown_pool("tls://p:1", true), "tls://p:1");
}

// A name is preceded by its length, 0x0c for the 12 characters of pool.example, and the port
// follows high byte first: 3334 is 0x0d 0x06. The s suffix keeps the zero bytes, at which a plain
// literal would be cut. The name is a separate literal because a hex escape swallows following hex
// digits, such as the a after \x26.
TEST(Socks5, RequestTable) {
    struct Case {
        HostPort target;
        std::string bytes;
    };
    const std::vector<Case> cases{
        {{"pool.example", 3334, HostKind::name}, "\x05\x01\x00\x03\x0c"s + "pool.example" + "\x0d\x06"s},
        {{"abcdefghijklmnopqrstuvwxyz234567.onion", 80, HostKind::name},
         "\x05\x01\x00\x03\x26"s + "abcdefghijklmnopqrstuvwxyz234567.onion" + "\x00\x50"s},
        {{"127.0.0.1", 1080, HostKind::ipv4}, "\x05\x01\x00\x01\x7f\x00\x00\x01\x04\x38"s},
        {{"::1", 65535, HostKind::ipv6}, "\x05\x01\x00\x04"s + std::string(15, '\0') + "\x01\xff\xff"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target.host);
        EXPECT_EQ(socks5_connect_request(c.target).value(), c.bytes);
    }
    // One more than the length byte can hold.
    EXPECT_EQ(socks5_connect_request({std::string(256, 'a'), 1, HostKind::name}).error(), texts::socks_name_too_long);

    EXPECT_EQ(socks5_greeting(false), "\x05\x01\x00"s);
    // With credentials two methods are offered, none (0) and password (2), so the proxy may still
    // choose to go without.
    EXPECT_EQ(socks5_greeting(true), "\x05\x02\x00\x02"s);
    EXPECT_EQ(socks5_password_request({"me", "secret"}), "\x01\x02"s + "me" + "\x06"s + "secret");
}

TEST(Socks5, ReplyTable) {
    // The method choice.
    EXPECT_EQ(socks5_chosen_method("\x05\x00"s, false).value(), socks_no_auth);
    EXPECT_EQ(socks5_chosen_method("\x05\x02"s, true).value(), socks_password_auth);
    // The same answer as above, but password was not offered this time, so the choice is refused.
    EXPECT_EQ(socks5_chosen_method("\x05\x02"s, false).error(), texts::socks_no_method);
    EXPECT_EQ(socks5_chosen_method("\x05\xff"s, true).error(), texts::socks_no_method);
    EXPECT_EQ(socks5_chosen_method("HT"s, false).error(), texts::socks_not_socks5);
    EXPECT_TRUE(socks5_password_status("\x01\x00"s).ok());
    EXPECT_EQ(socks5_password_status("\x01\x01"s).error(), texts::socks_auth_refused);

    // The reply to CONNECT: its length, or why it failed.
    const struct {
        // Five bytes are enough to find the length, because for a name the fifth is the name's own
        // length.
        std::string first_five;
        // Four bytes of header, the address and two of port: 4+4+2 = 10 for IPv4, 4+16+2 = 22 for
        // IPv6, and 4+1+7+2 = 14 for a name of 7.
        std::size_t length;  // 0: an error
        std::string error;
    } cases[] = {
        {"\x05\x00\x00\x01\x7f"s, 10, ""},
        {"\x05\x00\x00\x04\x00"s, 22, ""},
        {"\x05\x00\x00\x03\x07"s, 14, ""},
        {"\x05\x01\x00\x01\x00"s, 0, texts::socks_general_failure},
        {"\x05\x02\x00\x01\x00"s, 0, texts::socks_not_allowed},
        {"\x05\x03\x00\x01\x00"s, 0, texts::socks_network_unreachable},
        {"\x05\x04\x00\x01\x00"s, 0, texts::socks_host_unreachable},
        {"\x05\x05\x00\x01\x00"s, 0, texts::socks_refused},
        {"\x05\x06\x00\x01\x00"s, 0, texts::socks_ttl_expired},
        {"\x05\x07\x00\x01\x00"s, 0, texts::socks_command_unsupported},
        {"\x05\x08\x00\x01\x00"s, 0, texts::socks_address_unsupported},
        {"\x05\x09\x00\x01\x00"s, 0, "unknown reply 0x09"},
        {"\x05\x00\x00\x02\x00"s, 0, texts::socks_address_unsupported},
        {"\x04\x5a\x00\x00\x00"s, 0, texts::socks_not_socks5},
    };
    for (const auto& c : cases) {
        // Prints the bytes escaped, as they include zeros and control characters.
        SCOPED_TRACE(testing::PrintToString(c.first_five));
        const auto length = socks5_reply_length(c.first_five);
        if (c.length != 0) {
            EXPECT_EQ(length.value(), c.length);
        } else {
            EXPECT_EQ(length.error(), c.error);
        }
    }
}

}  // namespace

}  // namespace quenmar
