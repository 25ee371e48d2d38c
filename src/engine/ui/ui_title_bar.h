// ui_title_bar.h: the window's own title bar when the window runs without the window manager's
// decorations: a strip across the top with the title on the left and minimise, maximise (or
// restore) and close buttons on the right, rebuilt every frame from the window's title-bar state;
// its caption and button rectangles go to the window (os_window_set_hit_regions), which moves,
// minimises, maximises and closes through the window manager.
// Callers: the UI's frame end (ui_finish_layout), while the UI draws to the window with its window
// frame on and the window's state asks for a title bar; tests.
// Threads: the UI frame's lane, which also pumps the window's messages.
// Never: keeps state of its own (hover is Weave's, against the previous layout); registers resize
// regions; allocates beyond 80 bytes of the thread's temporary memory a frame.
#pragma once

#include "engine/ui/weave/weave.h"
#include "os/os_window.h"

struct UISystem;

#define UI_TITLE_BUTTON_WIDTH 46.0f  // points
#define UI_TITLE_BAR_Z 32000

// Declares the title bar into the open layout and hands its regions to the window; nothing for a
// null UI or state or an uninitialised UI.
void ui_window_title_bar(UISystem* ui, const QvTitleBarState* state);
// One glyph element: w x h points, floating at its parent's centre moved by (dx, dy), letting the
// pointer through, filled with `fill`, outlined 1 point in `border` when its alpha is above 0, and
// turned `rotation` degrees about its centre. Colours are 0..255.
void ui_title_bar_glyph(const char* id, f32 w, f32 h, f32 dx, f32 dy, f32 rotation, const f32 fill[4],
                        const f32 border[4]);
