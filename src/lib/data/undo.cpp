// Undo histories: the ring of step data, the step table, recording and applying steps.
#include "lib/data/undo.h"

#include <string.h>

#include "lib/data/reflect_clone.h"
#include "lib/memory.h"
#include "os/os_assert.h"

#define UNDO_DEFAULT_RING 131072u
#define UNDO_DEFAULT_STEPS 256u
// The arena is reset whenever a capture begins, so this is the space for the copies of a single
// capture, not for the history as a whole.
#define UNDO_CAPTURE_RESERVE QV_MB(1)
#define UNDO_CAPTURE_COMMIT QV_KB(64)

// In 64 bits: a size near 4 GiB rounded in 32 would wrap to a few bytes and pass the room checks.
static u64 pad4(u64 n) {
    // Adding 3 and clearing the low two bits rounds up: 5 becomes 8, and 8 stays 8.
    return (n + 3) & ~3ull;
}

// ---- Ring ----

static UndoRingState ring_state(const UndoRing* r) {
    // The tail is left out on purpose: freeing old blocks moves it for good, and ring_rollback
    // works out from freed_total how much was freed after the state was taken.
    return UndoRingState{r->head, r->used, r->freed_total};
}

static void store_u32(u8* p, u32 v) {
    memcpy(p, &v, 4);
}

static u32 load_u32(const u8* p) {
    u32 v;
    memcpy(&v, p, 4);
    return v;
}

// With write false only the bookkeeping moves: a trial that leaves the ring's bytes alone.
static u8* ring_alloc(UndoRing* r, u32 n, bool write) {
    // The size prefix is part of the allocation: 5 bytes take pad4(9) = 12.
    u64 t = pad4(4ull + n);
    if ((u64)r->size - r->used < t) return nullptr;
    // An empty ring starts over at its base: left where the last freed allocation ended, a block
    // longer than either side of that point would not fit although the whole ring is free.
    if (r->used == 0) r->head = r->tail = 0;
    // With the head behind the tail, the check above already limits t to the gap between them.
    // With the head ahead of the tail, this is the free piece up to the ring's end.
    if ((u64)r->size - r->head >= t) {
        u8* at = r->base + r->head;
        if (write) store_u32(at, n);
        // A block that ends exactly at the ring's end puts the head back to 0, so the head stays
        // below size and the next prefix is written inside the ring.
        r->head = (u32)(r->head + t == r->size ? 0 : r->head + t);
        r->used += (u32)t;
        return at + 4;
    }
    u32 rest = r->size - r->head;
    // A block may not be split, so wrapping also uses up the bytes left at the end. With size 100,
    // tail 40, head 80 and t 24, rest is 20 and the 60 free bytes cover 44: the block goes to
    // 0..24 and used grows from 40 to 84.
    if ((u64)r->size - r->used < t + rest) return nullptr;
    if (rest >= 4 && write) store_u32(r->base + r->head, 0);  // wrap marker
    r->used += rest;
    if (write) store_u32(r->base, n);
    r->head = (u32)t;
    r->used += (u32)t;
    return r->base + 4;
}

static void ring_free_oldest(UndoRing* r) {
    if (r->used == 0) return;
    u32 rest = r->size - r->tail;
    // The tail stands where an allocation wrapped: the unused end is released first and the oldest
    // block is then the one at the base. A block of 0 bytes would store the same word as the
    // marker, so allocations must hold at least one byte.
    if (rest < 4 || load_u32(r->base + r->tail) == 0) {
        r->used -= rest;
        r->freed_total += rest;
        r->tail = 0;
        if (r->used == 0) return;
    }
    u32 t = (u32)pad4(4ull + load_u32(r->base + r->tail));
    r->tail = r->tail + t == r->size ? 0 : r->tail + t;
    r->used -= t;
    r->freed_total += t;
}

// Undoes every allocation made after the state was saved, also when old steps were freed since.
static void ring_rollback(UndoRing* r, UndoRingState s) {
    r->head = s.head;
    // What was in use at the save, less what was freed since: saved with used 60 and freed_total
    // 100, now at freed_total 124, leaves 36. This holds because blocks are freed oldest first, so
    // those freed since are older than the save.
    r->used = (u32)(s.used + s.freed_total - r->freed_total);
    if (r->used == 0) r->tail = s.head;
}

