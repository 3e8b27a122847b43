#pragma once
// The read-only HTTP endpoint: the status as JSON, Prometheus metrics, the
// last hour's history and a page that shows them.

#include <memory>
#include <string>
#include <thread>

#include "config.hpp"
#include "result.hpp"
#include "telemetry.hpp"

namespace httplib {
class Server;
}

namespace quenmar {

// GET /status, /metrics, /history and / ; any other path 404, any other
// method 405; with a token, a request without "Authorization: Bearer <token>"
// 401. Serves on threads of its own (four, one request per connection),
// reading `telemetry`, which must outlive the server.
class StatusServer {
public:
    // Listens on `config.http`, or the reason it cannot (the system's text).
    static Result<std::unique_ptr<StatusServer>> start(const MinerConfig& config, const Telemetry& telemetry);
    StatusServer(const StatusServer&) = delete;
    StatusServer& operator=(const StatusServer&) = delete;
    // Stops listening and joins the serving thread.
    ~StatusServer();

private:
    StatusServer();
    std::unique_ptr<httplib::Server> server_;
    std::thread listener_;
};

// `given` equals `expected`, compared in a time that does not depend on where
// they differ.
bool same_secret(const std::string& given, const std::string& expected);
// An Authorization header that carries `token`: "Bearer <token>", the scheme
// in any letter case.
bool bearer_matches(const std::string& authorization, const std::string& token);

}  // namespace quenmar
