// ui_ids.h: element ids as UI code writes them (ui_id, ui_idi and their parent-scoped forms), ids
// printed back in that form, the once-per-id report sets, and the handler that turns Weave's error
// reports into log lines with readable ids and source positions.
// Callers: widgets and application code (ids), ui_create and the surface layout context (the
// handler, with the UISystem as user data), the test commands (touch_move_to builds ids).
// Threads: the lane that builds the layout; the sets are not locked.
// Never: reports the same duplicate id or skewed element twice in a UI's life (without a UISystem
// every report is logged).
#pragma once

#include "engine/ui/weave/weave.h"
#include "lib/memory.h"
#include "lib/string_builder.h"

struct UIReportSet;

#define UI_IDI_SEED 0x9E3779B9u

Weave_ElementId ui_id(const char* name);
Weave_ElementId ui_idi(const char* name, u32 index);
Weave_ElementId ui_id_scoped(Weave_ElementId parent, const char* name);
Weave_ElementId ui_idi_scoped(Weave_ElementId parent, const char* name, u32 index);
// The id as it was written: ui_id("Save"), ui_idi("Row", 3), "Name"[2] (parent-scoped) or
// <anonymous 0xff>.
String ui_id_name(Weave_ElementId id, Allocator* allocator);
// 1 the first time the id enters the set, 0 when it is there already.
u32 ui_report_once(Allocator* allocator, UIReportSet* set, u32 id);
void ui_weave_error(Weave_ErrorData error);