// ---- Steps ----

static UndoStep* step_at(const UndoHistory* h, u32 i) {
    // Index 0 is the oldest step and the table is circular: with capacity 256 and start 250, step
    // 10 is in slot 4.
    return &h->steps[(h->start + i) % h->capacity];
}

// Forgets the oldest group; 0 when nothing can go (no steps, or the oldest is in the open group).
static i32 forget_oldest_group(UndoHistory* h) {
    if (h->count == 0) return 0;
    u32 group = step_at(h, 0)->group;
    // Steps of the open group stay even when room is short, since losing its first steps would
    // make a later undo of the group incomplete.
    if (h->group_depth > 0 && group == h->open_group) return 0;
    while (h->count > 0 && step_at(h, 0)->group == group) {
        // A step owns two blocks, before and after, stored next to each other in age, so two calls
        // release exactly its data. A step recorded with another number of blocks would put the
        // ring out of line with the table.
        ring_free_oldest(&h->ring);
        ring_free_oldest(&h->ring);
        h->start = (h->start + 1) % h->capacity;
        h->count--;
        // The cursor counts from the oldest step, so it moves down together with the count.
        if (h->cursor > 0) h->cursor--;
    }
    return 1;
}

static u8* alloc_forgetting(UndoHistory* h, u32 n, bool write) {
    if (pad4(4ull + n) > h->ring.size) return nullptr;  // could never fit: keep the history
    // Each pass gives up one whole group, so the loop ends either with a block or when nothing
    // more may be forgotten.
    for (;;) {
        u8* p = ring_alloc(&h->ring, n, write);
        if (p || !forget_oldest_group(h)) return p;
    }
}

// The second block of a step whose first block (first_size bytes at *first) was stored after
// `saved`. When making room forgot every step and the two still do not fit side by side, the first
// block moves to the ring's base with its bytes and the second follows it.
static u8* alloc_second_forgetting(UndoHistory* h, UndoRingState saved, u8** first, u32 first_size, u32 n, bool write) {
    u8* p = alloc_forgetting(h, n, write);
    if (p || h->count != 0) return p;
    // With no steps left, this brings used to 0, so the next allocation starts at the base. The
    // first block's bytes are still in place and *first still points at them. Example: in a ring
    // of 100 with a first block at 40..80, a second of 60 fits on neither side; moved to 0..40,
    // the first leaves 40..100 free.
    ring_rollback(&h->ring, saved);
    u8* moved = alloc_forgetting(h, first_size, write);
    if (!moved) return nullptr;
    // The old and new places can overlap, so memcpy would not do. The new prefix takes the ring's
    // first 4 bytes, where no block's data lies, so it spoils nothing before the move.
    if (write) memmove(moved, *first, first_size);
    *first = moved;
    return alloc_forgetting(h, n, write);
}

// Whether a step's blocks can be stored, forgetting old groups as needed: tried on a copy of the
// history's bookkeeping first, since a step that does not fit even once everything that may go is
// gone (two blocks that with their size prefixes exceed the ring, an open group that holds too much)
// must not cost the history its old groups. first: the first block when it is stored already (after
// `saved`), else null; second_size 0: a step of one block.
static bool step_fits(const UndoHistory* h, UndoRingState saved, u8* first, u32 first_size, u32 second_size) {
    // A shallow copy is enough: forgetting and allocating change counters held in the struct
    // itself, while the ring's bytes and the step table, shared with the real history, are only
    // read when write is false.
    UndoHistory trial = *h;
    if (!first && !(first = alloc_forgetting(&trial, first_size, false))) return false;
    return second_size == 0 || alloc_second_forgetting(&trial, saved, &first, first_size, second_size, false);
}

