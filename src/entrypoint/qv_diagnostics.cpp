// The engine's report session: crash arming, telemetry, crash and report uploads.
#include "entrypoint/qv_diagnostics.h"

#include "app/app.h"
#include "engine/gpu/gpu.h"
#include "lib/diag/crash_report.h"
#include "lib/diag/crash_upload.h"
#include "lib/diag/report.h"
#include "lib/diag/telemetry.h"
#include "lib/diag/telemetry_id.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_crash.h"

namespace {

// Keeps one report session in a single global, which start fills, the frame call pumps and stop
// empties. Arming comes first and apart from the session: it only hands build and application
// facts to a pending crash report. Start always runs stop before it creates clients, so a second
// start replaces the session instead of leaking it. Crash and report clients may end early during
// a frame, while the telemetry client lasts until stop.
struct Diagnostics {
    TelemetryClient* telemetry;
    CrashUploader* crashes;
    ReportClient* reports;
    GpuAdapterInfo adapter;
};

Diagnostics g_diag;
// Kept outside g_diag so that the reset in stop does not lose it: a restarted session uses the
// same address.
char g_endpoint[512];  // "" keeps the build's address

const char* game_title(void) {
    const char* title = build_game_title();
    return title[0] ? title : qv_app_name();
}

// Without a window, the GPU and window fields stay zeroed and neither the GPU nor the application
// is asked.
void app_info(ReportAppInfo* info, bool with_window) {
    *info = ReportAppInfo{};
    info->kind = REPORT_APP_GAME_DEV;
    info->engine_version = qv_engine_version();
    info->game_title = game_title();
    info->bundle_id = build_bundle_id();
    if (!with_window) return;
    gpu_adapter_info(&g_diag.adapter);
    info->gpu_vendor = g_diag.adapter.vendor_name;
    info->gpu_name = g_diag.adapter.name;
    info->gpu_driver = g_diag.adapter.driver_version;
    const QvApp* app = qv_app_get();
    if (app) {
        // Clamped before narrowing: a width of 70000 would otherwise wrap to 4464.
        info->window_width = (u16)(app->width > 65535 ? 65535 : app->width);
        info->window_height = (u16)(app->height > 65535 ? 65535 : app->height);
        f32 ratio = app->render_dpr > 0 ? app->render_dpr : 1.0f;
        // Adding 0.5 rounds to the nearest percent: 1.999 gives 200, not 199.
        info->pixel_ratio_percent = (u16)(ratio * 100.0f + 0.5f);
    }
}

}  // namespace

void qv_diagnostics_arm(void) {
    if (!crash_report_pending()) return;
    ReportBuildInfo build = {REPORT_BUILD_DEV, 0, 0, telemetry_machine_id()};
    ReportAppInfo info;
    app_info(&info, false);
    crash_report_set_facts(&build, &info);
}

void qv_report_session_set_endpoint(const char* base_url) {
    cstr_copy(g_endpoint, base_url ? base_url : "", sizeof g_endpoint);
}

void qv_report_session_start(const char* token) {
    qv_report_session_stop(0);
    const char* base = g_endpoint[0] ? g_endpoint : nullptr;
    TelemetryDesc desc = {};
    desc.token = token;
    desc.base_url = base;
    desc.enabled = telemetry_allowed(0) && !build_telemetry_off();
    g_diag.telemetry = telemetry_create(&desc);
    ReportAppInfo info;
    app_info(&info, true);
    telemetry_set_app_info(g_diag.telemetry, &info);
    // Null is tested before the length is taken.
    if (token && cstr_len(token) == 64) {
        os_crash_set_upload(base ? base : diag_default_base_url(), token);
        // The uploader gets the telemetry client only when that is enabled, and null otherwise.
        CrashUploadDesc crash = {base, token, telemetry_enabled(g_diag.telemetry) ? g_diag.telemetry : nullptr,
                                 nullptr};
        g_diag.crashes = crash_report_init(&crash);
    }
    if (token && token[0]) g_diag.reports = report_client_create(base, token, nullptr);
}

void qv_report_session_restart(const char* token) {
    QV_ASSERTF(is_main_thread(), "qv_report_session_restart: main thread only");
    qv_report_session_stop(0);
    qv_report_session_start(token);
}

TelemetryClient* qv_report_session(void) {
    return g_diag.telemetry;
}

void qv_diagnostics_frame(void) {
    if (!g_diag.telemetry) return;
    telemetry_pump(g_diag.telemetry);
    // The two results have opposite senses: nonzero ends the crash uploader, zero ends the report
    // client. Clearing the pointer keeps later frames and stop from using a closed client.
    if (g_diag.crashes && crash_report_send_step(g_diag.crashes)) {
        crash_report_shutdown(g_diag.crashes);
        g_diag.crashes = nullptr;
    }
    if (g_diag.reports && !report_client_pump(g_diag.reports)) {
        report_shutdown(g_diag.reports);
        g_diag.reports = nullptr;
    }
}

void qv_report_session_stop(i32 flag) {
    // The uploader may hold the telemetry client, so it closes before that is destroyed.
    crash_report_shutdown(g_diag.crashes);
    report_shutdown(g_diag.reports);
    if (g_diag.telemetry) {
        // The end record must exist before the flush, and the flush needs a live client.
        telemetry_session_end(g_diag.telemetry, flag);
        telemetry_flush(g_diag.telemetry);
        telemetry_destroy(g_diag.telemetry);
    }
    // Cleared pointers make a repeated stop skip the telemetry steps.
    g_diag = Diagnostics{};
}
