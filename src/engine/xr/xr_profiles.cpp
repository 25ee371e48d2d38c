// The table of interaction profiles the XR input layer knows, in its fixed row order.
#include "engine/xr/xr.h"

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

u32 xr_interaction_profile_count(void) {
    return QV_ARRAY_COUNT(g_profiles);
}

const char* xr_interaction_profile_path(u32 index) {
    return index < QV_ARRAY_COUNT(g_profiles) ? g_profiles[index] : "";
}
