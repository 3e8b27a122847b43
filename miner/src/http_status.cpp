/*
 * Serves the miner's status over HTTP from a thread of its own. start configures the server, binds
 * the port on the caller's thread and then begins listening; the destructor stops and joins. A
 * request first passes the token and method checks, then a route takes a fresh reading from the
 * telemetry and renders it, except for the page at the root, which needs none.
 */
#include "http_status.hpp"

#include <httplib.h>

#include <cctype>
#include <cerrno>
#include <string_view>
#include <utility>

#include "clock.hpp"
#include "console.hpp"
#include "status_page.hpp"
#include "status_views.hpp"

namespace quenmar {

namespace {

constexpr char json_type[] = "application/json";
// Version 0.0.4 names the Prometheus text exposition format, which the scraper recognises by this
// type.
constexpr char metrics_type[] = "text/plain; version=0.0.4; charset=utf-8";
constexpr char html_type[] = "text/html; charset=utf-8";

}  // namespace

bool same_secret(const std::string& given, const std::string& expected) {
    // Every byte of the longer one is looked at whatever the content.
    const std::size_t length = std::max(given.size(), expected.size());
    // Unequal lengths count as a difference from the start; otherwise the zero padding below would
    // make "ab" equal to "ab" followed by a NUL byte.
    unsigned difference = given.size() == expected.size() ? 0u : 1u;
    for (std::size_t i = 0; i < length; ++i) {
        const auto a = static_cast<unsigned char>(i < given.size() ? given[i] : 0);
        const auto b = static_cast<unsigned char>(i < expected.size() ? expected[i] : 0);
        // Differences accumulate instead of ending the loop: 'a' against 'c' sets bit 1, and no
        // later byte can clear it.
        difference |= static_cast<unsigned>(a ^ b);
    }
    return difference == 0;
}

bool bearer_matches(const std::string& authorization, const std::string& token) {
    // "Bearer <token>": the scheme in any case, as HTTP has it; the token exactly.
    constexpr std::string_view scheme = "bearer ";
    // The size test also keeps the loop's indexing within the header.
    bool scheme_matches = authorization.size() >= scheme.size();
    for (std::size_t i = 0; scheme_matches && i < scheme.size(); ++i) {
        scheme_matches = std::tolower(static_cast<unsigned char>(authorization[i])) == scheme[i];
    }
    // The comparison runs even when the scheme is wrong, on the whole header, and the final &&
    // discards its result. For "BEARER abc" the scheme matches and substr(7) leaves "abc".
    const bool token_matches = same_secret(scheme_matches ? authorization.substr(scheme.size()) : authorization, token);
    return scheme_matches && token_matches;
}

StatusServer::StatusServer() : server_(std::make_unique<httplib::Server>()) {}

StatusServer::~StatusServer() {
    // Stopping comes first because the listener thread stays in its accept loop until then. It is
    // not joinable when start failed before creating it.
    server_->stop();
    if (listener_.joinable()) listener_.join();
}

// config.http must be set. The /status handler keeps references to both config and telemetry, so
// both must outlive the server.
Result<std::unique_ptr<StatusServer>> StatusServer::start(const MinerConfig& config, const Telemetry& telemetry) {
    std::unique_ptr<StatusServer> status(new StatusServer());
    httplib::Server& server = *status->server_;
    // A few threads answer, one request per connection, and a client that
    // opens a connection and says nothing is dropped after 2 s: idle
    // connections (a browser opens some ahead of time) must not hold every
    // thread while Prometheus waits. Idle threads cost the hashing nothing.
    server.new_task_queue = [] { return new httplib::ThreadPool(4); };
    server.set_keep_alive_max_count(1);
    server.set_read_timeout(std::chrono::seconds(2));
    server.set_payload_max_length(1024);

    const std::optional<std::string> token = config.http->token;
    // Runs before routing, with the token check first: a POST without the required token gets 401,
    // and with it 405. With no token configured, only the method is checked, and HEAD is refused
    // too.
    server.set_pre_routing_handler([token](const httplib::Request& request, httplib::Response& response) {
        if (token && !bearer_matches(request.get_header_value("Authorization"), *token)) {
            response.status = 401;
            response.set_header("WWW-Authenticate", "Bearer");
            response.set_content("unauthorized\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (request.method != "GET") {
            response.status = 405;
            response.set_header("Allow", "GET");
            response.set_content("method not allowed\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Get("/status", [&config, &telemetry](const httplib::Request&, httplib::Response& response) {
        response.set_content(status_json(config, telemetry.snapshot(MonotonicClock::now())), json_type);
    });
    server.Get("/metrics", [&telemetry](const httplib::Request&, httplib::Response& response) {
        response.set_content(metrics_text(telemetry.snapshot(MonotonicClock::now())), metrics_type);
    });
    server.Get("/history", [&telemetry](const httplib::Request&, httplib::Response& response) {
        response.set_content(history_json(telemetry.history()), json_type);
    });
    server.Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(status_page_html(), html_type);
    });
    server.set_error_handler([](const httplib::Request&, httplib::Response& response) {
        // Only 404 gets its body here, so the 401 and 405 texts set above stay as they are.
        if (response.status == 404) response.set_content("not found\n", "text/plain");
    });

    // Cleared so that a bind failure that sets no errno is not reported with an older error's
    // text.
    errno = 0;
    // Binding here rather than on the listener thread lets start return the reason, such as a port
    // already in use.
    if (!server.bind_to_port(config.http->host, config.http->port)) {
        return Error{errno != 0 ? system_error_text(errno) : "bind failed"};
    }
    try {
        // The reference stays valid after the return, because moving the unique_ptr does not move
        // the server it owns.
        status->listener_ = std::thread([&server] { server.listen_after_bind(); });
    } catch (const std::exception& error) {
        return Error{error.what()};
    }
    return status;
}

}  // namespace quenmar
