/*
 * Decides the answer to one parsed status request without touching a socket. The StatusRoutes
 * constructor copies the token and builds a table of path, method, access level and handler.
 * answer() is const and runs its checks in a fixed order (NUL, then Host or token), then walks the
 * table, so a handler runs only after they pass. The free functions are its string checks:
 * target_path cuts the path out of the target, loopback_host judges the Host header, and
 * bearer_matches relies on same_secret for the token. Handlers take a fresh snapshot or history
 * per call through pointers to the caller's objects, which must outlive the table.
 */
#include "http_routes.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "clock.hpp"
#include "status_page.hpp"
#include "status_views.hpp"

namespace quenmar {

namespace {

constexpr char json_type[] = "application/json";
constexpr char metrics_type[] = "text/plain; version=0.0.4; charset=utf-8";
constexpr char html_type[] = "text/html; charset=utf-8";
constexpr char text_type[] = "text/plain";

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // std::tolower is undefined for negative values, which a plain char above 0x7F can
               // be, hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool starts_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equal_ignoring_case(text.substr(0, prefix.size()), prefix);
}

// Up to five digits, or nothing at all.
bool port_or_nothing(std::string_view text) {
    if (text.empty()) return true;
    // A colon and one to five digits: ":8080" passes, ":" alone and ":123456" (size 7) do not.
    if (text.front() != ':' || text.size() < 2 || text.size() > 6) return false;
    return std::all_of(text.begin() + 1, text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Keeps the order of first appearance, which becomes the order in the Allow header.
void add_once(std::vector<std::string_view>& methods, std::string_view method) {
    if (std::find(methods.begin(), methods.end(), method) == methods.end()) methods.push_back(method);
}

HttpAnswer text_answer(int status, std::string body) {
    return HttpAnswer{status, text_type, std::move(body), {}};
}

}  // namespace

bool same_secret(std::string_view given, std::string_view expected) {
    // Every byte of the longer one is looked at whatever the content.
    const std::size_t length = std::max(given.size(), expected.size());
    // Unequal lengths count as a difference from the start: the loop reads a missing byte as 0, so
    // a value with an extra NUL at its end would otherwise compare equal.
    unsigned difference = given.size() == expected.size() ? 0u : 1u;
    for (std::size_t i = 0; i < length; ++i) {
        const auto a = static_cast<unsigned char>(i < given.size() ? given[i] : 0);
        const auto b = static_cast<unsigned char>(i < expected.size() ? expected[i] : 0);
        difference |= static_cast<unsigned>(a ^ b);
    }
    return difference == 0;
}

bool bearer_matches(std::string_view authorization, std::string_view token) {
    // "Bearer <token>": the scheme in any case, as HTTP has it; the token exactly.
    constexpr std::string_view scheme = "bearer ";
    const bool scheme_matches = starts_ignoring_case(authorization, scheme);
    // The comparison runs even when the scheme is wrong, on the whole header; the result then
    // counts for nothing, since both flags must hold.
    const bool token_matches = same_secret(scheme_matches ? authorization.substr(scheme.size()) : authorization, token);
    return scheme_matches && token_matches;
}

std::string_view target_path(std::string_view target) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (!starts_ignoring_case(target, scheme)) continue;
        const std::string_view rest = target.substr(scheme.size());
        const std::size_t slash = rest.find('/');
        return slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    }
    return target;
}

