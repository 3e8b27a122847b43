// The pure parts of reaching a pool: fingerprints and pins, proxy addresses,
// the CA file's check, host and port, the SOCKS5 messages and the TLS
// reasons, as tables.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "config.hpp"
#include "pool_endpoint.hpp"
#include "socks5.hpp"
#include "texts.hpp"
#include "tls_context.hpp"
#include "transport_options.hpp"

namespace quenmar {

namespace {

using namespace std::string_literals;

Fingerprint counting() {
    Fingerprint value{};
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(i * 9);
    return value;
}

TEST(Transport, FingerprintTable) {
    std::string hex;
    for (const std::uint8_t byte : counting()) hex += fmt::format("{:02x}", byte);
    std::string colons;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        if (i > 0) colons += ':';
        colons.append(hex, i, 2);
    }
    std::string upper = colons;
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
        // The whole line openssl prints, OpenSSL 3's prefix and 1.1's.
        {"sha256 Fingerprint=" + upper, true},
        {"SHA256 Fingerprint=" + upper, true},
        {"Sha256 fingerprint=" + colons, true},
        {"sha256 Fingerprint= " + upper, false},
        {"sha256 Fingerprint=" + upper + "\n", false},
        {"sha1 Fingerprint=" + upper, false},
        {"sha256 Fingerprint=sha256 Fingerprint=" + upper, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_fingerprint(c.text);
        ASSERT_EQ(parsed.has_value(), c.valid);
        if (c.valid) {
            EXPECT_EQ(*parsed, counting());
        }
    }
}

TEST(Transport, PinTable) {
    std::string hex;
    for (const std::uint8_t byte : counting()) hex += fmt::format("{:02X}", byte);
    const std::string line = "sha256 Fingerprint=" + hex;
    const HostPort named{"pool.example", 3334, HostKind::name};
    const struct {
        std::string text;
        std::optional<HostPort> pool;
        std::string error;  // empty: a pin
    } cases[] = {
        {hex, std::nullopt, ""},
        {line, std::nullopt, ""},
        {"pool.example:3334=" + hex, named, ""},
        {"pool.example:3334=" + line, named, ""},
        {"tls://pool.example:3334=" + hex, named, ""},
        {"10.0.0.5:4443=" + hex, HostPort{"10.0.0.5", 4443, HostKind::ipv4}, ""},
        {"[::1]:443=" + line, HostPort{"::1", 443, HostKind::ipv6}, ""},
        {"pool.example=" + hex, std::nullopt, texts::fingerprint_pool_invalid},
        {":3334=" + hex, std::nullopt, texts::fingerprint_pool_invalid},
        {"pool.example:0=" + hex, std::nullopt, texts::fingerprint_pool_invalid},
        {"pool.example:65536=" + hex, std::nullopt, texts::fingerprint_pool_invalid},
        {"=" + hex, std::nullopt, texts::fingerprint_pool_invalid},
        {"pool.example:3334=", std::nullopt, texts::fingerprint_invalid},
        {"pool.example:3334=" + hex.substr(2), std::nullopt, texts::fingerprint_invalid},
        {"pool.example:3334=" + hex + "=" + hex, std::nullopt, texts::fingerprint_invalid},
        {"sha256 Fingerprint=" + hex.substr(2), std::nullopt, texts::fingerprint_invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto pin = parse_pin(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(pin.ok()) << pin.error();
            EXPECT_EQ(pin.value(), (CertificatePin{counting(), c.pool}));
        } else {
            EXPECT_EQ(pin.error(), fmt::format(fmt::runtime(c.error), c.text));
        }
    }
}

TEST(Transport, PinsApplyToTheirPool) {
    Fingerprint named{}, other_named{}, everywhere{};
    named.fill(0x11);
    other_named.fill(0x22);
    everywhere.fill(0x33);
    TransportOptions options;
    options.fingerprints = {{named, split_host_port("pool.example:3334").value()},
                            {other_named, split_host_port("10.0.0.5:4443").value()}};
    const struct {
        std::string pool;
        std::vector<Fingerprint> only_named, with_everywhere;
    } cases[] = {
        {"pool.example:3334", {named}, {named, everywhere}},
        {"POOL.Example:3334", {named}, {named, everywhere}},
        {"pool.example:3335", {}, {everywhere}},
        {"10.0.0.5:4443", {other_named}, {other_named, everywhere}},
        {"trusted.example:3334", {}, {everywhere}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pool);
        EXPECT_EQ(options.pins_for(split_host_port(c.pool).value()), c.only_named);
    }
    // A pin without a pool applies to every pool, beside the pool's own.
    options.fingerprints.push_back({everywhere, std::nullopt});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pool);
        EXPECT_EQ(options.pins_for(split_host_port(c.pool).value()), c.with_everywhere);
    }
}

