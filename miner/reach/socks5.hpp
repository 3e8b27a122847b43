#pragma once
// The client side of a SOCKS5 proxy (RFC 1928, CONNECT only), with the
// username/password method of RFC 1929. The encoders and decoders are pure;
// socks5_connect runs them on a socket.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "clock.hpp"
#include "pool_endpoint.hpp"
#include "result.hpp"

namespace quenmar {

struct SocksCredentials {
    std::string user, password;  // 1 to 255 bytes each
};

inline constexpr std::uint8_t socks_no_auth = 0x00;
inline constexpr std::uint8_t socks_password_auth = 0x02;

// Version 5 and the methods offered: no authentication, and username/password
// when there are credentials.
std::string socks5_greeting(bool with_credentials);
// The method chosen in the proxy's two-byte answer. Errors: "not a SOCKS5
// proxy", "no acceptable authentication method" (0xFF, or a method not offered).
Result<std::uint8_t> socks5_chosen_method(std::string_view answer, bool with_credentials);
// RFC 1929: version 1, the user and the password, each after its length.
std::string socks5_password_request(const SocksCredentials& credentials);
// The two-byte answer to it. Errors: "username/password refused (stato
// 0xNN)" with the proxy's status, "risposta a username/password di versione
// 0xNN, non 0x01", "not a SOCKS5 proxy" (not two bytes).
Status socks5_password_status(std::string_view answer);
// CONNECT to `target`: an IPv4 or IPv6 address as an address, a host name as a
// name (ATYP 3), left for the proxy to resolve. Errors: "host name longer
// than 255 bytes".
Result<std::string> socks5_connect_request(const HostPort& target);
// The length of the whole reply, from its first five bytes. Errors: "not a
// SOCKS5 proxy", the reason for a reply code other than 0 (see
// socks5_reply_reason), "tipo di indirizzo sconosciuto nella risposta: 0xNN"
// for a success with an address type other than 1, 3 and 4.
Result<std::size_t> socks5_reply_length(std::string_view first_five);
// The text of a reply code: "general SOCKS server failure", "connection not
// allowed by ruleset", "network unreachable", "host unreachable", "connection
// refused", "TTL expired", "command not supported", "address type not
// supported", or "unknown reply 0xNN".
std::string socks5_reply_reason(std::uint8_t code);

// Asks the proxy on `socket` (connected, not owned) to connect to `target`,
// all of it before `deadline`. Errors: the texts above, "the proxy closed the
// connection", a system error text ("Connection timed out (os error 110)"
// when the deadline passes).
Status socks5_connect(int socket, const HostPort& target, const std::optional<SocksCredentials>& credentials,
                      MonotonicClock::time_point deadline);

}  // namespace quenmar
