#include "http_status.hpp"

#include <microhttpd.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "clock.hpp"
#include "console.hpp"
#include "http_listen.hpp"
#include "threads.hpp"

namespace quenmar {

namespace {

// Open connections, all listening addresses together. Each costs a descriptor
// and at most k_connection_memory, so 256 stay far below the 1024 descriptors
// a shell gives by default and within 8 MiB, and well above what a browser,
// Prometheus and a few scripts open. At the limit a new client takes the place
// of the oldest that has not sent its whole request: any local process can
// open connections and say nothing, and turning new clients away would let it
// keep the operator's scrape out; a client that sends its request at once is
// served before the crowd's newer connections push it out. Only when every
// slot holds a request is a new client closed at once (queued, it would wait
// for a slot while holding a descriptor anyway).
constexpr std::size_t k_max_connections = 256;
// Connections shut down to make room stay open until libmicrohttpd's next run
// over them, one turn of the serving thread later; they still hold a
// descriptor. Beyond this many of them a new client is closed at once, so the
// descriptors stay below k_max_connections + k_max_closing.
constexpr std::size_t k_max_closing = 64;
// libmicrohttpd's own limit counts every connection it has not yet freed, and
// at it leaves clients waiting in the kernel's queue: it is set above ours,
// which decides, and still within the 1024 descriptors.
constexpr unsigned k_daemon_connection_limit = 2 * (k_max_connections + k_max_closing);
// On an address off the loopback, one remote host may not take every slot.
// (On the loopback every client has the same address: there it would only
// lock the operator out.)
constexpr unsigned k_max_per_host = 64;
// The request line and headers of one connection, with the answer's headers.
// A browser's request is 1-2 KiB; a longer line or head gets 414/431 and the
// connection is closed, whatever the number of headers.
constexpr std::size_t k_connection_memory = 32 * 1024;
// A client with nothing to say is dropped after this long.
constexpr unsigned k_idle_secs = 5;
// libmicrohttpd's time-out counts from the last byte received, so a client
// sending a byte a second would never reach it: the whole request must have
// come within this long of the connect, and the whole connection (the answer
// read by a slow client included) within k_connection_time.
constexpr auto k_request_time = std::chrono::seconds(5);
constexpr auto k_connection_time = std::chrono::seconds(30);
// How often the serving thread looks for late connections, at most.
constexpr int k_tick_ms = 250;

struct DaemonStop {
    void operator()(MHD_Daemon* daemon) const {
        // The listening socket belongs to its Listener, not to the daemon.
        MHD_quiesce_daemon(daemon);
        MHD_stop_daemon(daemon);
    }
};
using Daemon = std::unique_ptr<MHD_Daemon, DaemonStop>;

// libmicrohttpd hands the target and the version over as C strings that it
// cut out of the request line in place: the target's ends where the space
// before the version was, so the version starts one byte after it. A target
// whose string ends sooner held a NUL byte of its own, and what follows the
// NUL (the rest of the path) is hidden from us. A request line without a
// version, whose target runs to the line's end, fails this check too.
bool target_whole(const char* target_end, const char* version) {
    return target_end != nullptr && *version != '\0' && target_end + 1 == version;
}

std::optional<std::string_view> header(MHD_Connection* connection, const char* name) {
    const char* value = nullptr;
    std::size_t length = 0;
    const MHD_Result found =
        MHD_lookup_connection_value_n(connection, MHD_HEADER_KIND, name, std::strlen(name), &value, &length);
    if (found != MHD_YES || value == nullptr) return std::nullopt;
    return std::string_view(value, length);
}

}  // namespace

struct StatusServer::Engine {
    struct Tracked {
        int fd;                               // the connection's socket, owned by libmicrohttpd
        MonotonicClock::time_point since;     // its connect
        bool answered = false;                // its whole request came and was answered
        bool cut = false;                     // shut down (late, or to make room); closed in the next run
        // Where the request target's C string ends in libmicrohttpd's buffer,
        // as the request line came (see target_whole), and whether it held "%00".
        const char* target_end = nullptr;
        bool escaped_nul = false;
    };

    Engine(const MinerConfig& config, const Telemetry& telemetry, PauseSwitch* pause)
        : routes(config, telemetry, pause) {}
    ~Engine() {
        stopping.store(true);
        const std::uint64_t one = 1;
        if (wake) {
            // Should the write fail, the loop still sees `stopping` within a tick.
            [[maybe_unused]] const ssize_t written = ::write(wake.get(), &one, sizeof one);
        }
        if (serving.joinable()) serving.join();
        // Now, while `open` still exists: stopping a daemon closes its
        // connections, and on_connection hears of each.
        daemons.clear();
    }

