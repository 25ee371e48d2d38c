// XR input: the one action set of 22 actions, the bindings suggested for every interaction profile
// the instance can take, the per-frame synchronisation into the two hand records, haptics, button
// overrides, one-frame injections and the snapshot an input recording stores and replays.
#include <float.h>
#include <math.h>
#include <string.h>

#include "engine/xr/internal/xr_openxr.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// Action indices: the row of each action in the action table.
enum : u8 {
    // Grip and aim must stay at 0 and 1: xr_input_attach makes the pose spaces from actions 0 and
    // 1 by loop index, without these names. Every enumerator must also match its row in k_actions.
    A_GRIP_POSE,
    A_AIM_POSE,
    A_TRIGGER,
    A_TRIGGER_CLICK,
    A_TRIGGER_TOUCH,
    A_SQUEEZE,
    A_SQUEEZE_CLICK,
    A_SQUEEZE_TOUCH,
    A_THUMBSTICK,
    A_STICK_CLICK,
    A_STICK_TOUCH,
    A_TRACKPAD,
    A_PAD_CLICK,
    A_PAD_TOUCH,
    A_PRIMARY_CLICK,
    A_PRIMARY_TOUCH,
    A_SECONDARY_CLICK,
    A_SECONDARY_TOUCH,
    A_THUMBREST_TOUCH,
    A_MENU_CLICK,
    A_PINCH_READY,
    A_HAPTIC,
};

// Ties an action to what it yields in the engine's masks. Pose and haptic rows carry neither bit;
// each boolean has a button bit, each float or vector an axis bit.
struct XrActionRow {
    const char* name;
    u32 type;
    u32 button;  // the button bit the action produces (0: none)
    u32 axis;    // the axis bit (0: none)
};

// Rows stand in the order of the enum above, which indexes this table. The button bits double in
// the order of k_button_names, while the axis bits are numbered apart: 1 trigger, 2 squeeze, 4
// thumbstick, 8 trackpad.
static const XrActionRow k_actions[QV_XR_ACTION_COUNT] = {
    {"grip_pose", XR_ACTION_TYPE_POSE_INPUT, 0, 0},
    {"aim_pose", XR_ACTION_TYPE_POSE_INPUT, 0, 0},
    {"trigger", XR_ACTION_TYPE_FLOAT_INPUT, 0, 1},
    {"trigger_click", XR_ACTION_TYPE_BOOLEAN_INPUT, 1, 0},
    {"trigger_touch", XR_ACTION_TYPE_BOOLEAN_INPUT, 2, 0},
    {"squeeze", XR_ACTION_TYPE_FLOAT_INPUT, 0, 2},
    {"squeeze_click", XR_ACTION_TYPE_BOOLEAN_INPUT, 4, 0},
    {"squeeze_touch", XR_ACTION_TYPE_BOOLEAN_INPUT, 8, 0},
    {"thumbstick", XR_ACTION_TYPE_VECTOR2F_INPUT, 0, 4},
    {"stick_click", XR_ACTION_TYPE_BOOLEAN_INPUT, 16, 0},
    {"stick_touch", XR_ACTION_TYPE_BOOLEAN_INPUT, 32, 0},
    {"trackpad", XR_ACTION_TYPE_VECTOR2F_INPUT, 0, 8},
    {"pad_click", XR_ACTION_TYPE_BOOLEAN_INPUT, 64, 0},
    {"pad_touch", XR_ACTION_TYPE_BOOLEAN_INPUT, 128, 0},
    {"primary_click", XR_ACTION_TYPE_BOOLEAN_INPUT, 256, 0},
    {"primary_touch", XR_ACTION_TYPE_BOOLEAN_INPUT, 512, 0},
    {"secondary_click", XR_ACTION_TYPE_BOOLEAN_INPUT, 1024, 0},
    {"secondary_touch", XR_ACTION_TYPE_BOOLEAN_INPUT, 2048, 0},
    {"thumbrest_touch", XR_ACTION_TYPE_BOOLEAN_INPUT, 4096, 0},
    {"menu_click", XR_ACTION_TYPE_BOOLEAN_INPUT, 8192, 0},
    {"pinch_ready", XR_ACTION_TYPE_BOOLEAN_INPUT, 16384, 0},
    {"haptic", XR_ACTION_TYPE_VIBRATION_OUTPUT, 0, 0},
};

// Name i stands for button bit 1 << i, so the order is tied to the bits in k_actions: "squeeze" at
// index 2 is bit 4, which the squeeze_click row carries. A name moved here silently changes what
// xr_button_bit returns.
static const char* const k_button_names[15] = {
    "trigger",     "trigger_touch", "squeeze",       "squeeze_touch", "stick",           "stick_touch",     "pad",
    "pad_touch",   "primary",       "primary_touch", "secondary",     "secondary_touch", "thumbrest_touch", "menu",
    "pinch_ready",
};

// The boolean actions read only when their bit is in the profile's mask (the two clicks that
// stand for trigger and squeeze are read apart, with the values' hysteresis).
static const u8 k_bool_actions[] = {A_TRIGGER_TOUCH,   A_SQUEEZE_TOUCH,   A_STICK_CLICK,     A_STICK_TOUCH,
                                    A_PAD_CLICK,       A_PAD_TOUCH,       A_PRIMARY_CLICK,   A_PRIMARY_TOUCH,
                                    A_SECONDARY_CLICK, A_SECONDARY_TOUCH, A_THUMBREST_TOUCH, A_MENU_CLICK,
                                    A_PINCH_READY};

// ---- Bindings ----

enum : u8 { H_L = 1, H_R = 2, H_B = 3 };

// One input of one profile: an index into k_actions, the hands that have it, and the path below
// the hand, which xr_suggest_row appends to "/user/hand/left" or "/user/hand/right".
struct XrBindingEntry {
    u8 action;
    u8 hands;
    const char* input;
};

// Expands to one braced initialiser. Several of the group macros below expand to more than one,
// parted by commas, so one word in a profile's array may add several entries.
#define XB(a, h, p) \
    { a, h, p }
