// Tests of the store's platform names: exact matching only, and the way back from a number.
#include "engine/store/store_platform.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace {

TEST(StorePlatform, names_match_exactly_or_not_at_all) {
    struct Case {
        // A std::string keeps its own length, so the "ios\0" row reaches the lookup as 4 bytes;
        // measured with strlen it would be 3 and match "ios".
        std::string name;
        i32 found;
        u32 value;
        const char* pins;
    };
    const Case cases[] = {
        {"wasm", 1, 0, "the first entry"},
        {"windows", 1, 1, ""},
        {"macos", 1, 2, "the table's own example"},
        {"linux", 1, 3, "this engine's own platform"},
        {"ios", 1, 4, ""},
        {"android", 1, 5, "the last entry"},
        {"macOS", 0, 0, "letter case counts"},
        {"Linux", 0, 0, "letter case counts"},
        {"macos ", 0, 0, "no trimming of a trailing space"},
        {" linux", 0, 0, "no trimming of a leading space"},
        {"", 0, 0, "the empty name"},
        {"mac", 0, 0, "a prefix is not a name"},
        {"linuxx", 0, 0, "a longer text is not a name"},
        {std::string("ios\0", 4), 0, 0, "a 0 byte counts as part of the name"},
    };
    for (const Case& c : cases) {
        // 99 lies outside the table's values 0 to 5, so a miss that wrote even 0 would show, and
        // so would a hit on "wasm" that wrote nothing.
        StorePlatform out = (StorePlatform)99;
        EXPECT_EQ(store_platform_from_name(String{c.name.data(), (u32)c.name.size()}, &out), c.found)
            << "'" << c.name << "': " << c.pins;
        EXPECT_EQ((u32)out, c.found ? c.value : 99u) << "'" << c.name << "': a miss leaves the value untouched";
    }
    // Unlike the "" row, whose data pointer is not null, this passes a null pointer with length 0.
    StorePlatform out = STORE_PLATFORM_IOS;
    EXPECT_EQ(store_platform_from_name(String{nullptr, 0}, &out), 0);
    EXPECT_EQ(out, STORE_PLATFORM_IOS);
}

TEST(StorePlatform, every_value_names_itself_and_others_give_the_empty_text) {
    for (u32 v = 0; v < STORE_PLATFORM_COUNT; v++) {
        const char* name = store_platform_name((StorePlatform)v);
        // Stops the test here, since strlen below must not get a null pointer.
        ASSERT_NE(name, nullptr);
        StorePlatform back = (StorePlatform)99;
        EXPECT_EQ(store_platform_from_name(String{name, (u32)strlen(name)}, &back), 1) << name;
        EXPECT_EQ((u32)back, v);
    }
    // 6 is the first number past android's 5; the last two turn negative if read as signed, so an
    // upper bound check alone would let them through.
    for (u32 v : {6u, 7u, 255u, 0x80000000u, 0xFFFFFFFFu}) {
        const char* name = store_platform_name((StorePlatform)v);
        ASSERT_NE(name, nullptr) << v;
        EXPECT_STREQ(name, "") << v;
    }
    EXPECT_STREQ(store_platform_name(QV_STORE_PLATFORM_SELF), "linux");
}

}  // namespace