// One block, or the second of a step, stored only when the step fits.
static u8* alloc_with_room(UndoHistory* h, u32 n) {
    if (!step_fits(h, ring_state(&h->ring), nullptr, n, 0)) return nullptr;
    // The real run makes the same decisions as the trial, since both start from the same counters,
    // so groups are forgotten here only for a block that will be stored.
    return alloc_forgetting(h, n, true);
}

// On failure *first is unchanged and the caller rolls back to saved. On success the first block
// may have moved, so a caller must read *first again and drop older pointers into it.
static u8* alloc_second(UndoHistory* h, UndoRingState saved, u8** first, u32 first_size, u32 n) {
    if (!step_fits(h, saved, *first, first_size, n)) return nullptr;
    return alloc_second_forgetting(h, saved, first, first_size, n, true);
}

// Both blocks of a step stored from `saved` on, or neither (then the history is as it was; the
// caller rolls the ring back to `saved`). 1 when both were stored.
static i32 alloc_pair(UndoHistory* h, UndoRingState saved, u32 first_size, u32 second_size, u8** first, u8** second) {
    if (!step_fits(h, saved, nullptr, first_size, second_size)) return 0;
    *first = alloc_forgetting(h, first_size, true);
    *second = *first ? alloc_second_forgetting(h, saved, first, first_size, second_size, true) : nullptr;
    return *second != nullptr;
}

// Has to run before a new step's blocks are stored: the undone steps hold the newest data in the
// ring, and record_step puts the new step at index count and the cursor behind it.
static void drop_redo_tail(UndoHistory* h) {
    if (h->cursor >= h->count) return;
    h->count = h->cursor;
    if (h->cursor > 0) {
        // Each step keeps the ring state from just after its own blocks, so going back to the last
        // applied step releases the data of all later ones at once.
        ring_rollback(&h->ring, step_at(h, h->cursor - 1)->ring);
    } else {
        h->ring.head = h->ring.tail = 0;
        h->ring.used = 0;
    }
}

// Takes a table entry for a new step; null when the table is full and nothing can be forgotten.
static UndoStep* record_step(UndoHistory* h, u32 kind) {
    // The caller stores both blocks first, because the ring state saved below must include them.
    // Forgetting a group here leaves those blocks alone: they are the newest and belong to no step
    // yet.
    if (h->count == h->capacity && !forget_oldest_group(h)) return nullptr;
    UndoStep* s = step_at(h, h->count);
    memset(s, 0, sizeof *s);
    s->kind = kind;
    // A step outside any group gets an id of its own, so undo_undo takes it back alone.
    s->group = h->group_depth > 0 ? h->open_group : ++h->last_group;
    s->ring = ring_state(&h->ring);
    h->count++;
    h->cursor = h->count;
    return s;
}

// Looked up again on every use, since a container may have moved or removed the value in the
// meantime. Callers take null as a value that does not exist now.
static void* resolve(const UndoTarget* t) {
    if (!t->use_ops) return t->ptr;
    return t->ops && t->ops->get ? t->ops->get(t->user, t->key1, t->key2) : nullptr;
}

// ---- Life ----

