// ui_ids.cpp: element id forms, their printed names, the report sets and Weave's error handler.
#include "engine/ui/ui_ids.h"

#include <string.h>

#include "engine/ui/ui_system.h"
#include "lib/fmt.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

// Makes element ids by hashing a name with an index and a seed, and turns ids back into readable
// text for error reports. Printing works by hashing the stored name again under each known form
// and seeing which one reproduces the id. The error handler sends duplicate ids and clamped skews
// through sets that let each id be reported once, then formats the message in the thread's
// temporary arena. Those sets live in the UISystem and allocate from its heap.
static Weave_String ui_weave_string(const char* name) {
    // Borrows name: only its pointer and length are stored, so the characters must outlive
    // whatever reads the string later.
    return Weave_String{false, (i32)strlen(name), name};
}

Weave_ElementId ui_id(const char* name) {
    return Weave__HashString(ui_weave_string(name), 0, 0);
}

// The seed keeps indexed ids apart from plain ones: with seed 0, ui_idi("Row", 0) would hash
// exactly as ui_id("Row").
Weave_ElementId ui_idi(const char* name, u32 index) {
    return Weave__HashString(ui_weave_string(name), index, UI_IDI_SEED);
}

Weave_ElementId ui_id_scoped(Weave_ElementId parent, const char* name) {
    return Weave__HashString(ui_weave_string(name), 0, parent.id);
}

// Mixing the seed into the parent's id does for children what it does at the top level: index 0
// differs from ui_id_scoped with the same parent and name.
Weave_ElementId ui_idi_scoped(Weave_ElementId parent, const char* name, u32 index) {
    return Weave__HashString(ui_weave_string(name), index, parent.id ^ UI_IDI_SEED);
}

String ui_id_name(Weave_ElementId id, Allocator* allocator) {
    Weave_String name = id.stringId;
    if (name.length <= 0) return string_fmt(allocator, "<anonymous 0x%>", FMT_ARGS(fmt_arg_hex(id.id)));
    String text = string_make(name.chars, (u32)name.length);
    // The forms are tried from plain to indexed. An id matching neither was hashed with some other
    // seed, which cannot be recovered from the hash, so it prints as parent-scoped.
    if (Weave__HashString(name, 0, 0).id == id.id)
        return string_fmt(allocator, "ui_id(\"%\")", FMT_ARGS(fmt_arg_string(text)));
    if (Weave__HashString(name, id.offset, UI_IDI_SEED).id == id.id)
        return string_fmt(allocator, "ui_idi(\"%\", %)", FMT_ARGS(fmt_arg_string(text), id.offset));
    return string_fmt(allocator, "\"%\"[%] (parent-scoped)", FMT_ARGS(fmt_arg_string(text), id.offset));
}

// Cannot clash with a stored entry in practice, as that would need position 0xFFFFFFFF in the high
// half.
static const u64 ui_empty_bucket = ~0ull;

// Linear probing without a duplicate check. The bucket count must be a power of two for the mask
// to work, and a bucket must be free or the loop never ends; ui_report_once grows the table
// beforehand.
static void ui_report_set_place(UIReportSet* set, u32 hash, u32 position) {
    u32 mask = set->bucket_count - 1;
    for (u32 i = hash & mask;; i = (i + 1) & mask) {
        if (set->buckets[i] == ui_empty_bucket) {
            set->buckets[i] = (u64)hash | (u64)position << 32;
            return;
        }
    }
}

static void ui_report_set_buckets(Allocator* allocator, UIReportSet* set, u32 count) {
    u64* old = set->buckets;
    u32 old_count = set->bucket_count;
    set->buckets = (u64*)allocator->alloc(allocator->user, (u64)count * sizeof(u64), 8, 0);
    memset(set->buckets, 0xFF, (u64)count * sizeof(u64));
    set->bucket_count = count;
    for (u32 i = 0; i < old_count; i++) {
        // The low half of an entry is the full hash and the high half its position in ids, so
        // rehashing needs no look at the ids themselves.
        if (old[i] != ui_empty_bucket) ui_report_set_place(set, (u32)old[i], (u32)(old[i] >> 32));
    }
    if (old) allocator->free(allocator->user, old);
}

