// Tests of the radix sorts, single-threaded and across lanes.
#include "lib/radix_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <vector>

#include "lane_test_util.h"
#include "lib/lane_barrier.h"

namespace {

// Runs each sort on generated keys and compares the outcome with std::stable_sort over the same
// bit range. The values start as input indices, so one comparison covers order, stability and the
// pairing of keys with values. A sort may finish in either the input or the scratch arrays, so
// checks follow the pointers in RadixSortResult, and some tests pin which array that must be. The
// lane tests run the same inputs on several threads that share one RadixSortShared and must all
// call the sort in step.
enum Input { RANDOM, ALL_EQUAL, SORTED, REVERSED, FEW_DISTINCT };

template <typename K>
std::vector<K> make_keys(Input kind, u32 count, u32 seed) {
    std::mt19937_64 rng(seed);
    std::vector<K> keys(count);
    for (u32 i = 0; i < count; i++) {
        switch (kind) {
            case RANDOM:
                keys[i] = (K)rng();
                break;
            case ALL_EQUAL:
                // The cast cuts the pattern to the key width, so u32 keys become 0x5A5A5A5A.
                keys[i] = (K)0x5A5A5A5A5A5A5A5Aull;
                break;
            case SORTED:
                keys[i] = (K)i * 3;
                break;
            case REVERSED:
                keys[i] = (K)(count - i);
                break;
            case FEW_DISTINCT:
                // The five values 0 to 4 go in the top byte, shifted by 24 for u32 and 56 for u64.
                // All lower bits are zero, so only the highest digit tells the keys apart.
                keys[i] = (K)(rng() % 5) << (sizeof(K) * 8 - 8);
                break;
        }
    }
    return keys;
}

// The reference: a stable sort by the masked key; values carry the input index, so stability and
// the key-value pairing are both checked.
template <typename K>
void expect_sorted(const std::vector<K>& input, const RadixSortResult& r, u32 lo, u32 hi) {
    u32 n = (u32)input.size();
    // Bits 4 to 8 give ((1 << 4) - 1) << 4 = 0xF0. The full 64-bit range is handled apart, since
    // shifting a 64-bit value by 64 is undefined. With lo equal to hi the mask is 0, all keys
    // compare equal and the input order must survive.
    u64 mask = (hi - lo >= 64 ? ~0ull : ((1ull << (hi - lo)) - 1)) << lo;
    std::vector<u32> order(n);
    for (u32 i = 0; i < n; i++) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](u32 a, u32 b) { return ((u64)input[a] & mask) < ((u64)input[b] & mask); });
    const K* keys = (const K*)r.keys;
    for (u32 i = 0; i < n; i++) {
        // The whole key is compared, not only the masked bits, so keys that tie in the range must
        // also keep their order.
        ASSERT_EQ(keys[i], input[order[i]]) << "at " << i;
        if (r.values) {
            ASSERT_EQ(r.values[i], order[i]) << "value at " << i;
        }
    }
}

struct SortCase {
    Input input;
    u32 count;
    // A hi of 0 stands for the full key width, and a digit of 0 leaves the digit width to the
    // sort.
    u32 lo, hi, digit;
    bool values;
};

const SortCase k_cases[] = {
    {RANDOM, 0, 0, 0, 0, true},      {RANDOM, 1, 0, 0, 0, true},       {RANDOM, 3, 0, 0, 0, true},
    {RANDOM, 64, 0, 0, 0, true},     {RANDOM, 65, 0, 0, 0, false},     {RANDOM, 6143, 0, 0, 0, true},
    {RANDOM, 6144, 0, 0, 0, true},   {RANDOM, 100000, 0, 0, 0, true},  {ALL_EQUAL, 20000, 0, 0, 0, true},
    {SORTED, 100000, 0, 0, 0, true}, {REVERSED, 30000, 0, 0, 0, true}, {FEW_DISTINCT, 30000, 0, 0, 0, true},
    {RANDOM, 30000, 4, 8, 0, true},  {RANDOM, 30000, 3, 29, 5, true},  {RANDOM, 30000, 0, 0, 16, false},
    {RANDOM, 30000, 7, 7, 0, true},  {RANDOM, 30000, 0, 0, 1, true},
};