UndoHistory* undo_history_create(const UndoHistoryDesc* desc) {
    UndoHistoryDesc d = desc ? *desc : UndoHistoryDesc{};
    Arena* own = nullptr;
    Allocator own_alloc = {};
    Allocator* alloc = d.alloc;
    if (!alloc) {
        own = arena_create(d.arena_reserve ? d.arena_reserve : QV_MB(2), d.arena_commit ? d.arena_commit : QV_KB(64),
                           __FILE__, __LINE__);
        QV_ASSERTF(own, "undo_history_create: no arena for the history");
        arena_allocator(&own_alloc, own);
        alloc = &own_alloc;
    }
    UndoHistory* h = (UndoHistory*)alloc->alloc(alloc->user, sizeof(UndoHistory), 16, 1);
    QV_ASSERTF(h, "undo_history_create: the allocator refused the history");
    memset(h, 0, sizeof *h);
    h->own_arena = own;
    h->own_alloc = own_alloc;
    // Points at the copy inside the history, since the local own_alloc ends with this function.
    h->alloc = own ? &h->own_alloc : alloc;
    h->fallback = d.fallback ? d.fallback : h->alloc;
    h->capacity = d.step_capacity ? d.step_capacity : UNDO_DEFAULT_STEPS;
    h->steps = (UndoStep*)h->alloc->alloc(h->alloc->user, (u64)h->capacity * sizeof(UndoStep), 16, 1);
    // Rounded down to a multiple of 4, like every allocation's size, so head and tail stay aligned
    // and any piece left at the end has room for the wrap marker.
    h->ring.size = (d.ring_size ? d.ring_size : UNDO_DEFAULT_RING) & ~3u;
    h->ring.base = (u8*)h->alloc->alloc(h->alloc->user, h->ring.size, 16, 1);
    h->captured_capacity = 16;
    h->captured = (UndoCaptured*)h->alloc->alloc(h->alloc->user, 16 * sizeof(UndoCaptured), 16, 1);
    h->capture_arena = arena_create(UNDO_CAPTURE_RESERVE, UNDO_CAPTURE_COMMIT, __FILE__, __LINE__);
    QV_ASSERTF(h->steps && h->ring.base && h->captured && h->capture_arena,
               "undo_history_create: the allocator refused the history's tables");
    // The history keeps these pointers and writes through them when a selection step is applied,
    // so the arrays must outlive it.
    h->selection = d.selection;
    h->selection_count = d.selection_count;
    h->selection_capacity = d.selection_capacity;
    return h;
}

void undo_history_destroy(UndoHistory* h) {
    if (!h) return;
    // Goes first, because its pointer is read from the history, which may lie in the arena
    // destroyed next.
    arena_destroy(h->capture_arena);
    if (h->own_arena) arena_destroy(h->own_arena);  // the history lives inside it
}

// ---- Groups and queries ----

void undo_group_begin(UndoHistory* h) {
    if (h->group_depth++ == 0) h->open_group = ++h->last_group;
}

void undo_group_end(UndoHistory* h) {
    // An end without a begin is ignored, so the depth cannot wrap below 0.
    if (h->group_depth > 0) h->group_depth--;
}

u32 undo_newest_step_id(const UndoHistory* h) {
    return h->cursor ? step_at(h, h->cursor - 1)->group : 0;
}

void undo_set_label(UndoHistory* h, String label) {
    h->label = label;
}

i32 undo_can_undo(const UndoHistory* h) {
    return h->cursor != 0;
}

i32 undo_can_redo(const UndoHistory* h) {
    return h->cursor < h->count;
}

// Clears the label as it hands it out, so that it names one step and not the ones after it.
static String take_label(UndoHistory* h) {
    String l = h->label;
    h->label = String{nullptr, 0};
    return l;
}

// ---- Reflected values ----

void undo_begin_value(UndoHistory* h, UndoTarget target, const TypeDesc* type, const void* value) {
    if (h->value_pending || !type || !value) return;
    u32 size = reflect_snapshot_size(type, value);
    if (size == 0) return;
    // Before the state is saved, so that a rollback returns to a ring without the redo data. The
    // redo steps are gone from here on, even if the edit is cancelled or changes nothing.
    drop_redo_tail(h);
    h->value_saved = ring_state(&h->ring);
    u8* before = alloc_with_room(h, size);
    // Without room nothing is pending: the edit itself can go on, and undo_end_value returns 0.
    if (!before) return;
    reflect_snapshot_write(type, value, before);
    h->value_pending = 1;
    h->value_target = target;
    h->value_type = type;
    h->value_before = before;
    h->value_before_size = size;
}

