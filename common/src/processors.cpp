/*
 * Counts the processors this process can use: those in its affinity mask, or the system's online
 * count when the mask gives none, lowered to the tightest cgroup CPU quota. The quota search takes
 * the process's cgroup paths from /proc/self/cgroup and the mount places from
 * /proc/self/mountinfo, then climbs from each path to its mount's root. Files are read through a
 * function the caller passes in. A limit file that is missing or does not parse counts as no
 * limit, not as a failure.
 */
#include "processors.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace quenmar {

namespace {

std::optional<std::string> read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    // Read to the end of the stream, because files under /proc report a size of zero.
    text << in.rdbuf();
    return text.str();
}

std::optional<std::uint64_t> affinity_count() {
    // The mask may be larger than the default cpu_set_t on big machines.
    for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) return std::nullopt;
        CPU_ZERO_S(size, set);
        const int rc = sched_getaffinity(0, size, set);
        const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
        // Saved before CPU_FREE, which could change errno.
        const int err = errno;
        CPU_FREE(set);
        if (rc == 0) {
            if (count > 0) return static_cast<std::uint64_t>(count);
            break;
        }
        if (err != EINVAL) break;
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online > 0) return static_cast<std::uint64_t>(online);
    return std::nullopt;
}

std::optional<std::int64_t> parse_int(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Keeps empty parts, so the result has at least one element, even for an empty text. The parts are
// views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(sep, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? text.npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// Rounds down, but not below one: 150000 / 100000 gives 1, and 50000 / 100000 gives 0, raised to
// 1. A quota or period of zero or less is no limit, which also keeps the division valid.
std::optional<std::uint64_t> whole_cpus(std::int64_t quota, std::int64_t period) {
    if (quota <= 0 || period <= 0) return std::nullopt;
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(quota / period));
}

struct Mount {
    std::string root;   // path of the mount's root inside the cgroup hierarchy
    std::string point;  // where it is mounted
};

// The mount of the cgroup v2 hierarchy (version 2) or of the v1 hierarchy that
// carries the cpu controller (version 1).
std::optional<Mount> find_mount(std::string_view mountinfo, int version) {
    for (std::string_view line : split(mountinfo, '\n')) {
        // The fields before " - " vary in number, so the line is cut there and the type is counted
        // from the right-hand part. On the left, field 3 is the root and field 4 the mount point.
        const std::size_t dash = line.find(" - ");
        if (dash == std::string_view::npos) continue;
        const auto before = split(line.substr(0, dash), ' ');
        const auto after = split(line.substr(dash + 3), ' ');
        if (before.size() < 5 || after.size() < 3) continue;
        const std::string_view fstype = after[0];
        if (version == 2 && fstype != "cgroup2") continue;
        if (version == 1) {
            if (fstype != "cgroup") continue;
            // Options are compared whole, so "cpuset" or "cpuacct" does not pass for "cpu".
            const auto options = split(after[2], ',');
            if (std::find(options.begin(), options.end(), "cpu") == options.end()) continue;
        }
        return Mount{std::string(before[3]), std::string(before[4])};
    }
    return std::nullopt;
}

// Walks from the process's cgroup up to the mount's root, keeping the tightest
// limit that `limit_at` finds in a directory.
template <typename LimitAt>
std::optional<std::uint64_t> walk_up(const Mount& mount, std::string cgroup_path, LimitAt limit_at) {
    // The mount may show only a subtree: with root "/a" and path "/a/b", the directory below the
    // mount point is "/b".
    if (mount.root != "/" && cgroup_path.rfind(mount.root, 0) == 0) {
        cgroup_path.erase(0, mount.root.size());
    }
    std::optional<std::uint64_t> best;
    // Path "/a/b" tries "/a/b", then "/a", then the mount point itself, and ends there. Each
    // parent is read because its quota also binds the groups below it. A directory without a limit
    // does not stop the climb.
    for (;;) {
        while (cgroup_path.size() > 1 && cgroup_path.back() == '/') cgroup_path.pop_back();
        const std::string dir = cgroup_path.empty() || cgroup_path == "/" ? mount.point : mount.point + cgroup_path;
        if (auto limit = limit_at(dir)) best = best ? std::min(*best, *limit) : *limit;
        if (cgroup_path.empty() || cgroup_path == "/") return best;
        const std::size_t slash = cgroup_path.rfind('/');
        cgroup_path.erase(slash == std::string::npos ? 0 : slash);
    }
}

}  // namespace