template <typename K>
void run_single_cases(bool automatic) {
    for (const SortCase& c : k_cases) {
        // The automatic sorts reject a description that sets digit_bits, so those cases cannot run
        // here.
        if (automatic && c.digit) continue;
        std::vector<K> keys = make_keys<K>(c.input, c.count, c.count + c.lo);
        // The sort may overwrite keys, so the reference needs its own copy.
        const std::vector<K> input = keys;
        std::vector<K> ks(c.count);
        std::vector<u32> values(c.count), vs(c.count);
        for (u32 i = 0; i < c.count; i++) values[i] = i;
        RadixSortDesc d = {c.lo, c.hi, automatic ? 0 : c.digit, 0};
        RadixSortResult r;
        u32* vp = c.values ? values.data() : nullptr;
        // Only the branch for the current key width is compiled; the other would pass pointers of
        // the wrong type.
        if constexpr (sizeof(K) == 4) {
            if (automatic)
                radix_sort_auto_u32(&r, keys.data(), vp, ks.data(), vs.data(), c.count, &d);
            else
                radix_sort_u32(&r, keys.data(), vp, ks.data(), vs.data(), c.count, &d);
        } else {
            if (automatic)
                radix_sort_auto_u64(&r, keys.data(), vp, ks.data(), vs.data(), c.count, &d);
            else
                radix_sort_u64(&r, keys.data(), vp, ks.data(), vs.data(), c.count, &d);
        }
        SCOPED_TRACE(testing::Message() << "input " << c.input << " count " << c.count << " bits " << c.lo << ".."
                                        << c.hi << " digit " << c.digit << (automatic ? " auto" : ""));
        expect_sorted(input, r, c.lo, c.hi ? c.hi : (u32)sizeof(K) * 8);
        if (c.count <= 1 || c.input == SORTED || c.input == ALL_EQUAL || (automatic && c.count <= 64)) {
            EXPECT_EQ(r.keys, keys.data()) << "no pass needed: the input arrays are the result";
        }
    }
}

TEST(RadixSort, u32_sorts_match_a_stable_reference) {
    run_single_cases<u32>(false);
}
TEST(RadixSort, u64_sorts_match_a_stable_reference) {
    run_single_cases<u64>(false);
}
TEST(RadixSort, automatic_sorts_match_a_stable_reference) {
    run_single_cases<u32>(true);
    run_single_cases<u64>(true);
}

// Three keys are few enough for the automatic sort to work in the caller's arrays, so the result
// must point at them and not at the scratch arrays.
TEST(RadixSort, insertion_path_sorts_in_place_with_values) {
    u32 keys[3] = {3, 1, 2}, values[3] = {30, 10, 20}, ks[3], vs[3];
    RadixSortDesc d = {};
    RadixSortResult r;
    radix_sort_auto_u32(&r, keys, values, ks, vs, 3, &d);
    EXPECT_EQ(r.keys, keys);
    EXPECT_EQ(r.values, values);
    EXPECT_EQ(std::vector<u32>(keys, keys + 3), (std::vector<u32>{1, 2, 3}));
    EXPECT_EQ(std::vector<u32>(values, values + 3), (std::vector<u32>{10, 20, 30}));
}

TEST(RadixSort, every_pass_flag_runs_passes_that_could_be_skipped) {
    std::vector<u32> keys(1000, 7), ks(1000);
    // With equal keys the sort could skip every pass; these flags make it run them all. Each pass
    // writes to the other array, so 32 bits at 8 per digit take four passes and end in keys, while
    // 11 per digit takes three and ends in ks.
    RadixSortDesc d = {0, 0, 8, RADIX_SORT_EVERY_PASS | RADIX_SORT_NO_EARLY_OUT};
    RadixSortResult r;
    radix_sort_u32(&r, keys.data(), nullptr, ks.data(), nullptr, 1000, &d);
    EXPECT_EQ(r.keys, keys.data()) << "four passes ping-pong back to the input";
    d.digit_bits = 11;  // three passes end on the scratch array
    radix_sort_u32(&r, keys.data(), nullptr, ks.data(), nullptr, 1000, &d);
    EXPECT_EQ(r.keys, ks.data());
}

TEST(RadixSort, invalid_descriptions_log_and_leave_the_input) {
    struct Case {
        RadixSortDesc desc;
        bool automatic;
        const char* message;
    } cases[] = {
        {{0, 0, 17, 0},
         false,
         "radix_sort: invalid desc lo_bit 0 hi_bit 0 digit_bits 17 for 32 bit keys (digit_bits 1..16, lo_bit <= hi_bit "
         "<= key bits)"},
        {{0, 40, 0, 0}, false, "radix_sort: invalid desc lo_bit 0 hi_bit 40 digit_bits 0 for 32 bit keys"},
        {{9, 8, 0, 0}, false, "radix_sort: invalid desc lo_bit 9 hi_bit 8"},
        {{0, 0, 8, 0},
         true,
         "radix_sort_auto: digit_bits 8 must be 0 (the size picks it); lo_bit 0 hi_bit 0 for 32 bit keys"},
    };
    for (const Case& c : cases) {
        u32 keys[100], ks[100];
        // The keys run down from 100 to 1, so a sort that went ahead despite the bad description
        // would change keys[0].
        for (u32 i = 0; i < 100; i++) keys[i] = 100 - i;
        lane_test::LogCapture log;
        RadixSortResult r;
        if (c.automatic)
            radix_sort_auto_u32(&r, keys, nullptr, ks, nullptr, 100, &c.desc);
        else
            radix_sort_u32(&r, keys, nullptr, ks, nullptr, 100, &c.desc);
        EXPECT_EQ(r.keys, keys);
        EXPECT_EQ(keys[0], 100u) << "unsorted";
        // The expected text may be just the start of the message; it has to be logged exactly
        // once.
        EXPECT_EQ(log.count_containing(c.message), 1u) << log.all();
    }
}

