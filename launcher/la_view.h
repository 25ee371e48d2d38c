// la_view.h: the launcher's window: one immediate-mode layout declared every frame between the
// UI's frame start and end: the game's title, the welcome form (invite and name fields, Enter
// Casmir) while the launcher waits for them, and along the bottom a dock with the status line, the
// progress bar and one button (Play, or Try again after a stop). The view reads the launcher's
// state, calls the stage machine's entries when a button is clicked or Enter is typed into a field,
// and chooses the frame's mouse cursor.
// Callers: the application's frame hook on lane 0 (only with a window); the launcher's tests.
// Threads: lane 0, after the frame's all-lane barrier.
// Never: keeps anything past the frame but the two text buffers, the three button states and the
// cursor; fires a button whose press began elsewhere; cuts what is typed or pasted into a field (a
// code or a name comes with blanks around it, which the form's check drops, so a limit on the
// field's bytes would cut the code's or the name's end instead).
#pragma once

#include "engine/ui/weave/weave.h"
#include "launcher/la_base.h"

struct QvApp;

// The smallest window, in points, that holds every control of every stage: the title beside the
// welcome card, and the dock with its button below them (the window's default is 1100 x 640).
#define LAUNCHER_VIEW_MIN_WIDTH 1080u
#define LAUNCHER_VIEW_MIN_HEIGHT 540u

// Colours, red, green, blue, alpha from 0 to 255.
struct LauncherColor {
    f32 r, g, b, a;
};

// The whole window and its actions; once a frame.
void launcher_view(LauncherState* ls, const QvApp* app);
void launcher_view_welcome(LauncherState* ls, const QvApp* app);
void launcher_view_status(LauncherState* ls);
void launcher_view_progress(LauncherState* ls, const QvApp* app);
// One button; 1 when it was clicked this frame (pressed and released on it, not disabled).
u32 launcher_button(LauncherState* ls, const char* id, const char* label, ButtonAnim* anim, f32 width, f32 height,
                    f32 label_size, u32 disabled);
// One text field; 1 when Enter was pressed in it.
u32 launcher_text_field(LauncherState* ls, const QvApp* app, UITextBuffer* buf, u32 field, const char* placeholder);
void launcher_caption(const char* text);
// 0 to 1, or -1 when the stage has no measure (the bar sweeps).
f32 launcher_progress_fraction(const LauncherState* ls);
Weave_String weave_string_of(const char* text);
// a for t <= 0, b for t >= 1, else each component a + (b - a) t truncated toward zero and kept to
// its low 8 bits.
LauncherColor color_lerp(LauncherColor a, LauncherColor b, f32 t);
