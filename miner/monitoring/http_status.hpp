#pragma once
// The read-only HTTP endpoint: the status as JSON, Prometheus metrics, the
// last hour's history and a page that shows them.

#include <memory>

#include "config.hpp"
#include "http_routes.hpp"
#include "result.hpp"
#include "telemetry.hpp"

namespace quenmar {

// Serves what StatusRoutes answers, one request per connection, on one thread
// of its own that waits on every socket at once (libmicrohttpd, driven by that
// thread), so no client can hold up another. Each client is bounded: its
// request head in a fixed amount of memory, its request within a few seconds
// from its connect, its whole connection within half a minute. At a fixed
// number of open connections a new one takes the place of the oldest that has
// not sent its whole request, so that idle connections cannot keep a client
// that asks out; when every one has, the new one is closed at once rather than
// queued. A target with a NUL byte in it, raw or as %00, is answered 400.
// Reads `telemetry`, and sets `pause` when given; both must outlive the server.
class StatusServer {
public:
    // Listens on every address of `config.http` (localhost: 127.0.0.1 and
    // ::1 when the resolver names both), or returns the reason it cannot (the
    // system's text, e.g. "Address already in use (os error 98)").
    static Result<std::unique_ptr<StatusServer>> start(const MinerConfig& config, const Telemetry& telemetry,
                                                       PauseSwitch* pause = nullptr);
    StatusServer(const StatusServer&) = delete;
    StatusServer& operator=(const StatusServer&) = delete;
    // Stops listening, closes every connection and joins the serving thread.
    ~StatusServer();

private:
    struct Engine;
    explicit StatusServer(std::unique_ptr<Engine> engine);
    std::unique_ptr<Engine> engine_;
};

}  // namespace quenmar
