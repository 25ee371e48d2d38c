// splat_stream.cpp: level-by-level streaming of a splat payload through overlapped reads.
#include "engine/rendering/splat_stream.h"

#include <string.h>

#include "os/os_log.h"

// Plans where each LOD level lies in the payload, then streams it with a fixed set of read slots.
// splat_stream_open turns the LOD table into byte ranges and sets the cursor on the last, coarsest
// level. Each splat_stream_poll first lets the pump fill free slots from the cursor, then hands
// over at most one finished read and updates the level state. The cursor, the slot requests and
// the per-level completed counts are the shared state. A failure is final, and splat_stream_close
// has to run before the slot buffers are reclaimed.
u64 splat_stream_level_bytes(u64 records, u32 record_size) {
    return records * record_size;
}

SplatLevelStream* splat_stream_open(const char* path, const SplatLodRange* lod_table, u32 block_count, u32 level_count,
                                    u64 base_offset, u64 total_records, u32 record_size, Allocator* allocator) {
    if (!path || !lod_table || !block_count || !level_count || !record_size || level_count > SPLAT_MAX_LOD_LEVELS ||
        !allocator)
        return nullptr;
    // Nothing below sets completed, done, failed, outstanding or the slot requests, so the record
    // has to come back zeroed from this call.
    SplatLevelStream* s = (SplatLevelStream*)allocator->alloc(allocator->user, sizeof(SplatLevelStream), 16, 1);
    // Only the pointer is kept and each new read uses it, so the string must outlive the polling.
    s->path = path;
    s->base_offset = base_offset;
    s->record_size = record_size;
    s->level_count = level_count;
    s->total_bytes = splat_stream_level_bytes(total_records, record_size);
    // A level starts at its lowest non-empty block's first record and ends where the next non-empty
    // level starts (the last one at the total); an empty level takes the next level's start.
    u64 starts[SPLAT_MAX_LOD_LEVELS];
    u32 present[SPLAT_MAX_LOD_LEVELS];
    for (u32 l = 0; l < level_count; l++) {
        present[l] = 0;
        starts[l] = 0;
        for (u32 b = 0; b < block_count; b++) {
            // The table is block-major: with 3 levels, block 2 and level 1 is entry 7.
            const SplatLodRange* r = lod_table + (u64)b * level_count + l;
            if (!r->count) continue;
            u64 start = splat_stream_level_bytes(r->record_base, record_size);
            if (!present[l] || start < starts[l]) starts[l] = start;
            present[l] = 1;
        }
    }
    u64 end = s->total_bytes;
    // Walks from the last level back, since each level ends where the one after it starts. With
    // 1600 bytes in all and starts 0, empty, 960, level 2 gets 960 to 1600, level 1 gets size 0 at
    // 960 and level 0 gets 0 to 960.
    for (i32 l = (i32)level_count - 1; l >= 0; l--) {
        SplatStreamLevel* level = s->levels + l;
        if (!present[l]) {
            level->start = end;
            level->size = 0;
            continue;
        }
        // Clamping to end keeps the unsigned size from wrapping when a level's start lies past the
        // next one's; such a level gets size 0.
        level->start = starts[l] < end ? starts[l] : end;
        level->size = end - level->start;
        end = level->start;
    }
    for (u32 i = 0; i < SPLAT_STREAM_SLOTS; i++)
        s->slots[i].buffer = (u8*)allocator->alloc(allocator->user, SPLAT_STREAM_READ_SIZE, 16, 0);
    // Names the coarsest level before any of its bytes have arrived, so this value alone does not
    // show that the level is loaded.
    s->ready_level = level_count - 1;
    s->cursor_level = level_count - 1;
    s->cursor_offset = 0;
    return s;
}

u32 splat_stream_next_level(SplatLevelStream* s) {
    // The signed index lets the loop end below level 0. When nothing is found the cursor stays
    // put, so a repeated call gives 0 again.
    for (i32 l = (i32)s->cursor_level - 1; l >= 0; l--) {
        if (s->levels[l].size == 0) continue;
        s->cursor_level = (u32)l;
        s->cursor_offset = 0;
        return 1;
    }
    return 0;
}

void splat_stream_update_levels(SplatLevelStream* s) {
    for (i32 l = (i32)s->level_count - 1; l >= 0; l--) {
        // Stops at the first incomplete level, so a finer level never counts as ready ahead of a
        // coarser one. An empty level passes, as 0 < 0 is false.
        if (s->levels[l].completed < s->levels[l].size) return;
        s->ready_level = (u32)l;
    }
    s->done = 1;
}

