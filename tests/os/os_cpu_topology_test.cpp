// Tests of the processor table, its ordering and the CPU quota.
#include "os/os_cpu_topology.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/memory.h"

namespace {

// Checks how processor descriptions become a sorted table with counts, how that table prints as
// one line, and how a cgroup limit becomes a number of processors. Hand-made descriptions go
// through this fixture, which pairs a zeroed info with an arena of its own. The last two tests
// build the table from the real machine instead, one of them in a child pinned to a single
// processor.
struct TopologyFixture {
    Arena* arena = arena_create_raw(QV_MB(1), 0);
    Allocator allocator;
    OsCpuInfo info = {};
    TopologyFixture() { arena_allocator(&allocator, arena); }
    ~TopologyFixture() { arena_destroy(arena); }
    std::string text() {
        char line[256];
        u32 n = os_cpu_topology_format(&info, line, sizeof line);
        return std::string(line, n);
    }
};

TEST(OsCpuTopology, hybrid_processor_sorts_efficient_cores_first) {
    // 8 performance cores (class 1, two threads each) and 16 efficient ones (class 0), one cache.
    std::vector<OsCpuDesc> descs;
    // Runs on through both loops: the performance threads get 0 to 15, the efficient cores 16 to
    // 31.
    u32 logical = 0;
    for (u32 core = 0; core < 8; core++)
        for (u32 t = 0; t < 2; t++) descs.push_back(OsCpuDesc{core, 0, 1, logical, logical + 1}), logical++;
    // Core numbers start at 100 to stay apart from the performance cores' 0 to 7.
    for (u32 core = 0; core < 16; core++) descs.push_back(OsCpuDesc{100 + core, 0, 0, logical, logical + 1}), logical++;
    TopologyFixture f;
    strcpy(f.info.name, "Test CPU");
    f.info.flags[0] = f.info.flags[1] = f.info.flags[2] = 1;
    os_cpu_topology_build(&f.info, descs.data(), (u32)descs.size(), &f.allocator);
    EXPECT_EQ(f.info.class_count, 2u);
    EXPECT_EQ(f.info.cores_per_class[0], 16u);
    EXPECT_EQ(f.info.cores_per_class[1], 8u);
    EXPECT_EQ(f.info.core_count, 24u);
    EXPECT_EQ(f.info.logical_count, 32u);
    // Every description names the same cache, yet the two classes count as separate domains.
    EXPECT_EQ(f.info.cache_domain_count, 2u);
    // Class 0 sorts first, so logical processor 16 moves to the front of the table.
    EXPECT_EQ(f.info.processors[0].logical, 16u);
    // The 16 single-threaded efficient cores fill entries 0 to 15; entries 16 and 17 are the two
    // threads of the first performance core.
    EXPECT_EQ(f.info.processors[16].class_index, 1);
    EXPECT_EQ(f.info.processors[16].cache_domain, 1);
    EXPECT_EQ(f.info.processors[17].thread_index, 1);
    EXPECT_EQ(f.info.processors[17].core_index, f.info.processors[16].core_index);
    EXPECT_EQ(f.text(), "cpu: Test CPU, 16 class-0 cores + 8 class-1 cores, 32 logical, 2 cache domains");
}

TEST(OsCpuTopology, singular_words_fallback_form_and_quota) {
    TopologyFixture f;
    OsCpuDesc one = {0, 0, 0, 0, 1};
    f.info.flags[0] = 1;
    os_cpu_topology_build(&f.info, &one, 1, &f.allocator);
    EXPECT_EQ(f.text(), "cpu: unknown, 1 class-0 core, 1 logical, 1 cache domain");

    TopologyFixture g;
    OsCpuDesc four[4];
    // Here the flags stay 0 and so do the cpu set ids; the text then gives a plain core count with
    // "classes unknown".
    for (u32 i = 0; i < 4; i++) four[i] = OsCpuDesc{i, 0, 0, i, 0};
    os_cpu_topology_build(&g.info, four, 4, &g.allocator);
    // The quota is set after the build and only adds to the text: the table still counts 4 cores.
    g.info.processor_quota = 2;
    EXPECT_EQ(g.info.core_count, 4u);
    EXPECT_EQ(g.info.cache_domain_count, 1u);
    EXPECT_EQ(g.text(), "cpu: unknown, 4 cores (classes unknown), 4 logical, 1 cache domain, cgroup quota 2 cpus");
}

TEST(OsCpuTopology, cgroup_cpu_max_rounds_up) {
    // The result is quota divided by period, rounded up: 150000 / 100000 is 1.5 and gives 2. Both
    // "max" and text without two numbers give 0. 4294967297000 / 1000 is 2^32 + 1, which would
    // wrap to 1 in a u32, so it is held at the largest value.
    struct Case {
        const char* text;
        u32 cpus;
    } cases[] = {{"max 100000\n", 0},
                 {"200000 100000\n", 2},
                 {"150000 100000", 2},
                 {"50000 100000", 1},
                 {"garbage", 0},
                 {"100000", 0},
                 // The kernel takes quotas up to 2^44 - 1 us over periods down to 1 ms: more
                 // processors than a u32 counts are as good as no limit, never a handful.
                 {"4294967297000 1000", 0xFFFFFFFFu},
                 {"17592186044415 1000", 0xFFFFFFFFu},
                 {"9223372036854775807 100000", 0xFFFFFFFFu}};
    for (const Case& c : cases) EXPECT_EQ(os_cpu_quota_parse(c.text), c.cpus) << c.text;
}

TEST(OsCpuTopology, this_machine_lists_every_allowed_processor_once) {
    os_cpu_info_build();
    const OsCpuInfo* info = os_cpu_info();
    ASSERT_GE(info->logical_count, 1u);
    std::vector<bool> seen(4096);
    for (u32 i = 0; i < info->logical_count; i++) {
        u32 n = info->processors[i].logical;
        // Has to be an ASSERT: a larger number would index past the end of seen.
        ASSERT_LT(n, 4096u);
        EXPECT_FALSE(seen[n]);
        seen[n] = true;
    }
    EXPECT_LE(info->core_count, info->logical_count);
}

// Built in a fresh process pinned to one processor, the table holds that processor alone, whether
// the system lists its caches or not (virtual machines often do not).
TEST(OsCpuTopology, a_process_pinned_to_one_processor_lists_it_alone) {
    // The pin must name a processor this process may use, so the allowed set is read first. Taking
    // the highest one makes its number differ from table index 0 wherever more than one is
    // allowed.
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    u32 last = 0;
    for (u32 cpu = 0; cpu < CPU_SETSIZE; cpu++)
        if (CPU_ISSET(cpu, &allowed)) last = cpu;
    // The pin and the table built under it end with the child, leaving the parent's own unchanged.
    // Exit code 2 means the pinning failed, 1 that the table was wrong.
    EXPECT_EXIT(
        {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(last, &one);
            if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(2);
            os_cpu_info_build();
            const OsCpuInfo* info = os_cpu_info();
            bool alone = info->logical_count == 1 && info->processors[0].logical == last &&
                         info->processors[0].cpu_set_id == last + 1;
            _exit(alone ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
