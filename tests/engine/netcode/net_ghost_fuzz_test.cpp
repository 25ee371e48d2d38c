// Drives the ghost and value fuzz entry (net_ghost_fuzz.cpp) with a fixed-seed mutation loop over
// streams the engine's own encoder writes: ghosts of both shared types against every baseline
// depth, with v1 codes and with the fuzz entry's codebook, mutated byte by byte and cut short.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "engine/netcode/net_ghost.h"
#include "lib/data/fuzz_mutate.h"
#include "lib/rng.h"
#include "net_test_types.h"
#include "support/test_arena.h"

int net_ghost_fuzz_one(const uint8_t* data, size_t size);

namespace {

// A control byte, then a few ghosts of one type encoded against the fuzz entry's baselines.
std::string net_fuzz_seed(u8 control, Pcg32* g) {
    TestArena arena;
    net_test::Types types(arena.get());
    const NetGhostType* t = &types.types[control & 1];
    u32 depth = (control >> 4) & 3;
    NetBaselineWeights b = net_test::fuzz_baselines(depth);
    std::string out(1024, '\0');
    out[0] = (char)(control & 0x7F);  // the seed is written with v1 codes
    BitWriter w;
    bit_writer_init(&w, &out[1], 1023);
    u32 scratch[30];
    for (u32 i = 0; i < 6; i++) {
        u32 words[9];
        for (u32 j = 0; j < 9; j++)
            words[j] = (b.state0 ? b.state0[j] : 0) + (pcg32_next(g) >> pcg32_range_u32(g, 8, 32));
        words[0] &= t->all_components;
        net_ghost_encode(t, (control >> 1) % 5, words, &b, &w, scratch);
    }
    out.resize(1 + bit_writer_flush(&w));
    return out;
}

const char k_net_fuzz_alphabet[] = "\x00\x01\x02\x03\x3F\x7F\x80\xFE\xFF";

}  // namespace

TEST(NetGhostFuzz, seeded_mutations_of_ghost_streams_never_trap_or_read_outside) {
    Pcg32 g;
    pcg32_seed(&g, 0x6e6574u, 131);
    for (u32 control : {0x00u, 0x01u, 0x13u, 0x27u, 0x31u, 0x35u}) {
        const std::string seed = net_fuzz_seed((u8)control, &g);
        ASSERT_GT(seed.size(), 4u);
        std::string body = seed;
        for (u32 i = 0; i <= 3000; i++) {
            net_ghost_fuzz_one((const uint8_t*)body.data(), body.size());
            if (pcg32_range_u32(&g, 0, 40) == 0) body = seed;
            if (pcg32_range_u32(&g, 0, 8) == 0) body[0] = (char)pcg32_next(&g);  // other type, filter, codes
            if (pcg32_range_u32(&g, 0, 6) == 0 && body.size() > 2)
                body.resize(pcg32_range_u32(&g, 1, (u32)body.size()));
            fuzz_mutate(&body, &g, k_net_fuzz_alphabet, sizeof k_net_fuzz_alphabet - 1, 4096);
        }
    }
}
