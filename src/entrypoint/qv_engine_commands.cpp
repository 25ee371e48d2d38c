// qv_engine_commands.cpp: the engine's own console commands (GPU drills, the pixel-ratio cap, the frame-rate cap).
#include <string.h>

#include "app/app.h"
#include "engine/gpu/gpu.h"
#include "engine/qv_command_registry.h"
#include "entrypoint/qv_engine.h"
#include "entrypoint/qv_pacing.h"
#include "lib/string_builder.h"
#include "os/os_log.h"

// A number at the start of the text after blanks; text after it is ignored.
static bool command_number(const char* text, f32* out) {
    return cstr_parse_f32(text, out) == 1;
}

static void cmd_gpu_simulate_hang(QvCommandCall*, void*) {
    // The backend of this build has no fence to wait on: the drill has nothing to hang.
    QV_LOG_WARN("entrypoint", "command: gpu_simulate_hang needs a GPU");
}

static void cmd_gpu_capture(QvCommandCall* call, void*) {
    if (!qv_has_gpu() || !gpu_has_device()) {
        qv_command_fail(call, "gpu_capture: no gpu device");
        return;
    }
    QV_LOG_ERROR("entrypoint", "gpu_capture: this gpu backend has no capture support");
    qv_command_fail(call, "gpu_capture did not start; the log above says why");
}

static void cmd_gpu_remove_device(QvCommandCall*, void*) {
    QV_LOG_WARN("entrypoint", "command: gpu_remove_device needs a GPU");
}

static void cmd_max_dpr(QvCommandCall* call, void*) {
    f32 value = 0;
    if (!command_number(call->args, &value)) {
        QV_LOG_WARN("entrypoint", "max_dpr: expected a number, got '%'", call->args);
        return;
    }
    qv_set_max_dpr(value > 0 ? value : 0);
    QV_LOG_INFO("entrypoint", "command: max_dpr % -> %", value, qv_max_dpr());
}

static void cmd_frame_rate(QvCommandCall* call, void*) {
    f32 value = 0;
    if (!command_number(call->args, &value)) {
        QV_LOG_WARN("entrypoint", "frame_rate: expected a number, got '%'", call->args);
        return;
    }
    qv_set_frame_rate(value);
    f32 rate = 0, top = 0;
    qv_display_rates(&rate, &top);
    QV_LOG_INFO("entrypoint", "command: frame_rate % (display % Hz, highest %)", qv_frame_rate(), rate,
                top > rate ? top : rate);
}

void qv_engine_commands_register(void) {
    qv_command_register("gpu_simulate_hang", cmd_gpu_simulate_hang, nullptr);
    qv_command_register("gpu_capture", cmd_gpu_capture, nullptr);
    qv_command_register("gpu_remove_device", cmd_gpu_remove_device, nullptr);
    qv_command_register("max_dpr", cmd_max_dpr, nullptr);
    qv_command_register("frame_rate", cmd_frame_rate, nullptr);
}
