#pragma once
// What each request to the status endpoint gets: the Host check, the token,
// then a table of path -> method -> handler. No sockets here: the server hands
// in what it read and sends back what it is given.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config.hpp"
#include "pause_switch.hpp"
#include "telemetry.hpp"

namespace quenmar {

// A request as read off the wire; views into the server's buffers, valid
// during one call of StatusRoutes::answer.
struct HttpRequest {
    std::string_view method;
    std::string_view target;                        // origin form "/status" or absolute "http://host/status"
    std::string_view version;                       // "HTTP/1.1"
    std::optional<std::string_view> host;           // the Host header, if sent
    std::optional<std::string_view> authorization;  // the Authorization header's bytes, untouched
    // The target held a NUL byte, sent raw or as %00; `target` above stops
    // before it, so what it names is not what was asked for.
    bool target_has_nul = false;
};

// A whole answer: always the full body, never a part of it (Range is ignored).
struct HttpAnswer {
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;   // beyond Content-Type
};

class StatusRoutes {
public:
    // Reads `config` (its http part set) and `telemetry`, which must outlive
    // the routes. Without a token, every request must name a loopback Host.
    // With `pause` (outliving the routes too), POST /pause and POST /resume
    // set it and answer the status; they answer 403 while no token is set.
    StatusRoutes(const MinerConfig& config, const Telemetry& telemetry, PauseSwitch* pause = nullptr);

    // In this order: 400 for a target with a NUL byte, 403 for a Host that is
    // not loopback (only when no token is set: a page in the operator's
    // browser could otherwise reach the endpoint under a name it controls, DNS
    // rebinding), 401 without the token, 404 for a path no route has, 405
    // (with Allow) for a method the path does not take, else the route's
    // answer. HEAD is taken wherever GET is and answered as GET: the server
    // sends the head of that answer without its body. Any thread.
    HttpAnswer answer(const HttpRequest& request) const;

private:
    // token_only: hidden (404) unless a token is set; control: 403 unless a token is set.
    enum class Access { anyone, token_only, control };
    struct Route {
        std::string_view path;
        std::string_view method;
        Access access;
        std::function<HttpAnswer()> handler;
    };

    std::optional<std::string> token_;
    std::vector<Route> routes_;
};

// The path of a request target: "http://host:port/status" and
// "https://host/status" (scheme in any case) give "/status", an absolute form
// without a path gives "/"; an origin form comes back as it is.
std::string_view target_path(std::string_view target);

// A Host header that names this machine's loopback: localhost (any letter
// case), an IPv4 address in 127.0.0.0/8 or [::1], each with or without
// ":port".
bool loopback_host(std::string_view host);

// `given` equals `expected`, compared in a time that does not depend on where
// they differ.
bool same_secret(std::string_view given, std::string_view expected);
// An Authorization header that carries `token`: "Bearer <token>", the scheme
// in any letter case, the token byte for byte (no decoding, no trimming).
bool bearer_matches(std::string_view authorization, std::string_view token);

}  // namespace quenmar
