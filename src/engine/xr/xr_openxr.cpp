// The XR context over an OpenXR runtime: loading the loader, the instance with its extensions, the
// debug messenger, the headset system, the Vulkan binding for gpu_init, and destruction.
#include "engine/xr/internal/xr_openxr.h"

#include <stddef.h>
#include <string.h>

#include "lib/fmt.h"
#include "lib/memory.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_env.h"
#include "os/os_log.h"

#define XR_LOADER_DEFAULT "libopenxr_loader.so.1"

static const char* g_loader_name = XR_LOADER_DEFAULT;

// Keeps the pointer, not a copy, so the string must stay alive for as long as contexts are
// created. xr_load_runtime reads it, which means a change affects only later xr_create calls; null
// restores the default.
void xr_loader_name_set(const char* name) {
    g_loader_name = name ? name : XR_LOADER_DEFAULT;
}

// ---- Failure lines ----

void xr_log_failure(XrContext* c, const char* function, XrResult result) {
    // The validation layer reads the buffer as a string parameter before the call: it starts empty.
    char text[64] = {};
    // Shown while there is no instance or xrResultToString has not resolved yet, and when the
    // conversion itself fails. The numeric result is logged in each case.
    const char* shown = "XrResult (no string)";
    if (c->instance && c->xrResultToString && c->xrResultToString(c->instance, result, text) >= 0) {
        text[63] = 0;
        shown = text;
    }
    QV_LOG_ERROR("xr", "xr: % failed: % (%)", function, shown, result);
}

// ---- Debug messenger ----

// Copies at most capacity - 1 bytes of src (null reads as "") to dst and terminates it; returns the
// bytes written. Runs on the runtime's threads, so it touches nothing but its arguments.
static u32 xr_copy_text(char* dst, u32 capacity, const char* src) {
    // The test on n + 1 reserves the terminator's byte: capacity 4 and "hello" give "hel" and
    // return 3. capacity must be at least 1, since the terminator is written unconditionally.
    u32 n = 0;
    if (src)
        for (; src[n] && n + 1 < capacity; n++) dst[n] = src[n];
    dst[n] = 0;
    return n;
}

