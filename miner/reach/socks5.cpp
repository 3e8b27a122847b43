/*
 * Carries out the client half of a SOCKS5 handshake on a socket that is already connected to the
 * proxy. The encoders build each message as raw bytes and the decoders check each answer, while
 * socks5_connect fixes their order: greeting, chosen method, password exchange if the proxy picked
 * it, CONNECT, reply. Every send and receive gets the same absolute deadline, so a proxy that
 * answers in small pieces cannot stretch the handshake. On success the whole reply has been
 * consumed and the next byte on the socket is the pool's.
 */
#include "socks5.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "console.hpp"
#include "pool_stream.hpp"
#include "texts.hpp"

namespace quenmar {

namespace {

constexpr char socks_version = 0x05;

// High byte first, as the protocol wants it whatever the host's byte order: port 3333 (0x0D05)
// goes out as 0D 05.
void append_port(std::string& out, std::uint16_t port) {
    out += static_cast<char>(port >> 8);
    out += static_cast<char>(port & 0xff);
}

// Plain char may be signed, so 0xFF would otherwise read as -1 and spoil comparisons and lengths.
// The index is not checked here; the decoders test the size of the answer before they call this.
std::uint8_t byte_at(std::string_view bytes, std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); }

// Sends all of `data` before `deadline`.
Status send_before(int socket, std::string_view data, MonotonicClock::time_point deadline) {
    while (!data.empty()) {
        // MSG_DONTWAIT keeps this call from blocking on a blocking-mode socket, so that
        // ready_before does all the waiting and the deadline holds. MSG_NOSIGNAL turns a
        // connection the proxy has closed into an error return instead of a SIGPIPE that would end
        // the process.
        const ssize_t sent = ::send(socket, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            data.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Error{system_error_text(errno)};
        // Reached when the socket has no room. A wait that ends in time only means another send is
        // worth trying, hence the loop.
        auto ready = ready_before(socket, POLLOUT, deadline);
        if (!ready) return Error{ready.error()};
        if (!ready.value()) return Error{system_error_text(ETIMEDOUT)};
    }
    return ok_status();
}

// Exactly `size` bytes, read before `deadline`.
Result<std::string> receive_before(int socket, std::size_t size, MonotonicClock::time_point deadline) {
    std::string data(size, '\0');
    std::size_t have = 0;
    while (have < size) {
        // Asks for no more than is still missing: a byte read beyond this message would belong to
        // the next answer or to the pool's stream, and nothing here could put it back.
        const ssize_t got = ::recv(socket, data.data() + have, size - have, MSG_DONTWAIT);
        if (got > 0) {
            have += static_cast<std::size_t>(got);
            continue;
        }
        // Tested before errno, which recv does not set when the other side has closed.
        if (got == 0) return Error{texts::socks_closed};
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Error{system_error_text(errno)};
        auto ready = ready_before(socket, POLLIN, deadline);
        if (!ready) return Error{ready.error()};
        if (!ready.value()) return Error{system_error_text(ETIMEDOUT)};
    }
    return data;
}

}  // namespace

// The bytes are 05 01 00 without credentials and 05 02 00 02 with them: version, number of
// methods, then the methods.
std::string socks5_greeting(bool with_credentials) {
    std::string out{socks_version};
    if (with_credentials) {
        out += '\x02';
        out += static_cast<char>(socks_no_auth);
        out += static_cast<char>(socks_password_auth);
    } else {
        out += '\x01';
        out += static_cast<char>(socks_no_auth);
    }
    return out;
}

Result<std::uint8_t> socks5_chosen_method(std::string_view answer, bool with_credentials) {
    if (answer.size() != 2 || answer[0] != socks_version) return Error{texts::socks_not_socks5};
    const std::uint8_t method = byte_at(answer, 1);
    // The password method counts only if it was offered. socks5_connect relies on this when it
    // dereferences the credentials after that choice.
    if (method == socks_no_auth || (with_credentials && method == socks_password_auth)) return method;
    return Error{texts::socks_no_method};
}

std::string socks5_password_request(const SocksCredentials& credentials) {
    std::string out{'\x01'};
    // Each length must fit in one byte, so the 1 to 255 limit of SocksCredentials has to hold
    // before the call. User "ab" with password "xyz" gives 01 02 61 62 03 78 79 7a.
    out += static_cast<char>(credentials.user.size());
    out += credentials.user;
    out += static_cast<char>(credentials.password.size());
    out += credentials.password;
    return out;
}

Status socks5_password_status(std::string_view answer) {
    if (answer.size() != 2) return Error{texts::socks_not_socks5};
    // This exchange has a version number of its own, 1, not the 5 of the messages around it.
    if (answer[0] != '\x01') return Error{fmt::format(texts::socks_auth_version, byte_at(answer, 0))};
    if (const std::uint8_t status = byte_at(answer, 1); status != 0) {
        return Error{fmt::format(texts::socks_auth_refused, status)};
    }
    return ok_status();
}

Result<std::string> socks5_connect_request(const HostPort& target) {
    // Version, the CONNECT command and a reserved zero. The braces build the string from single
    // characters, so the zero byte is kept; a C string would end at it.
    std::string out{socks_version, '\x01', '\x00'};
    switch (target.kind) {
        case HostKind::ipv4: {
            in_addr v4{};
            (void)::inet_pton(AF_INET, target.host.c_str(), &v4);
            out += '\x01';
            out.append(reinterpret_cast<const char*>(&v4), sizeof v4);
            break;
        }
        case HostKind::ipv6: {
            in6_addr v6{};
            (void)::inet_pton(AF_INET6, target.host.c_str(), &v6);
            out += '\x04';
            out.append(reinterpret_cast<const char*>(&v6), sizeof v6);
            break;
        }
        case HostKind::name:
            // The name's length travels in one byte, so it has to be checked before the cast below
            // cuts it down.
            if (target.host.size() > 255) return Error{texts::socks_name_too_long};
            out += '\x03';
            out += static_cast<char>(target.host.size());
            out += target.host;
            break;
    }
    append_port(out, target.port);
    return out;
}

Result<std::size_t> socks5_reply_length(std::string_view first_five) {
    if (first_five.size() != 5 || first_five[0] != socks_version) return Error{texts::socks_not_socks5};
    // The code is looked at before the address type, so that a refusal is reported by its reason
    // whatever address comes with it.
    if (const std::uint8_t code = byte_at(first_five, 1); code != 0) return Error{socks5_reply_reason(code)};
    // VER REP RSV ATYP, the bound address, the port.
    switch (byte_at(first_five, 3)) {
        case 0x01:
            return std::size_t{4 + 4 + 2};
        case 0x04:
            return std::size_t{4 + 16 + 2};
        case 0x03:
            // Five bytes are just enough to include the length byte of a name. A length of 9 gives
            // 5 + 9 + 2 = 16, of which 11 are still to be read.
            return std::size_t{4 + 1} + byte_at(first_five, 4) + 2;
        default:
            // Not the proxy's own reply 8: a success whose address this side cannot read past.
            return Error{fmt::format(texts::socks_unknown_address_type, byte_at(first_five, 3))};
    }
}

std::string socks5_reply_reason(std::uint8_t code) {
    switch (code) {
        case 0x01: return texts::socks_general_failure;
        case 0x02: return texts::socks_not_allowed;
        case 0x03: return texts::socks_network_unreachable;
        case 0x04: return texts::socks_host_unreachable;
        case 0x05: return texts::socks_refused;
        case 0x06: return texts::socks_ttl_expired;
        case 0x07: return texts::socks_command_unsupported;
        case 0x08: return texts::socks_address_unsupported;
        default: return fmt::format(texts::socks_unknown_reply, code);
    }
}

Status socks5_connect(int socket, const HostPort& target, const std::optional<SocksCredentials>& credentials,
                      MonotonicClock::time_point deadline) {
    if (auto sent = send_before(socket, socks5_greeting(credentials.has_value()), deadline); !sent) return sent;
    auto answer = receive_before(socket, 2, deadline);
    if (!answer) return Error{answer.error()};
    auto method = socks5_chosen_method(answer.value(), credentials.has_value());
    if (!method) return Error{method.error()};
    if (method.value() == socks_password_auth) {
        if (auto sent = send_before(socket, socks5_password_request(*credentials), deadline); !sent) return sent;
        auto status = receive_before(socket, 2, deadline);
        if (!status) return Error{status.error()};
        if (auto accepted = socks5_password_status(status.value()); !accepted) return accepted;
    }
    auto request = socks5_connect_request(target);
    if (!request) return Error{request.error()};
    if (auto sent = send_before(socket, request.value(), deadline); !sent) return sent;
    // The reply's length depends on its address type, so a fixed head is read first and the
    // remainder once the length is known. The shortest accepted reply has 7 bytes, so the
    // subtraction below cannot wrap.
    auto head = receive_before(socket, 5, deadline);
    if (!head) return Error{head.error()};
    auto length = socks5_reply_length(head.value());
    if (!length) return Error{length.error()};
    // The rest of the reply (the address the proxy bound) is read and dropped:
    // the pool's bytes start after it.
    auto rest = receive_before(socket, length.value() - 5, deadline);
    // A reply cut short is a failure even though its code was 0.
    if (!rest) return Error{rest.error()};
    return ok_status();
}

}  // namespace quenmar