std::optional<std::uint64_t> cpu_limit_v2(const std::string& cpu_max) {
    // A named string, because `fields` holds views into it.
    const std::string line = cpu_max.substr(0, cpu_max.find('\n'));
    const auto fields = split(line, ' ');
    if (fields.empty() || fields[0] == "max") return std::nullopt;
    const auto quota = parse_int(fields[0]);
    // A missing period stands for 100000 microseconds, the kernel's default.
    const auto period = fields.size() > 1 ? parse_int(fields[1]) : std::optional<std::int64_t>(100000);
    if (!quota || !period) return std::nullopt;
    return whole_cpus(*quota, *period);
}

std::optional<std::uint64_t> cpu_limit_v1(const std::string& quota_us, const std::string& period_us) {
    const auto quota = parse_int(quota_us);
    const auto period = parse_int(period_us);
    if (!quota || !period) return std::nullopt;
    return whole_cpus(*quota, *period);
}

std::optional<std::uint64_t> cgroup_cpu_limit(const FileReader& read) {
    const auto cgroups = read("/proc/self/cgroup");
    const auto mountinfo = read("/proc/self/mountinfo");
    if (!cgroups || !mountinfo) return std::nullopt;

    std::optional<std::uint64_t> best;
    // Lines may each bring a limit; the smallest wins, and one without a limit leaves `best`
    // alone.
    auto keep = [&best](std::optional<std::uint64_t> limit) {
        if (limit) best = best ? std::min(*best, *limit) : *limit;
    };
    for (std::string_view line : split(*cgroups, '\n')) {
        // hierarchy-id:controllers:path
        const std::size_t first = line.find(':');
        // Only the first two colons separate fields, so a path that contains a colon stays whole.
        const std::size_t second = first == line.npos ? line.npos : line.find(':', first + 1);
        if (second == line.npos) continue;
        const std::string_view id = line.substr(0, first);
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string path(line.substr(second + 1));
        // The v2 hierarchy is written "0::/path", with no controllers; other lines are v1, and
        // those that do not name cpu are skipped.
        if (id == "0" && controllers.empty()) {
            if (auto mount = find_mount(*mountinfo, 2)) {
                keep(walk_up(*mount, path, [&](const std::string& dir) -> std::optional<std::uint64_t> {
                    auto text = read(dir + "/cpu.max");
                    return text ? cpu_limit_v2(*text) : std::nullopt;
                }));
            }
        } else {
            const auto names = split(controllers, ',');
            if (std::find(names.begin(), names.end(), "cpu") == names.end()) continue;
            if (auto mount = find_mount(*mountinfo, 1)) {
                keep(walk_up(*mount, path, [&](const std::string& dir) -> std::optional<std::uint64_t> {
                    auto quota = read(dir + "/cpu.cfs_quota_us");
                    auto period = read(dir + "/cpu.cfs_period_us");
                    return quota && period ? cpu_limit_v1(*quota, *period) : std::nullopt;
                }));
            }
        }
    }
    return best;
}

std::optional<std::uint64_t> available_processors() {
    auto count = affinity_count();
    if (!count) return std::nullopt;
    // Both numbers are at least 1, so a returned count is never zero. With 8 processors in the
    // mask and a quota of 2, the result is 2.
    if (auto limit = cgroup_cpu_limit(read_whole_file)) count = std::min(*count, *limit);
    return count;
}

}  // namespace quenmar