    Status start(const MinerConfig& config);
    void serve();
    void cut_late(MonotonicClock::time_point now);
    bool make_room();

    static MHD_Result on_accept(void* cls, const sockaddr*, socklen_t);
    static void* on_target(void* cls, const char* target, MHD_Connection* connection);
    static void on_connection(void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code);
    static MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                 const char* version, const char*, std::size_t* upload_size, void** request_state);

    const StatusRoutes routes;
    // The thread stops, then the daemons (both in ~Engine), then the
    // listening sockets.
    std::vector<Listener> listeners;
    std::vector<Daemon> daemons;
    UniqueFd poller;   // epoll over the daemons' own epoll descriptors and `wake`
    UniqueFd wake;
    // Open connections; only the serving thread touches it (every callback
    // runs inside MHD_run on that thread).
    std::unordered_map<MHD_Connection*, Tracked> open;
    std::atomic<bool> stopping{false};
    std::thread serving;
};

MHD_Result StatusServer::Engine::on_accept(void* cls, const sockaddr*, socklen_t) {
    // Refused here, the client sees its connection closed at once; the
    // daemon's own limit (set above this one) would stop accepting instead and
    // leave clients waiting in the kernel's queue.
    return static_cast<Engine*>(cls)->make_room() ? MHD_YES : MHD_NO;
}

bool StatusServer::Engine::make_room() {
    std::size_t live = 0;
    std::size_t closing = 0;
    Tracked* oldest_unrequested = nullptr;
    for (auto& [connection, tracked] : open) {
        if (tracked.cut) {
            ++closing;
            continue;
        }
        ++live;
        if (!tracked.answered && (oldest_unrequested == nullptr || tracked.since < oldest_unrequested->since)) {
            oldest_unrequested = &tracked;
        }
    }
    if (live < k_max_connections) return true;
    if (oldest_unrequested == nullptr || closing >= k_max_closing) return false;
    // As cut_late does: libmicrohttpd closes it in its next run over it.
    ::shutdown(oldest_unrequested->fd, SHUT_RDWR);
    oldest_unrequested->cut = true;
    return true;
}

void* StatusServer::Engine::on_target(void* cls, const char* target, MHD_Connection* connection) {
    auto& engine = *static_cast<Engine*>(cls);
    auto tracked = engine.open.find(connection);
    if (tracked != engine.open.end() && target != nullptr) {   // null: a request line without a target
        const std::string_view seen(target);
        tracked->second.target_end = target + seen.size();
        tracked->second.escaped_nul = seen.find("%00") != std::string_view::npos;
    }
    return nullptr;   // the request's state as on_request first sees it
}

void StatusServer::Engine::on_connection(void* cls, MHD_Connection* connection, void**,
                                         MHD_ConnectionNotificationCode code) {
    auto& engine = *static_cast<Engine*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        engine.open.erase(connection);
        return;
    }
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr) return;
    try {
        engine.open.emplace(connection, Tracked{info->connect_fd, MonotonicClock::now()});
    } catch (const std::exception&) {
        ::shutdown(info->connect_fd, SHUT_RDWR);   // untracked, it could outstay every limit
    }
}

MHD_Result StatusServer::Engine::on_request(void* cls, MHD_Connection* connection, const char* url,
                                            const char* method, const char* version, const char*,
                                            std::size_t* upload_size, void** request_state) {
    auto& engine = *static_cast<Engine*>(cls);
    if (*request_state != nullptr) {
        // A body after the head: already answered, ignored.
        *upload_size = 0;
        return MHD_YES;
    }
    *request_state = &engine;
    try {
        const auto tracked = engine.open.find(connection);
        // An untracked connection is shut down already (on_connection): nothing it asks is looked at.
        const Tracked* const known = tracked != engine.open.end() ? &tracked->second : nullptr;
        const bool target_has_nul =
            known == nullptr || known->escaped_nul || !target_whole(known->target_end, version);
        const HttpRequest request{method, url, version, header(connection, MHD_HTTP_HEADER_HOST),
                                  header(connection, MHD_HTTP_HEADER_AUTHORIZATION), target_has_nul};
        const HttpAnswer answer = engine.routes.answer(request);
        if (tracked != engine.open.end()) tracked->second.answered = true;

        MHD_Response* response = MHD_create_response_from_buffer(
            answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
        if (response == nullptr) return MHD_NO;
        bool headers_set = MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                                                   answer.content_type.c_str()) == MHD_YES;
        // One request per connection: the time limits above count per connection.
        headers_set = headers_set && MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close") == MHD_YES;
        for (const auto& [name, value] : answer.headers) {
            headers_set = headers_set && MHD_add_response_header(response, name.c_str(), value.c_str()) == MHD_YES;
        }
        const MHD_Result queued = headers_set ? MHD_queue_response(connection, static_cast<unsigned>(answer.status),
                                                                   response)
                                              : MHD_NO;
        MHD_destroy_response(response);
        return queued;
    } catch (const std::exception&) {
        return MHD_NO;   // the connection is closed without an answer
    }
}

