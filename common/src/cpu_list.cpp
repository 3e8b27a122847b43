/*
 * Turns CPU list text into numbers, lists the CPUs open to the process and pins a thread to one of
 * them. The list parser and the mask reader share the ceiling max_cpu, while pinning uses a fixed
 * cpu_set_t with a bound of its own.
 */
#include "cpu_list.hpp"

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <charconv>

#include "console.hpp"

namespace quenmar {

namespace {

constexpr unsigned max_cpu = 4095;

std::optional<unsigned> parse_cpu(std::string_view text) {
    // Four characters are enough for 4095 and keep the value far from overflow, so "00007" is
    // refused by its length. from_chars takes no sign or space, and the end test refuses leftovers
    // such as "7x".
    if (text.empty() || text.size() > 4) return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > max_cpu) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::vector<unsigned>> parse_cpu_list(std::string_view text) {
    std::vector<unsigned> cpus;
    for (;;) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        const std::size_t dash = item.find('-');
        if (dash == std::string_view::npos) {
            auto cpu = parse_cpu(item);
            if (!cpu) return std::nullopt;
            cpus.push_back(*cpu);
        } else {
            // The cut is at the first dash, so "1-2-3" gives "1" and "2-3", and parse_cpu refuses
            // the second.
            auto low = parse_cpu(item.substr(0, dash)), high = parse_cpu(item.substr(dash + 1));
            if (!low || !high || *low > *high) return std::nullopt;
            for (unsigned cpu = *low; cpu <= *high; ++cpu) cpus.push_back(cpu);
        }
        if (comma == std::string_view::npos) return cpus;
        text.remove_prefix(comma + 1);
    }
}

std::optional<std::vector<unsigned>> allowed_cpus() {
    cpu_set_t* set = CPU_ALLOC(max_cpu + 1);
    if (set == nullptr) return std::nullopt;
    const std::size_t size = CPU_ALLOC_SIZE(max_cpu + 1);
    CPU_ZERO_S(size, set);
    std::optional<std::vector<unsigned>> out;
    if (sched_getaffinity(0, size, set) == 0) {
        out.emplace();
        for (unsigned cpu = 0; cpu <= max_cpu; ++cpu) {
            if (CPU_ISSET_S(cpu, size, set)) out->push_back(cpu);
        }
    }
    CPU_FREE(set);
    return out;
}

Status pin_this_thread(unsigned cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // A cpu_set_t has room for CPU_SETSIZE processors; a larger number gets EINVAL's text before
    // it reaches the set.
    if (cpu >= CPU_SETSIZE) return Error{system_error_text(EINVAL)};
    CPU_SET(cpu, &set);
    const int rc = pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    if (rc != 0) return Error{system_error_text(rc)};
    return ok_status();
}

}  // namespace quenmar
