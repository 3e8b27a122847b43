#pragma once
// Small helpers shared by the miner's tests: a socketpair standing in for the
// pool, line reading with a deadline, light contexts, and RandomX checks.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "protocol.hpp"
#include "randomx.hpp"

// Two connected stream sockets: `miner` for the code under test, `pool` for the test.
struct SocketPair {
    int miner = -1;
    int pool = -1;
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            miner = fds[0];
            pool = fds[1];
        }
    }
    ~SocketPair() {
        if (pool >= 0) ::close(pool);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
};

// A connected TCP pair on loopback: `miner` for the code under test, `pool` for the test.
struct TcpPair {
    int miner = -1;
    int pool = -1;
    TcpPair() {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(listener, 1) == 0 &&
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            miner = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(miner, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                pool = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            }
        }
        ::close(listener);
    }
    ~TcpPair() {
        if (pool >= 0) ::close(pool);
    }
    TcpPair(const TcpPair&) = delete;
    TcpPair& operator=(const TcpPair&) = delete;
};

// Reads one line (without its line feed) from `fd`, or nothing on timeout or end.
inline std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char c;
        if (::recv(fd, &c, 1, 0) != 1) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
}

inline std::shared_ptr<const RandomxContext> light_context(const std::string& key) {
    auto built = RandomxContext::build(Bytes(key.begin(), key.end()), false, false);
    return built.ok() ? built.value() : nullptr;
}

// The hash of `header` with `nonce` at bytes 76..79, computed independently of the worker.
inline std::array<std::uint8_t, 32> hash_with_nonce(const RandomxContext& context, Header header, std::uint32_t nonce) {
    for (int b = 0; b < 4; ++b) header[76 + b] = static_cast<std::uint8_t>(nonce >> (8 * b));
    std::array<std::uint8_t, 32> hash{};
    randomx_vm* vm = randomx_create_vm(context.flags(), context.cache(), context.dataset());
    randomx_calculate_hash(vm, header.data(), header.size(), hash.data());
    randomx_destroy_vm(vm);
    return hash;
}

// Standard output redirected to a file that can be read at any moment.
class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        file_ = std::tmpfile();
        saved_ = ::dup(1);
        ::dup2(::fileno(file_), 1);
    }
    ~StdoutCapture() { restore(); }
    std::string text() {
        std::fflush(stdout);
        std::string out;
        char buffer[4096];
        const int fd = ::fileno(file_);
        off_t offset = 0;
        ssize_t n;
        while ((n = ::pread(fd, buffer, sizeof buffer, offset)) > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
            offset += n;
        }
        return out;
    }
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
        saved_ = -1;
        std::fclose(file_);
    }

private:
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};