i32 undo_end_value(UndoHistory* h) {
    if (!h->value_pending) return 0;
    h->value_pending = 0;
    const void* v = resolve(&h->value_target);
    if (!v) {
        ring_rollback(&h->ring, h->value_saved);
        return 0;
    }
    u32 size = reflect_snapshot_size(h->value_type, v);
    // Takes the address of value_before because making room may move that block; the compare and
    // the step below use the updated pointer.
    u8* after = alloc_second(h, h->value_saved, &h->value_before, h->value_before_size, size);
    if (!after) {
        ring_rollback(&h->ring, h->value_saved);
        return 0;
    }
    reflect_snapshot_write(h->value_type, v, after);
    // Taken before the compare, so an edit that changed nothing uses up its label too and does not
    // pass it on to the next step.
    String label = take_label(h);
    // The sizes are compared first, since memcmp reads size bytes from both blocks. A rollback
    // here releases the two snapshots, but groups forgotten to make room for them stay forgotten.
    if (size == h->value_before_size && memcmp(after, h->value_before, size) == 0) {
        ring_rollback(&h->ring, h->value_saved);
        return 0;
    }
    UndoStep* s = record_step(h, UNDO_STEP_VALUE);
    if (!s) {
        ring_rollback(&h->ring, h->value_saved);
        return 0;
    }
    s->target = h->value_target;
    s->type = h->value_type;
    s->before = h->value_before;
    s->before_size = h->value_before_size;
    s->after = after;
    s->after_size = size;
    s->label = label;
    return 1;
}

void undo_cancel_value(UndoHistory* h) {
    if (!h->value_pending) return;
    ring_rollback(&h->ring, h->value_saved);
    h->value_pending = 0;
}

// ---- Element values ----

static u64 element_stride(u32 element_size) {
    // Two u64 keys and the padded bytes: an element of 6 bytes takes 16 + 8 = 24.
    return 16 + pad4(element_size);
}

static void put_keys(u8* p, u64 key1, u64 key2) {
    // Copied bytewise because entries are aligned to 4 only: the first one starts 4 bytes after
    // its block's prefix.
    memcpy(p, &key1, 8);
    memcpy(p + 8, &key2, 8);
}

void undo_begin_elements(UndoHistory* h, const UndoTarget* targets, u32 count, const void* bytes, u32 element_size) {
    if (h->elements_pending || !targets || !count || !bytes || !element_size || !targets[0].ops) return;
    u64 size = (u64)count * element_stride(element_size);
    // Compared in 64 bits; passing this also means that size fits the u32 casts below.
    if (size > h->ring.size) return;
    drop_redo_tail(h);
    h->elements_saved = ring_state(&h->ring);
    u8* block = alloc_with_room(h, (u32)size);
    if (!block) return;
    for (u32 i = 0; i < count; ++i) {
        u8* e = block + (u64)i * element_stride(element_size);
        put_keys(e, targets[i].key1, targets[i].key2);
        // The source is packed while the entries are padded: with elements of 6 bytes, element 2
        // is read at 12 and its entry starts at 48. The padding is not set, and neither the
        // compare nor the restore reads it.
        memcpy(e + 16, (const u8*)bytes + (u64)i * element_size, element_size);
    }
    h->elements_pending = 1;
    h->elements_target = targets[0];
    h->elements_count = count;
    h->element_size = element_size;
    h->elements_before = block;
    h->elements_before_size = (u32)size;
}

static void get_keys(const u8* p, u64* key1, u64* key2) {
    memcpy(key1, p, 8);
    memcpy(key2, p + 8, 8);
}

static void* element_get(const UndoTarget* t, const u8* entry) {
    u64 k1, k2;
    get_keys(entry, &k1, &k2);
    return t->ops->get ? t->ops->get(t->user, k1, k2) : nullptr;
}

void undo_end_elements(UndoHistory* h) {
    if (!h->elements_pending) return;
    h->elements_pending = 0;
    const UndoTarget* t = &h->elements_target;
    u64 stride = element_stride(h->element_size);
    bool changed = false;
    for (u32 i = 0; i < h->elements_count && !changed; ++i) {
        const u8* e = h->elements_before + (u64)i * stride;
        const void* now = element_get(t, e);
        // An element that no longer exists does not count as a change by itself.
        changed = now && memcmp(now, e + 16, h->element_size) != 0;
    }
    u8* after = changed ? alloc_second(h, h->elements_saved, &h->elements_before, h->elements_before_size,
                                       h->elements_before_size)
                        : nullptr;
    if (!after) {
        ring_rollback(&h->ring, h->elements_saved);
        return;
    }
    memset(after, 0, h->elements_before_size);
    for (u32 i = 0; i < h->elements_count; ++i) {
        // Computed afresh from elements_before, which alloc_second may have moved since the first
        // loop.
        const u8* e = h->elements_before + (u64)i * stride;
        u8* a = after + (u64)i * stride;
        memcpy(a, e, 16);
        const void* now = element_get(t, e);
        if (now) memcpy(a + 16, now, h->element_size);
    }
    UndoStep* s = record_step(h, UNDO_STEP_ELEMENTS);
    if (!s) {
        ring_rollback(&h->ring, h->elements_saved);
        return;
    }
    s->target = *t;
    s->count = h->elements_count;
    s->element_size = h->element_size;
    s->before = h->elements_before;
    s->after = after;
    s->before_size = s->after_size = h->elements_before_size;
}