#define GRIP XB(A_GRIP_POSE, H_B, "/input/grip/pose")
#define AIM XB(A_AIM_POSE, H_B, "/input/aim/pose")
#define HAPTIC XB(A_HAPTIC, H_B, "/output/haptic")
#define STICK XB(A_THUMBSTICK, H_B, "/input/thumbstick"), XB(A_STICK_CLICK, H_B, "/input/thumbstick/click")
#define STICK_TOUCH XB(A_STICK_TOUCH, H_B, "/input/thumbstick/touch")
#define PAD XB(A_TRACKPAD, H_B, "/input/trackpad"), XB(A_PAD_CLICK, H_B, "/input/trackpad/click")
#define PAD_TOUCH XB(A_PAD_TOUCH, H_B, "/input/trackpad/touch")
// The left hand's x and y feed the same two actions as the right hand's a and b, so callers see
// primary and secondary whichever hand they ask about.
#define XY_L                                                                                \
    XB(A_PRIMARY_CLICK, H_L, "/input/x/click"), XB(A_PRIMARY_TOUCH, H_L, "/input/x/touch"), \
        XB(A_SECONDARY_CLICK, H_L, "/input/y/click"), XB(A_SECONDARY_TOUCH, H_L, "/input/y/touch")
#define AB_R                                                                                \
    XB(A_PRIMARY_CLICK, H_R, "/input/a/click"), XB(A_PRIMARY_TOUCH, H_R, "/input/a/touch"), \
        XB(A_SECONDARY_CLICK, H_R, "/input/b/click"), XB(A_SECONDARY_TOUCH, H_R, "/input/b/touch")
#define MENU(h) XB(A_MENU_CLICK, h, "/input/menu/click")
#define SQUEEZE_VALUE XB(A_SQUEEZE, H_B, "/input/squeeze/value")
#define SQUEEZE_CLICK XB(A_SQUEEZE_CLICK, H_B, "/input/squeeze/click")
#define TRIGGER_VALUE XB(A_TRIGGER, H_B, "/input/trigger/value")
#define TRIGGER_CLICK XB(A_TRIGGER_CLICK, H_B, "/input/trigger/click")
#define TRIGGER_TOUCH XB(A_TRIGGER_TOUCH, H_B, "/input/trigger/touch")
// Fifteen entries: four face-button ones per hand, the left menu, and six bound on both hands.
#define T18 XY_L, MENU(H_L), AB_R, SQUEEZE_VALUE, TRIGGER_VALUE, TRIGGER_TOUCH, STICK, STICK_TOUCH
#define COSMOS_HEAD                                                                                      \
    XB(A_PRIMARY_CLICK, H_L, "/input/x/click"), XB(A_SECONDARY_CLICK, H_L, "/input/y/click"), MENU(H_L), \
        XB(A_PRIMARY_CLICK, H_R, "/input/a/click"), XB(A_SECONDARY_CLICK, H_R, "/input/b/click"), SQUEEZE_CLICK
#define PICO_TAIL SQUEEZE_CLICK, SQUEEZE_VALUE, TRIGGER_CLICK, TRIGGER_TOUCH, TRIGGER_VALUE, STICK, STICK_TOUCH

static const XrBindingEntry k_touch[] = {T18, XB(A_THUMBREST_TOUCH, H_B, "/input/thumbrest/touch"), GRIP, AIM, HAPTIC};
static const XrBindingEntry k_quest1[] = {T18, GRIP, AIM, HAPTIC};
// The same select click feeds the float and the boolean trigger action. OpenXR turns a boolean
// input into 0 or 1 for a float action, so the analog trigger reads 1 while select is held.
static const XrBindingEntry k_simple[] = {XB(A_TRIGGER, H_B, "/input/select/click"),
                                          XB(A_TRIGGER_CLICK, H_B, "/input/select/click"),
                                          MENU(H_B),
                                          GRIP,
                                          AIM,
                                          HAPTIC};
static const XrBindingEntry k_daydream[] = {XB(A_TRIGGER, H_B, "/input/select/click"),
                                            XB(A_TRIGGER_CLICK, H_B, "/input/select/click"),
                                            PAD,
                                            PAD_TOUCH,
                                            GRIP,
                                            AIM};
static const XrBindingEntry k_vive[] = {SQUEEZE_CLICK, MENU(H_B), TRIGGER_CLICK, TRIGGER_VALUE, PAD,
                                        PAD_TOUCH,     GRIP,      AIM,           HAPTIC};
// No trigger click is bound, so the trigger button comes from the value alone, through the
// thresholds of xr_value_pressed. Two rows of k_runs share this list.
static const XrBindingEntry k_motion[] = {MENU(H_B), SQUEEZE_CLICK, TRIGGER_VALUE, STICK, PAD,
                                          PAD_TOUCH, GRIP,          AIM,           HAPTIC};
static const XrBindingEntry k_go[] = {TRIGGER_CLICK, PAD, PAD_TOUCH, GRIP, AIM};
// Here a and b exist on both controllers, hence H_B rather than a left and right split. The
// trackpad is bound without a click, so the pad click bit stays out of this profile's mask.
static const XrBindingEntry k_index[] = {XB(A_PRIMARY_CLICK, H_B, "/input/a/click"),
                                         XB(A_PRIMARY_TOUCH, H_B, "/input/a/touch"),
                                         XB(A_SECONDARY_CLICK, H_B, "/input/b/click"),
                                         XB(A_SECONDARY_TOUCH, H_B, "/input/b/touch"),
                                         SQUEEZE_VALUE,
                                         TRIGGER_CLICK,
                                         TRIGGER_VALUE,
                                         TRIGGER_TOUCH,
                                         STICK,
                                         STICK_TOUCH,
                                         XB(A_TRACKPAD, H_B, "/input/trackpad"),
                                         PAD_TOUCH,
                                         GRIP,
                                         AIM,
                                         HAPTIC};
// Neither trigger nor squeeze has a click here; xr_profile_masks still grants the two button bits
// because their values are bound.
static const XrBindingEntry k_msft_hand[] = {XB(A_TRIGGER, H_B, "/input/select/value"), SQUEEZE_VALUE, GRIP, AIM};
static const XrBindingEntry k_huawei[] = {TRIGGER_CLICK, TRIGGER_VALUE, PAD, PAD_TOUCH, GRIP, AIM, HAPTIC};
static const XrBindingEntry k_cosmos[] = {COSMOS_HEAD, TRIGGER_CLICK, TRIGGER_VALUE, STICK,
                                          STICK_TOUCH, GRIP,          AIM,           HAPTIC};
static const XrBindingEntry k_focus3[] = {COSMOS_HEAD,
                                          XB(A_SQUEEZE_TOUCH, H_B, "/input/squeeze/touch"),
                                          SQUEEZE_VALUE,
                                          TRIGGER_CLICK,
                                          TRIGGER_TOUCH,
                                          TRIGGER_VALUE,
                                          STICK,
                                          STICK_TOUCH,
                                          XB(A_THUMBREST_TOUCH, H_B, "/input/thumbrest/touch"),
                                          GRIP,
                                          AIM,
                                          HAPTIC};