TEST(Transport, ProxyTable) {
    const std::string long_part(256, 'x');
    const auto login_invalid = [](const char* reason) { return fmt::format(texts::proxy_login_invalid, reason); };
    const struct {
        std::string text;
        std::optional<ProxyAddress> expected;
        std::string error;
    } cases[] = {
        {"127.0.0.1:1080", ProxyAddress{"127.0.0.1:1080", {}, {}}, ""},
        {"socks5://proxy.lan:9050", ProxyAddress{"proxy.lan:9050", {}, {}}, ""},
        {"socks5://me:p@ss:w@rd@[::1]:1080", ProxyAddress{"[::1]:1080", "me", "p@ss:w@rd"}, ""},
        {"socks5://" + std::string(255, 'u') + ":" + std::string(255, 'p') + "@h:1",
         ProxyAddress{"h:1", std::string(255, 'u'), std::string(255, 'p')}, ""},
        // The user and password: each reason named.
        {"socks5://:pw@h:1", std::nullopt, login_invalid(texts::proxy_user_empty)},
        {"socks5://:@h:1", std::nullopt, login_invalid(texts::proxy_user_empty)},
        {"socks5://u:@h:1", std::nullopt, login_invalid(texts::proxy_password_empty)},
        {"socks5://" + long_part + ":pw@h:1", std::nullopt, login_invalid(texts::proxy_user_too_long)},
        {"socks5://u:" + long_part + "@h:1", std::nullopt, login_invalid(texts::proxy_password_too_long)},
        {"socks5://u@h:1", std::nullopt, login_invalid(texts::proxy_password_missing)},
        // The form.
        {"proxy.lan", std::nullopt, texts::proxy_invalid},
        {"proxy.lan:0", std::nullopt, texts::proxy_invalid},
        {":1080", std::nullopt, texts::proxy_invalid},
        {"proxy.lan:65536", std::nullopt, texts::proxy_invalid},
        {"http://proxy.lan:3128", std::nullopt, texts::proxy_invalid},
        {"socks5://socks5://h:1", std::nullopt, texts::proxy_invalid},
        {"socks5://u:pw@", std::nullopt, texts::proxy_invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_proxy(c.text);
        if (c.expected) {
            ASSERT_TRUE(parsed.ok()) << parsed.error();
            EXPECT_EQ(parsed.value(), *c.expected);
        } else {
            EXPECT_EQ(parsed.error(), c.error);
        }
    }
}

// A file made for one test, removed at its end.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string& content) {
        const int fd = ::mkstemp(path_.data());
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        ::close(fd);
    }
    ~TemporaryFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_ = "/tmp/quenmar-ca-test.XXXXXX";
};

