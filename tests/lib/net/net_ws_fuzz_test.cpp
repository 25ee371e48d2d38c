// Drives the WebSocket carrier's fuzz entry with fixed-seed mutation loops over a real upgrade
// request, a run of frames (fragments, ping, QUALITY, RECEIVED, close) and one record.
#include "net_ws_fuzz.h"

#include <gtest/gtest.h>

#include "net_test_util.h"

namespace {

TEST(NetWsFuzz, upgrade_requests_frames_and_records_survive_seeded_mutations) {
    static const char alphabet[] = "\x00\x01\x02\x08\x09\x0a\x20\x7e\x7f\x80\x81\x82\x88\x89\xfe\xff:\r\n ,?/qvGET13";
    net_fuzz_rounds(net_ws_fuzz_one, {net_ws_fuzz_seed(0), net_ws_fuzz_seed(1), net_ws_fuzz_seed(2)}, alphabet,
                    sizeof alphabet - 1, 0x5753, 4000, 6000);
}

TEST(NetWsFuzz, every_prefix_of_the_seeds_is_taken_without_harm) {
    for (uint8_t mode = 0; mode < 3; mode++) {
        const std::string seed = net_ws_fuzz_seed(mode);
        for (size_t n = 2; n <= seed.size(); n++) EXPECT_EQ(net_ws_fuzz_one((const uint8_t*)seed.data(), n), 0);
    }
}

}  // namespace
