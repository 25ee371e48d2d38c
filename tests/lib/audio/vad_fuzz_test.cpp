// Drives the voice-detector plan fuzz entry (vad_fuzz_one.cpp) with a fixed-seed mutation loop from
// the two synthetic plans.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/data/fuzz_mutate.h"
#include "vad_test_plan.h"

// Defined in vad_fuzz_one.cpp. It aborts the process when a property breaks, so the test needs no
// expectations.
int vad_fuzz_one(const uint8_t* data, size_t size);

TEST(VadFuzz, seeded_mutations_of_plans) {
    std::vector<std::string> seeds;
    for (VadTestPlanKind kind : {VAD_TEST_PLAN_SCRIPTED, VAD_TEST_PLAN_ENERGY}) {
        std::vector<u64> b = vad_test_plan(kind, 1e-4f).build();
        seeds.push_back(std::string((const char*)b.data(), b.size() * 8));
    }
    // Starts with a zero byte, so its length is passed as sizeof minus the terminator.
    const char alphabet[] = "\x00\x01\x02\x04\x10\x12\x28\xff\x7f\x80inputstateNoutput";
    Pcg32 g;
    pcg32_seed(&g, 0x7ad0f022u, 3);
    for (const std::string& seed : seeds) {
        std::string body = seed;
        for (u32 i = 0; i < 3000; i++) {
            vad_fuzz_one((const uint8_t*)body.data(), body.size());
            // Going back to the seed at random keeps mutations from piling up until every plan is
            // refused early.
            if (pcg32_range_u32(&g, 0, 24) == 0) body = seed;
            fuzz_mutate(&body, &g, alphabet, sizeof alphabet - 1, 1u << 16);
        }
    }
}