// The lane sort on more lanes than cores gives the single-thread result, for every input shape.
TEST(RadixSort, lane_sort_matches_the_single_thread_sort) {
    // 100003 keys do not divide evenly among 4 lanes, and 5 keys on 7 lanes or 1 key on 4 leave
    // some lanes with nothing to sort.
    struct LaneCase {
        Input input;
        u32 count;
        u32 lo, hi, digit;
        u32 lanes;
    } cases[] = {
        {RANDOM, 100003, 0, 0, 11, 4},  {RANDOM, 5, 0, 0, 8, 7},           {SORTED, 50000, 0, 0, 8, 4},
        {ALL_EQUAL, 50000, 0, 0, 8, 3}, {FEW_DISTINCT, 50000, 0, 0, 8, 6}, {RANDOM, 50000, 4, 20, 6, 5},
        {RANDOM, 1, 0, 0, 8, 4},
    };
    for (const LaneCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "input " << c.input << " count " << c.count << " lanes " << c.lanes);
        std::vector<u32> keys = make_keys<u32>(c.input, c.count, 99);
        std::vector<u64> keys64 = make_keys<u64>(c.input, c.count, 99);
        const std::vector<u32> input = keys;
        const std::vector<u64> input64 = keys64;
        std::vector<u32> ks(c.count), values(c.count), vs(c.count), values64(c.count), vs64(c.count);
        std::vector<u64> ks64(c.count);
        for (u32 i = 0; i < c.count; i++) values[i] = values64[i] = i;
        // The lanes of a run all use the same shared state, one object per key width, and it
        // carries over from case to case without a reset here.
        static RadixSortShared shared32, shared64;
        RadixSortDesc d = {c.lo, c.hi, c.digit, 0};
        std::vector<RadixSortResult> results(c.lanes), results64(c.lanes);
        // Every lane makes both calls in the same order, because the lanes of one sort wait for
        // each other.
        lane_test::run_lanes(c.lanes, [&](u32 lane) {
            radix_sort_lanes_u32(&results[lane], &shared32, keys.data(), values.data(), ks.data(), vs.data(), c.count,
                                 &d);
            radix_sort_lanes_u64(&results64[lane], &shared64, keys64.data(), values64.data(), ks64.data(), vs64.data(),
                                 c.count, &d);
        });
        // All lanes must name the same final array; a lane that counted passes differently would
        // report the other one.
        for (u32 l = 1; l < c.lanes; l++) EXPECT_EQ(results[l].keys, results[0].keys);
        expect_sorted(input, results[0], c.lo, c.hi ? c.hi : 32);
        expect_sorted(input64, results64[0], c.lo, c.hi ? c.hi : 64);
    }
}

// Keys whose per-lane digit counts change after the first pass: a lane that decided on a later
// pass from counts another lane was already recounting could skip it alone and leave the lanes
// out of step. Many short rounds on two lanes give the lanes every chance to drift apart.
TEST(RadixSort, lane_sort_lanes_agree_on_the_passes_to_run) {
    constexpr u32 n = 64;
    // The lambda below captures nothing, so the data it shares between lanes has to be static.
    static u32 keys[n], ks[n];
    static std::atomic<u32> bad;
    static RadixSortShared shared;
    // A static keeps its value if the test is repeated in one process, so the count is reset.
    bad = 0;
    lane_test::run_lanes(2, [](u32 lane) {
        RadixSortDesc d = {0, 16, 8, 0};
        for (u32 round = 0; round < 400; round++) {
            if (lane == 0)
                for (u32 i = 0; i < n; i++) keys[i] = i < n / 2 ? 0x2FFu : 0x100u;
            // Lane 1 must not start sorting before lane 0 has written all the keys.
            lane_barrier();
            RadixSortResult r;
            radix_sort_lanes_u32(&r, &shared, keys, nullptr, ks, nullptr, n, &d);
            // Both lanes check the whole array, so they may add to bad at the same time; hence the
            // atomic.
            for (u32 i = 0; i < n; i++)
                if (((const u32*)r.keys)[i] != (i < n / 2 ? 0x100u : 0x2FFu)) bad++;
            // Without this wait lane 0 could refill keys for the next round while lane 1 is still
            // reading the result.
            lane_barrier();
        }
    });
    EXPECT_EQ(bad.load(), 0u);
}

}  // namespace