static void splat_stream_pump(SplatLevelStream* s) {
    for (u32 i = 0; i < SPLAT_STREAM_SLOTS && !s->failed; i++) {
        SplatStreamSlot* slot = s->slots + i;
        if (slot->request) continue;
        SplatStreamLevel* level = s->levels + s->cursor_level;
        // Also true at once for an empty starting level, which then counts as complete. One step
        // is enough, because splat_stream_next_level skips empty levels.
        if (s->cursor_offset >= level->size) {
            // A finer level's first request waits until the current level is complete.
            if (level->completed < level->size) return;
            if (!splat_stream_next_level(s)) return;
            level = s->levels + s->cursor_level;
        }
        u64 left = level->size - s->cursor_offset;
        // A level of 10 MiB becomes reads of 4, 4 and 2 MiB. The minimum is taken in 64 bits, so
        // the cast to u32 loses nothing.
        u32 size = (u32)(left < SPLAT_STREAM_READ_SIZE ? left : SPLAT_STREAM_READ_SIZE);
        u64 offset = level->start + s->cursor_offset;
        // The file base is added only here; slots, chunks and log lines keep offsets relative to
        // it.
        slot->request = os_start_read_file_range(s->path, s->base_offset + offset, size, slot->buffer);
        if (!slot->request) {
            QV_LOG_ERROR("rendering", "splat stream: read failed at %", offset);
            s->failed = 1;
            return;
        }
        slot->offset = offset;
        slot->size = size;
        slot->level = s->cursor_level;
        s->cursor_offset += size;
        s->outstanding++;
    }
}

// A finished read that failed the stream: its request goes back and the stream stays failed.
static u32 splat_stream_fail(SplatLevelStream* s, SplatStreamSlot* slot) {
    // Only this slot is given back. Reads in other slots stay held until splat_stream_close, as
    // later polls return before reaching them.
    os_read_release(slot->request);
    slot->request = nullptr;
    s->outstanding--;
    s->failed = 1;
    return SPLAT_STREAM_FAILED;
}

u32 splat_stream_poll(SplatLevelStream* s, SplatStreamChunk* out) {
    if (!s || s->failed) return SPLAT_STREAM_FAILED;
    if (s->done) return SPLAT_STREAM_DONE;
    // Refilling comes before the scan, so the buffer lent out by the previous poll may be
    // overwritten from here on.
    splat_stream_pump(s);
    if (s->failed) return SPLAT_STREAM_FAILED;
    // Slots are scanned by index and not by offset, so chunks of one level can arrive out of
    // order; the caller has to place them by out->offset.
    for (u32 i = 0; i < SPLAT_STREAM_SLOTS; i++) {
        SplatStreamSlot* slot = s->slots + i;
        if (!slot->request) continue;
        u32 state = os_read_poll(slot->request);
        if (state == OS_READ_FAILED) {
            QV_LOG_ERROR("rendering", "splat stream: read failed at %", slot->offset);
            return splat_stream_fail(s, slot);
        }
        if (state != OS_READ_DONE) continue;
        u32 got = os_read_bytes(slot->request);
        if (got != slot->size) {
            QV_LOG_ERROR("rendering", "splat stream: short read at % (% of %)", slot->offset, got, slot->size);
            return splat_stream_fail(s, slot);
        }
        out->offset = slot->offset;
        out->size = slot->size;
        out->level = slot->level;
        out->buffer = slot->buffer;
        // Bytes count as completed on delivery, so the caller should consume the chunk before
        // acting on ready_level.
        s->levels[slot->level].completed += slot->size;
        os_read_release(slot->request);
        slot->request = nullptr;
        s->outstanding--;
        // The last chunk sets done here but is still returned as a chunk; DONE follows on the next
        // poll.
        splat_stream_update_levels(s);
        return SPLAT_STREAM_CHUNK;
    }
    if (s->outstanding) return SPLAT_STREAM_PENDING;
    // Reached when every level is empty: no chunk is ever delivered, so splat_stream_update_levels
    // never gets to set done.
    s->done = 1;
    return SPLAT_STREAM_DONE;
}

f32 splat_stream_progress(const SplatLevelStream* s) {
    // Bytes before the first level's start belong to the total but to no level, so done, and not
    // the sum, decides when progress is 1.
    if (!s || !s->total_bytes || s->done) return 1.0f;
    u64 completed = 0;
    for (u32 l = 0; l < s->level_count; l++) completed += s->levels[l].completed;
    return (f32)((f64)completed / (f64)s->total_bytes);
}

void splat_stream_close(SplatLevelStream* s) {
    if (!s) return;
    // Reads in flight write into the slot buffers, so this has to finish before the allocator
    // takes that memory back.
    for (u32 i = 0; i < SPLAT_STREAM_SLOTS; i++) splat_read_finish(&s->slots[i].request);
    s->outstanding = 0;
    // The released reads are never delivered: with nothing outstanding a later poll would take the
    // unfinished stream for done.
    if (!s->done) s->failed = 1;
}