bool loopback_host(std::string_view host) {
    // 9 is the length of "localhost". What follows must be a port or nothing, so
    // "localhost.example" fails on its dot.
    if (starts_ignoring_case(host, "localhost")) return port_or_nothing(host.substr(9));
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos || !port_or_nothing(host.substr(close + 1))) return false;
        // inet_pton needs a terminated string, hence the copy: "[::1]:80" has its bracket at 4 and
        // gives "::1". Comparing parsed bytes also accepts longer spellings such as
        // "0:0:0:0:0:0:0:1".
        const std::string inside(host.substr(1, close - 1));
        in6_addr v6{};
        return ::inet_pton(AF_INET6, inside.c_str(), &v6) == 1 && std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    }
    const std::size_t colon = host.find(':');
    // Without a colon find gives npos, and substr would throw on it; clamped to the size, it
    // yields an empty port, which is accepted.
    if (!port_or_nothing(host.substr(std::min(colon, host.size())))) return false;
    const std::string address(host.substr(0, colon));
    in_addr v4{};
    return ::inet_pton(AF_INET, address.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

StatusRoutes::StatusRoutes(const MinerConfig& config, const Telemetry& telemetry, PauseSwitch* pause)
    : token_(config.http->token) {
    // The lambdas capture these pointers by value and never `this`, so they don't depend on where
    // the StatusRoutes object lives.
    const MinerConfig* const settings = &config;
    const Telemetry* const source = &telemetry;
    auto status = [settings, source] {
        return HttpAnswer{200, json_type, status_json(*settings, source->snapshot(MonotonicClock::now())), {}};
    };
    routes_ = {
        {"/status", "GET", Access::anyone, status},
        {"/metrics", "GET", Access::anyone,
         [source] { return HttpAnswer{200, metrics_type, metrics_text(source->snapshot(MonotonicClock::now())), {}}; }},
        {"/history", "GET", Access::anyone,
         [source] { return HttpAnswer{200, json_type, history_json(source->history()), {}}; }},
        {"/", "GET", Access::anyone, [] { return HttpAnswer{200, html_type, std::string(status_page_html()), {}}; }},
    };
    // Without a switch the two control paths are not in the table at all, so GET /pause is a 404
    // instead of a 405.
    if (pause != nullptr) {
        routes_.push_back({"/pause", "POST", Access::control, [pause, status] {
                               // The switch is set first, so the snapshot in the answer is taken
                               // after the change.
                               pause->set(true);
                               return status();
                           }});
        routes_.push_back({"/resume", "POST", Access::control, [pause, status] {
                               pause->set(false);
                               return status();
                           }});
    }
}

HttpAnswer StatusRoutes::answer(const HttpRequest& request) const {
    // No path holds a NUL, and each route would see only the part before it
    // ("/pause%00.css" would be "/pause"): the request is malformed.
    if (request.target_has_nul) return text_answer(400, "bad request\n");
    if (!token_) {
        // HTTP/1.0 may leave Host out; a page in a browser always sends it.
        const bool host_ok = request.host ? loopback_host(*request.host) : request.version == "HTTP/1.0";
        if (!host_ok) return text_answer(403, "forbidden host\n");
    }
    if (token_ && !(request.authorization && bearer_matches(*request.authorization, *token_))) {
        HttpAnswer refused = text_answer(401, "unauthorized\n");
        refused.headers.emplace_back("WWW-Authenticate", "Bearer");
        return refused;
    }

    const std::string_view path = target_path(request.target);
    // A health check may ask with HEAD: it gets GET's status and headers.
    const std::string_view method = request.method == "HEAD" ? std::string_view("GET") : request.method;
    std::vector<std::string_view> path_methods;   // what the path takes, for Allow
    std::vector<std::string_view> all_methods;    // what any route takes
    for (const Route& route : routes_) {
        // Skipped before either list is filled, so the path looks the same as one that does not
        // exist.
        if (route.access == Access::token_only && !token_) continue;
        if (route.path == path && route.method == method) {
            // Changing what the miner does needs a token, even from loopback.
            if (route.access == Access::control && !token_) return text_answer(403, "token required\n");
            return route.handler();
        }
        // Reached only when the route did not match in full. A GET on /pause thus collects POST
        // for the path and ends as 405 with "Allow: POST", token or not.
        for (auto* methods : {&path_methods, &all_methods}) {
            if (methods == &path_methods && route.path != path) continue;
            // The control routes' POST leaves other paths' answers as they were.
            if (methods == &all_methods && route.access == Access::control) continue;
            add_once(*methods, route.method);
            if (route.method == "GET") add_once(*methods, "HEAD");
        }
    }
    const bool known_path = !path_methods.empty();
    // Looks up the method as sent, not the mapped one; HEAD is found because it was added beside
    // GET.
    const bool known_method =
        std::find(all_methods.begin(), all_methods.end(), request.method) != all_methods.end();
    // A method that no route takes is 405 on any path, as it has always been.
    if (!known_path && known_method) return text_answer(404, "not found\n");
    std::string allow;
    // An unknown path gets here only with an unknown method: DELETE /nope is answered 405 with
    // "Allow: GET, HEAD", while GET /nope was a 404 above.
    for (std::string_view taken : known_path ? path_methods : all_methods) {
        if (!allow.empty()) allow += ", ";
        allow += taken;
    }
    HttpAnswer refused = text_answer(405, "method not allowed\n");
    refused.headers.emplace_back("Allow", std::move(allow));
    return refused;
}

}  // namespace quenmar
