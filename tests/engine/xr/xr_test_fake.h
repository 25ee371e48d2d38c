// The XR tests' runtime: the test-only fake runtime (tools/xr_fake_runtime) behind the system's
// OpenXR loader, named by a manifest in a temporary folder (XR_RUNTIME_JSON). The tests open the
// fake themselves to fill its table; the loader's own opening of the same path finds that copy.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/xr/internal/xr_openxr.h"
#include "os/os_env.h"
#include "support/test_env.h"
#include "support/test_log_capture.h"
#include "support/test_main_thread.h"
#include "support/test_temp_dir.h"

struct XrFake {
    void* library = nullptr;
    void (*reset)(void) = nullptr;
    void (*set)(const char* key, i64 value) = nullptr;
    void (*result)(const char* function, i32 result) = nullptr;
    void (*set_runtime_name)(const char* name) = nullptr;
    void (*set_extensions)(const char* const* names, u32 count) = nullptr;
    void (*set_spaces)(const u32* types, u32 count) = nullptr;
    void (*push_event)(const XrEventDataBuffer* event) = nullptr;
    u32 (*calls)(const char* function) = nullptr;
    void (*last)(const char* what, char* out, u32 capacity) = nullptr;
    u32 (*live_spaces)(void) = nullptr;
    void (*device_uuid)(u8 out[16]) = nullptr;
    void (*set_formats)(const i64* formats, u32 count) = nullptr;
    u32 (*last_frame_text)(char* out, u32 capacity) = nullptr;
    i64 (*value)(const char* key) = nullptr;
    u32 (*live_swapchains)(void) = nullptr;
    // The input half: hands' profiles, scripted action states and poses, what was suggested.
    void (*input_profile)(u32 hand, const char* path) = nullptr;
    void (*input_state)(const char* action, u32 hand, u32 active, f32 x, f32 y) = nullptr;
    void (*input_pose)(const char* action, u32 hand, u32 valid, const f32* pose) = nullptr;
    void (*input_refuse)(const char* profile) = nullptr;
    i32 (*input_suggested)(const char* profile, char* out, u32 capacity) = nullptr;
    u32 (*input_profiles_suggested)(void) = nullptr;
    u32 (*input_calls)(const char* function) = nullptr;
    void (*input_last_haptic)(char* out, u32 capacity) = nullptr;
    TestTempDir folder;
    TestEnv env;  // after the folder: the variables naming it are put back before it is removed

