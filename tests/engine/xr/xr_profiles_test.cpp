// The interaction-profile extensions an instance asks for, and which profile rows it may suggest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/xr/xr.h"

namespace {

// The expected strings below name these extensions in this same order. The last entry belongs to
// no profile and appears in none of them, so a selection that merely copied the offered list would
// fail.
const char* const k_every_profile_extension[] = {
    "XR_MSFT_hand_interaction",
    "XR_HUAWEI_controller_interaction",
    "XR_HTC_vive_cosmos_controller_interaction",
    "XR_HTC_vive_focus3_controller_interaction",
    "XR_EXT_samsung_odyssey_controller",
    "XR_EXT_hp_mixed_reality_controller",
    "XR_ML_ml2_controller_interaction",
    "XR_FB_touch_controller_pro",
    "XR_META_touch_controller_plus",
    "XR_BD_controller_interaction",
    "XR_BD_ultra_controller_interaction",
    "XR_EXT_hand_interaction",
    "XR_OPPO_controller_interaction",
    "XR_YVR_controller_interaction",
    "XR_VARJO_xr4_controller_interaction",
    "XR_KHR_generic_controller",
    "XR_EXT_unrelated",
};

// The separator goes before each name but the first, so a count of 0 gives an empty string without
// reading the array. The first count entries must be non-null, since each one is made into a
// std::string.
std::string joined(const char* const* names, u32 count) {
    std::string s;
    for (u32 i = 0; i < count; i++) s += (i ? " " : "") + std::string(names[i]);
    return s;
}

TEST(XrProfiles, extensions_chosen_per_api_version) {
    struct Row {
        u32 minor, capacity;
        const char* expected;
    } table[] = {
        // 1.1 has the cosmos, focus3, odyssey, HP, ML2, pico and Meta touch profiles in core.
        {1, 48,
         "XR_MSFT_hand_interaction XR_HUAWEI_controller_interaction XR_BD_ultra_controller_interaction "
         "XR_EXT_hand_interaction XR_OPPO_controller_interaction XR_YVR_controller_interaction "
         "XR_VARJO_xr4_controller_interaction XR_KHR_generic_controller"},
        // 1.0 asks for those by extension too; the pico rows share one, asked for once.
        {0, 48,
         "XR_MSFT_hand_interaction XR_HUAWEI_controller_interaction XR_HTC_vive_cosmos_controller_interaction "
         "XR_HTC_vive_focus3_controller_interaction XR_EXT_samsung_odyssey_controller "
         "XR_EXT_hp_mixed_reality_controller XR_ML_ml2_controller_interaction XR_FB_touch_controller_pro "
         "XR_META_touch_controller_plus XR_BD_controller_interaction XR_BD_ultra_controller_interaction "
         "XR_EXT_hand_interaction XR_OPPO_controller_interaction XR_YVR_controller_interaction "
         "XR_VARJO_xr4_controller_interaction XR_KHR_generic_controller"},
        // Past the capacity the rest is dropped.
        {1, 3, "XR_MSFT_hand_interaction XR_HUAWEI_controller_interaction XR_BD_ultra_controller_interaction"},
        {1, 0, ""},
    };
    for (const Row& row : table) {
        // Cleared for each row, so names from the row before cannot pass for new output. Its 48
        // slots are the upper limit for a row's capacity.
        const char* out[48] = {};
        u32 n = xr_select_profile_extensions(row.minor, k_every_profile_extension,
                                             QV_ARRAY_COUNT(k_every_profile_extension), out, row.capacity);
        // One comparison of the joined text checks the count, the order and the absence of
        // duplicates: a pico extension added twice would lengthen the 1.0 string.
        EXPECT_EQ(joined(out, n), row.expected) << "minor " << row.minor << " capacity " << row.capacity;
    }
    // Only what the runtime offers.
    const char* offered[] = {"XR_KHR_generic_controller", "XR_EXT_local_floor"};
    const char* out[4];
    // Two names are offered but the count is 1, as XR_EXT_local_floor belongs to no profile. The
    // assertion ends the test on any other count, before out[0], which starts uninitialised, is
    // read.
    ASSERT_EQ(xr_select_profile_extensions(1, offered, 2, out, 4), 1u);
    EXPECT_STREQ(out[0], "XR_KHR_generic_controller");
}

TEST(XrProfiles, rows_available_per_version_and_extension) {
    // Shared by the whole table, so a result changes only with the row and the minor version. Row
    // 10 is refused because its extension is absent here; adding it would turn that expectation
    // around.
    const char* enabled[] = {"XR_FB_touch_controller_pro", "XR_HTC_vive_cosmos_controller_interaction"};
    struct Row {
        u32 row, minor;
        bool expected;
        const char* why;
    } table[] = {
        {0, 0, true, "core from 1.0"},
        {9, 0, true, "cosmos by its extension on 1.0"},
        {9, 1, true, "cosmos is core in 1.1"},
        {10, 0, false, "focus3 without its extension on 1.0"},
        {14, 0, true, "touch pro by its extension on 1.0"},
        {14, 1, false, "touch pro is replaced by the core touch_pro row in 1.1"},
        {16, 0, false, "the core touch_pro row does not exist in 1.0"},
        {16, 1, true, "core touch_pro in 1.1"},
        {29, 1, false, "generic controller without its extension"},
        {30, 1, false, "past the last row"},
    };
    for (const Row& r : table) EXPECT_EQ(xr_profile_available(r.row, r.minor, enabled, 2), r.expected) << r.why;
}

TEST(XrProfiles, name_in_list_is_exact) {
    // The null sits between two names, so finding "b" at index 2 means stepping over it.
    const char* list[] = {"XR_EXT_local_floor", nullptr, "b"};
    EXPECT_TRUE(xr_name_in_list("b", list, 3));
    // A prefix of the first entry is no match.
    EXPECT_FALSE(xr_name_in_list("XR_EXT_local", list, 3));
    EXPECT_FALSE(xr_name_in_list("xr_ext_local_floor", list, 3));
    // A null name is not found even though the list itself holds a null.
    EXPECT_FALSE(xr_name_in_list(nullptr, list, 3));
}

}  // namespace
