// The XR context: loading the loader, the instance and its extensions, the system and the Vulkan
// binding, against the system's OpenXR loader with the fake runtime behind it (and the fake or a
// broken stand-in opened as the loader itself where a loader would hide what is tested).
#include "engine/xr/xr.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "engine/xr/xr_test_fake.h"
#include "lib/thread_context.h"

namespace {

struct XrOpenxr : ::testing::Test {
    TestMainThread main_thread;
    XrFake fake;
    TestLogCapture log;
};

TEST_F(XrOpenxr, null_descriptor_gives_qv_and_the_floor) {
    XrContext* c = xr_create(nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(fake.last_of("app_name"), "qv");
    // The system's loader knows OpenXR 1.0 only: 1.1 is refused before the runtime and retried.
    EXPECT_TRUE(xr_test_logged(log, "xr: runtime refuses OpenXR 1.1; retrying 1.0"));
    EXPECT_EQ(xr_api_version(c), 0x10000u);
    EXPECT_EQ(c->desc.origin, 0u);
    EXPECT_FALSE(xr_extension_enabled(c, "XR_EXT_debug_utils"));
    EXPECT_EQ(c->debug_messenger, 0u);
    EXPECT_TRUE(xr_test_logged(log, "xr: runtime qv fake runtime 1.2.3, OpenXR 1.0"));
    XrGpuBinding* b = xr_gpu_binding(c);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->kind, 3u);
    EXPECT_EQ(b->context, (void*)c);
    EXPECT_EQ(b->min_api_version, QV_XR_MAKE_VERSION(1, 1, 0));
    xr_destroy(c);
    EXPECT_EQ(fake.calls("xrDestroyInstance"), 1u);
}

struct CreateFailure {
    const char* name;
    const char* function;  // forced to fail
    i32 result;
    i32 kind;
    const char* line;
};

TEST_F(XrOpenxr, failures_report_their_kind) {
    const CreateFailure table[] = {
        {"no headset", "xrGetSystem", XR_ERROR_FORM_FACTOR_UNAVAILABLE, XR_CREATE_ERROR_NO_HEADSET,
         "xr: qv fake runtime has no headset available (asleep, unplugged or Link not started); running flat"},
        {"system fails", "xrGetSystem", XR_ERROR_RUNTIME_FAILURE, XR_CREATE_ERROR_FAILED,
         "xr: xrGetSystem failed: XR_ERROR_RUNTIME_FAILURE (-2)"},
        {"instance refused", "xrCreateInstance", XR_ERROR_INITIALIZATION_FAILED, XR_CREATE_ERROR_FAILED,
         "xr: xrCreateInstance failed (-6)"},
        {"no graphics requirements", "xrGetVulkanGraphicsRequirements2KHR", XR_ERROR_RUNTIME_FAILURE,
         XR_CREATE_ERROR_FAILED, "xr: xrGetVulkanGraphicsRequirements2KHR failed: XR_ERROR_RUNTIME_FAILURE (-2)"},
    };
    for (const CreateFailure& row : table) {
        SCOPED_TRACE(row.name);
        fake.reset();
        fake.result(row.function, row.result);
        log.lines.clear();
        i32 kind = -1;
        XrCreateDesc desc = {};
        desc.openxr_1_0 = 1;
        EXPECT_EQ(xr_test_create(desc, &kind), nullptr);
        EXPECT_EQ(kind, row.kind);
        EXPECT_TRUE(xr_test_logged(log, row.line));
    }
    // Without error_out a failure writes nothing anywhere.
    fake.reset();
    fake.result("xrGetSystem", XR_ERROR_FORM_FACTOR_UNAVAILABLE);
    EXPECT_EQ(xr_create(nullptr), nullptr);
}

// Stands in for the core validation layer, which reads the buffer of xrResultToString as a string
// parameter before the runtime fills it and refuses the call when it holds no terminator.
PFN_xrResultToString g_runtime_result_to_string = nullptr;
XrResult XRAPI_CALL result_to_string_validated(XrInstance instance, XrResult value, char buffer[64]) {
    if (!memchr(buffer, 0, 64)) return XR_ERROR_VALIDATION_FAILURE;
    return g_runtime_result_to_string(instance, value, buffer);
}

// Fills the stack below the caller with non-zero bytes, as earlier calls leave it.
__attribute__((noinline)) void dirty_the_stack() {
    volatile char junk[4096];
    for (size_t i = 0; i < sizeof junk; i++) junk[i] = 'x';
}

TEST_F(XrOpenxr, a_failure_line_asks_for_the_result_name_with_an_empty_string) {
    XrContext* c = xr_create(nullptr);
    ASSERT_NE(c, nullptr);
    g_runtime_result_to_string = c->xrResultToString;
    c->xrResultToString = result_to_string_validated;
    dirty_the_stack();
    xr_log_failure(c, "xrBeginSession", XR_ERROR_SESSION_LOST);
    EXPECT_TRUE(xr_test_logged(log, "xr: xrBeginSession failed: XR_ERROR_SESSION_LOST (-17)"));
    c->xrResultToString = g_runtime_result_to_string;
    xr_destroy(c);
}

TEST_F(XrOpenxr, no_runtime_installed_is_kind_one) {
    // The system's loader with no runtime to find answers -51 itself.
    fake.env.set("XR_RUNTIME_JSON", (fake.folder / "absent.json").c_str());
    i32 kind = 0;
    EXPECT_EQ(xr_test_create({}, &kind), nullptr);
    EXPECT_EQ(kind, XR_CREATE_ERROR_NO_RUNTIME);
    EXPECT_TRUE(xr_test_logged(log, "xr: no OpenXR runtime is installed or active"));
}

TEST_F(XrOpenxr, absent_or_broken_loader) {
    i32 kind = 0;
    xr_loader_name_set("libqv_absent_openxr_loader.so.1");
    EXPECT_EQ(xr_test_create({}, &kind), nullptr);
    EXPECT_EQ(kind, XR_CREATE_ERROR_NO_RUNTIME);
    EXPECT_TRUE(xr_test_logged(log, "xr: libqv_absent_openxr_loader.so.1 not found; XR unavailable"));

    xr_loader_name_set(QV_XR_BROKEN_LOADER_NOPROC);
    EXPECT_EQ(xr_test_create({}, &kind), nullptr);
    EXPECT_EQ(kind, XR_CREATE_ERROR_FAILED);
    EXPECT_TRUE(
        xr_test_logged(log, std::string("xr: ") + QV_XR_BROKEN_LOADER_NOPROC + " exports no xrGetInstanceProcAddr"));

    log.lines.clear();
    xr_loader_name_set(QV_XR_BROKEN_LOADER);
    EXPECT_EQ(xr_test_create({}, &kind), nullptr);
    EXPECT_EQ(kind, XR_CREATE_ERROR_FAILED);
    for (const char* f :
         {"xrEnumerateApiLayerProperties", "xrEnumerateInstanceExtensionProperties", "xrCreateInstance"})
        EXPECT_TRUE(xr_test_logged(log, std::string("xr: loader function ") + f + " did not resolve")) << f;
}

// The fake opened as the loader: OpenXR 1.1 reaches it, and its own answers are not hidden.
TEST_F(XrOpenxr, openxr_1_1_and_1_0_extension_lists) {
    xr_loader_name_set(QV_XR_FAKE_RUNTIME);
    XrContext* c = xr_test_create({});
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(xr_api_version(c), 0x10001u);
    EXPECT_EQ(fake.last_of("api_version"), "1.1");
    std::string with_1_1 = fake.last_of("extensions");
    EXPECT_EQ(with_1_1,
              "XR_KHR_vulkan_enable2 XR_KHR_composition_layer_depth XR_KHR_convert_timespec_time XR_EXT_hand_tracking "
              "XR_EXT_hand_interaction XR_KHR_generic_controller");
    EXPECT_TRUE(xr_extension_enabled(c, "XR_KHR_generic_controller"));
    EXPECT_FALSE(xr_extension_enabled(c, "XR_EXT_local_floor"));
    xr_destroy(c);

    fake.set("api_minor_max", 0);
    log.lines.clear();
    c = xr_test_create({});
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(fake.calls("xrCreateInstance"), 3u);
    EXPECT_TRUE(xr_test_logged(log, "xr: runtime refuses OpenXR 1.1; retrying 1.0"));
    EXPECT_EQ(fake.last_of("extensions"),
              "XR_KHR_vulkan_enable2 XR_EXT_local_floor XR_KHR_composition_layer_depth XR_KHR_convert_timespec_time "
              "XR_EXT_hand_tracking XR_HTC_vive_cosmos_controller_interaction XR_EXT_hand_interaction "
              "XR_KHR_generic_controller");
    EXPECT_TRUE(xr_extension_enabled(c, "XR_EXT_local_floor"));
    xr_destroy(c);

    // A runtime that refuses both versions.
    fake.set("api_minor_max", -1);
    i32 kind = 0;
    log.lines.clear();
    EXPECT_EQ(xr_test_create({}, &kind), nullptr);
    EXPECT_EQ(kind, XR_CREATE_ERROR_FAILED);
    EXPECT_TRUE(xr_test_logged(log, "xr: xrCreateInstance failed (-4)"));
}

// A runtime whose second call counts more than the capacity it was given wrote no more than that:
// the system keeps its two views and its one blend mode.
TEST_F(XrOpenxr, lists_keep_no_more_than_the_capacity_given) {
    fake.set("count_overstated", 3);
    XrContext* c = xr_create(nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->view_count, 2u);
    EXPECT_TRUE(xr_test_logged(log, "xr: 1 environment blend modes, preferred 1, alpha blend not offered"));
    xr_destroy(c);
}

TEST_F(XrOpenxr, missing_instance_functions) {
    xr_loader_name_set(QV_XR_FAKE_RUNTIME);
    // A required core function: the instance is refused after every slot was tried.
    fake.set("missing.xrLocateSpace", 1);
    fake.set("missing.xrWaitFrame", 1);
    i32 kind = 0;
    EXPECT_EQ(xr_test_create({}, &kind), nullptr);
    EXPECT_EQ(kind, XR_CREATE_ERROR_FAILED);
    EXPECT_TRUE(xr_test_logged(log, "xr: instance function xrLocateSpace did not resolve"));
    EXPECT_TRUE(xr_test_logged(log, "xr: instance function xrWaitFrame did not resolve"));

    // An optional feature whose functions are absent loses only that feature.
    fake.reset();
    const char* names[] = {"XR_KHR_vulkan_enable2", "XR_FB_display_refresh_rate", "XR_EXT_performance_settings"};
    fake.set_extensions(names, 3);
    fake.set("missing.xrGetDisplayRefreshRateFB", 1);
    fake.set("missing.xrPerfSettingsSetPerformanceLevelEXT", 1);
    XrContext* c = xr_test_create({});
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(xr_extension_enabled(c, "XR_FB_display_refresh_rate"));
    EXPECT_FALSE(xr_extension_enabled(c, "XR_EXT_performance_settings"));
    EXPECT_NE(fake.last_of("extensions").find("XR_FB_display_refresh_rate"), std::string::npos);
    xr_destroy(c);
}

TEST_F(XrOpenxr, required_extensions_per_mode) {
    // No Vulkan binding offered: a graphics context cannot exist.
    const char* no_vulkan[] = {"XR_MND_headless", "XR_KHR_convert_timespec_time"};
    fake.set_extensions(no_vulkan, 2);
    i32 kind = 0;
    EXPECT_EQ(xr_test_create({}, &kind), nullptr);
    EXPECT_EQ(kind, XR_CREATE_ERROR_FAILED);
    EXPECT_TRUE(xr_test_logged(log, "xr: the runtime lacks required extension XR_KHR_vulkan_enable2"));

    // Headless needs the headless extension and the clock conversion, and never the graphics ones.
    XrCreateDesc headless = {};
    headless.headless = 1;
    XrContext* c = xr_test_create(headless);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(xr_gpu_binding(c), nullptr);
    EXPECT_EQ(fake.calls("xrGetVulkanGraphicsRequirements2KHR"), 0u);
    EXPECT_EQ(fake.last_of("extensions").find("vulkan"), std::string::npos);
    EXPECT_NE(c->xrConvertTimespecTimeToTimeKHR, nullptr);
    xr_destroy(c);

    const char* no_clock[] = {"XR_MND_headless", "XR_KHR_vulkan_enable2"};
    fake.set_extensions(no_clock, 2);
    log.lines.clear();
    EXPECT_EQ(xr_test_create(headless, &kind), nullptr);
    EXPECT_TRUE(xr_test_logged(log, "xr: the runtime lacks required extension XR_KHR_convert_timespec_time"));
}

TEST_F(XrOpenxr, runtime_names_that_are_meta) {
    struct Row {
        const char* name;
        bool meta;
    } table[] = {
        {"Oculus", true}, {"Meta XR Runtime", true}, {"UnMetaphoric", true}, {"meta lower", false}, {"Monado", false}};
    for (const Row& row : table) {
        fake.set_runtime_name(row.name);
        XrContext* c = xr_test_create({});
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(xr_runtime_is_meta(c), row.meta) << row.name;
        xr_destroy(c);
    }
}

// The runtime reports from a thread of its own; every line must still leave from the main thread.
TEST_F(XrOpenxr, debug_messages_are_logged_on_the_main_thread) {
    struct Seen {
        u32 lines = 0, off_main = 0;
    } seen;
    os_log_hook_set(nullptr, nullptr);  // the fixture's capture steps aside for this hook
    os_log_hook_set(
        [](const OsLogRecord* r, void* user) {
            Seen* s = (Seen*)user;
            if (std::string(r->message, r->length).find("openxr validation: VUID-xrGetInstanceProperties") != 0) return;
            s->lines++;
            s->off_main += !is_main_thread();
        },
        &seen);
    XrCreateDesc desc = {};
    desc.debug = 1;
    XrContext* c = xr_test_create(desc);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c->debug_messenger, 0u);
    EXPECT_TRUE(xr_validation_probe(c));
    EXPECT_EQ(seen.lines, 1u);
    EXPECT_EQ(seen.off_main, 0u);
    os_log_hook_set(nullptr, nullptr);
    os_log_hook_set(TestLogCapture::hook, &log);
    xr_destroy(c);
}

TEST_F(XrOpenxr, probe_without_debug_messenger_is_false) {
    XrContext* c = xr_test_create({});
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(xr_validation_probe(c));
    xr_destroy(c);
    EXPECT_FALSE(xr_validation_probe(nullptr));
}

}  // namespace
