/*
 * Tests connect_to_pool on the loopback interface: how bad addresses fail, how long an attempt
 * lasts and how the finished socket is set up. Listener supplies a port chosen by the kernel, so
 * the tests depend on no fixed number. No test calls accept, because the kernel completes a
 * connection while it waits in the listener's queue.
 */
#include "tcp_connect.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <fcntl.h>

#include <chrono>
#include <vector>

#include "texts.hpp"
#include "time_limits.hpp"
#include "unique_fd.hpp"

namespace quenmar {

namespace {

using namespace std::chrono_literals;

// A listening loopback socket and its port.
struct Listener {
    UniqueFd fd{::socket(AF_INET, SOCK_STREAM, 0)};
    int port = 0;
    Listener() {
        // The port stays 0, which lets bind pick a free one; getsockname then reads back which it
        // was, in network byte order.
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
    // The socket closes when `probe` goes out of scope, after its port has been copied.
    // Connections to it are then refused for as long as no other program takes the number.
    Listener probe;
    return probe.port;
}

// In "[::1]" the last colon lies inside the address, which leaves "1]" as the port text. A port
// with a plus sign is turned away by the numeric path and goes through the lookup instead, yet
// ends in the same refusal.
TEST(PoolAddress, Errors) {
    const int port = closed_port();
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
        auto connected = connect_to_pool(pool, 10s);
        ASSERT_FALSE(connected.ok()) << pool;
        EXPECT_EQ(connected.error(), error) << pool;
    }
    auto unknown = connect_to_pool("no-such-host.invalid:80", 10s);
    ASSERT_FALSE(unknown.ok());
    // Formatting with an empty reason gives the fixed start of the message, and rfind from
    // position 0 tests for that prefix; the resolver's own wording after it may differ between
    // systems.
    EXPECT_EQ(unknown.error().rfind(fmt::format(texts::lookup_failed, ""), 0), 0u) << unknown.error();
}

// A listener whose accept queue is full drops new connection requests, as a
// host that vanished would: the attempt lasts the time-out, not the kernel's
// two minutes of retries.
TEST(PoolAddress, ConnectAttemptEndsAtItsTimeOut) {
    Listener full;
    ::listen(full.fd.get(), 0);
    std::vector<UniqueFd> queued;
    // How many connections still fit with a backlog of 0 is up to the kernel, so the queue is
    // filled until an attempt fails, four times at most.
    for (int i = 0; i < 4; ++i) {
        auto filler = connect_to_pool("127.0.0.1:" + std::to_string(full.port), 1s);
        if (!filler) break;
        queued.push_back(std::move(filler.value()));
    }
    // At least one connection got through, so the time-out below comes from the full queue and not
    // from a listener that never worked.
    ASSERT_FALSE(queued.empty());
    const auto start = std::chrono::steady_clock::now();
    auto refused = connect_to_pool("127.0.0.1:" + std::to_string(full.port), 1s);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Connection timed out (os error 110)");
    // The lower bound shows that the attempt really waited, with 100 ms to spare; the upper one is
    // wide enough for a busy machine and still far below the kernel's own limit.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 30s);
}

TEST(PoolAddress, ConnectedSocketIsTunedForThePool) {
    Listener listener;
    auto connected = connect_to_pool("127.0.0.1:" + std::to_string(listener.port), 10s);
    ASSERT_TRUE(connected.ok()) << connected.error();
    // Borrowed: `connected` still owns the socket and closes it at the end of the test.
    const int fd = connected.value().get();
    int value = 0;
    socklen_t size = sizeof value;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &size), 0);
    EXPECT_NE(value, 0);
    unsigned int user_timeout = 0;
    // getsockopt overwrites `size` with the length it stored, so it is set again for each option.
    size = sizeof user_timeout;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, &size), 0);
    EXPECT_EQ(user_timeout, 60'000u);
    // No send time-out on the socket: sends never block, line_send_limit bounds them.
    timeval send_timeout{};
    size = sizeof send_timeout;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, &size), 0);
    EXPECT_EQ(send_timeout.tv_sec, 0);
    EXPECT_EQ(send_timeout.tv_usec, 0);
    EXPECT_EQ(line_send_limit, 20s);
    EXPECT_EQ(sender_silence_limit, 60s);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);  // blocking, as the reader and writer expect
}

// The third form, with a plus sign and a leading zero, shows that the port is read as a number and
// not matched as text.
TEST(PoolAddress, ConnectsByNumberAndByNameWithCloseOnExec) {
    Listener listener;
    for (const std::string& pool : {"127.0.0.1:" + std::to_string(listener.port),
                                   "localhost:" + std::to_string(listener.port),
                                   "localhost:+0" + std::to_string(listener.port)}) {
        auto connected = connect_to_pool(pool, 10s);
        ASSERT_TRUE(connected.ok()) << pool << ": " << connected.error();
        // F_GETFD reads the descriptor's own flags, where close-on-exec lives; F_GETFL would give
        // the file status flags. Without the flag, a program started by the miner would inherit
        // the pool's socket.
        EXPECT_TRUE(::fcntl(connected.value().get(), F_GETFD) & FD_CLOEXEC);
    }
}

}  // namespace

}  // namespace quenmar