    // layers: also put the core validation layer between the loader and the fake.
    explicit XrFake(bool layers = false) {
        library = os_dynlib_load(QV_XR_FAKE_RUNTIME);
        EXPECT_NE(library, nullptr);
        if (!library) return;
        resolve(reset, "xr_fake_reset");
        resolve(set, "xr_fake_set");
        resolve(result, "xr_fake_result");
        resolve(set_runtime_name, "xr_fake_set_runtime_name");
        resolve(set_extensions, "xr_fake_set_extensions");
        resolve(set_spaces, "xr_fake_set_spaces");
        resolve(push_event, "xr_fake_push_event");
        resolve(calls, "xr_fake_calls");
        resolve(last, "xr_fake_last");
        resolve(live_spaces, "xr_fake_live_spaces");
        resolve(device_uuid, "xr_fake_device_uuid");
        resolve(set_formats, "xr_fake_set_formats");
        resolve(last_frame_text, "xr_fake_last_frame");
        resolve(value, "xr_fake_value");
        resolve(live_swapchains, "xr_fake_live_swapchains");
        resolve(input_profile, "xr_fake_input_profile");
        resolve(input_state, "xr_fake_input_state");
        resolve(input_pose, "xr_fake_input_pose");
        resolve(input_refuse, "xr_fake_input_refuse");
        resolve(input_suggested, "xr_fake_input_suggested");
        resolve(input_profiles_suggested, "xr_fake_input_profiles_suggested");
        resolve(input_calls, "xr_fake_input_calls");
        resolve(input_last_haptic, "xr_fake_input_last_haptic");
        reset();
        EXPECT_TRUE(folder.make("qv_xr_fake"));
        std::ofstream(folder / "runtime.json")
            << "{\"file_format_version\": \"1.0.0\", \"runtime\": {\"name\": \"qv fake\", \"library_path\": \""
            << QV_XR_FAKE_RUNTIME << "\"}}\n";
        env.set("XR_RUNTIME_JSON", (folder / "runtime.json").c_str());
        env.set("XR_ENABLE_API_LAYERS", layers ? "XR_APILAYER_LUNARG_core_validation" : nullptr);
        // The layer writes its findings to a report of its own (this layer does not hand them to
        // the application's debug messenger).
        env.set("XR_CORE_VALIDATION_EXPORT_TYPE", layers ? "text" : nullptr);
        env.set("XR_CORE_VALIDATION_FILE_NAME", layers ? (folder / "validation.txt").c_str() : nullptr);
        env.set("XR_LOADER_DEBUG", nullptr);
    }
    ~XrFake() {
        xr_loader_name_set(nullptr);
        if (library) os_dynlib_unload(library);
    }
    template <typename F>
    void resolve(F& f, const char* name) {
        f = (F)os_dynlib_symbol(library, name);
        EXPECT_NE((void*)f, nullptr) << name;
    }
    // What the core validation layer has written so far.
    std::string validation_report() {
        std::ifstream in(folder / "validation.txt");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string last_of(const char* what) {
        char out[4096];
        last(what, out, sizeof out);
        return out;
    }
    // The layers of the last frame the runtime accepted, as the fake writes them.
    std::string last_frame() {
        char out[1024];
        last_frame_text(out, sizeof out);
        return out;
    }
    void push_state(u32 state) {
        XrEventDataBuffer e = {};
        XrEventDataSessionStateChanged* c = (XrEventDataSessionStateChanged*)(void*)&e;
        c->type = XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED;
        c->state = state;
        push_event(&e);
    }
};

// A context over the fake; desc fields default to a headless-free, debug-free context.
static inline XrContext* xr_test_create(XrCreateDesc desc, i32* kind = nullptr) {
    desc.error_out = kind;
    return xr_create(&desc);
}

static inline bool xr_test_logged(const TestLogCapture& log, const std::string& text) {
    for (const TestLogCapture::Line& l : log.lines)
        if (l.message.find(text) != std::string::npos) return true;
    return false;
}

// A small offscreen device, made through the context's binding when `binding` is non-null.
static inline u32 xr_test_gpu_init(void* binding, char* message, u32 capacity) {
    GpuInitDesc desc = {};
    desc.offscreen = 1;
    desc.width = 64;
    desc.height = 32;
    desc.error_text = message;
    desc.error_text_capacity = capacity;
    desc.xr_gpu_binding = binding;
    return gpu_init(&desc);
}

// A headless context over the fake (no GPU): sessions without swapchains.
static inline XrContext* xr_test_headless(XrFake& fake) {
    fake.set("headless_session", 1);
    XrCreateDesc desc = {};
    desc.headless = 1;
    return xr_test_create(desc);
}

// One waited, begun and ended frame of a headless or simulator context; its frame record.
static inline const XrFrameInfo* xr_test_frame(XrContext* c) {
    EXPECT_TRUE(xr_wait_frame(c, nullptr));
    xr_begin_frame(c);
    xr_end_frame(c);
    return xr_frame_info(c);
}

// A headless simulator (no GPU, no targets) whose session was polled up to FOCUSED.
static inline XrContext* xr_test_sim_focused() {
    XrCreateDesc desc = {};
    desc.simulator = 1;
    desc.headless = 1;
    XrContext* c = xr_create(&desc);
    EXPECT_NE(c, nullptr);
    if (!c) return nullptr;
    EXPECT_TRUE(xr_session_create(c));
    for (u32 i = 0; i < 4; i++) xr_poll_events(c);
    EXPECT_EQ(xr_session_state(c), 5u);
    return c;
}

// A context of `desc` whose session was made and polled into running.
static inline XrContext* xr_test_running_session(const XrCreateDesc& desc) {
    XrContext* c = xr_test_create(desc);
    EXPECT_NE(c, nullptr);
    if (!c) return nullptr;
    EXPECT_TRUE(xr_session_create(c));
    xr_poll_events(c);
    EXPECT_TRUE(xr_session_running(c));
    return c;
}

// A running headless session over the fake behind the core validation layer, which predates
// LOCAL_FLOOR: the runtime lists no floor space.
static inline XrContext* xr_test_layered_session(XrFake& fake, u32 origin = 0) {
    fake.set("headless_session", 1);
    const u32 spaces[] = {XR_REFERENCE_SPACE_TYPE_VIEW, XR_REFERENCE_SPACE_TYPE_LOCAL, XR_REFERENCE_SPACE_TYPE_STAGE};
    fake.set_spaces(spaces, 3);
    XrCreateDesc desc = {};
    desc.headless = 1;
    desc.debug = 1;
    desc.origin = origin;
    return xr_test_running_session(desc);
}

// Ends a layered test: neither the runtime's messenger nor the validation layer saw a fault.
static inline void xr_test_finish_layered(XrFake& fake, XrContext* c) {
    if (!c) return;
    xr_poll_events(c);
    EXPECT_EQ(c->validation_messages, 0u);
    xr_destroy(c);
    EXPECT_EQ(fake.validation_report().find("VUID-"), std::string::npos) << fake.validation_report();
}
