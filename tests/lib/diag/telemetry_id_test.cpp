// Tests of the telemetry identities and the id readers.
#include "lib/diag/telemetry_id.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/diag/diag_test_util.h"
#include "os/os_init.h"

TEST(TelemetryId, machine_id_hashes_the_label_and_the_machines_identifier) {
    // "unknown" is what a machine without an identifier is hashed under, so such machines share
    // one id.
    EXPECT_EQ(telemetry_machine_id_from("unknown", 7), test_fnv1a64("qv-telemetry-v1:unknown"));
    EXPECT_EQ(telemetry_machine_id_from("abc", 3), test_fnv1a64("qv-telemetry-v1:abc"));
    char id[128];
    i32 n = os_machine_id(id, sizeof id);
    // Mirrors the fallback: a result of 0 or less from os_machine_id means no identifier.
    std::string expected = n > 0 ? std::string(id, (size_t)n) : std::string("unknown");
    EXPECT_EQ(telemetry_machine_id(), test_fnv1a64("qv-telemetry-v1:" + expected));
    EXPECT_EQ(telemetry_machine_id(), telemetry_machine_id());
}

TEST(TelemetryId, product_and_project_ids_reserve_zero_for_no_name) {
    EXPECT_EQ(telemetry_product_id(nullptr), 0u);
    EXPECT_EQ(telemetry_product_id(""), 0u);
    EXPECT_EQ(telemetry_project_hash(nullptr), 0u);
    EXPECT_EQ(telemetry_project_hash(""), 0u);
    EXPECT_EQ(telemetry_product_id("orvel"), test_fnv1a64("qv-product-v1:orvel"));
    // Zero is kept for a missing or empty name. Product ids and project hashes must differ for the
    // same name, so one cannot be taken for the other; the label itself is tried as a name as
    // well.
    for (const char* name : {"a", "orvel", "qv-product-v1:"}) {
        EXPECT_NE(telemetry_product_id(name), 0u) << name;
        EXPECT_NE(telemetry_project_hash(name), 0u) << name;
        EXPECT_NE(telemetry_project_hash(name), telemetry_product_id(name)) << name;
        EXPECT_NE(telemetry_project_hash(name), test_fnv1a64(name)) << "the project hash has its own start value";
    }
}

TEST(TelemetryId, build_identity_is_constant_and_never_null) {
    EXPECT_STREQ(qv_engine_version(), "0.7.0.002");
    EXPECT_NE(build_project_hash(), 0u);
    // EXPECT_STREQ fails on a null pointer, so an empty result must be an empty string.
    EXPECT_STREQ(build_bundle_id(), "");
    EXPECT_STREQ(build_game_title(), "");
    EXPECT_EQ(build_telemetry_off(), 0);
}

TEST(TelemetryId, text_readers) {
    struct Case {
        const char* text;
        u64 hex_id;
        u64 decimal;
    };
    // Both readers run over the same text. In "1700000000123-7f3a.tlm" each stops at the dash, and
    // the twenty digits of the last entry give the hex reader its 16 and the decimal reader a
    // value of 2^64.
    const Case cases[] = {
        {"00000000000000ff", 255, 0},                                // fourteen zeros and ff
        {"0123456789abcdef0123", 0x0123456789abcdefull, 123456789},  // only 16 digits count
        {"12g4", 0x12, 12},                                          // a non-digit ends the reading
        {"0x1f", 0, 0},                                              // no prefix handling
        {"ABCdef", 0xabcdef, 0},                                     // either case
        {"1700000000123-7f3a.tlm", 0x1700000000123ull, 1700000000123ull},
        {"-5", 0, 0},  // no sign
        {"", 0, 0},
        {"18446744073709551616", 0x1844674407370955ull, 0},  // 2^64 wraps to 0
    };
    for (const Case& c : cases) {
        EXPECT_EQ(telemetry_parse_hex_id(c.text), c.hex_id) << c.text;
        EXPECT_EQ(dec_to_u64(c.text), c.decimal) << c.text;
    }
    EXPECT_EQ(telemetry_parse_hex_id(nullptr), 0u);
    // The length ends the reading even though more digits follow.
    EXPECT_EQ(hex_to_u64("ffff", 2), 0xffu);
}
