// splat_stream.h: background reads of a multi-level splat payload, coarsest LOD level first, so a
// scene shows at low detail before its finer levels arrive. Up to eight overlapped reads of at
// most 4 MiB; one level is finished before the next finer one is requested; each poll hands the
// caller one completed chunk, straight from the read slot's buffer.
// Callers: applications streaming a cooked scene's ".splatbin" into the splat renderer.
// Threads: one owner thread; the reads complete on the platform's worker pool.
// Errors: a read that fails or returns short logs one ERROR line (category "rendering") and the
// stream stays failed.
// Never: copies a chunk; frees memory (the record and its buffers stay with the allocator).
#pragma once

#include "engine/rendering/splat_import.h"
#include "lib/base.h"
#include "os/os_async_read.h"

#define SPLAT_STREAM_SLOTS 8u
#define SPLAT_STREAM_READ_SIZE QV_MB(4)

struct SplatStreamLevel {
    u64 start;  // bytes from the base to the level's first record
    u64 size;
    u64 completed;
};

struct SplatStreamSlot {
    OsReadRequest request;  // null when free
    u64 offset;             // relative to the base
    u32 size;
    u32 level;
    u8* buffer;  // SPLAT_STREAM_READ_SIZE bytes
};

struct SplatLevelStream {
    const char* path;  // the caller's string
    u64 base_offset;
    u32 record_size;
    u32 level_count;
    u64 total_bytes;
    SplatStreamLevel levels[SPLAT_MAX_LOD_LEVELS];
    u32 cursor_level;
    u64 cursor_offset;
    u32 ready_level;  // finest level that is complete with every coarser one
    u32 done;
    u32 failed;
    u32 outstanding;
    SplatStreamSlot slots[SPLAT_STREAM_SLOTS];
};

// One delivered chunk; buffer belongs to the stream and is reused by the next poll.
struct SplatStreamChunk {
    u64 offset;  // relative to the base
    u32 size;
    u32 level;
    const u8* buffer;
};

enum {
    SPLAT_STREAM_PENDING = 0,
    SPLAT_STREAM_CHUNK = 1,
    SPLAT_STREAM_DONE = 2,
    SPLAT_STREAM_FAILED = 3,
};

// lod_table holds block_count x level_count entries, block-major. Null for a zero path, table,
// block count, level count or record size, or more than 6 levels.
SplatLevelStream* splat_stream_open(const char* path, const SplatLodRange* lod_table, u32 block_count, u32 level_count,
                                    u64 base_offset, u64 total_records, u32 record_size, Allocator* allocator);
// SPLAT_STREAM_*; FAILED for null.
u32 splat_stream_poll(SplatLevelStream* stream, SplatStreamChunk* out);
// Completed bytes over the total; 1 for null, a zero total or a finished stream.
f32 splat_stream_progress(const SplatLevelStream* stream);
// Waits for and releases the reads still held. A stream closed before it was done has lost those
// reads' chunks: it polls FAILED from then on.
void splat_stream_close(SplatLevelStream* stream);

u64 splat_stream_level_bytes(u64 records, u32 record_size);
// Moves the cursor to the next finer non-empty level; 0 when there is none.
u32 splat_stream_next_level(SplatLevelStream* stream);
void splat_stream_update_levels(SplatLevelStream* stream);
