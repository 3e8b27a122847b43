/*
 * Checks how many processors the program may use, mainly as limited by Linux cgroup quotas. The
 * parsers for both cgroup versions are tested on plain text; the search through the cgroup tree is
 * tested on a map of paths to contents that stands in for the file system. That search finds the
 * process's group and the mount point, then looks at the group and its parents. The last test asks
 * the real machine.
 */
#include "processors.hpp"

#include <gtest/gtest.h>

#include <map>

namespace quenmar {

namespace {

// The reader owns its map, so it can outlive the call. A path not in the map reads as a missing
// file.
FileReader files(std::map<std::string, std::string> contents) {
    return [contents = std::move(contents)](const std::string& path) -> std::optional<std::string> {
        auto it = contents.find(path);
        if (it == contents.end()) return std::nullopt;
        return it->second;
    };
}

// A mixed machine: the cpu controller is on a version 1 mount, with a version 2 tree mounted
// beside it.
const char* v1_mounts =
    "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "32 31 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

TEST(CpuQuota, Parsing) {
    EXPECT_EQ(cpu_limit_v2("max 100000\n"), std::nullopt);
    EXPECT_EQ(cpu_limit_v2("200000 100000\n"), 2u);
    // Quota over period, rounded down: 1.5 becomes 1. The next case gives 0.5, which is raised to
    // 1.
    EXPECT_EQ(cpu_limit_v2("150000 100000\n"), 1u);
    EXPECT_EQ(cpu_limit_v2("50000 100000\n"), 1u);  // never below one
    EXPECT_EQ(cpu_limit_v2("garbage"), std::nullopt);
    EXPECT_EQ(cpu_limit_v1("-1\n", "100000\n"), std::nullopt);
    EXPECT_EQ(cpu_limit_v1("300000\n", "100000\n"), 3u);
    // A period of zero means no limit, and must be caught before the division.
    EXPECT_EQ(cpu_limit_v1("300000\n", "0\n"), std::nullopt);
}

TEST(CpuQuota, CgroupV1TightestOnTheWayUp) {
    auto read = files({
        {"/proc/self/cgroup", "4:memory:/x\n2:cpu,cpuacct:/job/step\n0::/\n"},
        {"/proc/self/mountinfo", v1_mounts},
        {"/sys/fs/cgroup/cpu,cpuacct/job/step/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/job/step/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "300000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
    });
    // The group itself and the root have -1, no limit; the parent /job allows 300000 / 100000 = 3.
    EXPECT_EQ(cgroup_cpu_limit(read), 3u);
}

TEST(CpuQuota, CgroupV2) {
    auto read = files({
        {"/proc/self/cgroup", "0::/user.slice/app\n"},
        {"/proc/self/mountinfo", "30 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/cgroup/user.slice/app/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/user.slice/cpu.max", "250000 100000\n"},
    });
    // The group has "max", so its parent decides: 2.5 rounded down to 2. The root has no cpu.max,
    // which does not count as a failure.
    EXPECT_EQ(cgroup_cpu_limit(read), 2u);
}

TEST(CpuQuota, NoQuotaAnywhere) {
    auto read = files({
        {"/proc/self/cgroup", "2:cpu:/\n0::/\n"},
        {"/proc/self/mountinfo", v1_mounts},
    });
    EXPECT_EQ(cgroup_cpu_limit(read), std::nullopt);
    // With no files at all, even the group is unknown, and the answer is still no limit rather
    // than an error.
    EXPECT_EQ(cgroup_cpu_limit(files({})), std::nullopt);
}

TEST(AvailableProcessors, AtLeastOne) {
    auto count = available_processors();
    ASSERT_TRUE(count.has_value());
    EXPECT_GE(*count, 1u);
}

}  // namespace

}  // namespace quenmar
