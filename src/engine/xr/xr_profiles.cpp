// The table of interaction profiles the XR input layer knows, in its fixed row order, with the
// OpenXR version from which each is core and the extension that offers it otherwise.
#include "engine/xr/xr.h"
#include "lib/string_builder.h"

// Answers which controller profiles are usable and which extensions to ask for, from two parallel
// arrays joined by row number. xr_select_profile_extensions picks from the names on offer and
// xr_profile_available judges a row against the names enabled; both weigh the minor version, and a
// row gives way once its replacement is core. The other functions look up a row's path, extension,
// kind or number. The arrays are constant, so calls may come in any order. Row numbers are also
// stored in replaced_by, tested in xr_interaction_profile_kind and held by the simulator, so new
// rows belong at the end.
static const char* const g_profiles[] = {
    "/interaction_profiles/khr/simple_controller",
    "/interaction_profiles/google/daydream_controller",
    "/interaction_profiles/htc/vive_controller",
    "/interaction_profiles/microsoft/motion_controller",
    "/interaction_profiles/oculus/go_controller",
    "/interaction_profiles/oculus/touch_controller",
    "/interaction_profiles/valve/index_controller",
    "/interaction_profiles/microsoft/hand_interaction",
    "/interaction_profiles/huawei/controller",
    "/interaction_profiles/htc/vive_cosmos_controller",
    "/interaction_profiles/htc/vive_focus3_controller",
    "/interaction_profiles/samsung/odyssey_controller",
    "/interaction_profiles/hp/mixed_reality_controller",
    "/interaction_profiles/ml/ml2_controller",
    "/interaction_profiles/facebook/touch_controller_pro",
    "/interaction_profiles/meta/touch_controller_plus",
    "/interaction_profiles/meta/touch_pro_controller",
    "/interaction_profiles/meta/touch_plus_controller",
    "/interaction_profiles/meta/touch_controller_rift_cv1",
    "/interaction_profiles/meta/touch_controller_quest_1_rift_s",
    "/interaction_profiles/meta/touch_controller_quest_2",
    "/interaction_profiles/bytedance/pico_neo3_controller",
    "/interaction_profiles/bytedance/pico4_controller",
    "/interaction_profiles/bytedance/pico_g3_controller",
    "/interaction_profiles/bytedance/pico_ultra_controller_bd",
    "/interaction_profiles/ext/hand_interaction_ext",
    "/interaction_profiles/oppo/mr_controller_oppo",
    "/interaction_profiles/yvr/touch_controller_yvr",
    "/interaction_profiles/varjo/xr-4_controller",
    "/interaction_profiles/khr/generic_controller",
};
static_assert(QV_ARRAY_COUNT(g_profiles) == 30, "30 interaction profiles");

// Per row: the minor version from which the profile is core (XR_NEVER_CORE: never), the extension
// that makes it usable otherwise (null: none), and the row that replaces it when that row is core
// (-1: none).
#define XR_NEVER_CORE 0xffu
struct XrProfileRow {
    u8 core_minor;
    // Signed so that -1 can mean no replacement; a row number stored here must not exceed 127.
    i8 replaced_by;
    const char* extension;
};
// Rows 16 to 20 are core from minor 1 and have no extension, so at minor 0 nothing makes them
// usable.
static const XrProfileRow g_profile_rows[] = {
    {0, -1, nullptr},
    {0, -1, nullptr},
    {0, -1, nullptr},
    {0, -1, nullptr},
    {0, -1, nullptr},
    {0, -1, nullptr},
    {0, -1, nullptr},
    {XR_NEVER_CORE, -1, "XR_MSFT_hand_interaction"},
    {XR_NEVER_CORE, -1, "XR_HUAWEI_controller_interaction"},
    {1, -1, "XR_HTC_vive_cosmos_controller_interaction"},
    {1, -1, "XR_HTC_vive_focus3_controller_interaction"},
    {1, -1, "XR_EXT_samsung_odyssey_controller"},
    {1, -1, "XR_EXT_hp_mixed_reality_controller"},
    {1, -1, "XR_ML_ml2_controller_interaction"},
    {XR_NEVER_CORE, 16, "XR_FB_touch_controller_pro"},
    {XR_NEVER_CORE, 17, "XR_META_touch_controller_plus"},
    {1, -1, nullptr},
    {1, -1, nullptr},
    {1, -1, nullptr},
    {1, -1, nullptr},
    {1, -1, nullptr},
    {1, -1, "XR_BD_controller_interaction"},
    {1, -1, "XR_BD_controller_interaction"},
    {1, -1, "XR_BD_controller_interaction"},
    {XR_NEVER_CORE, -1, "XR_BD_ultra_controller_interaction"},
    {XR_NEVER_CORE, -1, "XR_EXT_hand_interaction"},
    {XR_NEVER_CORE, -1, "XR_OPPO_controller_interaction"},
    {XR_NEVER_CORE, -1, "XR_YVR_controller_interaction"},
    {XR_NEVER_CORE, -1, "XR_VARJO_xr4_controller_interaction"},
    {XR_NEVER_CORE, -1, "XR_KHR_generic_controller"},
};
// Only the lengths are compared: swapping two rows in one array still compiles and pairs a path
// with another profile's extension.
static_assert(QV_ARRAY_COUNT(g_profile_rows) == QV_ARRAY_COUNT(g_profiles), "one row per profile");