static const XrBindingEntry k_hp[] = {XB(A_PRIMARY_CLICK, H_L, "/input/x/click"),
                                      XB(A_SECONDARY_CLICK, H_L, "/input/y/click"),
                                      XB(A_PRIMARY_CLICK, H_R, "/input/a/click"),
                                      XB(A_SECONDARY_CLICK, H_R, "/input/b/click"),
                                      MENU(H_B),
                                      SQUEEZE_VALUE,
                                      TRIGGER_VALUE,
                                      STICK,
                                      GRIP,
                                      AIM,
                                      HAPTIC};
static const XrBindingEntry k_ml2[] = {MENU(H_B), TRIGGER_CLICK, TRIGGER_VALUE, PAD, PAD_TOUCH, GRIP, AIM, HAPTIC};
// Differs from k_pico4 in one entry: the menu button is bound on both hands here, on the left hand
// alone there.
static const XrBindingEntry k_neo3[] = {XY_L, AB_R, MENU(H_B), PICO_TAIL, GRIP, AIM, HAPTIC};
static const XrBindingEntry k_pico4[] = {XY_L, AB_R, MENU(H_L), PICO_TAIL, GRIP, AIM, HAPTIC};
static const XrBindingEntry k_g3[] = {TRIGGER_CLICK, TRIGGER_VALUE, MENU(H_B), GRIP, AIM, STICK};
static const XrBindingEntry k_ultra[] = {XY_L, AB_R, MENU(H_L), PICO_TAIL, AIM, GRIP, HAPTIC};
// Hand gestures stand in for controls: the pinch value drives the trigger, the grasp value the
// squeeze, and pinch ready has a button bit of its own.
static const XrBindingEntry k_ext_hand[] = {GRIP, AIM, XB(A_TRIGGER, H_B, "/input/pinch_ext/value"),
                                            XB(A_PINCH_READY, H_B, "/input/pinch_ext/ready_ext"),
                                            XB(A_SQUEEZE, H_B, "/input/grasp_ext/value")};
static const XrBindingEntry k_oppo[] = {XY_L,  MENU(H_L),   AB_R, SQUEEZE_VALUE, TRIGGER_TOUCH, TRIGGER_VALUE,
                                        STICK, STICK_TOUCH, GRIP, AIM,           HAPTIC};
static const XrBindingEntry k_yvr[] = {XY_L,  MENU(H_L),   AB_R, SQUEEZE_CLICK, TRIGGER_VALUE, TRIGGER_TOUCH,
                                       STICK, STICK_TOUCH, GRIP, AIM,           HAPTIC};
static const XrBindingEntry k_varjo[] = {MENU(H_L),
                                         XB(A_PRIMARY_CLICK, H_B, "/input/a/click"),
                                         XB(A_PRIMARY_TOUCH, H_B, "/input/a/touch"),
                                         XB(A_SECONDARY_CLICK, H_B, "/input/b/click"),
                                         XB(A_SECONDARY_TOUCH, H_B, "/input/b/touch"),
                                         SQUEEZE_CLICK,
                                         XB(A_SQUEEZE_TOUCH, H_B, "/input/squeeze/touch"),
                                         TRIGGER_VALUE,
                                         TRIGGER_TOUCH,
                                         STICK,
                                         STICK_TOUCH,
                                         GRIP,
                                         AIM,
                                         HAPTIC};
static const XrBindingEntry k_generic[] = {STICK, SQUEEZE_VALUE, TRIGGER_VALUE, GRIP, AIM, HAPTIC};

// Points into one of the static arrays above; nothing is copied or owned, and several rows may
// point to the same array, as seven do to k_touch.
struct XrBindingRun {
    const XrBindingEntry* entries;
    u32 count;
};
#define RUN(a) \
    { a, QV_ARRAY_COUNT(a) }
// One run per profile row, in the rows' order.
static const XrBindingRun k_runs[] = {
    RUN(k_simple), RUN(k_daydream),  RUN(k_vive),   RUN(k_motion), RUN(k_go),     RUN(k_touch),
    RUN(k_index),  RUN(k_msft_hand), RUN(k_huawei), RUN(k_cosmos), RUN(k_focus3), RUN(k_motion),
    RUN(k_hp),     RUN(k_ml2),       RUN(k_touch),  RUN(k_touch),  RUN(k_touch),  RUN(k_touch),
    RUN(k_touch),  RUN(k_quest1),    RUN(k_touch),  RUN(k_neo3),   RUN(k_pico4),  RUN(k_g3),
    RUN(k_ultra),  RUN(k_ext_hand),  RUN(k_oppo),   RUN(k_yvr),    RUN(k_varjo),  RUN(k_generic),
};
// Guards the count only. A run placed in the wrong row still compiles and binds another profile's
// inputs, so insertions must follow the order of the profile rows.
static_assert(QV_ARRAY_COUNT(k_runs) == 30, "one binding run per profile row");

u32 xr_profile_binding_entries(u32 row) {
    return row < QV_ARRAY_COUNT(k_runs) ? k_runs[row].count : 0;
}

// What a profile row can produce for one hand: the bits of its entries, with a value implying its
// button and a button its value.
void xr_profile_masks(u32 row, u32 hand, u32* buttons, u32* axes) {
    // The masks come from the tables alone; no runtime is asked. The row must be a valid index
    // into k_runs, which xr_input_query_profiles sees to by ruling out -1 first.
    u32 b = 0, a = 0;
    const XrBindingRun& run = k_runs[row];
    for (u32 i = 0; i < run.count; i++) {
        if (!(run.entries[i].hands & (1u << hand))) continue;
        b |= k_actions[run.entries[i].action].button;
        a |= k_actions[run.entries[i].action].axis;
    }
    // Worked on k_vive for either hand: the entries give buttons 1 + 4 + 64 + 128 + 8192 = 8389
    // and axes 1 + 8 = 9. The squeeze click then adds axis 2, making 11.
    if (a & 1) b |= 1;
    if (a & 2) b |= 4;
    if (b & 1) a |= 1;
    if (b & 4) a |= 2;
    *buttons = b;
    *axes = a;
}

// ---- Queries of the tables ----

u32 xr_button_bit(const char* name, u64 length) {
    // Zero means no such button. The length is given apart, so the name need not end in a null,
    // and comparing lengths first keeps "trigger" from matching "trigger_touch".
    if (!name || !length) return 0;
    for (u32 i = 0; i < QV_ARRAY_COUNT(k_button_names); i++)
        if (cstr_len(k_button_names[i]) == length && memcmp(k_button_names[i], name, length) == 0) return 1u << i;
    return 0;
}

