/*
 * Tests connect_to_pool against real loopback sockets: malformed addresses, a refused connection
 * and a failed lookup must give their exact error or its beginning, and good addresses must give a
 * connected descriptor. Listener supplies a port that answers, closed_port one that does not.
 */
#include "pool_address.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>

#include "texts.hpp"
#include "unique_fd.hpp"

namespace quenmar {

namespace {

// A listening loopback socket and its port.
struct Listener {
    UniqueFd fd{::socket(AF_INET, SOCK_STREAM, 0)};
    int port = 0;
    Listener() {
        // The port stays 0, so bind lets the system choose a free one; getsockname then reads back
        // which it was.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd.get(), 8);
        socklen_t size = sizeof address;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
    }
};

// A port on which nothing listens.
int closed_port() {
    // The port number is copied out before `probe` is destroyed, which closes the socket and
    // leaves the port without a listener.
    Listener probe;
    return probe.port;
}

TEST(PoolAddress, Errors) {
    const int port = closed_port();
    // 65536 is one above the largest port. The last case shows that a leading plus is accepted,
    // since it gets as far as being refused.
    const std::pair<std::string, std::string> cases[] = {
        {"localhost", texts::invalid_socket_address},
        {"", texts::invalid_socket_address},
        {"localhost:65536", texts::invalid_port},
        {"localhost:", texts::invalid_port},
        {"localhost:-1", texts::invalid_port},
        {"localhost:8x", texts::invalid_port},
        {"[::1]", texts::invalid_port},
        {"127.0.0.1:" + std::to_string(port), "Connection refused (os error 111)"},
        {"127.0.0.1:+" + std::to_string(port), "Connection refused (os error 111)"},
    };
    for (const auto& [pool, error] : cases) {
        auto connected = connect_to_pool(pool);
        ASSERT_FALSE(connected.ok()) << pool;
        EXPECT_EQ(connected.error(), error) << pool;
    }
    auto unknown = connect_to_pool("no-such-host.invalid:80");
    ASSERT_FALSE(unknown.ok());
    // Only the start is compared, because the reason that follows comes from the system's
    // resolver.
    EXPECT_EQ(unknown.error().rfind(fmt::format(texts::lookup_failed, ""), 0), 0u) << unknown.error();
}

TEST(PoolAddress, ConnectsByNumberAndByNameWithCloseOnExec) {
    Listener listener;
    for (const std::string& pool : {"127.0.0.1:" + std::to_string(listener.port),
                                   "localhost:" + std::to_string(listener.port),
                                   "localhost:+0" + std::to_string(listener.port)}) {
        auto connected = connect_to_pool(pool);
        ASSERT_TRUE(connected.ok()) << pool << ": " << connected.error();
        EXPECT_TRUE(::fcntl(connected.value().get(), F_GETFD) & FD_CLOEXEC);
    }
}

}  // namespace

}  // namespace quenmar