// True when the row, or the row that replaces it, is core at this minor version. Row 14 is never
// core itself, yet at minor 1 it gives true through row 16. The recursion ends because rows 16 and
// 17 have no replacement; a cycle in the table would not end. The row is not range-checked here.
static bool xr_profile_core(u32 row, u32 minor) {
    const XrProfileRow* p = &g_profile_rows[row];
    if (p->core_minor != XR_NEVER_CORE && minor >= p->core_minor) return true;
    return p->replaced_by >= 0 && xr_profile_core((u32)p->replaced_by, minor);
}

// A null name matches nothing and null entries are skipped. With a count of 0 the list is not
// read.
bool xr_name_in_list(const char* name, const char* const* list, u32 count) {
    if (!name) return false;
    for (u32 i = 0; i < count; i++)
        if (list[i] && cstr_eq(name, list[i])) return true;
    return false;
}

bool xr_profile_available(u32 row, u32 minor, const char* const* enabled, u32 count) {
    if (row >= QV_ARRAY_COUNT(g_profile_rows)) return false;
    const XrProfileRow* p = &g_profile_rows[row];
    // Tested before the extension, so a replaced row is refused even when its extension is
    // enabled: row 14 gives false at minor 1, and at minor 0 it depends on
    // XR_FB_touch_controller_pro.
    if (p->replaced_by >= 0 && xr_profile_core((u32)p->replaced_by, minor)) return false;
    if (p->core_minor != XR_NEVER_CORE && minor >= p->core_minor) return true;
    return p->extension && xr_name_in_list(p->extension, enabled, count);
}

// Writes the wanted names in table order and returns how many. With every extension offered, minor
// 0 yields 16 names and minor 1 yields 8. A full output array ends the walk without a report, so
// the later rows' names are the ones dropped.
u32 xr_select_profile_extensions(u32 minor, const char* const* offered, u32 offered_count, const char** out,
                                 u32 capacity) {
    u32 n = 0;
    for (u32 row = 0; row < QV_ARRAY_COUNT(g_profile_rows) && n < capacity; row++) {
        const char* ext = g_profile_rows[row].extension;
        if (!ext || xr_profile_core(row, minor)) continue;
        // Rows 21 to 23 share one extension; searching the first n names already written keeps it
        // from being listed three times.
        if (!xr_name_in_list(ext, offered, offered_count) || xr_name_in_list(ext, out, n)) continue;
        // The runtime's own copy of the name: callers keep what they need past its life.
        for (u32 i = 0; i < offered_count; i++)
            if (cstr_eq(ext, offered[i])) {
                out[n++] = offered[i];
                break;
            }
    }
    return n;
}

u32 xr_interaction_profile_count(void) {
    return QV_ARRAY_COUNT(g_profiles);
}

const char* xr_interaction_profile_path(u32 index) {
    return index < QV_ARRAY_COUNT(g_profiles) ? g_profiles[index] : "";
}

// Null means either a row without an extension or an index past the end; the path function gives
// an empty string for the latter.
const char* xr_interaction_profile_extension(u32 index) {
    return index < QV_ARRAY_COUNT(g_profile_rows) ? g_profile_rows[index].extension : nullptr;
}

u32 xr_interaction_profile_kind(u32 index) {
    if (index >= QV_ARRAY_COUNT(g_profiles)) return 0;
    return index == 7 || index == 25 ? 2u : 1u;  // the two hand-interaction profiles
}

// A null path fails the loop condition at once and gives -1, like an unknown one.
i32 xr_interaction_profile_find(const char* path) {
    for (u32 i = 0; path && i < QV_ARRAY_COUNT(g_profiles); i++)
        if (cstr_eq(path, g_profiles[i])) return (i32)i;
    return -1;
}
