// The fake runtime's input, from the OpenXR standard's action model: an action is active for a
// hand only while that hand's current interaction profile has a suggested binding for it and the
// test has scripted a state for it. Tests set profiles, states and poses through xr_fake_input_*;
// a child process gets its hands' profiles from QV_XR_FAKE words "profile.left=<path>" and
// "profile.right=<path>".
#include "xr_fake_input.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

// Answers the input calls of the fake runtime from one process-wide table behind a mutex. The
// application's calls fill it with paths, actions and suggested bindings, the exported test
// functions fill it with profiles, states and poses, and the state queries and the space locate
// join the two through bound(). Both sides meet on text keys such as "grip_pose@/user/hand/left",
// so a test may script an action before the application creates it. Actions must exist before they
// are suggested and cannot be added after the attach; sync and the current-profile query fail
// until that attach.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// One scripted value: boolean and float queries read x alone, vector queries read both.
struct FakeActionState {
    u32 active = 0;
    f32 x = 0, y = 0;
};

struct FakePose {
    u32 valid = 0;
    XrPosef pose = {{0, 0, 0, 1}, {0, 0, 0}};
};

struct FakeAction {
    std::string name;
    u32 type = 0;
};

struct FakeInput {
    std::mutex lock;
    // Entries are only appended, and the reset leaves them in place, so an XrPath once handed out
    // keeps its meaning. Numbering from 1 leaves 0 free for the null path.
    std::vector<std::string> paths;                             // XrPath - 1
    std::map<u64, FakeAction> actions;                          // by handle
    std::map<std::string, std::vector<std::string>> suggested;  // profile path -> "action=binding"
    std::map<std::string, i32> refuse;                          // profiles whose suggestion fails
    std::map<std::string, FakeActionState> states;              // "action@hand"
    std::map<std::string, FakePose> poses;                      // "action@hand"
    std::map<u64, std::string> spaces;                          // action space -> "action@hand"
    std::map<std::string, u32> calls;
    std::string profile[2];  // current profile path per hand, "" none
    // attached opens sync and profile queries and closes action creation; in this table only the
    // reset lowers it again.
    u32 attached = 0, synced = 0;
    std::string last_haptic;
    // Shared by action sets, actions and action spaces, and not rewound by the reset, so handles
    // do not repeat. The runtime asks this table first about a space; its reference spaces carry
    // their type in the upper 32 bits, which keeps them apart from these small numbers.
    u64 next_handle = 0x7100;
};

FakeInput& input() {
    // Allocated once and never freed, so the table stays usable while other static objects are
    // being destroyed at exit.
    static FakeInput* f = new FakeInput;
    return *f;
}

const char* const k_hands[2] = {"/user/hand/left", "/user/hand/right"};

XrPath intern(FakeInput& f, const std::string& text) {
    // The same text must give the same number: the first path stored gets 1, a second gets 2, and
    // asking for the first again gives 1.
    for (u32 i = 0; i < f.paths.size(); i++)
        if (f.paths[i] == text) return i + 1;
    f.paths.push_back(text);
    return f.paths.size();
}

std::string path_text(FakeInput& f, XrPath p) {
    // Zero and numbers past the end give an empty string, which callers treat as an invalid path.
    return p && p <= f.paths.size() ? f.paths[p - 1] : std::string();
}

// The whole path must match: "/user/hand/left" gives 0, while "/user/hand/left/input" or the null
// path gives -1.
i32 hand_of(FakeInput& f, XrPath p) {
    std::string t = path_text(f, p);
    for (u32 h = 0; h < 2; h++)
        if (t == k_hands[h]) return (i32)h;
    return -1;
}

