// qv_commands.h: scripted command runs. A script of timed steps ("<seconds>:<action>[:<args>]"
// separated by ";") drives the engine without a person: steps inject input into the frame's
// InputFrame as the platform would, resize the window, ask for screenshots, run registered
// console commands and quit. A run that never quits is ended 10 script seconds after its last
// activity with exit code 3; one with a step that names no registered command, or whose command
// reports failure, ends with exit code 1. The store holds as many steps as fit in 64 MiB; a
// script with more than there is room for is refused whole.
// Callers: the process entry (--commands loads the script text), the frame step (qv_commands_frame
// once per frame, before the application sees its input), tests.
// Threads: main thread only.
// Never: reads the script from a file or runs a shell; a step runs registered commands only, by
// name, with its argument text.
#pragma once

#include "engine/input/input_frame.h"

#define QV_SCRIPT_TEXT_SIZE 320u
#define QV_SCRIPT_NAME_SIZE 64u
#define QV_SCRIPT_ARGS_SIZE 256u
#define QV_SCREENSHOT_PATH_SIZE 512u
#define QV_SCRIPT_IDLE_SECONDS 10.0f
#define QV_SCRIPT_NO_QUIT_EXIT_CODE 3u
#define QV_SCRIPT_FAILED_EXIT_CODE 1u

enum QvScriptKind {
    QV_SCRIPT_TOUCH_START = 0,
    QV_SCRIPT_TOUCH_MOVE = 1,
    QV_SCRIPT_TOUCH_END = 2,
    QV_SCRIPT_KEY_DOWN = 3,
    QV_SCRIPT_KEY_UP = 4,
    QV_SCRIPT_SCROLL = 5,
    QV_SCRIPT_PAD_DOWN = 6,
    QV_SCRIPT_PAD_UP = 7,
    QV_SCRIPT_PAD_STICK = 8,
    QV_SCRIPT_PAD_TRIGGER = 9,
    QV_SCRIPT_TYPE = 10,
    QV_SCRIPT_TEXT_INPUT_TYPE = 11,
    QV_SCRIPT_SCREENSHOT = 12,
    QV_SCRIPT_RESIZE = 13,
    QV_SCRIPT_QUIT = 14,
    QV_SCRIPT_COMMAND = 15,  // "help" or a registered command
};

struct QvScriptStep {
    f32 time;  // script seconds at which the step is due
    u32 kind;  // QvScriptKind
    u32 done;
    f32 x, y;
    i32 index;  // key code, pad button bit or side (0 left, 1 right); -1 when unrecognised
    char text[QV_SCRIPT_TEXT_SIZE];
    u32 screenshot_mode;  // 0 plain, 1 full, 2 N given
    u32 screenshot_n;
    char command[QV_SCRIPT_NAME_SIZE];
    char args[QV_SCRIPT_ARGS_SIZE];
    u32 status;  // the command's target status: 0 nothing reported, 1 found, 2 not found
    u32 typed;   // bytes of text already typed
};

// What one frame of the step runner did.
struct QvCommandsStepOut {
    u32 screenshot;  // a screenshot step ran
    u32 quit;        // a quit step ran
    u32 blocked;     // a step held the script clock this frame
};

// Makes the script store ("qv: scripted commands") on the first call; nothing afterwards. Every
// other call here makes it too when it is missing.
void qv_commands_init(void);
// Replaces the store's steps with the script's.
void qv_commands_load(const char* script, f32 base_time);
// Adds the script's steps after the existing ones.
void qv_commands_append(const char* script, f32 base_time);
void qv_commands_parse(const char* script, f32 base_time);
u32 qv_commands_active(void);
bool qv_commands_script_has(const char* script, const char* action);
// A scratch buffer of at least max(bytes, 16384) bytes, kept apart from the store; what it held is
// not kept when it grows. Null when the system gives no memory.
void* qv_commands_scratch(u64 bytes);
void qv_commands_list(void);
void qv_commands_step(QvCommandsStepOut* out, InputFrame* frame, f32 engine_time, u32 frame_number, u32 width,
                      u32 height, f32 dpr);
// The per-frame driver: runs the due steps into `frame`, carries out screenshots and quits, and
// ends a run that has no quit.
void qv_commands_frame(InputFrame* frame, f32 engine_time, u32 frame_number, u32 width, u32 height, f32 dpr);

// The steps in store order (tests and tools).
u32 qv_commands_step_count(void);
const QvScriptStep* qv_commands_step_at(u32 index);

void qv_screenshot_set_path(const char* path);
void qv_screenshot_set_default_path(const char* path);
void qv_screenshot_set_mode(u32 mode, u32 n);
const char* qv_screenshot_path(void);
u32 qv_screenshot_mode(void);
u32 qv_screenshot_n(void);
void qv_commands_set_busy(u32 screenshot_busy, u32 encode_pending);
void qv_commands_set_replay_active(u32 active);
bool qv_commands_quit_requested(void);