void undo_cancel_elements(UndoHistory* h) {
    if (!h->elements_pending) return;
    ring_rollback(&h->ring, h->elements_saved);
    h->elements_pending = 0;
}

// ---- Captured values ----

void undo_capture_begin(UndoHistory* h) {
    if (h->capture_open) return;
    h->capture_open = 1;
    h->captured_count = 0;
    arena_reset(h->capture_arena);
}

void undo_capture_add(UndoHistory* h, UndoTarget target, u32 size) {
    // Pointer targets are refused, since apply_capture reaches values through ops and keys. The
    // step keeps the ops and user of the first value captured, so all values of one capture must
    // belong to the same container.
    if (!h->capture_open || !target.use_ops || !target.ops) return;
    if (h->captured_count == h->captured_capacity) {
        u32 cap = h->captured_capacity * 2;
        UndoCaptured* grown =
            (UndoCaptured*)h->alloc->realloc(h->alloc->user, h->captured, (u64)cap * sizeof(UndoCaptured), 1);
        if (!grown) return;
        h->captured = grown;
        h->captured_capacity = cap;
    }
    const void* v = resolve(&target);
    // The entry is filled in place but counted only at the end, so an early return leaves no
    // half-made entry behind.
    UndoCaptured* c = &h->captured[h->captured_count];
    c->target = target;
    c->size = size;
    // An absent value is recorded as well; without that, its later appearance could not be noticed
    // or undone.
    c->present = v != nullptr;
    c->saved = nullptr;
    if (v && size) {
        // No room to keep it (the push would end the process): not captured. 15 bytes for the
        // alignment.
        if ((u64)size + 15 > arena_remaining(h->capture_arena)) return;
        c->saved = (u8*)arena_push(h->capture_arena, size, 16, 0);
        if (!c->saved) return;
        memcpy(c->saved, v, size);
    }
    h->captured_count++;
}

static bool captured_changed(const UndoCaptured* c) {
    const void* v = resolve(&c->target);
    if ((v != nullptr) != (c->present != 0)) return true;
    return v && c->size && memcmp(v, c->saved, c->size) != 0;
}

i32 undo_capture_changed(const UndoHistory* h) {
    for (u32 i = 0; i < h->captured_count; ++i)
        if (captured_changed(&h->captured[i])) return 1;
    return 0;
}

static u64 capture_block_size(const UndoHistory* h) {
    u64 n = 4;
    // The 24 bytes are two u64 keys, the size and the present word. One value of 10 bytes makes a
    // block of 4 + 24 + 12 = 40.
    for (u32 i = 0; i < h->captured_count; ++i) n += 24 + pad4(h->captured[i].size);
    return n;
}

// One capture block from the saved copies (before) or the current values (after).
static void write_capture_block(const UndoHistory* h, u8* block, bool current) {
    store_u32(block, h->captured_count);
    u8* p = block + 4;
    for (u32 i = 0; i < h->captured_count; ++i) {
        const UndoCaptured* c = &h->captured[i];
        const void* v = current ? resolve(&c->target) : (c->present ? c->saved : nullptr);
        u32 present = current ? v != nullptr : c->present;
        put_keys(p, c->target.key1, c->target.key2);
        store_u32(p + 16, c->size);
        store_u32(p + 20, present);
        // Clears the padding, and the whole space of an absent value, which is kept so that the
        // before and after blocks have the same size and layout.
        memset(p + 24, 0, pad4(c->size));
        if (present && v && c->size) memcpy(p + 24, v, c->size);
        p += 24 + pad4(c->size);
    }
}