// ---- Helpers ----

static XrPath xr_string_to_path(XrContext* c, const char* text) {
    XrPath path = 0;
    XrResult r = c->xrStringToPath(c->instance, text, &path);
    if (r < 0) {
        xr_log_failure(c, "xrStringToPath", r);
        return 0;
    }
    return path;
}

static XrActionStateGetInfo xr_action_get_info(const XrContext* c, u32 action, u32 hand) {
    XrActionStateGetInfo info = {XR_TYPE_ACTION_STATE_GET_INFO, nullptr, c->actions[action], c->hand_paths[hand]};
    return info;
}

static void xr_clear_hands(XrContext* c) {
    memset(c->hands, 0, sizeof c->hands);
    // After the zeroing, because 0 is a real profile row and -1 is the mark for none. Left at 0,
    // xr_input_query_profiles would take row 0 as unchanged and not set its masks.
    c->hands[0].profile = c->hands[1].profile = -1;
}

// A glitching runtime can hand back NaN or infinite numbers as states or flagged valid in poses:
// such a value is none (a state reads as 0, as a failed query does).
static bool xr_value_finite(f32 v) {
    // One comparison covers both cases: the absolute value of an infinity exceeds FLT_MAX, and a
    // comparison with NaN is false.
    return fabsf(v) <= FLT_MAX;
}

bool xr_pose_finite(const XrPosef& pose) {
    const XrQuaternionf& q = pose.orientation;
    const XrVector3f& p = pose.position;
    const f32 values[7] = {q.x, q.y, q.z, q.w, p.x, p.y, p.z};
    for (f32 v : values)
        if (!xr_value_finite(v)) return false;
    return true;
}

// Writes out only on success, so a caller must look at the result before the pose. A zero space
// handle counts as not located, without a call.
bool xr_locate_pose(XrContext* c, XrSpace space, XrSpace base, XrTime time, XrPosef* out) {
    XrSpaceLocation where = {XR_TYPE_SPACE_LOCATION, nullptr, 0, {}};
    if (!space || !base || c->xrLocateSpace(space, base, time, &where) < 0) return false;
    const XrFlags64 both = QV_XR_SPACE_LOCATION_ORIENTATION_VALID | QV_XR_SPACE_LOCATION_POSITION_VALID;
    const XrQuaternionf& q = where.pose.orientation;
    // A quaternion of four zeros is no rotation, so it is turned down even when flagged valid.
    if ((where.locationFlags & both) != both || (q.x == 0 && q.y == 0 && q.z == 0 && q.w == 0)) return false;
    if (!xr_pose_finite(where.pose)) return false;
    *out = where.pose;
    return true;
}

// ---- Life of the input ----

static bool xr_suggest_row(XrContext* c, u32 row) {
    static const char* const hand_names[2] = {"/user/hand/left", "/user/hand/right"};
    // Room for two hands of 64 bindings, the cap the loop sets on each, so n cannot pass 128.
    // k_touch needs 15 on the left and 14 on the right.
    XrActionSuggestedBinding list[128];
    u32 n = 0;
    for (u32 hand = 0; hand < 2; hand++) {
        const XrBindingRun& run = k_runs[row];
        u32 per_hand = 0;
        for (u32 i = 0; i < run.count && per_hand < 64; i++) {
            if (!(run.entries[i].hands & (1u << hand))) continue;
            char path[256];
            // The result is used as the offset for the second part: after the 15 characters of
            // "/user/hand/left" comes, say, "/input/grip/pose".
            u32 used = cstr_copy(path, hand_names[hand], sizeof path);
            cstr_copy(path + used, run.entries[i].input, (u32)sizeof path - used);
            XrPath binding = xr_string_to_path(c, path);
            if (!binding) continue;
            list[n++] = {c->actions[run.entries[i].action], binding};
            per_hand++;
        }
    }
    const char* profile = xr_interaction_profile_path(row);
    XrInteractionProfileSuggestedBinding s = {XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING, nullptr,
                                              xr_string_to_path(c, profile), n, list};
    XrResult r = s.interactionProfile ? c->xrSuggestInteractionProfileBindings(c->instance, &s) : XR_ERROR_PATH_INVALID;
    if (r < 0) {
        QV_LOG_WARN("xr", "xr: bindings for % refused (%)", profile, r);
        return false;
    }
    return true;
}

// Makes the action set, its actions and the suggested bindings, in that order, on the instance;
// xr_input_attach later ties them to a session. Suggestions must precede the attach, after which
// OpenXR takes no more. False leaves action_set at 0.
bool xr_input_create(XrContext* c) {
    xr_clear_hands(c);
    XrActionSetCreateInfo si = {};
    si.type = XR_TYPE_ACTION_SET_CREATE_INFO;
    cstr_copy(si.actionSetName, "qv_input", sizeof si.actionSetName);
    cstr_copy(si.localizedActionSetName, "QV input", sizeof si.localizedActionSetName);
    XrResult r = c->xrCreateActionSet(c->instance, &si, &c->action_set);
    if (r < 0) {
        c->action_set = 0;
        xr_log_failure(c, "xrCreateActionSet", r);
        return false;
    }
    c->hand_paths[0] = xr_string_to_path(c, "/user/hand/left");
    c->hand_paths[1] = xr_string_to_path(c, "/user/hand/right");
    for (u32 i = 0; i < QV_XR_ACTION_COUNT; i++) {
        XrActionCreateInfo ai = {};
        ai.type = XR_TYPE_ACTION_CREATE_INFO;
        cstr_copy(ai.actionName, k_actions[i].name, sizeof ai.actionName);
        cstr_copy(ai.localizedActionName, k_actions[i].name, sizeof ai.localizedActionName);
        ai.actionType = k_actions[i].type;
        ai.countSubactionPaths = 2;
        ai.subactionPaths = c->hand_paths;
        r = c->xrCreateAction(c->action_set, &ai, &c->actions[i]);
        if (r < 0) {
            xr_log_failure(c, "xrCreateAction", r);
            // The actions go with their set.
            c->xrDestroyActionSet(c->action_set);
            c->action_set = 0;
            memset(c->actions, 0, sizeof c->actions);
            return false;
        }
    }
    u32 minor = QV_XR_VERSION_MINOR(c->api_version), suggested = 0;
    for (u32 row = 0; row < QV_ARRAY_COUNT(k_runs); row++) {
        if (!xr_profile_available(row, minor, c->enabled_extensions, c->enabled_extension_count)) continue;
        if (xr_suggest_row(c, row)) suggested++;
    }
    QV_LOG_INFO("xr", "xr: input bindings suggested for % interaction profiles", suggested);
    c->stats.profiles_suggested = suggested;
    return true;
}

