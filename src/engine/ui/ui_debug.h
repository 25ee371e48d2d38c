// ui_debug.h: the UI's debug snapshot of the last finished layout and the test commands that
// scripted runs use to find elements by id or text, move the pointer there and dump what was
// drawn: "dump_ui", "touch_move_to", "move_to_text", "move_to_value" and "ui_quad_programs".
// Callers: ui_finish_layout (the snapshot, every frame), the command registry (the handlers,
// registered by ui_create), tests.
// Threads: the main lane; the snapshot is one process-wide record for all UI systems.
// Never: moves the pointer except through the frame's InputFrame; adds a 21st event to a frame.
#pragma once

#include "engine/qv_command_registry.h"
#include "engine/ui/weave/weave.h"
#include "lib/string_builder.h"

// One render command of the last finished layout.
struct UIDebugRecord {
    u32 id;
    i16 z_index;
    f32 x, y, width, height;  // pixels
    f32 font_size;
    const char* text;
    u32 text_length;
    u32 kind;  // Weave_RenderCommandType
    u32 font_id;
    f32 rotation;  // radians
    f32 fg[4];     // 0..255
    f32 bg[4];
    f32 border[4];
    f32 border_between;
    f32 radius[4];
};

struct UITextQuery {
    String text;
    u32 exact;
    u32 has_index;
    i32 index;
};

void ui_debug_snapshot(const Weave_RenderCommandArray* commands);
u32 ui_debug_record_count(void);
const UIDebugRecord* ui_debug_record(u32 index);
// Record indexes topmost first.
const u32* ui_debug_order(void);

void ui_inject_pointer_move(QvCommandCall* call, f32 x, f32 y);
// Record index of the query's match, or -1; the number of matches out.
i32 ui_snapshot_find_text(const UITextQuery* query, u32* match_count, i32* index_out);
u32 ui_value_row_target(const char* label, f32* x, f32* y);
// Writes the snapshot as text lines; 0 (and an ERROR line) when the file could not be written.
u32 ui_dump_ui(const char* path);

void ui_command_dump_ui(QvCommandCall* call, void* user);
void ui_command_touch_move_to(QvCommandCall* call, void* user);
void ui_command_move_to_text(QvCommandCall* call, void* user);
void ui_command_move_to_value(QvCommandCall* call, void* user);
void ui_command_quad_programs(QvCommandCall* call, void* user);