void undo_capture_end(UndoHistory* h) {
    if (!h->capture_open) return;
    h->capture_open = 0;
    if (h->captured_count == 0 || !undo_capture_changed(h)) return;
    u64 size = capture_block_size(h);
    // Both blocks have the same size; this check in 64 bits makes the casts below lossless, and
    // alloc_pair then accounts for the prefixes too.
    if (2 * size > h->ring.size) return;
    drop_redo_tail(h);
    UndoRingState saved = ring_state(&h->ring);
    u8 *before = nullptr, *after = nullptr;
    UndoStep* s =
        alloc_pair(h, saved, (u32)size, (u32)size, &before, &after) ? record_step(h, UNDO_STEP_CAPTURE) : nullptr;
    if (!s) {
        ring_rollback(&h->ring, saved);
        return;
    }
    write_capture_block(h, before, false);
    write_capture_block(h, after, true);
    // Supplies ops and user when the step is applied; the keys of each value come from the block.
    s->target = h->captured[0].target;
    s->count = h->captured_count;
    s->before = before;
    s->after = after;
    s->before_size = s->after_size = (u32)size;
    s->label = take_label(h);
}

void undo_capture_cancel(UndoHistory* h) {
    // Nothing has gone into the ring yet, so there is nothing to roll back; the saved copies go
    // when the next capture begins.
    h->capture_open = 0;
    h->captured_count = 0;
}

// ---- Selections and custom steps ----

// Two blocks recorded as one step, or nothing (the ring rolled back).
static UndoStep* record_pair(UndoHistory* h, u32 kind, const void* before, u32 before_size, const void* after,
                             u32 after_size, u8** before_out, u8** after_out) {
    drop_redo_tail(h);
    UndoRingState saved = ring_state(&h->ring);
    u8 *b = nullptr, *a = nullptr;
    UndoStep* s = alloc_pair(h, saved, before_size, after_size, &b, &a) ? record_step(h, kind) : nullptr;
    if (!s) {
        ring_rollback(&h->ring, saved);
        return nullptr;
    }
    // A null source leaves the block for the caller to fill through before_out and after_out, as
    // undo_record_selection does.
    if (before) memcpy(b, before, before_size);
    if (after) memcpy(a, after, after_size);
    s->before = b;
    s->after = a;
    s->before_size = before_size;
    s->after_size = after_size;
    *before_out = b;
    *after_out = a;
    return s;
}

void undo_record_selection(UndoHistory* h, const u64* before, u32 before_count, const u64* after, u32 after_count) {
    // Two empty selections are equal without a look at the pointers, which may then be null.
    if (before_count == after_count && (before_count == 0 || memcmp(before, after, before_count * 8ull) == 0)) return;
    u64 bsize = 4 + 8ull * before_count, asize = 4 + 8ull * after_count;
    if (bsize + asize > h->ring.size) return;
    u8 *b, *a;
    if (!record_pair(h, UNDO_STEP_SELECTION, nullptr, (u32)bsize, nullptr, (u32)asize, &b, &a)) return;
    store_u32(b, before_count);
    if (before_count) memcpy(b + 4, before, before_count * 8ull);
    store_u32(a, after_count);
    if (after_count) memcpy(a + 4, after, after_count * 8ull);
}

i32 undo_record_custom(UndoHistory* h, UndoTarget target, String label, const void* before, u32 before_size,
                       const void* after, u32 after_size) {
    if (!before || !after || !before_size || !after_size) return 0;
    u8 *b, *a;
    UndoStep* s = record_pair(h, UNDO_STEP_CUSTOM, before, before_size, after, after_size, &b, &a);
    if (!s) return 0;
    s->target = target;
    s->label = label;
    return 1;
}

// ---- Applying ----