// Open addressing over a list of ids, with the id serving as its own hash. The set must start
// zeroed: a null bucket pointer triggers the first allocation.
u32 ui_report_once(Allocator* allocator, UIReportSet* set, u32 id) {
    if (!set->buckets) {
        ui_report_set_buckets(allocator, set, 64);
        set->capacity = 32;
        set->ids = (u32*)allocator->alloc(allocator->user, 32 * sizeof(u32), 4, 0);
        set->count = 0;
    }
    u32 mask = set->bucket_count - 1;
    for (u32 i = id & mask; set->buckets[i] != ui_empty_bucket; i = (i + 1) & mask) {
        u64 b = set->buckets[i];
        if ((u32)b == id && set->ids[(u32)(b >> 32)] == id) return 0;
    }
    // Keeps the table at most half full, so probes find an empty bucket. With 64 buckets the 32nd
    // id still fits (64 < 64 is false), while the 33rd doubles the table to 128.
    if (set->bucket_count < 2 * set->count + 2) ui_report_set_buckets(allocator, set, set->bucket_count * 2);
    if (set->count == set->capacity) {
        set->ids = (u32*)allocator->realloc(allocator->user, set->ids, (u64)set->capacity * 2 * sizeof(u32), 0);
        set->capacity *= 2;
    }
    set->ids[set->count] = id;
    ui_report_set_place(set, id, set->count);
    set->count++;
    return 1;
}

static void ui_duplicate_id_report(UISystem* ui, const Weave_ErrorData* e) {
    if (ui && !ui_report_once(&ui->heap, &ui->duplicate_reports, e->elementId.id)) return;
    // Every string below lives in the temporary arena, so the scope may end only after the log
    // call has consumed them.
    Arena* arena = thread_temp_arena();
    TempScope scope = temp_scope_begin(arena);
    Allocator a;
    arena_allocator(&a, arena);
    String name = ui_id_name(e->elementId, &a);
    String other = ui_id_name(e->otherElementId, &a);
    String where = string_make("", 0);
    if (e->sourceFile && e->otherSourceFile) {
        where = string_fmt(&a, " at %:%, first at %:%",
                           FMT_ARGS(e->sourceFile, e->sourceLine, e->otherSourceFile, e->otherSourceLine));
    } else if (e->sourceFile) {
        where = string_fmt(&a, " at %:%", FMT_ARGS(e->sourceFile, e->sourceLine));
    }
    // Equal printed names mean the same declaration was made twice. Different names under one id
    // mean their hashes collided, which needs a rename rather than an index.
    if (string_eq(name, other)) {
        QV_LOG_ERROR("ui",
                     "ui: duplicate id 0x% % declared twice in one frame%; the second is hit-tested and scrolled as "
                     "the first, give it a distinct name or index",
                     fmt_arg_hex(e->elementId.id), fmt_arg_string(name), fmt_arg_string(where));
    } else {
        QV_LOG_ERROR("ui", "ui: id hash collision 0x%: % and % hash to the same id%; rename one",
                     fmt_arg_hex(e->elementId.id), fmt_arg_string(name), fmt_arg_string(other), fmt_arg_string(where));
    }
    temp_scope_end(scope);
}

void ui_weave_error(Weave_ErrorData error) {
    UISystem* ui = (UISystem*)error.userData;
    if (error.errorType == WEAVE_ERROR_TYPE_DUPLICATE_ID) {
        ui_duplicate_id_report(ui, &error);
        return;
    }
    if (error.errorType == WEAVE_ERROR_TYPE_SKEW_CLAMPED) {
        // A set separate from the duplicates, so an element reported for one problem can still be
        // reported for the other.
        if (ui && !ui_report_once(&ui->heap, &ui->skew_reports, error.elementId.id)) return;
        Arena* arena = thread_temp_arena();
        TempScope scope = temp_scope_begin(arena);
        Allocator a;
        arena_allocator(&a, arena);
        QV_LOG_WARN("ui", "ui: % declares a skew of 90 degrees or more; clamped to %",
                    fmt_arg_string(ui_id_name(error.elementId, &a)), 89.9);
        temp_scope_end(scope);
        return;
    }
    // Other error types are logged on each occurrence. A negative length becomes 0 here instead of
    // wrapping to a huge unsigned count.
    QV_LOG_ERROR("ui", "weave: type=% text=%", (u32)error.errorType,
                 fmt_arg_bytes(error.errorText.chars, (u32)(error.errorText.length > 0 ? error.errorText.length : 0)));
}