// Must run once per new session: OpenXR lets a session attach its action sets a single time.
// Without an action set it succeeds, and xr_input_sync then takes buttons from the overrides
// alone.
bool xr_input_attach(XrContext* c) {
    if (!c->action_set) return true;
    XrSessionActionSetsAttachInfo ai = {XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO, nullptr, 1, &c->action_set};
    XrResult r = c->xrAttachSessionActionSets(c->session, &ai);
    if (r < 0) {
        xr_log_failure(c, "xrAttachSessionActionSets", r);
        return false;
    }
    for (u32 hand = 0; hand < 2; hand++) {
        // k is both the slot here and the action index: 0 for grip, 1 for aim.
        XrSpace* spaces[2] = {&c->grip_spaces[hand], &c->aim_spaces[hand]};
        for (u32 k = 0; k < 2; k++) {
            XrActionSpaceCreateInfo si = {XR_TYPE_ACTION_SPACE_CREATE_INFO,
                                          nullptr,
                                          c->actions[k],
                                          c->hand_paths[hand],
                                          {{0, 0, 0, 1}, {0, 0, 0}}};
            r = c->xrCreateActionSpace(c->session, &si, spaces[k]);
            // Spaces made before the failure stay in their slots, where xr_input_destroy_spaces
            // finds them.
            if (r < 0) {
                *spaces[k] = 0;
                xr_log_failure(c, "xrCreateActionSpace", r);
                return false;
            }
        }
    }
    // The active profile is settled by a sync, so the question is put off to the first successful
    // one.
    c->profile_query_pending = 1;
    return true;
}

// May be called with some or no spaces made, since zero slots are skipped. Clearing the hands puts
// the profile back to -1, so the next session's query sets masks and kind anew.
void xr_input_destroy_spaces(XrContext* c) {
    for (u32 hand = 0; hand < 2; hand++) {
        XrSpace* spaces[2] = {&c->grip_spaces[hand], &c->aim_spaces[hand]};
        for (XrSpace* s : spaces) {
            if (*s) c->xrDestroySpace(*s);
            *s = 0;
        }
    }
    xr_clear_hands(c);
}

// ---- Synchronisation ----

static void xr_input_query_profiles(XrContext* c) {
    static const char* const hand_names[2] = {"/user/hand/left", "/user/hand/right"};
    c->stats.profile_refreshes++;
    // Cleared before asking, so a failed query is not repeated every frame; the hand is then
    // treated as having no profile.
    c->profile_query_pending = 0;
    for (u32 hand = 0; hand < 2; hand++) {
        XrInteractionProfileState state = {XR_TYPE_INTERACTION_PROFILE_STATE, nullptr, 0};
        i32 row = -1;
        char text[256];
        u32 length = 0;
        if (c->xrGetCurrentInteractionProfile(c->session, c->hand_paths[hand], &state) >= 0 &&
            state.interactionProfile &&
            c->xrPathToString(c->instance, state.interactionProfile, sizeof text, &length, text) >= 0) {
            text[sizeof text - 1] = 0;
            row = xr_interaction_profile_find(text);
        }
        XrHandInput* h = &c->hands[hand];
        if (row == h->profile) continue;
        h->profile = row;
        if (row < 0) {
            // With an empty mask xr_sync_hand lets no button through but the forced ones.
            h->button_mask = h->axis_mask = h->profile_kind = 0;
        } else {
            h->profile_kind = xr_interaction_profile_kind((u32)row);
            xr_profile_masks((u32)row, hand, &h->button_mask, &h->axis_mask);
        }
        QV_LOG_INFO("xr", "xr: % uses %", hand_names[hand],
                    row < 0 ? "no interaction profile" : xr_interaction_profile_path((u32)row));
    }
}

static bool xr_bool_state(XrContext* c, u32 action, u32 hand) {
    XrActionStateGetInfo info = xr_action_get_info(c, action, hand);
    XrActionStateBoolean s = {XR_TYPE_ACTION_STATE_BOOLEAN, nullptr, 0, 0, 0, 0};
    return c->xrGetActionStateBoolean(c->session, &info, &s) >= 0 && s.isActive && s.currentState;
}

static f32 xr_float_state(XrContext* c, u32 action, u32 hand) {
    XrActionStateGetInfo info = xr_action_get_info(c, action, hand);
    XrActionStateFloat s = {XR_TYPE_ACTION_STATE_FLOAT, nullptr, 0, 0, 0, 0};
    bool on = c->xrGetActionStateFloat(c->session, &info, &s) >= 0 && s.isActive && xr_value_finite(s.currentState);
    return on ? s.currentState : 0.0f;
}

// Writes two consecutive floats, x then y, both 0 when either is not finite. xr_sync_hand passes
// the address of the X slot, so the Y slot must follow it directly in the analog array.
static void xr_vector_state(XrContext* c, u32 action, u32 hand, f32* out) {
    XrActionStateGetInfo info = xr_action_get_info(c, action, hand);
    XrActionStateVector2f s = {XR_TYPE_ACTION_STATE_VECTOR2F, nullptr, {0, 0}, 0, 0, 0};
    bool on = c->xrGetActionStateVector2f(c->session, &info, &s) >= 0 && s.isActive &&
              xr_value_finite(s.currentState.x) && xr_value_finite(s.currentState.y);
    out[0] = on ? s.currentState.x : 0.0f;
    out[1] = on ? s.currentState.y : 0.0f;
}

// A value held above 0.6 stays pressed; it needs 0.75 to press.
bool xr_value_pressed(f32 value, bool was_held) {
    // The gap keeps a finger resting near the limit from flickering: rising to 0.7 does not press,
    // 0.8 does, falling to 0.65 still holds and 0.59 lets go.
    return value >= (was_held ? 0.6f : 0.75f);
}

// Replaces the held buttons and derives the edges against the old ones. From 5 to 6, bit 2 is
// pressed, bit 1 released and bit 4 held throughout. A second call with the same bits would wipe
// the edges, so a frame's state is set once.
void xr_set_held(XrHandInput* h, u32 held) {
    u32 previous = h->buttons;
    h->buttons = held;
    h->pressed = held & ~previous;
    h->released = previous & ~held;
}

