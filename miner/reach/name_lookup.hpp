#pragma once
// Looking up a pool's host name, within a deadline when there is one.

#include <netdb.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "clock.hpp"
#include "result.hpp"
#include "threads.hpp"

namespace quenmar {

struct AddrInfoDeleter {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
// A getaddrinfo list with one owner.
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// What getaddrinfo answered: its return code, errno when that is EAI_SYSTEM,
// and the addresses when it is 0.
struct LookupAnswer {
    int code = 0;
    int errnum = 0;
    AddrInfoList addresses;
};

// getaddrinfo for stream sockets of any family, `port` as the service: the
// system's own lookup (nsswitch, /etc/hosts, resolv.conf). May block for as
// long as the resolver's own time-outs.
LookupAnswer system_lookup(const std::string& host, const std::string& port);

// Called on a thread of its own; tests pass a slow one.
using Resolver = std::function<LookupAnswer(const std::string& host, const std::string& port)>;

// Lookups that may run at once, those given up and still running included.
inline constexpr std::size_t max_outstanding_lookups = 4;

// Looks `host` up with `resolver`. Without a deadline, on the calling thread,
// for as long as it takes. With one, on a thread of its own (from `starter`)
// that the caller waits for until `deadline`, then gives up: the thread ends
// on its own when the resolver returns and frees what it found. When
// max_outstanding_lookups are running, waits for one of them to end, until
// the same deadline. Returns the addresses, or "failed to lookup address
// information: <gai_strerror text, or the system error at EAI_SYSTEM>"; a
// lookup that runs out of time, finds no free place or whose thread the
// system refuses gives "... Temporary failure in name resolution" (what the
// C library says of a DNS server that does not answer). Any thread may call it.
Result<AddrInfoList> lookup_host(const std::string& host, const std::string& port,
                                 std::optional<MonotonicClock::time_point> deadline,
                                 const Resolver& resolver = system_lookup,
                                 const ThreadStarter& starter = start_thread);

// Lookups started on threads of their own and not yet finished.
std::size_t outstanding_lookups();

}  // namespace quenmar
