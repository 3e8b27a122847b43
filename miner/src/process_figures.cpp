#include "process_figures.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <string>
#include <string_view>

#include "unique_fd.hpp"

namespace quenmar {

namespace {

// The first `limit` bytes of a /proc file at most, enough for the fields read
// here. Nothing when it cannot be read.
std::optional<std::string> read_proc(const char* path, std::size_t limit) {
    const UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC));
    if (!file) return std::nullopt;
    std::string text(limit, '\0');
    std::size_t filled = 0;
    while (filled < limit) {
        const ssize_t got = ::read(file.get(), text.data() + filled, limit - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    text.resize(filled);
    return text;
}

std::optional<std::uint64_t> number_at(std::string_view text, std::size_t field) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < field; ++i) {
        at = text.find(' ', at);
        if (at == std::string_view::npos) return std::nullopt;
        ++at;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), value);
    if (ec != std::errc()) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> resident_bytes() {
    // statm: size resident shared text lib data dt, in pages.
    const auto statm = read_proc("/proc/self/statm", 256);
    if (!statm) return std::nullopt;
    const auto pages = number_at(*statm, 1);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (!pages || page_size <= 0) return std::nullopt;
    return *pages * static_cast<std::uint64_t>(page_size);
}

std::optional<double> cpu_seconds() {
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0) return std::nullopt;
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

std::optional<std::uint64_t> open_fds() {
    const std::unique_ptr<DIR, CloseDir> dir(::opendir("/proc/self/fd"));
    if (!dir) return std::nullopt;
    std::uint64_t count = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (entry->d_name[0] != '.') ++count;
    }
    // Less the descriptor that lists them.
    return count > 0 ? count - 1 : 0;
}

std::optional<std::uint64_t> max_fds() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

// The boot time (btime of /proc/stat) plus the process's start in clock
// ticks after it (field 22 of /proc/self/stat).
std::optional<double> start_time() {
    const auto stat = read_proc("/proc/self/stat", 1024);
    if (!stat) return std::nullopt;
    // The command name, in parentheses, may hold spaces: count after its end.
    const std::size_t name_end = stat->rfind(')');
    if (name_end == std::string::npos || name_end + 2 > stat->size()) return std::nullopt;
    const auto ticks = number_at(std::string_view(*stat).substr(name_end + 2), 19);
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    // btime comes after a line per processor: read the whole of /proc/stat.
    const auto system = read_proc("/proc/stat", std::size_t{1} << 20);
    if (!ticks || ticks_per_second <= 0 || !system) return std::nullopt;
    const std::size_t btime = system->find("\nbtime ");
    if (btime == std::string::npos) return std::nullopt;
    const auto boot = number_at(std::string_view(*system).substr(btime + 1), 1);
    if (!boot) return std::nullopt;
    return static_cast<double>(*boot) + static_cast<double>(*ticks) / static_cast<double>(ticks_per_second);
}

}  // namespace

ProcessFigures read_process_figures() {
    static const std::optional<double> started = start_time();
    return ProcessFigures{resident_bytes(), cpu_seconds(), open_fds(), max_fds(), started};
}

}  // namespace quenmar