static void xr_sync_hand(XrContext* c, u32 hand, XrTime time) {
    XrHandInput* h = &c->hands[hand];
    XrSpace spaces[2] = {c->grip_spaces[hand], c->aim_spaces[hand]};
    for (u32 k = 0; k < 2; k++) {
        XrPosef pose;
        // A pose that could not be located is flagged invalid while the old numbers stay, so
        // readers must check pose_valid.
        h->pose_valid[k] = xr_locate_pose(c, spaces[k], c->app_space, time, &pose);
        if (h->pose_valid[k]) memcpy(&h->poses[k], &pose, sizeof(XrPose));
    }
    h->analog[XR_ANALOG_TRIGGER] = xr_float_state(c, A_TRIGGER, hand);
    h->analog[XR_ANALOG_SQUEEZE] = xr_float_state(c, A_SQUEEZE, hand);
    xr_vector_state(c, A_THUMBSTICK, hand, &h->analog[XR_ANALOG_THUMBSTICK_X]);
    xr_vector_state(c, A_TRACKPAD, hand, &h->analog[XR_ANALOG_TRACKPAD_X]);
    u32 bits = 0;
    // h->buttons still holds the previous frame here, which the thresholds need; it is replaced at
    // the end of the function.
    if (xr_bool_state(c, A_TRIGGER_CLICK, hand) || xr_value_pressed(h->analog[XR_ANALOG_TRIGGER], h->buttons & 1))
        bits |= 1;
    if (xr_bool_state(c, A_SQUEEZE_CLICK, hand) || xr_value_pressed(h->analog[XR_ANALOG_SQUEEZE], h->buttons & 4))
        bits |= 4;
    for (u8 a : k_bool_actions)
        if ((h->button_mask & k_actions[a].button) && xr_bool_state(c, a, hand)) bits |= k_actions[a].button;
    // Masking comes before the overrides, so a button forced down shows even if the profile lacks
    // it.
    xr_set_held(h, xr_apply_button_overrides(c, hand, bits & h->button_mask));
}

void xr_input_take_injection(XrContext* c) {
    // An injection replaced the hand for one frame only: the live record and joints come back
    // (all but the held buttons, which the next edges are against), for the runtime's sync and
    // the simulator's frame alike; neither rebuilds every field in every frame.
    for (u32 hand = 0; hand < 2; hand++) {
        if (!c->covered_pending[hand]) continue;
        XrHandInput* h = &c->hands[hand];
        u32 buttons = h->buttons, pressed = h->pressed, released = h->released;
        *h = c->covered[hand];
        h->buttons = buttons, h->pressed = pressed, h->released = released;
        c->hand_joints[hand] = c->covered_joints[hand];
        c->covered_pending[hand] = 0;
    }
    for (u32 hand = 0; hand < 2; hand++) {
        c->buttons_before_wait[hand] = c->hands[hand].buttons;
        // Moves the queued injection to this frame. One queued after this point waits for the next
        // frame, and clearing pending below makes it last a single frame.
        c->frame_injected[hand].pending = c->injected[hand].pending;
        if (!c->injected[hand].pending) continue;
        c->frame_injected[hand] = c->injected[hand];
        XrHandInput* h = &c->frame_injected[hand].hand;
        // The caller's edges are replaced by those against the buttons held before the wait: 1
        // held before and 3 injected gives pressed 2 and released 0.
        h->pressed = h->buttons & ~c->buttons_before_wait[hand];
        h->released = c->buttons_before_wait[hand] & ~h->buttons;
        c->injected[hand].pending = 0;
    }
}

// Brings both hand records up to display_time, the time for which poses and joints are located.
// Must run before frame_phase becomes 1 and after xr_input_take_injection.
void xr_input_sync(XrContext* c, XrTime display_time) {
    QV_ASSERTF(c->frame_phase == 0, "xrSyncActions runs outside xrBeginFrame/xrEndFrame (§5)%", "");
    // Without actions or spaces there is nothing to read, but forced buttons still work and still
    // make edges.
    if (!c->action_set || !c->grip_spaces[0]) {
        for (u32 hand = 0; hand < 2; hand++) xr_set_held(&c->hands[hand], xr_apply_button_overrides(c, hand, 0));
    } else {
        XrActiveActionSet active = {c->action_set, 0};
        XrActionsSyncInfo si = {XR_TYPE_ACTIONS_SYNC_INFO, nullptr, 1, &active};
        XrResult r = c->xrSyncActions(c->session, &si);
        // XR_SESSION_NOT_FOCUSED is a success code: the hands are then read as usual, and inactive
        // actions come back as 0 or not pressed.
        if (r < 0) {
            xr_log_failure(c, "xrSyncActions", r);
            // No new input this frame: the held buttons stay (under the overrides), nothing goes
            // down or up on its own and no pose was located.
            for (u32 hand = 0; hand < 2; hand++) {
                XrHandInput* h = &c->hands[hand];
                h->pose_valid[XR_HAND_GRIP] = h->pose_valid[XR_HAND_AIM] = 0;
                xr_set_held(h, xr_apply_button_overrides(c, hand, h->buttons & h->button_mask));
            }
        } else {
            // Done before the hands are read, as the masks it sets decide which buttons
            // xr_sync_hand asks for.
            if (c->profile_query_pending) xr_input_query_profiles(c);
            for (u32 hand = 0; hand < 2; hand++) xr_sync_hand(c, hand, display_time);
        }
    }
    // The joints are located before an injection, which replaces them for its frame.
    xr_locate_hands(c, c->app_space, display_time);
    xr_input_apply_injection(c);
}

// ---- Hand joints ----

void xr_create_hand_trackers(XrContext* c) {
    // Makes both trackers or neither: a failure on the second hand destroys the first.
    // hand_tracking_calls holds the create, destroy and locate functions at 0, 1 and 2.
    c->hand_trackers[0] = c->hand_trackers[1] = 0;
    if (!c->has_hand_tracking || !c->hand_tracking_supported || !c->session) return;
    auto create = (PFN_xrCreateHandTrackerEXT)c->hand_tracking_calls[0];
    static u32 sources[2] = {XR_HAND_TRACKING_DATA_SOURCE_UNOBSTRUCTED_EXT, XR_HAND_TRACKING_DATA_SOURCE_CONTROLLER_EXT};
    const XrHandTrackingDataSourceInfoEXT source = {XR_TYPE_HAND_TRACKING_DATA_SOURCE_INFO_EXT, nullptr, 2, sources};
    for (u32 hand = 0; hand < 2; hand++) {
        XrHandTrackerCreateInfoEXT info = {XR_TYPE_HAND_TRACKER_CREATE_INFO_EXT,
                                           c->has_hand_tracking_data_source ? &source : nullptr,
                                           hand == 0 ? (u32)XR_HAND_LEFT_EXT : (u32)XR_HAND_RIGHT_EXT,
                                           XR_HAND_JOINT_SET_DEFAULT_EXT};
        XrResult r = create(c->session, &info, &c->hand_trackers[hand]);
        if (r < 0) {
            c->hand_trackers[hand] = 0;
            xr_log_failure(c, "xrCreateHandTrackerEXT", r);
            xr_destroy_hand_trackers(c);
            return;
        }
    }
}

