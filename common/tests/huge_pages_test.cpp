// Huge pages for real: reserves pages through /proc/sys/vm/nr_hugepages and
// puts the old value back. Skips where the reservation cannot be changed.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "randomx.hpp"
#include "test_vector.hpp"

namespace quenmar {

namespace {

// Shared by the reader, the writer and the skip message, so they name the same file.
const char* nr_hugepages = "/proc/sys/vm/nr_hugepages";

// Empty when the file cannot be opened or does not begin with a number.
std::optional<long> read_reserved() {
    std::ifstream in(nr_hugepages);
    long value = 0;
    if (!(in >> value)) return std::nullopt;
    return value;
}

// The kernel may accept the write and still reserve fewer pages than asked, so success also needs
// the count read back to match. Closing first flushes the text, so a refused write shows in good()
// and the new count is there to read.
bool write_reserved(long pages) {
    std::ofstream out(nr_hugepages);
    out << pages << '\n';
    out.close();
    return out.good() && read_reserved() == pages;
}

class HugePages : public testing::Test {
protected:
    void SetUp() override {
        old_ = read_reserved();
        // Writing the old value back tests for permission without changing the reservation.
        if (!old_ || !write_reserved(*old_)) GTEST_SKIP() << nr_hugepages << " cannot be written here (not root?)";
    }
    void TearDown() override {
        // Runs after a skip as well, so a reservation that was only partly granted is also undone.
        // old_ is empty if the first read failed, and then there is nothing to restore.
        if (old_) write_reserved(*old_);
    }
    std::optional<long> old_;
};

TEST_F(HugePages, NoneReservedGivesOneNoticeAndOrdinaryFlags) {
    ASSERT_TRUE(write_reserved(0));
    ContextBuild build = RandomxContext::build({.seed = test_vector_key(), .large_pages = true});
    // A light build has no dataset, so the cache is the one allocation that can fall back.
    EXPECT_EQ(build.fallbacks, std::vector<PagesFallback>{PagesFallback::cache});
    auto& built = build.context;
    ASSERT_TRUE(built.ok()) << built.error();
    EXPECT_EQ(built.value()->flags() & RANDOMX_FLAG_LARGE_PAGES, 0);
    EXPECT_EQ(hash_test_input(built.value()), test_vector_hash);
}

TEST_F(HugePages, EnoughReservedKeepsTheFlag) {
    // Cache (128 pages of 2 MiB), one scratchpad page, and a margin.
    if (!write_reserved(136)) GTEST_SKIP() << "the kernel could not give 136 huge pages";
    ContextBuild build = RandomxContext::build({.seed = test_vector_key(), .large_pages = true});
    EXPECT_TRUE(build.fallbacks.empty());
    auto& built = build.context;
    ASSERT_TRUE(built.ok()) << built.error();
    EXPECT_NE(built.value()->flags() & RANDOMX_FLAG_LARGE_PAGES, 0);
    EXPECT_EQ(hash_test_input(built.value()), test_vector_hash);
}

}  // namespace

}  // namespace quenmar