TEST(Transport, CaFileIsCheckedAtStart) {
    const TemporaryFile text("rig1\n");
    const TemporaryFile not_a_certificate("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    // Debian's bundle (ca-certificates, which the build needs).
    const std::string bundle = "/etc/ssl/certs/ca-certificates.crt";
    const struct {
        std::string path;
        std::string error;  // empty: taken
    } cases[] = {
        {bundle, ""},
        {text.path(), fmt::format(texts::tls_ca_no_certificate, text.path())},
        {not_a_certificate.path(), fmt::format(texts::tls_ca_no_certificate, not_a_certificate.path())},
        {"/dev/null", fmt::format(texts::tls_ca_no_certificate, "/dev/null")},
        {"/nonexistent/ca.pem",
         fmt::format(texts::tls_ca_unreadable, "/nonexistent/ca.pem", "No such file or directory (os error 2)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto taken = parse_args({"--pool", "a:1", "--tls-ca", c.path});
        if (c.error.empty()) {
            ASSERT_TRUE(taken.ok()) << taken.error();
            EXPECT_EQ(taken.value().transport.tls_ca, c.path);
        } else {
            EXPECT_EQ(taken.error(), c.error);
        }
    }
}

TEST(Transport, TlsReasonsSayWhatTheyMean) {
    const struct {
        std::string reason, shown;
    } cases[] = {
        {"tlsv1 alert protocol version",
         "tlsv1 alert protocol version (" + std::string(texts::tls_means_old_versions) + ")"},
        {"unsupported protocol", "unsupported protocol (" + std::string(texts::tls_means_old_versions) + ")"},
        {"sslv3 alert handshake failure",
         "sslv3 alert handshake failure (" + std::string(texts::tls_means_certificate_or_cipher) + ")"},
        {"tlsv13 alert certificate required",
         "tlsv13 alert certificate required (" + std::string(texts::tls_means_client_certificate) + ")"},
        {"wrong version number", "wrong version number"},
        {"sslv3 alert bad certificate", "sslv3 alert bad certificate"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(explain_tls_reason(c.reason), c.shown);
    }
}

TEST(Transport, HostPortAndEndpoints) {
    EXPECT_EQ(split_host_port("pool.example:3334").value(), (HostPort{"pool.example", 3334, HostKind::name}));
    EXPECT_EQ(split_host_port("10.1.2.3:1").value(), (HostPort{"10.1.2.3", 1, HostKind::ipv4}));
    EXPECT_EQ(split_host_port("[::1]:443").value(), (HostPort{"::1", 443, HostKind::ipv6}));
    EXPECT_EQ(split_host_port("x.onion:80").value().kind, HostKind::name);
    EXPECT_EQ(split_host_port("pool").error(), texts::invalid_socket_address);
    EXPECT_EQ(split_host_port("pool:99999").error(), texts::invalid_port);

    EXPECT_EQ(pool_endpoint("tls://p:1", false).address, "p:1");
    EXPECT_TRUE(pool_endpoint("tls://p:1", false).tls);
    EXPECT_FALSE(pool_endpoint("p:1", false).tls);
    EXPECT_TRUE(pool_endpoint("p:1", true).tls);
    EXPECT_EQ(shown_pool("p:1", false), "p:1");
    EXPECT_EQ(shown_pool("p:1", true), "tls://p:1");
    EXPECT_EQ(shown_pool("tls://p:1", true), "tls://p:1");
}

TEST(Socks5, RequestTable) {
    struct Case {
        std::string target;  // as split_host_port takes it
        std::string bytes;
    };
    const std::vector<Case> cases{
        {"pool.example:3334", "\x05\x01\x00\x03\x0c"s + "pool.example" + "\x0d\x06"s},
        {"abcdefghijklmnopqrstuvwxyz234567.onion:80",
         "\x05\x01\x00\x03\x26"s + "abcdefghijklmnopqrstuvwxyz234567.onion" + "\x00\x50"s},
        {"127.0.0.1:1080", "\x05\x01\x00\x01\x7f\x00\x00\x01\x04\x38"s},
        {"[::1]:65535", "\x05\x01\x00\x04"s + std::string(15, '\0') + "\x01\xff\xff"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(socks5_connect_request(split_host_port(c.target).value()).value(), c.bytes);
    }
    EXPECT_EQ(socks5_connect_request({std::string(256, 'a'), 1, HostKind::name}).error(), texts::socks_name_too_long);

    EXPECT_EQ(socks5_greeting(false), "\x05\x01\x00"s);
    EXPECT_EQ(socks5_greeting(true), "\x05\x02\x00\x02"s);
    EXPECT_EQ(socks5_password_request({"me", "secret"}), "\x01\x02"s + "me" + "\x06"s + "secret");
}

TEST(Socks5, ReplyTable) {
    // The method choice.
    EXPECT_EQ(socks5_chosen_method("\x05\x00"s, false).value(), socks_no_auth);
    EXPECT_EQ(socks5_chosen_method("\x05\x02"s, true).value(), socks_password_auth);
    EXPECT_EQ(socks5_chosen_method("\x05\x02"s, false).error(), texts::socks_no_method);
    EXPECT_EQ(socks5_chosen_method("\x05\xff"s, true).error(), texts::socks_no_method);
    EXPECT_EQ(socks5_chosen_method("HT"s, false).error(), texts::socks_not_socks5);
    EXPECT_TRUE(socks5_password_status("\x01\x00"s).ok());
    // The status the proxy gave, whatever it was.
    EXPECT_EQ(socks5_password_status("\x01\x01"s).error(), "username/password refused (stato 0x01)");
    EXPECT_EQ(socks5_password_status("\x01\xff"s).error(), "username/password refused (stato 0xff)");
    EXPECT_EQ(socks5_password_status("\x05\x00"s).error(), "risposta a username/password di versione 0x05, non 0x01");

    // The reply to CONNECT: its length, or why it failed.
    const struct {
        std::string first_five;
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
        // A success with an address type this side does not know is not the proxy's reply 8.
        {"\x05\x00\x00\x02\x00"s, 0, "tipo di indirizzo sconosciuto nella risposta: 0x02"},
        {"\x05\x00\x00\xff\x00"s, 0, "tipo di indirizzo sconosciuto nella risposta: 0xff"},
        {"\x05\x08\x00\x02\x00"s, 0, texts::socks_address_unsupported},
        {"\x04\x5a\x00\x00\x00"s, 0, texts::socks_not_socks5},
    };
    for (const auto& c : cases) {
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