void xr_destroy_hand_trackers(XrContext* c) {
    auto destroy = (PFN_xrDestroyHandTrackerEXT)c->hand_tracking_calls[1];
    for (u32 hand = 0; hand < 2; hand++) {
        if (c->hand_trackers[hand] && destroy) destroy(c->hand_trackers[hand]);
        c->hand_trackers[hand] = 0;
    }
    memset(c->hand_joints, 0, sizeof c->hand_joints);
}

// Fills both hands' joints in the given base space. A hand that is not covered by an injection is
// cleared first and filled only if its tracker is active, so a failed locate leaves it untracked.
void xr_locate_hands(XrContext* c, XrSpace base, XrTime time) {
    if (!c->has_hand_tracking) return;
    auto locate = (PFN_xrLocateHandJointsEXT)c->hand_tracking_calls[2];
    const u64 valid_bits = QV_XR_SPACE_LOCATION_ORIENTATION_VALID | QV_XR_SPACE_LOCATION_POSITION_VALID;
    const u64 tracked_bits = QV_XR_SPACE_LOCATION_ORIENTATION_TRACKED | QV_XR_SPACE_LOCATION_POSITION_TRACKED;
    // Bits for OpenXR's palm, wrist and index tip joints, 1 + 2 + 1024 = 1027. All three must be
    // valid for the hand to count as tracked.
    const u32 palm_wrist_index_tip = (1u << 0) | (1u << 1) | (1u << 10);
    for (u32 hand = 0; hand < 2; hand++) {
        if (c->covered_pending[hand]) continue;  // a late refresh keeps an injected hand's joints
        XrHandJoints* out = &c->hand_joints[hand];
        memset(out, 0, sizeof *out);  // an unseen hand is all clear: no stale joints or source
        if (!c->hand_trackers[hand] || !time || !locate) continue;
        XrHandJointLocationEXT joints[QV_XR_HAND_JOINT_COUNT] = {};
        XrHandTrackingDataSourceStateEXT source = {XR_TYPE_HAND_TRACKING_DATA_SOURCE_STATE_EXT, nullptr, 0, 0};
        XrHandJointLocationsEXT located = {XR_TYPE_HAND_JOINT_LOCATIONS_EXT,
                                           c->has_hand_tracking_data_source ? &source : nullptr, 0,
                                           QV_XR_HAND_JOINT_COUNT, joints};
        const XrHandJointsLocateInfoEXT info = {XR_TYPE_HAND_JOINTS_LOCATE_INFO_EXT, nullptr, base, time};
        if (locate(c->hand_trackers[hand], &info, &located) < 0 || !located.isActive) continue;
        for (u32 j = 0; j < QV_XR_HAND_JOINT_COUNT; j++) {
            const XrHandJointLocationEXT& l = joints[j];
            if (!xr_pose_finite(l.pose)) continue;  // placed nowhere: the joint stays clear
            XrPose* p = &out->joints[j];
            p->orientation[0] = l.pose.orientation.x, p->orientation[1] = l.pose.orientation.y;
            p->orientation[2] = l.pose.orientation.z, p->orientation[3] = l.pose.orientation.w;
            p->position[0] = l.pose.position.x, p->position[1] = l.pose.position.y, p->position[2] = l.pose.position.z;
            out->radii[j] = l.radius;
            // An all-zero quaternion stays in the record but gets no valid bit, so readers must go
            // by valid_mask rather than by the numbers.
            bool oriented = l.pose.orientation.x != 0.0f || l.pose.orientation.y != 0.0f ||
                            l.pose.orientation.z != 0.0f || l.pose.orientation.w != 0.0f;
            if ((l.locationFlags & valid_bits) == valid_bits && oriented) out->valid_mask |= 1u << j;
            if ((l.locationFlags & tracked_bits) == tracked_bits) out->tracked_mask |= 1u << j;
        }
        out->tracked = (out->valid_mask & palm_wrist_index_tip) == palm_wrist_index_tip;
        // Without the extension source is not chained, so it stays inactive and this stays 0.
        out->from_controller = source.isActive && source.dataSource == XR_HAND_TRACKING_DATA_SOURCE_CONTROLLER_EXT;
    }
}

// Second half of an injection: sets the live hand and joints aside, then puts the injected ones in
// their place. xr_input_take_injection restores them at the next frame, and covered_pending tells
// xr_locate_hands to leave the joints alone until then.
void xr_input_apply_injection(XrContext* c) {
    for (u32 hand = 0; hand < 2; hand++) {
        if (!c->frame_injected[hand].pending) continue;
        c->covered[hand] = c->hands[hand];
        c->covered_joints[hand] = c->hand_joints[hand];
        c->covered_pending[hand] = 1;
        c->hands[hand] = c->frame_injected[hand].hand;
        c->hand_joints[hand] = c->frame_injected[hand].joints;
        c->frame_injected[hand].pending = 0;
    }
}

// ---- Reading, output, overrides ----

const XrHandInput* xr_hand_inputs(const XrContext* c) {
    return c ? c->hands : nullptr;
}

static XrHapticActionInfo xr_haptic_info(const XrContext* c, u32 hand) {
    XrHapticActionInfo info = {XR_TYPE_HAPTIC_ACTION_INFO, nullptr, c->actions[A_HAPTIC], c->hand_paths[hand]};
    return info;
}