Status StatusServer::Engine::start(const MinerConfig& config) {
    auto bound = listen_on(config.http->host, config.http->port);
    if (!bound) return Error{bound.error()};
    listeners = std::move(bound.value());
    open.reserve(k_max_connections + k_max_closing + 1);

    poller = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!poller || !wake) return Error{system_error_text(errno)};
    epoll_event event{};
    event.events = EPOLLIN;
    if (::epoll_ctl(poller.get(), EPOLL_CTL_ADD, wake.get(), &event) != 0) return Error{system_error_text(errno)};

    for (const Listener& listener : listeners) {
        const unsigned per_host = listener.loopback ? 0 : k_max_per_host;   // 0: no limit
        MHD_Daemon* daemon = MHD_start_daemon(
            MHD_USE_EPOLL | (listener.ipv6 ? MHD_USE_IPv6 : 0), 0, &Engine::on_accept, this, &Engine::on_request,
            this, MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(listener.socket.get()),
            MHD_OPTION_CONNECTION_LIMIT, k_daemon_connection_limit, MHD_OPTION_URI_LOG_CALLBACK, &Engine::on_target,
            this, MHD_OPTION_CONNECTION_MEMORY_LIMIT, k_connection_memory, MHD_OPTION_CONNECTION_TIMEOUT, k_idle_secs,
            MHD_OPTION_PER_IP_CONNECTION_LIMIT, per_host, MHD_OPTION_NOTIFY_CONNECTION, &Engine::on_connection, this,
            MHD_OPTION_END);
        if (daemon == nullptr) return Error{"libmicrohttpd could not start"};
        daemons.emplace_back(daemon);
        const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD);
        if (info == nullptr || ::epoll_ctl(poller.get(), EPOLL_CTL_ADD, info->epoll_fd, &event) != 0) {
            return Error{"libmicrohttpd has no epoll descriptor"};
        }
    }
    try {
        serving = std::thread([this] {
            name_this_thread("http");
            serve();
        });
    } catch (const std::exception& error) {
        return Error{error.what()};
    }
    return ok_status();
}

void StatusServer::Engine::serve() {
    epoll_event events[4];
    while (!stopping.load()) {
        int wait_ms = k_tick_ms;
        for (const Daemon& daemon : daemons) {
            MHD_UNSIGNED_LONG_LONG daemon_ms = 0;
            if (MHD_get_timeout(daemon.get(), &daemon_ms) == MHD_YES) {
                wait_ms = static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(daemon_ms, wait_ms));
            }
        }
        ::epoll_wait(poller.get(), events, std::size(events), wait_ms);   // EINTR: just another turn
        for (const Daemon& daemon : daemons) MHD_run(daemon.get());
        cut_late(MonotonicClock::now());
    }
}

void StatusServer::Engine::cut_late(MonotonicClock::time_point now) {
    // libmicrohttpd has no call to close a connection outside its request
    // handler; shutting the socket down makes its next read or write fail,
    // and it closes the connection in its next run. The socket is still open
    // here: libmicrohttpd closes it only inside MHD_run, on this thread, after
    // telling on_connection.
    for (auto& [connection, tracked] : open) {
        const auto limit = tracked.answered ? k_connection_time : k_request_time;
        if (!tracked.cut && now - tracked.since > limit) {
            ::shutdown(tracked.fd, SHUT_RDWR);
            tracked.cut = true;
        }
    }
}

StatusServer::StatusServer(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}

StatusServer::~StatusServer() = default;

Result<std::unique_ptr<StatusServer>> StatusServer::start(const MinerConfig& config, const Telemetry& telemetry,
                                                         PauseSwitch* pause) {
    auto engine = std::make_unique<Engine>(config, telemetry, pause);
    if (Status started = engine->start(config); !started) return Error{started.error()};
    return std::unique_ptr<StatusServer>(new StatusServer(std::move(engine)));
}

}  // namespace quenmar
