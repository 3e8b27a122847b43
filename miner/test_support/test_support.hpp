#pragma once
// Small helpers shared by the miner's tests, whatever library they test: a
// socketpair standing in for the pool, line reading with a deadline, light
// contexts, and the standard streams captured. (mining_test_support.hpp adds
// what needs the mining library.)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "console.hpp"
#include "randomx.hpp"
#include "unique_fd.hpp"

namespace quenmar {

// Two connected stream sockets: `miner` for the code under test (handed to it
// with std::move), `pool` for the test.
struct SocketPair {
    UniqueFd miner;
    UniqueFd pool;
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            miner.reset(fds[0]);
            pool.reset(fds[1]);
        }
    }
};

// A connected TCP pair on loopback: `miner` for the code under test, `pool` for the test.
struct TcpPair {
    UniqueFd miner;
    UniqueFd pool;
    TcpPair() {
        UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(listener.get(), 1) == 0 &&
            ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            miner.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (::connect(miner.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                pool.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            }
        }
    }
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
    const Bytes seed(key.begin(), key.end());
    auto built = RandomxContext::build({.seed = seed}).context;
    return built.ok() ? built.value() : nullptr;
}

// A standard stream (1 or 2) redirected to a file that can be read at any
// moment: what the console has queued is written first (flush_console).
class StreamCapture {
public:
    explicit StreamCapture(int fd) : fd_(fd) {
        flush_console();
        std::fflush(nullptr);
        file_ = std::tmpfile();
        saved_.reset(::dup(fd_));
        ::dup2(::fileno(file_), fd_);
    }
    ~StreamCapture() { restore(); }
    std::string text() {
        flush_console();
        std::fflush(nullptr);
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
        if (!saved_) return;
        flush_console();
        std::fflush(nullptr);
        ::dup2(saved_.get(), fd_);
        saved_.reset();
        std::fclose(file_);
    }

private:
    int fd_;
    std::FILE* file_ = nullptr;
    UniqueFd saved_;
};

struct StdoutCapture : StreamCapture {
    StdoutCapture() : StreamCapture(1) {}
};
struct StderrCapture : StreamCapture {
    StderrCapture() : StreamCapture(2) {}
};

}  // namespace quenmar