// Needs a running session and an action set; otherwise the call does nothing. A failure is only
// logged, so the caller does not learn of it.
void xr_apply_haptic(XrContext* c, u32 hand, f32 amplitude, f32 seconds, f32 frequency) {
    if (!c) return;
    QV_ASSERT(is_main_thread());
    if (!c->session || !c->session_running || hand >= 2 || !c->action_set) return;
    XrHapticVibration v = {};
    v.type = XR_TYPE_HAPTIC_VIBRATION;
    // Console and script values: NaN counts as nothing, and a duration past what nanoseconds in
    // 63 bits hold (about 292 years, or infinite) is the runtime's infinite one.
    v.amplitude = !(amplitude > 0) ? 0.0f : amplitude > 1 ? 1.0f : amplitude;
    // 0.05 s becomes 50000000 ns, and no duration gives the shortest pulse the runtime can make.
    // 9e9 s would be 9e18 ns, just under the limit of 63 bits, about 9.22e18.
    v.duration = !(seconds > 0)    ? QV_XR_MIN_HAPTIC_DURATION
                 : seconds >= 9e9f ? QV_XR_INFINITE_DURATION
                                   : (XrDuration)((f64)seconds * 1e9);
    v.frequency = !(frequency > 0) ? 0.0f : frequency;
    XrHapticActionInfo info = xr_haptic_info(c, hand);
    XrResult r = c->xrApplyHapticFeedback(c->session, &info, (const XrHapticBaseHeader*)(const void*)&v);
    if (r < 0) xr_log_failure(c, "xrApplyHapticFeedback", r);
}

void xr_stop_haptic(XrContext* c, u32 hand) {
    if (!c) return;
    QV_ASSERT(is_main_thread());
    if (!c->session || hand >= 2 || !c->action_set) return;
    XrHapticActionInfo info = xr_haptic_info(c, hand);
    c->xrStopHapticFeedback(c->session, &info);
}

// Forces bits down or up until the opposite call or xr_sim_clear_buttons. Each bit is taken out of
// the other mask, so none is forced both ways. The hand records follow the next time the overrides
// are applied.
void xr_sim_set_buttons(XrContext* c, u32 hand, u32 bits, u32 down) {
    if (!c || hand >= 2) return;
    QV_ASSERT(is_main_thread());
    if (down) {
        c->force_down[hand] |= bits;
        c->force_up[hand] &= ~bits;
    } else {
        c->force_up[hand] |= bits;
        c->force_down[hand] &= ~bits;
    }
}

void xr_sim_clear_buttons(XrContext* c) {
    if (!c) return;
    QV_ASSERT(is_main_thread());
    c->force_down[0] = c->force_down[1] = c->force_up[0] = c->force_up[1] = 0;
}

u32 xr_apply_button_overrides(const XrContext* c, u32 hand, u32 bits) {
    if (!c || hand >= 2) return bits;
    // Real buttons 5 with 2 forced down and 1 forced up give (5 | 2) & ~1 = 6.
    return (bits | c->force_down[hand]) & ~c->force_up[hand];
}

// Queues copies of the record and joints for the next xr_wait_frame; a second call before it
// replaces the first. The record's pressed and released are worked out anew there.
void xr_inject_hand(XrContext* c, u32 hand, const XrHandInput* record, const XrHandJoints* joints) {
    if (!c || hand >= 2 || !record || !joints) return;
    QV_ASSERT(is_main_thread());
    c->injected[hand].hand = *record;
    c->injected[hand].joints = *joints;
    c->injected[hand].pending = 1;
}

// ---- Snapshot and replay ----

void xr_capture_input_snapshot(const XrContext* c, XrInputSnapshot* out) {
    // Copies what the records hold at the moment of the call, injected hands included. A null
    // context gives an all-zero snapshot.
    memset(out, 0, sizeof *out);
    if (!c) return;
    out->dt = c->frame.dt;
    out->views_valid = c->frame.views_valid;
    out->recentered = c->frame.recentered;
    out->view_count = c->frame.view_count;
    memcpy(out->views, c->frame.views, sizeof out->views);
    memcpy(out->hands, c->hands, sizeof out->hands);
    memcpy(out->joints, c->hand_joints, sizeof out->joints);
}

// Overwrites the frame record and the hands but not layer_views, which xr_compose_layers submits
// while a replay is active.
static void xr_apply_snapshot(XrContext* c, const XrInputSnapshot* s, bool keep_fov_asked) {
    // The eyes are submitted with the live angles during a replay, so drawing must use them too.
    // Simulator frames, and frames with no valid live views, take the recorded angles.
    bool keep_fov = keep_fov_asked && !c->desc.simulator && c->frame.views_valid;
    for (u32 v = 0; v < 2; v++) {
        c->frame.views[v].pose = s->views[v].pose;
        if (!keep_fov) memcpy(c->frame.views[v].fov, s->views[v].fov, sizeof s->views[v].fov);
    }
    c->frame.dt = s->dt;
    c->frame.views_valid = s->views_valid;
    c->frame.recentered = s->recentered;
    memcpy(c->hands, s->hands, sizeof c->hands);
    memcpy(c->hand_joints, s->joints, sizeof c->hand_joints);
}

// Works only inside an open frame, because the wait refills the records and would overwrite a
// snapshot applied earlier. A replay therefore calls it again for each frame.
void xr_set_replay_input(XrContext* c, const XrInputSnapshot* snapshot, u32 active) {
    if (!c || !snapshot || c->frame_phase == 0) return;
    QV_ASSERT(is_main_thread());
    // Saved on the way into a replay only; later the hands carry recorded data and must not
    // replace the live copy.
    if (active && !c->replay_active)
        for (u32 hand = 0; hand < 2; hand++) {
            c->replay_saved[hand] = c->hands[hand];
            c->replay_saved_joints[hand] = c->hand_joints[hand];
        }
    c->replay_snapshot = *snapshot;
    c->replay_active = active;
    xr_apply_snapshot(c, snapshot, active != 0);
}

bool xr_replay_input_active(const XrContext* c) {
    return c && c->replay_active;
}

void xr_end_replay_input(XrContext* c) {
    // Does nothing unless a replay is active, since the saved hands are taken only when one
    // starts.
    if (!c || !c->replay_active) return;
    QV_ASSERT(is_main_thread());
    c->replay_active = 0;
    // The recording goes with it: the live hands and joints from before it (the held buttons, the
    // profile and masks, and what neither the simulator nor a runtime without hand tracking
    // rebuilds every frame); the profile is asked anew in case it changed under the replay.
    for (u32 hand = 0; hand < 2; hand++) {
        XrHandInput* h = &c->hands[hand];
        // The edges of the current record are carried over, as the saved ones belong to the frame
        // in which the replay began.
        u32 pressed = h->pressed, released = h->released;
        *h = c->replay_saved[hand];
        h->pressed = pressed, h->released = released;
        c->hand_joints[hand] = c->replay_saved_joints[hand];
    }
    if (!c->desc.simulator) c->profile_query_pending = 1;
}