// The runtime may call this from any of its threads, during any call, where the engine has no
// thread context: the message is copied into a free queue slot and logged later by the main thread
// (xr_debug_drain). A full queue counts the message as dropped.
static XrBool32 XRAPI_CALL xr_debug_callback(XrFlags64 severity, XrFlags64,
                                             const XrDebugUtilsMessengerCallbackDataEXT* data, void* user) {
    XrContext* c = (XrContext*)user;
    const char* id = data ? data->messageId : nullptr;
    // The && chain stops at the first mismatch, the terminator included, so an id shorter than
    // five characters is not read past its end.
    u32 validation = id && id[0] == 'V' && id[1] == 'U' && id[2] == 'I' && id[3] == 'D' && id[4] == '-';
    // Counted before a queue slot is sought, so a message dropped for lack of room still shows in
    // the count that xr_validation_probe compares.
    if (validation) __atomic_add_fetch(&c->validation_messages, 1u, __ATOMIC_SEQ_CST);
    for (u32 i = 0; i < QV_XR_DEBUG_QUEUE; i++) {
        XrDebugMessage* m = &c->debug_queue[i];
        u32 free_state = 0;
        // Slot states: 0 free, 1 being filled, 2 ready to log. The exchange from 0 to 1 gives the
        // slot to one thread even when several callbacks run at once, and its acquire pairs with
        // the release in xr_debug_drain, so the old text is no longer being read when the new one
        // is written.
        if (!__atomic_compare_exchange_n(&m->state, &free_state, 1u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            continue;
        m->validation = validation;
        m->error = (severity & QV_XR_DEBUG_SEVERITY_ERROR) != 0;
        u32 at = xr_copy_text(m->text, QV_XR_DEBUG_TEXT, id);
        const char* parts[2] = {data ? data->message : nullptr, data ? data->functionName : nullptr};
        for (const char* part : parts) {
            // Goes on only with room for a separator, one character and the terminator. A long id
            // can therefore leave out the message or the function name; the drain shows a part
            // left out as empty.
            if (at + 2 >= QV_XR_DEBUG_TEXT) break;
            m->text[at++] = '\x1f';
            at += xr_copy_text(m->text + at, QV_XR_DEBUG_TEXT - at, part);
        }
        // The release publishes the text and both flags together with state 2. With a weaker store
        // the main thread could see a ready slot and still read old contents.
        __atomic_store_n(&m->state, 2u, __ATOMIC_RELEASE);
        // An OpenXR debug callback returns XR_FALSE, which lets the call that raised the message
        // carry on.
        return 0;
    }
    __atomic_add_fetch(&c->debug_dropped, 1u, __ATOMIC_RELAXED);
    return 0;
}

// Logs the ready slots in slot order, which need not be the order of arrival. Slots in state 1 are
// left for the next drain, so a callback still writing is not disturbed.
void xr_debug_drain(XrContext* c) {
    if (!c) return;
    for (u32 i = 0; i < QV_XR_DEBUG_QUEUE; i++) {
        XrDebugMessage* m = &c->debug_queue[i];
        if (__atomic_load_n(&m->state, __ATOMIC_ACQUIRE) != 2) continue;
        // The text holds id, message and function name separated by unit separators.
        String part[3] = {};
        u32 at = 0, k = 0, start = 0;
        // Each separator or the terminator closes a part. For an id of 6 characters the first part
        // is bytes 0 to 5 and the next starts at 7. The k < 3 test keeps further separators inside
        // the text from writing past the array.
        for (;; at++) {
            if (m->text[at] == '\x1f' || m->text[at] == 0) {
                if (k < 3) part[k++] = String{m->text + start, at - start};
                if (m->text[at] == 0) break;
                start = at + 1;
            }
        }
        if (m->validation)
            QV_LOG_ERROR("xr", "openxr validation: % % (%)", part[0], part[1], part[2]);
        else
            QV_LOG_WARN("xr", "openxr runtime%: % % (%)", m->error ? " error" : "", part[0], part[1], part[2]);
        // Freed only after logging, because the parts point into the slot's text and a callback
        // may refill it as soon as the state is 0.
        __atomic_store_n(&m->state, 0u, __ATOMIC_RELEASE);
    }
    // Reads and clears in one step, so a drop counted meanwhile by another thread is reported now
    // or at the next drain, not lost.
    u32 dropped = __atomic_exchange_n(&c->debug_dropped, 0u, __ATOMIC_RELAXED);
    if (dropped) QV_LOG_WARN("xr", "xr: % runtime debug messages dropped (the queue was full)", dropped);
}

// ---- Loader ----

static bool xr_load_runtime(XrContext* c) {
    // Nothing is unloaded on the failure paths here: the handle stays in the context and
    // xr_destroy, which xr_create calls on failure, releases it.
    c->loader = os_dynlib_load(g_loader_name);
    if (!c->loader) {
        QV_LOG_INFO("xr", "xr: % not found; XR unavailable", g_loader_name);
        // A missing loader is an ordinary condition with its own error kind and an info line. The
        // failures further down leave error_kind alone, and xr_create then reports
        // XR_CREATE_ERROR_FAILED.
        c->error_kind = XR_CREATE_ERROR_NO_RUNTIME;
        return false;
    }
    c->get_instance_proc_addr = (PFN_xrGetInstanceProcAddr)os_dynlib_symbol(c->loader, "xrGetInstanceProcAddr");
    if (!c->get_instance_proc_addr) {
        QV_LOG_ERROR("xr", "xr: % exports no xrGetInstanceProcAddr", g_loader_name);
        return false;
    }
    // OpenXR lets these functions be queried with a null instance; the others need the instance
    // and are resolved by xr_resolve_instance_calls.
    struct {
        const char* name;
        PFN_xrVoidFunction* slot;
    } loader_calls[] = {
        {"xrEnumerateApiLayerProperties", (PFN_xrVoidFunction*)&c->enumerate_api_layer_properties},
        {"xrEnumerateInstanceExtensionProperties", (PFN_xrVoidFunction*)&c->enumerate_instance_extension_properties},
        {"xrCreateInstance", (PFN_xrVoidFunction*)&c->create_instance},
    };
    bool ok = true;
    for (auto& call : loader_calls) {
        *call.slot = nullptr;
        // A success code with a null pointer counts as a failure too. The loop carries on after a
        // failure so that one run names each missing function.
        if (c->get_instance_proc_addr(0, call.name, call.slot) < 0 || !*call.slot) {
            *call.slot = nullptr;
            QV_LOG_ERROR("xr", "xr: loader function % did not resolve", call.name);
            ok = false;
        }
    }
    return ok;
}

// ---- Extensions ----

enum XrFeatureWhen { XR_ASK_ALWAYS, XR_ASK_GRAPHICS, XR_ASK_DEBUG, XR_ASK_BEFORE_1_1, XR_ASK_HEADLESS };
// XR_NEED_YES matters only for a row that is asked for: the Vulkan extension is required, yet a
// headless context does not ask for it and can do without.
enum XrFeatureNeed { XR_NEED_NO, XR_NEED_YES, XR_NEED_WHEN_HEADLESS };

// One extension the engine can use: under which conditions it is asked for, whether its absence
// stops creation, and which context flag records that it is enabled.
struct XrFeatureRow {
    const char* name;
    u32 flag;  // offset of the context's flag
    u8 when, need;
};

// The offset is used as the address of a u32, so a field named here must be a u32; a narrower
// field would have its neighbours overwritten.
#define XR_FLAG(f) (u32) offsetof(XrContext, f)
// Names are static strings, so enabled_extensions may point at them directly. XR_EXT_local_floor
// is asked for under 1.0 only, because OpenXR 1.1 took it into the core.
// XR_KHR_convert_timespec_time becomes a requirement in a headless session, which has no frame
// loop to supply times.
static const XrFeatureRow k_features[] = {
    {"XR_KHR_vulkan_enable2", XR_FLAG(has_vulkan), XR_ASK_GRAPHICS, XR_NEED_YES},
    {"XR_EXT_debug_utils", XR_FLAG(has_debug_utils), XR_ASK_DEBUG, XR_NEED_NO},
    {"XR_EXT_local_floor", XR_FLAG(has_local_floor), XR_ASK_BEFORE_1_1, XR_NEED_NO},
    {"XR_KHR_composition_layer_depth", XR_FLAG(has_composition_depth), XR_ASK_ALWAYS, XR_NEED_NO},
    {"XR_EXT_performance_settings", XR_FLAG(has_performance_settings), XR_ASK_ALWAYS, XR_NEED_NO},
    {"XR_FB_display_refresh_rate", XR_FLAG(has_display_refresh_rate), XR_ASK_ALWAYS, XR_NEED_NO},
    {"XR_FB_color_space", XR_FLAG(has_color_space), XR_ASK_ALWAYS, XR_NEED_NO},
    {"XR_MND_headless", XR_FLAG(has_headless), XR_ASK_HEADLESS, XR_NEED_YES},
    {"XR_KHR_convert_timespec_time", XR_FLAG(has_timespec_time), XR_ASK_ALWAYS, XR_NEED_WHEN_HEADLESS},
    {"XR_EXT_hand_tracking", XR_FLAG(has_hand_tracking), XR_ASK_ALWAYS, XR_NEED_NO},
    {"XR_EXT_hand_tracking_data_source", XR_FLAG(has_hand_tracking_data_source), XR_ASK_ALWAYS, XR_NEED_NO},
    {"XR_EXT_frame_synthesis", XR_FLAG(has_frame_synthesis), XR_ASK_GRAPHICS, XR_NEED_NO},
    {"XR_FB_passthrough", XR_FLAG(has_passthrough), XR_ASK_GRAPHICS, XR_NEED_NO},
};

static u32* xr_flag(XrContext* c, u32 offset) {
    return (u32*)((u8*)c + offset);
}

// On a 64-bit target: 4 bytes of type, 4 of padding, an 8-byte next pointer, 128 of name, 4 of
// version and 4 of padding.
static_assert(sizeof(XrExtensionProperties) == 152, "the runtime's extension records are 152 bytes");

// The comparison is bounded by the size of the name field, so a record that fills it without a
// terminator is not read past its end.
bool xr_extension_offered(const XrExtensionProperties* properties, u32 count, const char* name) {
    for (u32 i = 0; i < count; i++)
        if (strncmp(properties[i].extensionName, name, sizeof properties[i].extensionName) == 0) return true;
    return false;
}

// Builds the extension list for one API version from empty; false when a required extension is not
// offered (every row is still examined so that each missing one is named). `offered` names the
// same records, for the profile rows.
static bool xr_choose_extensions(XrContext* c, u32 minor, const XrExtensionProperties* properties,
                                 const char* const* offered, u32 offered_count) {
    // May run twice for one context, first for 1.1 and then for 1.0, so the count and each row's
    // flag are reset before anything is chosen.
    c->enabled_extension_count = 0;
    bool ok = true;
    bool headless = c->desc.headless != 0;
    for (const XrFeatureRow& row : k_features) {
        *xr_flag(c, row.flag) = 0;
        // With minor = 0, a graphics context without debug asks for the ALWAYS, GRAPHICS and
        // BEFORE_1_1 rows; the same context with minor = 1 drops XR_EXT_local_floor.
        bool ask = row.when == XR_ASK_ALWAYS || (row.when == XR_ASK_GRAPHICS && !headless) ||
                   (row.when == XR_ASK_DEBUG && c->desc.debug) || (row.when == XR_ASK_BEFORE_1_1 && minor == 0) ||
                   (row.when == XR_ASK_HEADLESS && headless);
        if (!ask) continue;
        // An absent optional extension is skipped silently and its flag stays 0, which is how
        // later code learns that the feature is not there.
        bool required = row.need == XR_NEED_YES || (row.need == XR_NEED_WHEN_HEADLESS && headless);
        if (!xr_extension_offered(properties, offered_count, row.name)) {
            if (required) {
                QV_LOG_ERROR("xr", "xr: the runtime lacks required extension %", row.name);
                ok = false;
            }
            continue;
        }
        *xr_flag(c, row.flag) = 1;
        c->enabled_extensions[c->enabled_extension_count++] = row.name;
    }
    // The profile extensions are appended behind the feature rows and get only the room left in
    // the array; the returned number extends the count passed to xrCreateInstance.
    c->enabled_extension_count +=
        xr_select_profile_extensions(minor, offered, offered_count, c->enabled_extensions + c->enabled_extension_count,
                                     QV_XR_MAX_EXTENSIONS - c->enabled_extension_count);
    return ok;
}

// ---- Instance functions ----

struct XrCallRow {
    // The function's exact OpenXR name, as handed to xrGetInstanceProcAddr.
    const char* name;
    u32 slot;  // offset of the context's pointer
};

// The offset is written through as a PFN_xrVoidFunction, so the field must be a function pointer.
#define XR_SLOT(f) (u32) offsetof(XrContext, f)
// The core functions, looked up whatever extensions are enabled. A single one that does not
// resolve makes context creation fail, so an entry belongs here only if the runtime is bound to
// offer it.
static const XrCallRow k_required_calls[] = {
    {"xrDestroyInstance", XR_SLOT(xrDestroyInstance)},
    {"xrGetInstanceProperties", XR_SLOT(xrGetInstanceProperties)},
    {"xrResultToString", XR_SLOT(xrResultToString)},
    {"xrGetSystem", XR_SLOT(xrGetSystem)},
    {"xrGetSystemProperties", XR_SLOT(xrGetSystemProperties)},
    {"xrPollEvent", XR_SLOT(xrPollEvent)},
    {"xrEnumerateViewConfigurations", XR_SLOT(xrEnumerateViewConfigurations)},
    {"xrEnumerateViewConfigurationViews", XR_SLOT(xrEnumerateViewConfigurationViews)},
    {"xrEnumerateEnvironmentBlendModes", XR_SLOT(xrEnumerateEnvironmentBlendModes)},
    {"xrCreateSession", XR_SLOT(xrCreateSession)},
    {"xrDestroySession", XR_SLOT(xrDestroySession)},
    {"xrBeginSession", XR_SLOT(xrBeginSession)},
    {"xrEndSession", XR_SLOT(xrEndSession)},
    {"xrRequestExitSession", XR_SLOT(xrRequestExitSession)},
    {"xrEnumerateReferenceSpaces", XR_SLOT(xrEnumerateReferenceSpaces)},
    {"xrCreateReferenceSpace", XR_SLOT(xrCreateReferenceSpace)},
    {"xrDestroySpace", XR_SLOT(xrDestroySpace)},
    {"xrLocateSpace", XR_SLOT(xrLocateSpace)},
    {"xrWaitFrame", XR_SLOT(xrWaitFrame)},
    {"xrBeginFrame", XR_SLOT(xrBeginFrame)},
    {"xrEndFrame", XR_SLOT(xrEndFrame)},
    {"xrLocateViews", XR_SLOT(xrLocateViews)},
    {"xrStringToPath", XR_SLOT(xrStringToPath)},
    {"xrPathToString", XR_SLOT(xrPathToString)},
    {"xrCreateActionSet", XR_SLOT(xrCreateActionSet)},
    {"xrDestroyActionSet", XR_SLOT(xrDestroyActionSet)},
    {"xrCreateAction", XR_SLOT(xrCreateAction)},
    {"xrSuggestInteractionProfileBindings", XR_SLOT(xrSuggestInteractionProfileBindings)},
    {"xrAttachSessionActionSets", XR_SLOT(xrAttachSessionActionSets)},
    {"xrSyncActions", XR_SLOT(xrSyncActions)},
    {"xrGetActionStateBoolean", XR_SLOT(xrGetActionStateBoolean)},
    {"xrGetActionStateFloat", XR_SLOT(xrGetActionStateFloat)},
    {"xrGetActionStateVector2f", XR_SLOT(xrGetActionStateVector2f)},
    {"xrGetActionStatePose", XR_SLOT(xrGetActionStatePose)},
    {"xrCreateActionSpace", XR_SLOT(xrCreateActionSpace)},
    {"xrGetCurrentInteractionProfile", XR_SLOT(xrGetCurrentInteractionProfile)},
    {"xrApplyHapticFeedback", XR_SLOT(xrApplyHapticFeedback)},
    {"xrStopHapticFeedback", XR_SLOT(xrStopHapticFeedback)},
    {"xrEnumerateSwapchainFormats", XR_SLOT(xrEnumerateSwapchainFormats)},
    {"xrCreateSwapchain", XR_SLOT(xrCreateSwapchain)},
    {"xrDestroySwapchain", XR_SLOT(xrDestroySwapchain)},
    {"xrEnumerateSwapchainImages", XR_SLOT(xrEnumerateSwapchainImages)},
    {"xrAcquireSwapchainImage", XR_SLOT(xrAcquireSwapchainImage)},
    {"xrWaitSwapchainImage", XR_SLOT(xrWaitSwapchainImage)},
    {"xrReleaseSwapchainImage", XR_SLOT(xrReleaseSwapchainImage)},
};

// Functions of an enabled extension: each must resolve (required) or the group's flag is cleared
// (optional). Optional groups' functions belong to features built later; only their presence is
// kept now.
struct XrCallGroup {
    // Offset of the has_ flag that xr_choose_extensions set; the group is looked at only while
    // that flag is 1.
    u32 flag;
    u32 required;
    // A list shorter than six ends at its first null; a full one has no null and ends with the
    // array.
    const char* names[6];
    u32 slots[6];  // 0: presence only
};

// The hand tracking slots are three consecutive 8-byte pointers in one context array, hence the
// offsets + 8 and + 16.
static const XrCallGroup k_call_groups[] = {
    {XR_FLAG(has_vulkan),
     1,
     {"xrGetVulkanGraphicsRequirements2KHR", "xrCreateVulkanInstanceKHR", "xrGetVulkanGraphicsDevice2KHR",
      "xrCreateVulkanDeviceKHR"},
     {XR_SLOT(xrGetVulkanGraphicsRequirements2KHR), XR_SLOT(xrCreateVulkanInstanceKHR),
      XR_SLOT(xrGetVulkanGraphicsDevice2KHR), XR_SLOT(xrCreateVulkanDeviceKHR)}},
    {XR_FLAG(has_timespec_time), 1, {"xrConvertTimespecTimeToTimeKHR"}, {XR_SLOT(xrConvertTimespecTimeToTimeKHR)}},
    {XR_FLAG(has_debug_utils),
     1,
     {"xrCreateDebugUtilsMessengerEXT", "xrDestroyDebugUtilsMessengerEXT"},
     {XR_SLOT(xrCreateDebugUtilsMessengerEXT), XR_SLOT(xrDestroyDebugUtilsMessengerEXT)}},
    {XR_FLAG(has_hand_tracking),
     1,
     {"xrCreateHandTrackerEXT", "xrDestroyHandTrackerEXT", "xrLocateHandJointsEXT"},
     {XR_SLOT(hand_tracking_calls), XR_SLOT(hand_tracking_calls) + 8, XR_SLOT(hand_tracking_calls) + 16}},
    {XR_FLAG(has_display_refresh_rate),
     0,
     {"xrEnumerateDisplayRefreshRatesFB", "xrGetDisplayRefreshRateFB", "xrRequestDisplayRefreshRateFB"},
     {XR_SLOT(xrEnumerateDisplayRefreshRatesFB), XR_SLOT(xrGetDisplayRefreshRateFB),
      XR_SLOT(xrRequestDisplayRefreshRateFB)}},
    {XR_FLAG(has_performance_settings),
     0,
     {"xrPerfSettingsSetPerformanceLevelEXT"},
     {XR_SLOT(xrPerfSettingsSetPerformanceLevelEXT)}},
    {XR_FLAG(has_color_space),
     0,
     {"xrEnumerateColorSpacesFB", "xrSetColorSpaceFB"},
     {XR_SLOT(xrEnumerateColorSpacesFB), XR_SLOT(xrSetColorSpaceFB)}},
    {XR_FLAG(has_passthrough),
     0,
     {"xrCreatePassthroughFB", "xrDestroyPassthroughFB", "xrPassthroughStartFB", "xrPassthroughPauseFB",
      "xrCreatePassthroughLayerFB", "xrDestroyPassthroughLayerFB"},
     {XR_SLOT(xrCreatePassthroughFB), XR_SLOT(xrDestroyPassthroughFB), XR_SLOT(xrPassthroughStartFB),
      XR_SLOT(xrPassthroughPauseFB), XR_SLOT(xrCreatePassthroughLayerFB), XR_SLOT(xrDestroyPassthroughLayerFB)}},
};

// Folds both kinds of failure into null, so callers test the pointer and not the result code. It
// needs c->instance, so it can run only after xrCreateInstance has succeeded.
static PFN_xrVoidFunction xr_resolve(XrContext* c, const char* name) {
    PFN_xrVoidFunction f = nullptr;
    if (c->get_instance_proc_addr(c->instance, name, &f) < 0) return nullptr;
    return f;
}

// Fills the context's function pointers by offset. A missing core function, or a missing one of a
// required group, fails the whole step, but only after the remaining names have been tried and
// logged.
static bool xr_resolve_instance_calls(XrContext* c) {
    bool ok = true;
    for (const XrCallRow& row : k_required_calls) {
        PFN_xrVoidFunction f = xr_resolve(c, row.name);
        *(PFN_xrVoidFunction*)((u8*)c + row.slot) = f;
        if (!f) {
            QV_LOG_ERROR("xr", "xr: instance function % did not resolve", row.name);
            ok = false;
        }
    }
    for (const XrCallGroup& group : k_call_groups) {
        if (!*xr_flag(c, group.flag)) continue;
        for (u32 i = 0; i < QV_ARRAY_COUNT(group.names) && group.names[i]; i++) {
            PFN_xrVoidFunction f = xr_resolve(c, group.names[i]);
            // Stored even when null, so the slot does not keep an older pointer.
            if (group.slots[i]) *(PFN_xrVoidFunction*)((u8*)c + group.slots[i]) = f;
            if (f) continue;
            if (group.required) {
                QV_LOG_ERROR("xr", "xr: instance function % did not resolve", group.names[i]);
                ok = false;
            } else {
                *xr_flag(c, group.flag) = 0;
                // One missing function switches the whole optional group off. Functions resolved
                // before it keep their pointers, so callers have to test the has_ flag and not a
                // single pointer.
                break;
            }
        }
    }
    return ok;
}

// ---- Instance ----

static bool xr_create_instance(XrContext* c) {
    // The extension records and the name array live in scratch memory until the instance exists.
    // Each early return has to end the scope itself.
    TempScope scope = temp_scope_begin(temp_arena_get(nullptr));
    bool ok = false;
    u32 count = 0;
    // First half of OpenXR's two-call pattern: capacity 0 asks only for the count, and the second
    // call fills an array of that size.
    XrResult r = c->enumerate_instance_extension_properties(nullptr, 0, &count, nullptr);
    XrExtensionProperties* props = nullptr;
    const char** offered = nullptr;
    if (r >= 0) {
        props = (XrExtensionProperties*)arena_push(scope.arena, (count ? count : 1) * sizeof *props, 8, 1);
        // The runtime checks the type of each record it is to fill, so this has to precede the
        // second call.
        for (u32 i = 0; i < count; i++) props[i].type = XR_TYPE_EXTENSION_PROPERTIES;
        const u32 capacity = count;
        r = c->enumerate_instance_extension_properties(nullptr, capacity, &count, props);
        if (count > capacity) count = capacity;  // the runtime wrote no more than that
    }
    // r holds the result of whichever call ran last, so this test covers both the count and the
    // fill.
    if (r == XR_ERROR_RUNTIME_UNAVAILABLE) {
        QV_LOG_WARN("xr", "xr: no OpenXR runtime is installed or active");
        c->error_kind = XR_CREATE_ERROR_NO_RUNTIME;
        temp_scope_end(scope);
        return false;
    }
    if (r < 0) {
        QV_LOG_ERROR("xr", "xr: xrEnumerateInstanceExtensionProperties failed (%)", r);
        temp_scope_end(scope);
        return false;
    }
    offered = (const char**)arena_push(scope.arena, (count ? count : 1) * sizeof(char*), 8, 1);
    for (u32 i = 0; i < count; i++) {
        // Forces a terminator into the 128-byte name, because the offered pointers below are
        // handed on as plain C strings.
        props[i].extensionName[127] = 0;
        offered[i] = props[i].extensionName;
    }

    // Starts at 1.1 unless the description asks for 1.0. The step down to minor 0 is reached only
    // through the continue, which requires minor == 1, so the unsigned counter cannot wrap below
    // zero.
    for (u32 minor = c->desc.openxr_1_0 ? 0 : 1;; minor--) {
        // A missing required extension ends the attempt with ok still false. The extension choice
        // depends on minor, so it is made anew for the 1.0 retry.
        if (!xr_choose_extensions(c, minor, props, offered, count)) break;
        XrInstanceCreateInfo info = {};
        info.type = XR_TYPE_INSTANCE_CREATE_INFO;
        cstr_copy(info.applicationInfo.applicationName, c->desc.app_name ? c->desc.app_name : "qv",
                  sizeof info.applicationInfo.applicationName);
        info.applicationInfo.applicationVersion = 1;
        cstr_copy(info.applicationInfo.engineName, "qv", sizeof info.applicationInfo.engineName);
        info.applicationInfo.engineVersion = 1;
        info.applicationInfo.apiVersion = QV_XR_MAKE_VERSION(1, minor, 63);
        info.enabledExtensionCount = c->enabled_extension_count;
        info.enabledExtensionNames = c->enabled_extensions;
        r = c->create_instance(&info, &c->instance);
        // Only a version refusal at 1.1 is worth a second try; the same answer at 1.0 falls
        // through to the error branch below.
        if (r == XR_ERROR_API_VERSION_UNSUPPORTED && minor == 1) {
            QV_LOG_INFO("xr", "xr: runtime refuses OpenXR 1.1; retrying 1.0");
            continue;
        }
        if (r == XR_ERROR_RUNTIME_UNAVAILABLE) {
            QV_LOG_WARN("xr", "xr: no OpenXR runtime is installed or active");
            c->error_kind = XR_CREATE_ERROR_NO_RUNTIME;
        } else if (r < 0) {
            QV_LOG_ERROR("xr", "xr: xrCreateInstance failed (%)", r);
        } else {
            // The version asked for and accepted, 1.1 or 1.0, not the version of the runtime
            // itself; that one comes from xrGetInstanceProperties.
            c->api_version = info.applicationInfo.apiVersion;
            ok = true;
        }
        break;
    }
    // A failed call may have left something in the handle. With 0 there, xr_destroy does not try
    // to destroy an instance that was never made.
    if (!ok) c->instance = 0;
    // The names live in the offered list (scratch) or in static tables: keep copies of our own.
    for (u32 i = 0; ok && i < c->enabled_extension_count; i++) {
        cstr_copy(c->enabled_names[i], c->enabled_extensions[i], sizeof c->enabled_names[i]);
        // Repointed before the scope ends below; the pointers to scratch names would dangle after
        // it, and xr_extension_enabled reads this list later.
        c->enabled_extensions[i] = c->enabled_names[i];
    }
    temp_scope_end(scope);
    if (!ok) return false;

    // The instance already exists here. Returning false is enough, as xr_create then calls
    // xr_destroy, which destroys it.
    if (!xr_resolve_instance_calls(c)) return false;
    if (c->has_debug_utils) {
        XrDebugUtilsMessengerCreateInfoEXT mi = {};
        mi.type = XR_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
        mi.messageSeverities = 0x1100;  // warning and error
        mi.messageTypes = 15;           // general, validation, performance, conformance
        mi.userCallback = xr_debug_callback;
        // The callback gets the context back through this pointer, so the context has to outlive
        // the messenger; xr_destroy keeps to that by freeing its arena last.
        mi.userData = c;
        r = c->xrCreateDebugUtilsMessengerEXT(c->instance, &mi, &c->debug_messenger);
        if (r < 0) {
            // Without a messenger, creation goes on: only the runtime's messages are lost.
            c->debug_messenger = 0;
            xr_log_failure(c, "xrCreateDebugUtilsMessengerEXT", r);
        }
    }
    XrInstanceProperties ip = {};
    ip.type = XR_TYPE_INSTANCE_PROPERTIES;
    if (c->xrGetInstanceProperties(c->instance, &ip) >= 0) {
        cstr_copy(c->runtime_name, ip.runtimeName, sizeof c->runtime_name);
        c->runtime_version = ip.runtimeVersion;
    }
    // Decided by a substring of the name the runtime reports, so it has to follow the copy above.
    c->runtime_is_meta = cstr_find(c->runtime_name, "Oculus") || cstr_find(c->runtime_name, "Meta");
    QV_LOG_INFO("xr", "xr: runtime % %.%.%, OpenXR %.%", c->runtime_name, QV_XR_VERSION_MAJOR(c->runtime_version),
                QV_XR_VERSION_MINOR(c->runtime_version), QV_XR_VERSION_PATCH(c->runtime_version),
                QV_XR_VERSION_MAJOR(c->api_version), QV_XR_VERSION_MINOR(c->api_version));
    xr_input_create(c);  // without it the hands stay empty: XR goes on
    return true;
}

// ---- System ----

bool xr_find_system(XrContext* c, bool log_missing) {
    // Finds the headset and fills the context with what the system offers: view sizes, hand
    // tracking, passthrough and blend modes. Needs an instance with resolved functions.
    // log_missing silences only the line about an absent headset; other failures are logged
    // regardless.
    XrSystemGetInfo gi = {};
    gi.type = XR_TYPE_SYSTEM_GET_INFO;
    gi.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
    XrResult r = c->xrGetSystem(c->instance, &gi, &c->system);
    if (r == XR_ERROR_FORM_FACTOR_UNAVAILABLE) {
        if (log_missing)
            QV_LOG_WARN("xr", "xr: % has no headset available (asleep, unplugged or Link not started); running flat",
                        c->runtime_name);
        // Kept apart from other failures so that the caller of xr_create can tell an absent
        // headset from a broken runtime.
        c->error_kind = XR_CREATE_ERROR_NO_HEADSET;
        return false;
    }
    if (r < 0) {
        xr_log_failure(c, "xrGetSystem", r);
        return false;
    }
    XrSystemHandTrackingPropertiesEXT hand = {};
    hand.type = XR_TYPE_SYSTEM_HAND_TRACKING_PROPERTIES_EXT;
    XrSystemPassthroughProperties2FB passthrough = {};
    passthrough.type = XR_TYPE_SYSTEM_PASSTHROUGH_PROPERTIES2_FB;
    XrSystemProperties sp = {};
    sp.type = XR_TYPE_SYSTEM_PROPERTIES;
    // Extension records are chained only when their extension is enabled, as a runtime need not
    // accept the others. With both enabled the chain runs sp, passthrough, hand; with passthrough
    // alone its next is null.
    if (c->has_hand_tracking) sp.next = &hand;
    if (c->has_passthrough) {
        passthrough.next = sp.next;
        sp.next = &passthrough;
    }
    // Cleared first, so a failed properties query leaves both features off. That failure does not
    // end the function.
    c->hand_tracking_supported = c->fb_passthrough_offered = 0;
    if (c->xrGetSystemProperties(c->instance, c->system, &sp) >= 0) {
        c->hand_tracking_supported = hand.supportsHandTracking != 0;
        c->fb_passthrough_offered = c->has_passthrough && (passthrough.capabilities & QV_XR_PASSTHROUGH_CAPABILITY);
        sp.systemName[255] = 0;
        QV_LOG_INFO("xr", "xr: system '%' (vendor %), max swapchain % x %, % layers", sp.systemName, sp.vendorId,
                    sp.graphicsProperties.maxSwapchainImageWidth, sp.graphicsProperties.maxSwapchainImageHeight,
                    sp.graphicsProperties.maxLayerCount);
    }
    u32 views = 0;
    r = c->xrEnumerateViewConfigurationViews(c->instance, c->system, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, 0,
                                             &views, nullptr);
    // Exactly two views are needed, because view_config and synthesis_config are walked as pairs
    // below.
    if (r < 0 || views != 2) {
        QV_LOG_ERROR("xr", "xr: the system offers no PRIMARY_STEREO view configuration (% views)", r < 0 ? 0 : views);
        return false;
    }
    // With frame synthesis each view also answers its recommended motion-vector size.
    for (u32 i = 0; i < 2; i++) {
        c->view_config[i] = {};
        c->view_config[i].type = XR_TYPE_VIEW_CONFIGURATION_VIEW;
        c->synthesis_config[i] = {};
        c->synthesis_config[i].type = XR_TYPE_FRAME_SYNTHESIS_CONFIG_VIEW_EXT;
        if (c->has_frame_synthesis) c->view_config[i].next = &c->synthesis_config[i];
    }
    r = c->xrEnumerateViewConfigurationViews(c->instance, c->system, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, 2,
                                             &views, c->view_config);
    // The link to synthesis_config served this one call only; removing it keeps later readers of
    // view_config from following the chain.
    for (XrViewConfigurationView& v : c->view_config) v.next = nullptr;
    if (views > 2) views = 2;  // the runtime wrote no more than the two records it was given
    if (r < 0) {
        QV_LOG_ERROR("xr", "xr: the system offers no PRIMARY_STEREO view configuration (% views)", 0);
        return false;
    }
    c->view_count = views;
    // Takes the larger width and the larger height over both views, each on its own, so one size
    // covers both eyes: 400 x 440 and 416 x 432 give 416 x 440. Without frame synthesis both stay
    // 0.
    c->mv_width = c->mv_height = 0;
    if (c->has_frame_synthesis) {
        for (const XrFrameSynthesisConfigViewEXT& v : c->synthesis_config) {
            if (v.recommendedMotionVectorImageRectWidth > c->mv_width)
                c->mv_width = v.recommendedMotionVectorImageRectWidth;
            if (v.recommendedMotionVectorImageRectHeight > c->mv_height)
                c->mv_height = v.recommendedMotionVectorImageRectHeight;
        }
        QV_LOG_INFO("xr", "xr: frame synthesis motion vectors % x %", c->mv_width, c->mv_height);
    }
    // A runtime listing more than eight modes: the first eight are enough to choose from.
    u32 modes[8];
    u32 mode_count = 0, listed = 0;
    r = xr_enumerate_head(
        [&](u32 capacity, u32* n, u32* items) {
            return c->xrEnumerateEnvironmentBlendModes(c->instance, c->system,
                                                       XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, capacity, n, items);
        },
        modes, 8, &mode_count, &listed);
    // An empty list has to be refused here, since modes[0] is read next.
    if (r < 0 || mode_count == 0) {
        QV_LOG_ERROR("xr", "xr: the system lists no environment blend mode");
        return false;
    }
    // OpenXR lists blend modes in the runtime's order of preference, so the first is the preferred
    // one.
    c->preferred_blend_mode = modes[0];
    c->alpha_blend_offered = 0;
    for (u32 i = 0; i < mode_count; i++) c->alpha_blend_offered |= modes[i] == XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND;
    QV_LOG_INFO("xr", "xr: % environment blend modes, preferred %, alpha blend %", mode_count, modes[0],
                c->alpha_blend_offered ? "offered" : "not offered");
    return true;
}

// ---- Vulkan binding ----

// gpu_init's calls into the runtime (XR_KHR_vulkan_enable2): each is one runtime call, bracketed so
// that validation messages raised inside it are the runtime's. A failed runtime call is logged and
// answers VK_ERROR_INITIALIZATION_FAILED (-3).
static i32 xr_vk_create_instance(void* context, void* get_instance_proc_addr, const void* instance_info,
                                 void* instance_out) {
    // The context pointer is the one xr_read_graphics_requirements stored in the binding.
    XrContext* c = (XrContext*)context;
    XrVulkanInstanceCreateInfoKHR info = {};
    info.type = XR_TYPE_VULKAN_INSTANCE_CREATE_INFO_KHR;
    info.systemId = c->system;
    info.pfnGetInstanceProcAddr = (PFN_qv_vkGetInstanceProcAddr)get_instance_proc_addr;
    info.vulkanCreateInfo = instance_info;
    // There are two results: r tells whether the runtime call worked, vk what Vulkan answered
    // inside it. A failed r hides vk; otherwise vk goes back unchanged, so a Vulkan error still
    // reaches gpu_init.
    i32 vk = 0;
    gpu_xr_runtime_call(1);
    XrResult r = c->xrCreateVulkanInstanceKHR(c->instance, &info, instance_out, &vk);
    gpu_xr_runtime_call(0);
    if (r < 0) {
        xr_log_failure(c, "xrCreateVulkanInstanceKHR", r);
        return -3;
    }
    return vk;
}

static i32 xr_vk_physical_device(void* context, void* instance, void* physical_out) {
    // The runtime picks the device that drives the headset, so the choice is not gpu_init's. This
    // call has no separate Vulkan result, hence the plain 0 on success.
    XrContext* c = (XrContext*)context;
    XrVulkanGraphicsDeviceGetInfoKHR info = {};
    info.type = XR_TYPE_VULKAN_GRAPHICS_DEVICE_GET_INFO_KHR;
    info.systemId = c->system;
    info.vulkanInstance = instance;
    gpu_xr_runtime_call(1);
    XrResult r = c->xrGetVulkanGraphicsDevice2KHR(c->instance, &info, physical_out);
    gpu_xr_runtime_call(0);
    if (r < 0) {
        xr_log_failure(c, "xrGetVulkanGraphicsDevice2KHR", r);
        return -3;
    }
    return 0;
}

static i32 xr_vk_create_device(void* context, void* get_instance_proc_addr, void* physical, const void* device_info,
                               void* device_out) {
    XrContext* c = (XrContext*)context;
    XrVulkanDeviceCreateInfoKHR info = {};
    info.type = XR_TYPE_VULKAN_DEVICE_CREATE_INFO_KHR;
    info.systemId = c->system;
    // Passes on the caller's own Vulkan entry point, so the runtime finds its Vulkan functions
    // through the same loader as the engine.
    info.pfnGetInstanceProcAddr = (PFN_qv_vkGetInstanceProcAddr)get_instance_proc_addr;
    info.vulkanPhysicalDevice = physical;
    info.vulkanCreateInfo = device_info;
    i32 vk = 0;
    gpu_xr_runtime_call(1);
    XrResult r = c->xrCreateVulkanDeviceKHR(c->instance, &info, device_out, &vk);
    gpu_xr_runtime_call(0);
    if (r < 0) {
        xr_log_failure(c, "xrCreateVulkanDeviceKHR", r);
        return -3;
    }
    return vk;
}

// Needs the system id from xr_find_system, so it comes last in xr_create's chain. OpenXR also
// demands this query before a Vulkan session may be created.
bool xr_read_graphics_requirements(XrContext* c) {
    XrGraphicsRequirementsVulkanKHR req = {};
    req.type = XR_TYPE_GRAPHICS_REQUIREMENTS_VULKAN_KHR;
    XrResult r = c->xrGetVulkanGraphicsRequirements2KHR(c->instance, c->system, &req);
    if (r < 0) {
        xr_log_failure(c, "xrGetVulkanGraphicsRequirements2KHR", r);
        return false;
    }
    XrGpuBinding* b = &c->gpu_binding;
    *b = {};
    // The nonzero kind marks the binding as filled; xr_gpu_binding answers null while it is 0.
    b->kind = 3;
    b->context = c;
    b->create_instance = xr_vk_create_instance;
    b->physical_device = xr_vk_physical_device;
    b->create_device = xr_vk_create_device;
    // These are packed OpenXR versions, 64 bits wide, and not in Vulkan's own packing; the log
    // line takes them apart with the XR macros for that reason.
    b->min_api_version = req.minApiVersionSupported;
    b->max_api_version = req.maxApiVersionSupported;
    QV_LOG_INFO("xr", "xr: Vulkan %.% to %.% through the runtime", QV_XR_VERSION_MAJOR(req.minApiVersionSupported),
                QV_XR_VERSION_MINOR(req.minApiVersionSupported), QV_XR_VERSION_MAJOR(req.maxApiVersionSupported),
                QV_XR_VERSION_MINOR(req.maxApiVersionSupported));
    return true;
}

// ---- Context ----

XrContext* xr_create(const XrCreateDesc* desc) {
    // Builds the context in an arena of its own, then runs either the simulator's setup or the
    // OpenXR steps. desc may be null, which selects the OpenXR path. On failure the half-built
    // context goes through xr_destroy, so the steps need no cleanup of their own.
    QV_ASSERT(is_main_thread());
    Arena* arena = ARENA_CREATE(QV_MB(1), QV_KB(64));
    if (!arena) {
        if (desc && desc->error_out) *desc->error_out = XR_CREATE_ERROR_FAILED;
        return nullptr;
    }
    arena_set_name(arena, "xr");
    // The context lies inside the arena it owns: destroying that arena frees the context too.
    XrContext* c = (XrContext*)arena_push(arena, sizeof(XrContext), 16, 1);
    c->arena = arena;
    if (desc) c->desc = *desc;
    c->session_state = 0;
    c->hands[0].profile = c->hands[1].profile = -1;
    c->app_space_delta.orientation.w = 1.0f;
    bool ok;
    if (c->desc.simulator) {
        ok = xr_sim_create(c);
    } else {
        // The order is fixed, as each step uses what the one before stored: the loader's
        // functions, then the instance, then the system. A headless context has no Vulkan
        // extension enabled, so the last query is skipped for it.
        ok = xr_load_runtime(c) && xr_create_instance(c) && xr_find_system(c, true) &&
             (c->desc.headless || xr_read_graphics_requirements(c));
    }
    xr_debug_drain(c);
    if (ok) return c;
    // Read before xr_destroy, which frees c. A step that set no kind of its own, such as a missing
    // required extension, is reported as XR_CREATE_ERROR_FAILED.
    if (desc && desc->error_out) *desc->error_out = c->error_kind ? c->error_kind : XR_CREATE_ERROR_FAILED;
    xr_destroy(c);
    return nullptr;
}

void xr_destroy(XrContext* c) {
    QV_ASSERT(is_main_thread());
    if (!c) return;
    // The session is taken down first, while the instance and its function pointers are still
    // usable. This function also gets contexts whose creation stopped halfway, which is why the
    // instance and the loader are tested below.
    xr_session_destroy(c);
    xr_mirror_destroy_pipelines(c);
    xr_debug_drain(c);
    // The messenger goes with the instance.
    if (c->instance && c->xrDestroyInstance) c->xrDestroyInstance(c->instance);
    c->instance = 0;
    // Destroying the instance may itself raise messages, which land in the queue after the first
    // drain; they have to be logged before the arena with the queue is gone.
    xr_debug_drain(c);
    // Only after xrDestroyInstance, since the resolved function pointers lead into code this
    // library loaded.
    if (c->loader) os_dynlib_unload(c->loader);
    arena_destroy(c->arena);
}

XrGpuBinding* xr_gpu_binding(XrContext* c) {
    // The pointer leads into the context and is valid until xr_destroy. A headless OpenXR context
    // answers null, because it never reads the graphics requirements.
    return c && c->gpu_binding.kind ? &c->gpu_binding : nullptr;
}

bool xr_is_simulator(const XrContext* c) {
    return c && c->desc.simulator;
}

bool xr_instance_lost(const XrContext* c) {
    return c && c->instance_lost;
}

bool xr_runtime_is_meta(const XrContext* c) {
    return c && c->runtime_is_meta;
}

u32 xr_api_version(const XrContext* c) {
    if (!c || !c->instance) return 0;
    // Major in the upper 16 bits, minor in the lower: 1.1 gives 0x10001 and 1.0 gives 0x10000. The
    // patch number is left out, so results compare in version order; 0 means there is no instance.
    return (QV_XR_VERSION_MAJOR(c->api_version) << 16) | QV_XR_VERSION_MINOR(c->api_version);
}

bool xr_extension_enabled(const XrContext* c, const char* name) {
    if (!c || !name) return false;
    for (u32 i = 0; i < 6; i++)
        if (cstr_eq(name, k_features[i].name)) return *xr_flag((XrContext*)c, k_features[i].flag) != 0;
    return xr_name_in_list(name, c->enabled_extensions, c->enabled_extension_count);
}

bool xr_hand_tracking_supported(const XrContext* c) {
    return c && c->hand_tracking_supported;
}

// Tells whether validation messages reach the callback: it makes one deliberately wrong call and
// looks for a rise in the message count. The count only grows, so it can be used repeatedly.
bool xr_validation_probe(XrContext* c) {
    if (!c || !c->instance) return false;
    u32 before = 0;
    // An atomic read by way of compare-exchange: a counter of 0 is replaced by 0, and otherwise
    // the exchange fails and loads the value into before. A counter of 3 gives before = 3, and one
    // new message then gives after = 4 and true.
    __atomic_compare_exchange_n(&c->validation_messages, &before, before, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    // A system-properties record where instance properties belong: a call every validator refuses.
    XrSystemProperties wrong = {};
    wrong.type = XR_TYPE_SYSTEM_PROPERTIES;
    // XrSystemProperties is the larger of the two structures, so a runtime that ignores the type
    // and fills in instance properties stays inside the local record.
    XrResult r = c->xrGetInstanceProperties(c->instance, (XrInstanceProperties*)(void*)&wrong);
    (void)r;
    u32 after = 0;
    __atomic_compare_exchange_n(&c->validation_messages, &after, after, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    // Logs the provoked message at once and frees its queue slot.
    xr_debug_drain(c);
    return after != before;
}
