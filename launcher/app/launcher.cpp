// The launcher's application hooks: configuration, start-up on lane 0, and the frame (hashing on
// every lane, the stage machine on lane 0). The program built from this file is "ORVEL".
#include "app/app.h"
#include "engine/assets/assets.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/input/input_state.h"
#include "engine/ui/ui_system.h"
#include "launcher/la_base.h"
#include "launcher/la_patch.h"
#include "launcher/la_view.h"
#include "lib/lane_barrier.h"
#include "lib/thread_context.h"

const QvAppConfig qv_app_config = {
    .name = "ORVEL",
    .width = 1100,
    .height = 640,
};

const char* qv_app_help(void) {
    return "The launcher of Every Path Ends in Casmir: signs this PC up with a host's server, installs the\n"
           "build that server runs and starts the game.\n"
           "options:\n"
           "  --code <invite>       the invite code the host sent\n"
           "  --name <name>         the player's name (1 to 32 letters, digits, _ and -)\n"
           "  --play                start the game as soon as the build is ready\n"
           "  --home <folder>       the launcher's folder instead of the one in your user folder\n"
           "  --site <address>      the game's web site\n"
           "  --game-args <text>    words added to the game's command line";
}

void qv_app_register_types(void) {}

const QvHostMessageDecl* qv_app_host_messages(u32* count) {
    static const QvHostMessageDecl none[1] = {};
    *count = 0;
    return none;
}

u64 qv_app_host_schema_hash(void) {
    return 0;
}

void qv_app_host_message(QvApp* app, const HostMessage* message) {
    (void)app;
    (void)message;
}

u64 qv_app_state_size(void) {
    return LAUNCHER_STATE_SIZE;
}

static void quit_with(LauncherState* ls, u32 code) {
    qv_set_exit_code(code);
    qv_quit();
    ls->quit_requested = 0;
}

// Without a window there is no form to fill: the invite and the name come on the command line or
// the run ends once start-up (which may wait for the credential store) leaves it at the form.
static bool headless_without_form(LauncherState* ls) {
    if (!ls->options.headless || ls->state != LAUNCHER_WELCOME) return false;
    launcher_tell(ls, ls->stop_message[0] ? ls->stop_message
                                          : "Without a window the launcher needs --code <invite> and --name <name>.");
    quit_with(ls, 1);
    return true;
}

void qv_app_init(QvApp* app) {
    if (!is_main_thread()) return;
    LauncherState* ls = (LauncherState*)app->state;
    LauncherOptions* o = &ls->options;
    o->home = qv_arg_value("--home");
    o->site = qv_arg_value("--site");
    o->code = qv_arg_value("--code");
    o->name = qv_arg_value("--name");
    o->game_args = qv_arg_value("--game-args");
    o->play = qv_arg_flag("--play");
    o->headless = app->graphics == QV_GRAPHICS_NONE;
    o->argv0 = qv_arg_count() ? qv_arg_at(0) : nullptr;
    // Development setting: lets a loopback development host serve downloads over plain http.
    o->dev_loopback_http = qv_arg_flag("--dev-loopback-http");
    if (!launcher_state_init(ls)) {
        quit_with(ls, 1);
        return;
    }
    // The home folder and the lock come before the window's systems: a launcher that cannot
    // start shows its box at once instead of building a UI it will never draw.
    if (!launcher_startup(ls)) {
        quit_with(ls, 1);
        return;
    }
    if (!o->headless) {
        // The window's systems: the input snapshot the view reads, the asset system and the UI.
        ls->input = (InputState*)ls->alloc.alloc(ls->alloc.user, sizeof(InputState), 16, 1);
        *ls->input = input_state_init();
        AssetSystem* assets = asset_system_create(nullptr);
        ls->assets = assets;
        ls->ui = ui_create(nullptr, assets);
        // Below this size the layout would push controls (the Play button first) out of sight.
        qv_window_set_min_size(LAUNCHER_VIEW_MIN_WIDTH, LAUNCHER_VIEW_MIN_HEIGHT);
    }
    if (headless_without_form(ls)) return;
    if (ls->quit_requested) quit_with(ls, ls->exit_code);
}

// The window's background, cleared before the UI draws.
static const f32 LAUNCHER_CLEAR[4] = {0.0044008493f, 0.0033353134f, 0.0030185760f, 1.0f};

// Lane 0's share of a frame with a window: input, the stage machine, the clear, the view, the cursor.
static void launcher_window_frame(LauncherState* ls, QvApp* app) {
    UISystem* ui = (UISystem*)ls->ui;
    input_update(ls->input, &app->input, app->time);
    launcher_step(ls);
    GpuPassDesc pass = {};
    for (u32 i = 0; i < 4; i++) pass.clear_color[i] = LAUNCHER_CLEAR[i];
    pass.clear_depth = 1;
    gpu_begin_pass(&pass);
    gpu_end_pass();
    ui_begin_frame(ui, ls->input, app->dt);
    launcher_view(ls, app);
    ui_end_frame(ui);
    os_set_cursor((i32)ls->cursor);
    // While the launcher waits on the player and the window's picture stands, frames may be
    // skipped until the player acts or the caret blinks.
    if (launcher_waits_for_player(ls) && asset_system_is_idle((AssetSystem*)ls->assets)) qv_rest(ui_rest_seconds(ui));
}

void qv_app_frame(QvApp* app) {
    LauncherState* ls = (LauncherState*)app->state;
    if (!ls->arena) return;  // start-up ended early
    if (ls->assets) asset_system_tick((AssetSystem*)ls->assets);
    if (ls->ui) ui_generate_glyphs((UISystem*)ls->ui);
    launcher_hash_lanes(ls);
    LANE_SYNC();
    if (!is_main_thread()) return;
    if (ls->ui) {
        launcher_window_frame(ls, app);
    } else {
        u32 opening = ls->state == LAUNCHER_OPEN_KEY;
        launcher_step(ls);
        if (opening && headless_without_form(ls)) return;
    }
    // Without a window a busy launcher asks for frames at the engine's default rate.
    qv_set_busy(launcher_busy(ls));
    // A headless run without --play is done once the build is installed.
    if (ls->options.headless && ls->state == LAUNCHER_READY && !ls->play_when_ready) ls->quit_requested = 1;
    if (ls->quit_requested) quit_with(ls, ls->exit_code);
}
