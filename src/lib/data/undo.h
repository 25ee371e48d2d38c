// undo.h: undo histories. Edits are recorded as steps with a before and an after state and are
// undone and redone group by group. Step data lives in one ring of bytes of fixed size and the
// steps in a fixed table; when either is full the oldest groups are forgotten, so a history never
// grows past its budget. Values are addressed by an UndoTarget (a pointer, or a container's
// operations and two keys that find the value again at undo time, after it may have moved).
// Callers: the command registry (a group around each undoable command), editors and tools.
// Threads: a history is used by one thread at a time; applying steps writes into the edited
// values, which must not race with their other writers.
// Never: allocates per step beyond the fixed ring and table (captured values excepted, which use
// the capture arena), keeps the address of text a step recorded (reflected values are kept as
// snapshots that hold their texts' bytes), or records a step between a begin and its end.
//
// Usage:
//   undo_group_begin(h);
//   undo_begin_value(h, target, type, value); ... edit the value ...; undo_end_value(h);
//   undo_group_end(h);
//   undo_undo(h); undo_redo(h);
#pragma once

#include "lib/base.h"
#include "lib/memory.h"
#include "lib/string_builder.h"

struct Allocator;
struct Arena;
struct TypeDesc;

// A container's operations on the values it holds under two keys.
struct UndoTargetOps {
    void* (*get)(void* user, u64 key1, u64 key2);  // the value, or null when it does not exist
    void (*set)(void* user, u64 key1, u64 key2, const void* bytes, u32 size);  // write or create
    void (*remove)(void* user, u64 key1, u64 key2);
};

struct UndoTarget {
    u32 use_ops;  // 1: found through ops, user and the keys; 0: ptr
    void* ptr;
    const UndoTargetOps* ops;
    void* user;
    u64 key1;
    u64 key2;
};

// Creation settings; 0 or null picks the default.
struct UndoHistoryDesc {
    Allocator* alloc;   // null: the history's own arena
    u64 arena_reserve;  // own arena: 2 MiB
    u64 arena_commit;   // own arena: 64 KiB steps
    u32 ring_size;      // bytes of step data: 131072
    u32 step_capacity;  // steps: 256
    u64* selection;     // where selection steps restore their ids
    u32* selection_count;
    u32 selection_capacity;
    Allocator* fallback;  // restored texts of reflected values: the history's allocator
};

enum UndoStepKind {
    UNDO_STEP_VALUE = 0,      // reflection snapshots of one value
    UNDO_STEP_SELECTION = 1,  // u32 n, then n u64 ids
    UNDO_STEP_ELEMENTS = 2,   // per element: u64 key1, u64 key2, the bytes padded to 4
    UNDO_STEP_CAPTURE = 3,    // u32 n, then per value: keys, u32 size, u32 present, bytes padded to 4
    UNDO_STEP_CUSTOM = 4,     // the caller's bytes
};

struct UndoRingState {
    u32 head;
    u32 used;
    u64 freed_total;
};

// Allocations of n bytes take 4 + n rounded up to 4 (a u32 n, then the bytes), freed strictly
// oldest first; a u32 0 marks where an allocation wrapped to the start.
struct UndoRing {
    u8* base;
    u32 size;
    u32 tail;  // oldest allocation
    u32 head;  // next write
    u32 used;
    u64 freed_total;  // bytes freed since creation
};

struct UndoStep {
    u32 kind;  // UndoStepKind
    UndoTarget target;
    const TypeDesc* type;  // kind 0
    u32 before_size;
    u32 after_size;
    u32 count;         // kinds 2 and 3
    u32 element_size;  // kind 2
    u8* before;
    u8* after;
    UndoRingState ring;  // right after this step's data was stored
    String label;
    u32 group;
};

struct UndoCaptured {
    UndoTarget target;
    u32 size;
    u32 present;
    u8* saved;  // in the capture arena; null when absent or empty
};

struct UndoHistory {
    Allocator* alloc;
    Arena* own_arena;  // made when no allocator was given
    Allocator own_alloc;
    Allocator* fallback;
    UndoRing ring;
    UndoStep* steps;
    u32 capacity;
    u32 start;   // table index of the oldest step
    u32 count;   // steps stored
    u32 cursor;  // steps applied; cursor .. count - 1 can be redone
    u32 group_depth;
    u32 open_group;
    u32 last_group;
    String label;  // for the next step
    // The pending value edit.
    u32 value_pending;
    UndoTarget value_target;
    const TypeDesc* value_type;
    u8* value_before;
    u32 value_before_size;
    UndoRingState value_saved;
    // The pending element edit.
    u32 elements_pending;
    UndoTarget elements_target;  // ops and user of the container
    u32 elements_count;
    u32 element_size;
    u8* elements_before;
    u32 elements_before_size;
    UndoRingState elements_saved;
    // The capture.
    u32 capture_open;
    UndoCaptured* captured;
    u32 captured_count;
    u32 captured_capacity;
    Arena* capture_arena;
    // Selection steps restore into these.
    u64* selection;
    u32* selection_count;
    u32 selection_capacity;
    // What was applied last.
    String applied_label;
    UndoTarget applied_target;
    u32 applied_was_undo;  // 1 undo, 0 redo
    u32 applied_count;
};

UndoHistory* undo_history_create(const UndoHistoryDesc* desc);
// Releases the history's own arena and its capture arena; a history made on a caller's allocator
// leaves its memory to that allocator.
void undo_history_destroy(UndoHistory* history);

// Nested groups share the outermost group's id; ids start at 1.
void undo_group_begin(UndoHistory* history);
void undo_group_end(UndoHistory* history);
// The group of the step just before the cursor, 0 when nothing is applied.
u32 undo_newest_step_id(const UndoHistory* history);
// The label of the next value or capture step.
void undo_set_label(UndoHistory* history, String label);
i32 undo_can_undo(const UndoHistory* history);
i32 undo_can_redo(const UndoHistory* history);

// A reflected value: the before snapshot at begin, the after snapshot and the step at end (1 when
// a step was recorded; nothing when the value did not change).
void undo_begin_value(UndoHistory* history, UndoTarget target, const TypeDesc* type, const void* value);
i32 undo_end_value(UndoHistory* history);
void undo_cancel_value(UndoHistory* history);

// Elements of one container (targets give the keys; the first its ops and user) with their
// current bytes; a step at end when one that still exists changed.
void undo_begin_elements(UndoHistory* history, const UndoTarget* targets, u32 count, const void* bytes,
                         u32 element_size);
void undo_end_elements(UndoHistory* history);
void undo_cancel_elements(UndoHistory* history);

// Values of one container captured as they are, recorded at end when any appeared, vanished or
// changed.
void undo_capture_begin(UndoHistory* history);
void undo_capture_add(UndoHistory* history, UndoTarget target, u32 size);
i32 undo_capture_changed(const UndoHistory* history);
void undo_capture_end(UndoHistory* history);
void undo_capture_cancel(UndoHistory* history);

void undo_record_selection(UndoHistory* history, const u64* before, u32 before_count, const u64* after,
                           u32 after_count);
// 0 for missing data or zero sizes, or when there is no room.
i32 undo_record_custom(UndoHistory* history, UndoTarget target, String label, const void* before, u32 before_size,
                       const void* after, u32 after_size);

// One whole group, or one step.
void undo_undo(UndoHistory* history);
void undo_redo(UndoHistory* history);
void undo_undo_step(UndoHistory* history);
void undo_redo_step(UndoHistory* history);