static void apply_capture(const UndoStep* s, const u8* block) {
    const UndoTarget* t = &s->target;
    u32 n = load_u32(block);
    const u8* p = block + 4;
    for (u32 i = 0; i < n; ++i) {
        u64 k1, k2;
        get_keys(p, &k1, &k2);
        u32 size = load_u32(p + 16);
        // The present word tells whether the value existed in the state being restored. For a
        // value that appeared during the capture, undo finds 0 and removes it, and redo finds 1
        // and hands its bytes to set.
        if (load_u32(p + 20)) {
            if (t->ops->set) t->ops->set(t->user, k1, k2, p + 24, size);
        } else if (t->ops->get && t->ops->get(t->user, k1, k2) && t->ops->remove) {
            t->ops->remove(t->user, k1, k2);
        }
        p += 24 + pad4(size);
    }
}

static void apply_step(UndoHistory* h, const UndoStep* s, bool undo) {
    const u8* block = undo ? s->before : s->after;
    u32 size = undo ? s->before_size : s->after_size;
    switch (s->kind) {
        case UNDO_STEP_VALUE: {
            void* v = resolve(&s->target);
            if (v) reflect_snapshot_restore(s->type, v, block, h->fallback);
            break;
        }
        case UNDO_STEP_SELECTION: {
            u32 n = load_u32(block);
            // The clamp applies to the copy and to the stored count alike: 10 ids with room for 8
            // restore the first 8 and report 8.
            if (n > h->selection_capacity) n = h->selection_capacity;
            if (h->selection && n) memcpy(h->selection, block + 4, n * 8ull);
            // Written for 0 ids too, which is how an empty selection is restored.
            if (h->selection_count) *h->selection_count = n;
            break;
        }
        case UNDO_STEP_ELEMENTS: {
            u64 stride = element_stride(s->element_size);
            for (u32 i = 0; i < s->count; ++i) {
                const u8* e = block + (u64)i * stride;
                // Elements that are gone are skipped; this kind of step does not create them
                // again.
                void* now = element_get(&s->target, e);
                if (now) memcpy(now, e + 16, s->element_size);
            }
            break;
        }
        case UNDO_STEP_CAPTURE:
            apply_capture(s, block);
            break;
        case UNDO_STEP_CUSTOM:
            // With a plain pointer the bytes are copied straight over the target, so it must have
            // room for the larger of before_size and after_size.
            if (s->target.use_ops && s->target.ops && s->target.ops->set)
                s->target.ops->set(s->target.user, s->target.key1, s->target.key2, block, size);
            else if (!s->target.use_ops && s->target.ptr)
                memcpy(s->target.ptr, block, size);
            break;
        default:
            break;
    }
    // Set even when the target was not found, so applied_count counts the steps run, not the
    // values changed.
    h->applied_label = s->label;
    h->applied_target = s->target;
    h->applied_was_undo = undo ? 1 : 0;
    h->applied_count++;
}

void undo_undo_step(UndoHistory* h) {
    if (h->cursor == 0) return;
    // The cursor is the number of applied steps, so the newest applied one is at cursor - 1. With
    // 3 steps and cursor 2, undo applies step 1 and leaves 1; a redo then applies step 1 again and
    // returns to 2.
    h->cursor--;
    apply_step(h, step_at(h, h->cursor), true);
}

void undo_redo_step(UndoHistory* h) {
    if (h->cursor >= h->count) return;
    apply_step(h, step_at(h, h->cursor), false);
    h->cursor++;
}

void undo_undo(UndoHistory* h) {
    if (h->cursor == 0) return;
    // Steps of a group are neighbours in the table, so walking back while the id matches undoes
    // the whole group, newest first: with groups 1, 2, 2 and cursor 3 it stops at cursor 1.
    u32 group = step_at(h, h->cursor - 1)->group;
    while (h->cursor > 0 && step_at(h, h->cursor - 1)->group == group) undo_undo_step(h);
}

void undo_redo(UndoHistory* h) {
    if (h->cursor >= h->count) return;
    // Goes oldest first, in the order the steps were recorded, so later edits land on top of
    // earlier ones.
    u32 group = step_at(h, h->cursor)->group;
    while (h->cursor < h->count && step_at(h, h->cursor)->group == group) undo_redo_step(h);
}