// Whether the hand's current profile binds the action for that hand.
bool bound(FakeInput& f, const std::string& action, u32 hand) {
    // A hand without a profile looks up the empty string. That finds nothing, because fake_suggest
    // refuses an empty profile, so such a hand has no bound actions.
    auto it = f.suggested.find(f.profile[hand]);
    if (it == f.suggested.end()) return false;
    // The "=" and the closing "/" make the match exact: "grip=/user/hand/left/" does not match an
    // entry that starts with "grip_pose=" or one for the right hand.
    std::string prefix = action + "=" + k_hands[hand] + "/";
    for (const std::string& b : it->second)
        if (b.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

// Declares the table reference and the guard in the calling function's scope, so the lock is held
// until that function returns; wrapping this in its own block would release it early. The call is
// counted before any check, so failed calls count too. The mutex is not recursive: helpers that
// take the table by reference rely on this lock and must not take it again.
#define INPUT_ENTER(f, name)                    \
    FakeInput& f = input();                     \
    std::lock_guard<std::mutex> guard_(f.lock); \
    f.calls[name]++

XrResult XRAPI_CALL fake_string_to_path(XrInstance, const char* text, XrPath* path) {
    INPUT_ENTER(f, "xrStringToPath");
    if (!text || text[0] != '/') return XR_ERROR_PATH_INVALID;
    *path = intern(f, text);
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_path_to_string(XrInstance, XrPath path, u32 capacity, u32* count, char* buffer) {
    INPUT_ENTER(f, "xrPathToString");
    std::string t = path_text(f, path);
    if (t.empty()) return XR_ERROR_PATH_INVALID;
    *count = (u32)t.size() + 1;
    // The count includes the terminator and is already written here, also when the buffer turns
    // out too small: "/user/hand/left" has 15 characters, so the count is 16 and a capacity of 15
    // fails.
    if (capacity == 0) return XR_SUCCESS;
    if (capacity < *count) return XR_ERROR_SIZE_INSUFFICIENT;
    memcpy(buffer, t.c_str(), *count);
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_create_action_set(XrInstance, const XrActionSetCreateInfo* info, XrActionSet* set) {
    INPUT_ENTER(f, "xrCreateActionSet");
    if (!info->actionSetName[0]) return XR_ERROR_VALIDATION_FAILURE;
    *set = f.next_handle++;
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_destroy_action_set(XrActionSet) {
    INPUT_ENTER(f, "xrDestroyActionSet");
    // Actions do not record which set they belong to, so destroying a set drops them all.
    f.actions.clear();
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_create_action(XrActionSet, const XrActionCreateInfo* info, XrAction* action) {
    INPUT_ENTER(f, "xrCreateAction");
    if (f.attached) return XR_ERROR_ACTIONSETS_ALREADY_ATTACHED;
    // Only the two hand paths are accepted; an action that names no subaction path passes this
    // loop.
    for (u32 i = 0; i < info->countSubactionPaths; i++)
        if (hand_of(f, info->subactionPaths[i]) < 0) return XR_ERROR_PATH_UNSUPPORTED;
    *action = f.next_handle++;
    f.actions[*action] = {info->actionName, info->actionType};
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_suggest(XrInstance, const XrInteractionProfileSuggestedBinding* s) {
    INPUT_ENTER(f, "xrSuggestInteractionProfileBindings");
    std::string profile = path_text(f, s->interactionProfile);
    if (profile.empty()) return XR_ERROR_PATH_INVALID;
    if (f.refuse.count(profile)) return XR_ERROR_PATH_UNSUPPORTED;
    // Built on the side and stored only at the end, so an unknown action halfway leaves the
    // profile's earlier suggestion untouched.
    std::vector<std::string> list;
    for (u32 i = 0; i < s->countSuggestedBindings; i++) {
        auto a = f.actions.find(s->suggestedBindings[i].action);
        if (a == f.actions.end()) return XR_ERROR_HANDLE_INVALID;
        // Kept by action name rather than handle, since names are what the tests' keys use.
        list.push_back(a->second.name + "=" + path_text(f, s->suggestedBindings[i].binding));
    }
    // A second suggestion for the same profile replaces the whole list instead of adding to it.
    f.suggested[profile] = list;
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_attach(XrSession, const XrSessionActionSetsAttachInfo* info) {
    INPUT_ENTER(f, "xrAttachSessionActionSets");
    if (info->countActionSets != 1) return XR_ERROR_VALIDATION_FAILURE;
    f.attached = 1;
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_sync(XrSession, const XrActionsSyncInfo*) {
    INPUT_ENTER(f, "xrSyncActions");
    if (!f.attached) return XR_ERROR_ACTIONSET_NOT_ATTACHED;
    f.synced++;
    return XR_SUCCESS;
}

// The scripted state of an action for the info's hand, when bound and scripted.
const FakeActionState* state_of(FakeInput& f, const XrActionStateGetInfo* info, u32 type) {
    // An unknown action, a different type, a path that is no hand and a missing binding all end in
    // null, which the queries report as inactive with XR_SUCCESS. The pointer returned refers into
    // the table and is good only while the caller holds the lock.
    auto a = f.actions.find(info->action);
    i32 hand = hand_of(f, info->subactionPath);
    if (a == f.actions.end() || a->second.type != type || hand < 0 || !bound(f, a->second.name, (u32)hand))
        return nullptr;
    auto s = f.states.find(a->second.name + "@" + k_hands[hand]);
    return s == f.states.end() || !s->second.active ? nullptr : &s->second;
}

XrResult XRAPI_CALL fake_state_boolean(XrSession, const XrActionStateGetInfo* info, XrActionStateBoolean* out) {
    INPUT_ENTER(f, "xrGetActionStateBoolean");
    const FakeActionState* s = state_of(f, info, XR_ACTION_TYPE_BOOLEAN_INPUT);
    out->isActive = s != nullptr;
    // Any value other than zero counts as pressed, so a scripted 0.25 is on.
    out->currentState = s && s->x != 0;
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_state_float(XrSession, const XrActionStateGetInfo* info, XrActionStateFloat* out) {
    INPUT_ENTER(f, "xrGetActionStateFloat");
    const FakeActionState* s = state_of(f, info, XR_ACTION_TYPE_FLOAT_INPUT);
    out->isActive = s != nullptr;
    out->currentState = s ? s->x : 0.0f;
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_state_vector(XrSession, const XrActionStateGetInfo* info, XrActionStateVector2f* out) {
    INPUT_ENTER(f, "xrGetActionStateVector2f");
    const FakeActionState* s = state_of(f, info, XR_ACTION_TYPE_VECTOR2F_INPUT);
    out->isActive = s != nullptr;
    out->currentState = {s ? s->x : 0.0f, s ? s->y : 0.0f};
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_state_pose(XrSession, const XrActionStateGetInfo* info, XrActionStatePose* out) {
    INPUT_ENTER(f, "xrGetActionStatePose");
    auto a = f.actions.find(info->action);
    i32 hand = hand_of(f, info->subactionPath);
    // Depends on the binding alone. Whether a pose was scripted as valid shows up later, in the
    // location flags from fake_input_locate.
    out->isActive = a != f.actions.end() && hand >= 0 && bound(f, a->second.name, (u32)hand);
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_create_action_space(XrSession, const XrActionSpaceCreateInfo* info, XrSpace* space) {
    INPUT_ENTER(f, "xrCreateActionSpace");
    auto a = f.actions.find(info->action);
    i32 hand = hand_of(f, info->subactionPath);
    if (a == f.actions.end() || a->second.type != XR_ACTION_TYPE_POSE_INPUT || hand < 0)
        return XR_ERROR_VALIDATION_FAILURE;
    *space = f.next_handle++;
    // This is the key xr_fake_input_pose writes, so a pose is found whether it was scripted before
    // or after the space was made.
    f.spaces[*space] = a->second.name + "@" + k_hands[hand];
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_current_profile(XrSession, XrPath top, XrInteractionProfileState* state) {
    INPUT_ENTER(f, "xrGetCurrentInteractionProfile");
    i32 hand = hand_of(f, top);
    if (hand < 0) return XR_ERROR_PATH_UNSUPPORTED;
    if (!f.attached) return XR_ERROR_ACTIONSET_NOT_ATTACHED;
    // The scripted profile is plain text that may have no number yet; interning it gives the
    // application a path it can pass to xrPathToString. Zero reports no profile.
    state->interactionProfile = f.profile[hand].empty() ? 0 : intern(f, f.profile[hand]);
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_apply_haptic(XrSession, const XrHapticActionInfo* info, const XrHapticBaseHeader* h) {
    INPUT_ENTER(f, "xrApplyHapticFeedback");
    // The type must be checked before the cast below, because the base header says nothing else
    // about the record's layout.
    if (h->type != XR_TYPE_HAPTIC_VIBRATION) return XR_ERROR_VALIDATION_FAILURE;
    const XrHapticVibration* v = (const XrHapticVibration*)(const void*)h;
    char text[160];
    // Gives, for example, "/user/hand/left amplitude=0.50 duration=1000 frequency=0.0"; text
    // beyond the buffer is cut off.
    snprintf(text, sizeof text, "%s amplitude=%.2f duration=%lld frequency=%.1f",
             path_text(f, info->subactionPath).c_str(), v->amplitude, (long long)v->duration, v->frequency);
    f.last_haptic = text;
    return XR_SUCCESS;
}

XrResult XRAPI_CALL fake_stop_haptic(XrSession, const XrHapticActionInfo* info) {
    INPUT_ENTER(f, "xrStopHapticFeedback");
    f.last_haptic = "stop " + path_text(f, info->subactionPath);
    return XR_SUCCESS;
}

struct InputFunction {
    const char* name;
    PFN_xrVoidFunction function;
};
// Stores functions of different signatures as one pointer type; a caller must cast back to the
// real signature before calling.
#define IN(name, fn) \
    { name, (PFN_xrVoidFunction)fn }
const InputFunction k_input_functions[] = {
    IN("xrStringToPath", fake_string_to_path),
    IN("xrPathToString", fake_path_to_string),
    IN("xrCreateActionSet", fake_create_action_set),
    IN("xrDestroyActionSet", fake_destroy_action_set),
    IN("xrCreateAction", fake_create_action),
    IN("xrSuggestInteractionProfileBindings", fake_suggest),
    IN("xrAttachSessionActionSets", fake_attach),
    IN("xrSyncActions", fake_sync),
    IN("xrGetActionStateBoolean", fake_state_boolean),
    IN("xrGetActionStateFloat", fake_state_float),
    IN("xrGetActionStateVector2f", fake_state_vector),
    IN("xrGetActionStatePose", fake_state_pose),
    IN("xrCreateActionSpace", fake_create_action_space),
    IN("xrGetCurrentInteractionProfile", fake_current_profile),
    IN("xrApplyHapticFeedback", fake_apply_haptic),
    IN("xrStopHapticFeedback", fake_stop_haptic),
};

}  // namespace

// Null is a normal answer: the runtime then goes on to its list of unsupported core functions. The
// list searched is constant, so no lock is needed.
PFN_xrVoidFunction fake_input_function(const char* name) {
    for (const InputFunction& f : k_input_functions)
        if (!strcmp(f.name, name)) return f.function;
    return nullptr;
}

bool fake_input_locate(XrSpace space, XrSpaceLocation* location) {
    FakeInput& f = input();
    // Takes the lock directly instead of through INPUT_ENTER, so locating an action space is not
    // counted as a call.
    std::lock_guard<std::mutex> g(f.lock);
    auto it = f.spaces.find(space);
    if (it == f.spaces.end()) return false;
    std::string key = it->second;
    std::string action = key.substr(0, key.find('@'));
    u32 hand = key.find("right") != std::string::npos;
    auto p = f.poses.find(key);
    // A scripted pose alone is not enough: the hand's current profile must also bind the action.
    // Otherwise the call still returns true, with no flags and an identity pose, since false would
    // send the runtime on to its reference spaces.
    bool valid = p != f.poses.end() && p->second.valid && bound(f, action, hand);
    location->locationFlags = valid ? 0xf : 0;
    location->pose = valid ? p->second.pose : XrPosef{{0, 0, 0, 1}, {0, 0, 0}};
    return true;
}

bool fake_input_destroy_space(XrSpace space) {
    FakeInput& f = input();
    std::lock_guard<std::mutex> g(f.lock);
    // False tells the runtime that the handle is a reference space, which it then counts down
    // itself.
    return f.spaces.erase(space) != 0;
}

void fake_input_reset(const char* script) {
    FakeInput& f = input();
    // The runtime calls this with its own table locked, so the order is runtime lock first, then
    // this one.
    std::lock_guard<std::mutex> g(f.lock);
    f.actions.clear();
    f.suggested.clear();
    f.refuse.clear();
    f.states.clear();
    f.poses.clear();
    f.spaces.clear();
    f.calls.clear();
    f.profile[0].clear();
    f.profile[1].clear();
    f.attached = f.synced = 0;
    f.last_haptic.clear();
    // "profile.left=/interaction_profiles/..." words for child processes.
    for (const char* p = script ? script : ""; *p;) {
        const char* end = strchr(p, ' ');
        std::string word(p, end ? (size_t)(end - p) : strlen(p));
        for (u32 h = 0; h < 2; h++) {
            std::string key = std::string("profile.") + (h ? "right=" : "left=");
            if (word.compare(0, key.size(), key) == 0) f.profile[h] = word.substr(key.size());
        }
        if (!end) break;
        p = end + 1;
    }
}

// ---- The tests' table ----

// The hand's current profile ("" or null: none). Tests push the profile-changed event themselves.
FAKE_EXPORT void xr_fake_input_profile(u32 hand, const char* path) {
    FakeInput& f = input();
    std::lock_guard<std::mutex> g(f.lock);
    if (hand < 2) f.profile[hand] = path ? path : "";
}

// An action's state for a hand: booleans are on when x != 0; active = 0 takes the state away.
FAKE_EXPORT void xr_fake_input_state(const char* action, u32 hand, u32 active, f32 x, f32 y) {
    FakeInput& f = input();
    std::lock_guard<std::mutex> g(f.lock);
    // Queries read this entry directly, so a change is visible without another xrSyncActions.
    // Hands other than 0 and 1 are ignored.
    if (hand < 2) f.states[std::string(action) + "@" + k_hands[hand]] = {active, x, y};
}

// Where a pose action ("grip_pose", "aim_pose") of a hand is found: x y z w, then x y z.
FAKE_EXPORT void xr_fake_input_pose(const char* action, u32 hand, u32 valid, const f32* pose) {
    FakeInput& f = input();
    std::lock_guard<std::mutex> g(f.lock);
    if (hand >= 2) return;
    // The seven floats are read even when valid is 0, so the pointer must be good in that case
    // too.
    FakePose& p = f.poses[std::string(action) + "@" + k_hands[hand]];
    p.valid = valid;
    p.pose = {{pose[0], pose[1], pose[2], pose[3]}, {pose[4], pose[5], pose[6]}};
}

// Suggestions for this profile fail from now on.
FAKE_EXPORT void xr_fake_input_refuse(const char* profile) {
    FakeInput& f = input();
    std::lock_guard<std::mutex> g(f.lock);
    // fake_suggest looks only for the key, so the stored number has no effect; the reset lifts the
    // refusal.
    f.refuse[profile] = 1;
}

// The bindings suggested for a profile, "action=path" joined by ' '; returns their count, or -1
// when the profile got no suggestion.
FAKE_EXPORT i32 xr_fake_input_suggested(const char* profile, char* out, u32 capacity) {
    FakeInput& f = input();
    std::lock_guard<std::mutex> g(f.lock);
    auto it = f.suggested.find(profile);
    std::string text;
    if (it != f.suggested.end())
        for (const std::string& b : it->second) text += (text.empty() ? "" : " ") + b;
    // A small buffer cuts the text but not the returned count, and a null buffer asks for the
    // count alone. A profile suggested with an empty list returns 0, not -1.
    if (out && capacity) snprintf(out, capacity, "%s", text.c_str());
    return it == f.suggested.end() ? -1 : (i32)it->second.size();
}

// How many profiles got suggestions; calls served per input function; the last haptic request.
FAKE_EXPORT u32 xr_fake_input_profiles_suggested(void) {
    FakeInput& f = input();
    std::lock_guard<std::mutex> g(f.lock);
    // Counts distinct profiles, so suggesting twice for one profile still counts once.
    return (u32)f.suggested.size();
}

FAKE_EXPORT u32 xr_fake_input_calls(const char* function) {
    FakeInput& f = input();
    std::lock_guard<std::mutex> g(f.lock);
    // Takes the full OpenXR name, such as "xrSyncActions"; calls served by the runtime's own table
    // are counted there instead.
    auto it = f.calls.find(function);
    return it == f.calls.end() ? 0 : it->second;
}

FAKE_EXPORT void xr_fake_input_last_haptic(char* out, u32 capacity) {
    FakeInput& f = input();
    std::lock_guard<std::mutex> g(f.lock);
    // Empty until the first haptic call; a stop replaces the text of the vibration before it.
    snprintf(out, capacity, "%s", f.last_haptic.c_str());
}
