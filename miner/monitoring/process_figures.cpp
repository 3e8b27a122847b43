#include "process_figures.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

// The numbers of statm, in pages: size resident shared text lib data dt.
std::optional<std::uint64_t> resident_bytes(int statm) {
    char text[256];
    ssize_t got;
    do {
        got = ::pread(statm, text, sizeof text, 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return std::nullopt;
    const auto pages = number_at(std::string_view(text, static_cast<std::size_t>(got)), 1);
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

std::optional<std::uint64_t> open_fds(int fd_dir) {
    // Since Linux 6.2 the directory's size is the number of open descriptors.
    struct stat status {};
    if (fd_dir >= 0 && ::fstat(fd_dir, &status) == 0 && status.st_size > 0) {
        return static_cast<std::uint64_t>(status.st_size);
    }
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

ProcessReader::ProcessReader()
    : statm_(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC)),
      fd_dir_(::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      start_time_(start_time()) {}

ProcessFigures ProcessReader::read() const {
    return ProcessFigures{statm_ ? resident_bytes(statm_.get()) : std::nullopt, cpu_seconds(),
                          open_fds(fd_dir_.get()), max_fds(), start_time_};
}

}  // namespace quenmar
