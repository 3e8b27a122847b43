#pragma once
// How many processors this process may use: the CPUs of its affinity mask,
// reduced to the CPU quota of its cgroup (v1 cpu.cfs_quota_us/cpu.cfs_period_us
// or v2 cpu.max, on its own cgroup and every ancestor) when one is set.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quenmar {

// The count, or nothing when it cannot be found. Never 0.
std::optional<std::uint64_t> available_processors();

// Reads a whole file, or nothing when it cannot be read. Tests pass their own.
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;

// The tightest whole-CPU quota over the cgroups of this process (at least 1),
// or nothing when no quota is set. Reads /proc/self/cgroup, /proc/self/mountinfo
// and the cgroup files through `read`.
std::optional<std::uint64_t> cgroup_cpu_limit(const FileReader& read);

// A quota of `quota` microseconds per `period` as whole CPUs (at least 1);
// nothing for an unlimited or malformed quota.
std::optional<std::uint64_t> cpu_limit_v2(const std::string& cpu_max);
std::optional<std::uint64_t> cpu_limit_v1(const std::string& quota_us, const std::string& period_us);

}  // namespace quenmar
