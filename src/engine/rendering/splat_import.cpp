// splat_import.cpp: the splat import state machine: opening and the decode cache, the overlapped
// reads of the source or the cache, decoding over lanes, Morton ordering by radix passes, packing
// and the orientation stages.
#include "engine/rendering/splat_import.h"

#include <math.h>
#include <string.h>

#include "lib/byte_order.h"
#include "lib/checksum.h"
#include "lib/fmt.h"
#include "lib/lane_barrier.h"
#include "lib/lane_range.h"
#include "lib/morton.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_file.h"
#include "os/os_init.h"
#include "os/os_log.h"

// Turns a PLY or SPZ splat file into ordered, packed records and a scene orientation, and keeps
// the result as a cache file. splat_import_step is called by all lanes together and runs one
// state: open, then either stream the cache, or decode, key, radix sort, pack and orient. Lanes
// write disjoint ranges or their own entries, while the main lane alone starts overlapped reads
// and sets the next_ fields. Those become current between the two barriers that end a step, so no
// lane sees the state change midway. splat_import_close must run before the memory behind the
// reads is released.
#define SPLAT_READ_CHUNK QV_MB(64)
#define SPLAT_DECODE_ROWS_PER_STEP 1048576u
#define SPLAT_PACK_CHUNKS_PER_STEP 8192u
#define SPLAT_SYNC_BATCH_BYTES QV_MB(8)

static const u8 k_cache_magic[8] = {'S', 'L', 'A', 'T', 'C', 'A', 'C', 'H'};

// A size of 0 still asks for 16 bytes. splat_import_close frees none of these blocks, so their
// lifetime is the allocator's.
static void* splat_alloc(SplatImporter* im, u64 size, u32 zero) {
    return im->allocator.alloc(im->allocator.user, size ? size : 16, 16, zero);
}

// The file is named stem_hash, with the hash taken over the whole path, so equal names in
// different folders get separate caches. It doesn't depend on the contents; the header's size and
// time catch a changed source. Without a user folder the cache sits next to the source.
char* splat_cache_path(const char* source_path, Allocator* allocator) {
    char folder[512];
    u32 len = os_user_dir("splatcache", folder, sizeof folder);
    String out;
    if (len) {
        String path = {source_path, (u32)strlen(source_path)};
        String stem = string_path_stem(path, allocator);
        u64 hash = wyhash(source_path, path.len, 0, wyhash_default_secret);
        out = string_fmt(allocator, "%/%_%%",
                         FMT_ARGS(fmt_arg_cstr(folder), fmt_arg_string(stem), fmt_arg_hex(hash), ".splatcache"));
    } else {
        out = string_fmt(allocator, "%%", FMT_ARGS(fmt_arg_cstr(source_path), ".splatcache"));
    }
    return (char*)out.value;
}

// Only the main thread may open. The path pointer is kept and not copied, so the string must
// outlive the importer, while the allocator is copied by value. No file contents are read here:
// the zeroed state 0 makes the first step do that. Size and time are taken now because the cache
// is stamped with them.
SplatImporter* splat_import_open(const char* path, u32 format, Allocator* allocator) {
    if (!is_main_thread() || !path || !allocator) return nullptr;
    OsFileInfo info = os_file_info(path);
    if (!info.exists) {
        QV_LOG_ERROR("rendering", "splat import: % does not exist", path);
        return nullptr;
    }
    SplatImporter* im = (SplatImporter*)allocator->alloc(allocator->user, sizeof(SplatImporter), 16, 1);
    im->allocator = *allocator;
    im->path = path;
    im->source_path = path;
    im->file_size = info.size;
    im->file_time_us = info.last_write_us;
    im->format = format;
    return im;
}

// ---- Decode cache ----

// The counts a cache header states, each proven against the others and against the scene limits;
// a header that fails any of them is a miss.
static u32 splat_cache_header_valid(const u8* h, u64 cache_size, OsFileInfo source) {
    if (memcmp(h, k_cache_magic, 8) != 0 || load_le32(h + 8) != SPLAT_CACHE_VERSION) return 0;
    u32 sh_degree = load_le32(h + 12);
    if (load_le64(h + 16) != source.size || load_le64(h + 24) != source.last_write_us) return 0;
    u32 padded = load_le32(h + 32), chunks = load_le32(h + 36), blocks = load_le32(h + 40), n = load_le32(h + 44);
    u32 payload = load_le32(h + 48);
    if (sh_degree > 3 || n == 0 || n > SPLAT_MAX_SPLATS || load_le32(h + 52) > 1) return 0;
    // The layout is worked out again from count and degree alone, because the array pointers are
    // later derived from these two; the other counts only have to agree with it.
    SplatPayloadLayout l = splat_payload_layout(n, sh_degree);
    if (padded != l.padded_count || chunks != l.chunk_count || blocks != l.block_count || blocks > SPLAT_MAX_BLOCKS)
        return 0;
    if (payload != l.payload_size || cache_size != (u64)payload + SPLAT_CACHE_HEADER_SIZE) return 0;
    return 1;
}

// Fills the importer only after the checks have passed, so a miss leaves it untouched for the
// decode path. The payload itself is streamed later.
u32 splat_import_load_cache_header(SplatImporter* im) {
    OsFileInfo cache = os_file_info(im->cache_path);
    if (!cache.exists || cache.size <= SPLAT_CACHE_HEADER_SIZE) return 0;
    u8 h[SPLAT_CACHE_HEADER_SIZE];
    if (os_read_file_range(im->cache_path, 0, sizeof h, h) != sizeof h) return 0;
    if (!splat_cache_header_valid(h, cache.size, os_file_info(im->source_path))) return 0;
    im->sh_degree = load_le32(h + 12);
    im->sh_coeff_count = splat_sh_coeff_count(im->sh_degree);
    im->padded_count = load_le32(h + 32);
    im->chunk_count = load_le32(h + 36);
    im->block_count = load_le32(h + 40);
    im->count = load_le32(h + 44);
    im->payload_size = load_le32(h + 48);
    im->antialiased = load_le32(h + 52);
    memcpy(im->bounds_min, h + 56, 12);
    memcpy(im->bounds_max, h + 68, 12);
    memcpy(&im->orientation, h + 80, sizeof(SplatOrientation));
    return 1;
}

// Needs output, count and sh_degree to be set. A decoded scene and a cached one share this layout,
// so the same buffer can be written to disk as it stands.
static void splat_import_address_payload(SplatImporter* im) {
    SplatPayloadLayout l = splat_payload_layout(im->count, im->sh_degree);
    u8* payload = im->output + SPLAT_CACHE_HEADER_SIZE;
    im->lod_ranges = (SplatLodRange*)(payload + l.lod_offset);
    im->chunks = (SplatChunkHeader*)(payload + l.chunk_offset);
    im->records = (SplatPackedRecord*)(payload + l.record_offset);
    im->sh_records = im->sh_degree > 0 ? payload + l.sh_offset : nullptr;
}

// The LOD table of a loaded cache must stay inside the arrays its counts give.
static u32 splat_cache_ranges_valid(const SplatImporter* im) {
    for (u32 b = 0; b < im->block_count; b++) {
        SplatLodRange r = im->lod_ranges[b];
        // Summed in 64 bits: a base of 0xFFFFFFFF plus 2 would wrap to 1 and pass.
        if (r.count > SPLAT_BLOCK_SIZE || (u64)r.record_base + r.count > im->padded_count) return 0;
        if (r.count && (r.record_base % SPLAT_CHUNK_SIZE != 0 || r.chunk_base != r.record_base / SPLAT_CHUNK_SIZE))
            return 0;
    }
    return 1;
}

// The payload already follows the header's space in output, so one write covers the file. The step
// ignores a failure here: the import still succeeds.
u32 splat_import_write_cache(SplatImporter* im) {
    u8* h = im->output;
    memset(h, 0, SPLAT_CACHE_HEADER_SIZE);
    memcpy(h, k_cache_magic, 8);
    store_le32(h + 8, SPLAT_CACHE_VERSION);
    store_le32(h + 12, im->sh_degree);
    // Stamped with the source as it was opened, not as it is now: a file rewritten during the
    // import then no longer matches, and the next open decodes it instead of taking the old scene.
    store_le64(h + 16, im->file_size);
    store_le64(h + 24, im->file_time_us);
    store_le32(h + 32, im->padded_count);
    store_le32(h + 36, im->chunk_count);
    store_le32(h + 40, im->block_count);
    store_le32(h + 44, im->count);
    store_le32(h + 48, (u32)im->payload_size);
    // The source's anti-aliased flag, so that a cache hit reports it as the decode did (caches
    // written before it was kept hold 0 here).
    store_le32(h + 52, im->antialiased ? 1u : 0u);
    memcpy(h + 56, im->bounds_min, 12);
    memcpy(h + 68, im->bounds_max, 12);
    memcpy(h + 80, &im->orientation, sizeof(SplatOrientation));
    // Written whole under "%.tmp" and moved into place, so an interrupted write never leaves a file
    // at the cache path.
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    String tmp = string_fmt(&scope.allocator, "%.tmp", FMT_ARGS(fmt_arg_cstr(im->cache_path)));
    u32 ok = os_write_file(tmp.value, im->output, im->payload_size + SPLAT_CACHE_HEADER_SIZE) &&
             os_rename_file(tmp.value, im->cache_path);
    if (!ok) {
        os_delete_file(tmp.value);
        QV_LOG_WARN("rendering", "splat import: could not write % (next open will decode again)", im->cache_path);
    }
    temp_alloc_scope_end(&scope);
    return ok;
}

// ---- Overlapped reads ----

static void splat_import_start_stream(SplatImporter* im, u8* target, u64 size) {
    im->read_target = target;
    im->read_size = size;
    im->next_offset = 0;
    im->transferred = 0;
    im->contiguous = 0;
    im->completed_count = 0;
    // One entry per chunk and one spare: 150 MiB makes 3 chunks and a capacity of 4.
    im->completed_capacity = (u32)((size + SPLAT_READ_CHUNK - 1) / SPLAT_READ_CHUNK) + 1;
    im->completed = (SplatCompletedRead*)splat_alloc(im, sizeof(SplatCompletedRead) * im->completed_capacity, 0);
}

// Called once per step: fills free slots with reads, collects the finished ones, then advances
// contiguous, the length of the gapless start of the target. Only bytes below contiguous may be
// used; transferred also counts chunks beyond a gap.
void splat_import_stream_file(SplatImporter* im) {
    for (u32 s = 0; s < SPLAT_IMPORT_READ_SLOTS && im->next_offset < im->read_size; s++) {
        SplatReadSlot* slot = im->slots + s;
        if (slot->request) continue;
        u64 left = im->read_size - im->next_offset;
        u32 size = (u32)(left < SPLAT_READ_CHUNK ? left : SPLAT_READ_CHUNK);
        slot->request = os_start_read_file_range(im->path, im->next_offset, size, im->read_target + im->next_offset);
        // A read that couldn't start leaves next_offset alone, so a later step tries the same
        // chunk again.
        if (!slot->request) break;
        slot->size = size;
        slot->offset = im->next_offset;
        im->next_offset += size;
    }
    for (u32 s = 0; s < SPLAT_IMPORT_READ_SLOTS; s++) {
        SplatReadSlot* slot = im->slots + s;
        if (!slot->request) continue;
        u32 state = os_read_poll(slot->request);
        // A failed or short read stays in its slot; splat_import_close waits for it and releases
        // it.
        if (state == OS_READ_FAILED) {
            QV_LOG_ERROR("rendering", "splat import: read failed on %", im->path);
            im->next_state = SPLAT_IMPORT_STATE_FAILED;
            continue;
        }
        if (state != OS_READ_DONE) continue;
        if (os_read_bytes(slot->request) != slot->size) {
            QV_LOG_ERROR("rendering", "splat import: short read on %", im->path);
            im->next_state = SPLAT_IMPORT_STATE_FAILED;
            continue;
        }
        os_read_release(slot->request);
        slot->request = nullptr;
        if (im->completed_count < im->completed_capacity)
            im->completed[im->completed_count++] = {slot->offset, slot->size};
        im->transferred += slot->size;
    }
    // Reads finishing out of order wait in the list until the gap before them closes.
    for (u32 i = 0; i < im->completed_count;) {
        if (im->completed[i].offset != im->contiguous) {
            i++;
            continue;
        }
        im->contiguous += im->completed[i].size;
        im->completed[i] = im->completed[--im->completed_count];
        // Closing one gap can make an entry already passed over the next one, so the search
        // restarts. Offsets 128, 64 and 0 MiB in that order are taken as 0, 64, 128.
        i = 0;
    }
}

void splat_import_pump_reads(SplatImporter* im) {
    if (!im->file_image) return;
    splat_import_stream_file(im);
    if (im->contiguous > im->data_offset) {
        // A row counts once all its bytes are in: with the data at 1500, rows of 248 bytes and
        // 10000 contiguous bytes, 8500 / 248 gives 34 rows. The lanes see the number after the
        // step's barrier.
        u64 rows = (im->contiguous - im->data_offset) / im->row_size;
        im->next_rows_available = (u32)(rows < im->count ? rows : im->count);
    }
}

// ---- Opening ----

u32 splat_import_alloc_arrays(SplatImporter* im) {
    // Both limits are tested before anything is allocated. The cache header stores the payload
    // size in 32 bits, so a larger one could not be recorded.
    u64 n = im->count;
    SplatPayloadLayout l = splat_payload_layout(n, im->sh_degree);
    if (l.payload_size >= (1ull << 32)) {
        QV_LOG_ERROR("rendering", "splat import: payload is % for % splats — over the 4 GB format limit",
                     fmt_arg_size(l.payload_size), l.padded_count);
        return 0;
    }
    if (l.block_count > SPLAT_MAX_BLOCKS) {
        QV_LOG_ERROR("rendering", "splat import: % blocks exceeds the runtime cap of %", l.block_count,
                     SPLAT_MAX_BLOCKS);
        return 0;
    }
    im->padded_count = l.padded_count;
    im->chunk_count = l.chunk_count;
    im->block_count = l.block_count;
    im->payload_size = l.payload_size;
    im->positions = (f32*)splat_alloc(im, n * 12, 0);
    im->log_scales = (f32*)splat_alloc(im, n * 12, 0);
    im->prepacked = (SplatPackedRecord*)splat_alloc(im, n * sizeof(SplatPackedRecord), 0);
    if (im->sh_degree > 0) im->sh = (u8*)splat_alloc(im, n * SPLAT_SH_RECORD_SIZE, 0);
    im->output = (u8*)splat_alloc(im, l.payload_size + SPLAT_CACHE_HEADER_SIZE, 0);
    splat_import_address_payload(im);
    for (u32 b = 0; b < im->block_count; b++) {
        u32 base = b * SPLAT_BLOCK_SIZE, left = im->count - base;
        // Bases must be multiples of the chunk size, or splat_cache_ranges_valid would reject the
        // cache on reload. The last block gets only the remainder.
        im->lod_ranges[b] = {base, base / SPLAT_CHUNK_SIZE, left < SPLAT_BLOCK_SIZE ? left : SPLAT_BLOCK_SIZE};
    }
    im->lane_bounds = (SplatLaneBounds*)splat_alloc(im, sizeof(SplatLaneBounds) * im->lanes, 1);
    for (u32 i = 0; i < 2; i++) {
        im->keys[i] = (u32*)splat_alloc(im, n * 4, 0);
        im->values[i] = (u32*)splat_alloc(im, n * 4, 0);
    }
    im->histograms = (u32*)splat_alloc(im, (u64)im->lanes * 1024, 1);
    im->ok = 1;
    return 1;
}

// Parses what the opening read and sizes the scene; the rows come later.
u32 splat_import_parse_source(SplatImporter* im, const u8* head, u64 head_size) {
    if (im->format == SPLAT_SRC_SPZ) {
        u8* data = nullptr;
        u64 size = 0;
        u32 n = 0, bits = 0, v3 = 0, aa = 0;
        if (!splat_spz_parse_header(head, head_size, &im->allocator, &data, &size, &n, &bits, &v3, &aa)) return 0;
        if (n == 0) {
            QV_LOG_ERROR("rendering", "splat import: spz declares zero points");
            return 0;
        }
        im->count = n;
        im->sh_degree = 0;
        im->antialiased = aa;
        im->spz_rotation_size = v3 ? 4 : 3;
        // Positions are fixed point: 12 fractional bits give 1 / 4096. The remainder keeps the
        // shift below 32.
        im->spz_position_scale = 1.0f / (f32)(1ull << (bits % 32));
        // The streams follow one another after 16 header bytes: 9 bytes of position per point, 1
        // of opacity, 3 of colour, 3 of scale. For 100 points they start at 0, 900, 1000 and 1300,
        // with the rotations at 1600.
        const u8* p = data + 16;
        im->spz_positions = p;
        im->spz_opacities = p + 9ull * n;
        im->spz_colours = p + 10ull * n;
        im->spz_scales = p + 13ull * n;
        im->spz_rotations = p + 16ull * n;
    } else {
        u32 n = 0;
        if (!splat_ply_parse_header(head, head_size, &im->allocator, &im->ply, &n, &im->data_offset)) return 0;
        if (!splat_ply_has_required(&im->ply)) {
            QV_LOG_ERROR("rendering", "splat import: ply is missing required 3dgs properties");
            return 0;
        }
        if (n == 0) {
            QV_LOG_ERROR("rendering", "splat import: ply declares zero vertices");
            return 0;
        }
        im->row_size = im->ply.column_count * 4;
        u64 need = (u64)n * im->row_size, have = im->file_size - im->data_offset;
        if (need > have) {
            QV_LOG_ERROR("rendering", "splat import: ply truncated. need % bytes, have %", need, have);
            return 0;
        }
        u32 rest = (u32)im->ply.slots[SPLAT_PLY_SLOT_F_REST_COUNT];
        // Degree d needs 3 * ((d + 1)^2 - 1) values: 9, 24, 45. A count in between falls to the
        // lower degree, so 30 gives 2.
        im->sh_degree = rest >= 45 ? 3 : rest >= 24 ? 2 : rest >= 9 ? 1 : 0;
        QV_LOG_INFO("rendering", "splat import: ply declares % f_rest properties -> sh degree %", rest, im->sh_degree);
        im->count = n;
        splat_sh_sign_table_init(im->sh_sign, im->sh_degree);
    }
    im->sh_coeff_count = splat_sh_coeff_count(im->sh_degree);
    if (!splat_import_alloc_arrays(im)) return 0;
    if (im->format == SPLAT_SRC_PLY) {
        // Only the header and the rows are read: bytes after them (other elements) are never needed,
        // and a read of them could still be landing after the import reports done.
        u64 image_size = im->data_offset + (u64)im->count * im->row_size;
        im->file_image = (u8*)splat_alloc(im, image_size, 0);
        splat_import_start_stream(im, im->file_image, image_size);
        im->next_rows_available = 0;
    } else {
        im->next_rows_available = im->count;
    }
    return 1;
}

// The miss path of the opening step: read the head of the source and parse it.
static void splat_import_open_source(SplatImporter* im) {
    // Also reached after a cache was loaded and rejected, so path and the flag are put back to the
    // source.
    im->path = im->source_path;
    im->loaded_from_cache = 0;
    u64 head_size = im->file_size;
    if (im->format == SPLAT_SRC_PLY && head_size > SPLAT_PLY_MAX_HEADER) head_size = SPLAT_PLY_MAX_HEADER;
    // A source read whole at opening must fit the platform's 32-bit ranged read.
    u8* head = head_size <= 0xFFFFFFFFull ? (u8*)splat_alloc(im, head_size, 0) : nullptr;
    if (!head || os_read_file_range(im->path, 0, (u32)head_size, head) != head_size) {
        QV_LOG_ERROR("rendering", "splat import: failed to read %", im->path);
        im->next_state = SPLAT_IMPORT_STATE_FAILED;
        return;
    }
    im->next_state = splat_import_parse_source(im, head, head_size) ? 3 : SPLAT_IMPORT_STATE_FAILED;
}

void splat_import_begin(SplatImporter* im) {
    // Per-lane arrays are sized by this count, which is why later steps assert that it hasn't
    // changed.
    im->lanes = lane_count();
    im->cache_path = splat_cache_path(im->source_path, &im->allocator);
    if (splat_import_load_cache_header(im)) {
        im->output = (u8*)splat_alloc(im, im->payload_size + SPLAT_CACHE_HEADER_SIZE, 0);
        splat_import_address_payload(im);
        im->path = im->cache_path;
        im->loaded_from_cache = 1;
        im->ok = 1;
        splat_import_start_stream(im, im->output, im->payload_size + SPLAT_CACHE_HEADER_SIZE);
        QV_LOG_INFO("rendering", "splat import: cache hit, % splats, %", im->count, fmt_arg_size(im->payload_size));
        im->next_state = 1;
        return;
    }
    splat_import_open_source(im);
}

// ---- Decoding, ordering, sorting ----

void splat_import_decode_rows(SplatImporter* im, u32 first, u32 end) {
    // Each lane widens its own bounds entry, so decoding needs no lock; splat_import_merge_bounds
    // joins them later. Rows come from the SPZ streams, from the file image, or by blocking reads
    // when there is no image.
    SplatLaneBounds* b = im->lane_bounds + tctx_current()->lane;
    if (im->format == SPLAT_SRC_SPZ) {
        for (u32 i = first; i < end; i++) splat_import_decode_spz_point(im, i);
    } else if (im->file_image) {
        // The rows start wherever the header ended: each is copied to an aligned row first.
        TempAllocScope scope;
        temp_alloc_scope_begin(&scope, nullptr);
        f32* row = (f32*)arena_push(scope.arena, im->row_size, 16, 0);
        for (u32 i = first; i < end; i++) {
            memcpy(row, im->file_image + im->data_offset + (u64)i * im->row_size, im->row_size);
            splat_import_decode_ply_row(im, i, row);
        }
        temp_alloc_scope_end(&scope);
    } else {
        TempAllocScope scope;
        temp_alloc_scope_begin(&scope, nullptr);
        // Batches of 8 MiB, smaller when the lane's temporary arena has less room.
        u64 room = arena_remaining(scope.arena) / 2;
        u32 batch = (u32)((room < SPLAT_SYNC_BATCH_BYTES ? room : SPLAT_SYNC_BATCH_BYTES) / im->row_size);
        // A row larger than the room still needs a batch of one, or the loop below would never
        // advance. With 248-byte rows the full 8 MiB hold 33825.
        if (batch == 0) batch = 1;
        u8* scratch = (u8*)arena_push(scope.arena, (u64)batch * im->row_size, 16, 0);
        // ok is shared: a failed read in any lane stops the others at their next batch. Relaxed
        // order is enough, since the step's barrier comes before the main lane acts on it.
        for (u32 i = first; i < end && __atomic_load_n(&im->ok, __ATOMIC_RELAXED); i += batch) {
            u32 rows = end - i < batch ? end - i : batch;
            u32 bytes = rows * im->row_size;
            if (os_read_file_range(im->path, im->data_offset + (u64)i * im->row_size, bytes, scratch) != bytes) {
                QV_LOG_ERROR("rendering", "splat import: short read at row % of %", i, end);
                __atomic_store_n(&im->ok, 0u, __ATOMIC_RELAXED);
                break;
            }
            for (u32 r = 0; r < rows; r++)
                splat_import_decode_ply_row(im, i + r, (const f32*)(scratch + (u64)r * im->row_size));
        }
        temp_alloc_scope_end(&scope);
    }
    // Only finite coordinates count: one splat at infinity would make the scene's extent infinite,
    // every Morton key alike and the plane threshold infinite. An axis without any stays empty
    // (min above max) until the merge.
    if (first < end && !b->valid) {
        // Done once per lane and not per step, because the bounds grow over many decode steps.
        for (u32 k = 0; k < 3; k++) b->min[k] = INFINITY, b->max[k] = -INFINITY;
        b->valid = 1;
    }
    for (u32 i = first; i < end; i++) {
        const f32* p = im->positions + (u64)i * 3;
        for (u32 k = 0; k < 3; k++) {
            if (!isfinite(p[k])) continue;
            b->min[k] = fminf(b->min[k], p[k]);
            b->max[k] = fmaxf(b->max[k], p[k]);
        }
    }
}

void splat_import_merge_bounds(SplatImporter* im, f32 out_min[3], f32 out_max[3]) {
    for (u32 k = 0; k < 3; k++) out_min[k] = INFINITY, out_max[k] = -INFINITY;
    for (u32 l = 0; l < im->lanes; l++) {
        const SplatLaneBounds* b = im->lane_bounds + l;
        // A lane that decoded nothing still holds zeros, which would stretch the scene to the
        // origin.
        if (!b->valid) continue;
        for (u32 k = 0; k < 3; k++) {
            out_min[k] = fminf(out_min[k], b->min[k]);
            out_max[k] = fmaxf(out_max[k], b->max[k]);
        }
    }
    for (u32 k = 0; k < 3; k++)
        if (!(out_min[k] <= out_max[k])) out_min[k] = out_max[k] = 0.0f;  // no finite coordinate
}

u32 splat_morton_spread(u32 v) {
    return morton_spread10(v);
}

// Bit 0 of x, y and z lands in bits 0, 1 and 2: (3, 0, 1) spreads to 9, 0 and 4 and gives 13.
u32 splat_morton3(u32 x, u32 y, u32 z) {
    return splat_morton_spread(x) | splat_morton_spread(y) << 1 | splat_morton_spread(z) << 2;
}

// Each axis is rounded to 0..1023, so 0.5 gives 512 and the key has 30 bits, which four passes of
// 8 bits cover. The value beside each key is the splat's index before sorting.
void splat_import_morton_keys(SplatImporter* im, const f32 bounds_min[3], const f32 bounds_max[3], u32 first, u32 end) {
    for (u32 i = first; i < end; i++) {
        const f32* p = im->positions + (u64)i * 3;
        u32 q[3];
        for (u32 k = 0; k < 3; k++)
            q[k] = (u32)(splat_normalize_in_bounds(p[k], bounds_min[k], bounds_max[k]) * 1023.0f + 0.5f);
        im->keys[0][i] = splat_morton3(q[0], q[1], q[2]);
        im->values[0][i] = i;
    }
}

// Counts this lane's digits in its own row of 256. The row is cleared first because the same table
// serves all four passes.
void splat_import_radix_histogram(SplatImporter* im, u32 lane, u32 first, u32 end) {
    u32* h = im->histograms + (u64)lane * 256;
    memset(h, 0, 1024);
    const u32* keys = im->keys[im->sort_source];
    u32 shift = im->radix_pass * 8;
    for (u32 i = first; i < end; i++) h[(keys[i] >> shift) & 0xFF]++;
}

// A digit's run starts after all smaller digits, and within it each lane follows the lower lanes.
// With counts 3 and 2 for digit 0 and 4 and 1 for digit 1, lane 0 starts at 0 and 5, lane 1 at 3
// and 9. The slots are disjoint, and equal digits keep their order, which later passes rely on.
// The range must be the one splat_import_radix_histogram counted.
void splat_import_radix_scatter(SplatImporter* im, u32 lane, u32 first, u32 end) {
    u32 offsets[256], base = 0;
    for (u32 d = 0; d < 256; d++) {
        u32 own = base;
        for (u32 l = 0; l < im->lanes; l++) {
            u32 c = im->histograms[(u64)l * 256 + d];
            if (l < lane) own += c;
            base += c;
        }
        offsets[d] = own;
    }
    const u32* keys = im->keys[im->sort_source];
    const u32* values = im->values[im->sort_source];
    u32* out_keys = im->keys[im->sort_source ^ 1];
    u32* out_values = im->values[im->sort_source ^ 1];
    u32 shift = im->radix_pass * 8;
    for (u32 i = first; i < end; i++) {
        u32 at = offsets[(keys[i] >> shift) & 0xFF]++;
        out_keys[at] = keys[i];
        out_values[at] = values[i];
    }
}

// ---- Step ----

u32 splat_import_step(SplatImporter* im) {
    // Returns 0 while working, 1 when done and 2 on failure. Every lane must call it with the same
    // importer, since it waits at barriers.
    if (!im) return 2;
    ThreadContext* ctx = tctx_current();
    u32 lane = ctx->lane, main_lane = lane == 0;
    u32 state = im->state;
    if (state >= 1 && state <= SPLAT_IMPORT_STATE_DONE - 1)
        QV_ASSERTF(im->lanes == ctx->lanes, "splat_import_step: the lane count changed (% to %)", im->lanes,
                   ctx->lanes);
    switch (state) {
        case 0:
            if (main_lane) splat_import_begin(im);
            break;
        case 1:
            if (main_lane) {
                splat_import_stream_file(im);
                if (im->next_state != SPLAT_IMPORT_STATE_FAILED && im->contiguous >= im->read_size) {
                    im->next_state = SPLAT_IMPORT_STATE_DONE;
                    // The ranges can be checked only once the payload is in. A rejected table goes
                    // on to the source, and that call replaces the done state set above with
                    // decoding or failure.
                    if (!splat_cache_ranges_valid(im)) splat_import_open_source(im);
                }
            }
            break;
        case 2:
            if (main_lane) splat_import_pump_reads(im);
            break;
        case 3: {
            if (main_lane) splat_import_pump_reads(im);
            // Only rows published by an earlier step are decoded, while later ones still stream
            // in. Without new rows g equals d, the lanes' ranges are empty and the step merely
            // polls.
            u32 d = im->progress, g = im->rows_available < im->count ? im->rows_available : im->count;
            if (g > d + SPLAT_DECODE_ROWS_PER_STEP) g = d + SPLAT_DECODE_ROWS_PER_STEP;
            u64 r = LANE_RANGE(g - d);
            splat_import_decode_rows(im, d + range_begin(r), d + range_end(r));
            if (main_lane) {
                im->next_progress = g;
                if (g >= im->count) im->next_state = 4;
            }
            break;
        }
        case 4: {
            // Each lane merges the same lane bounds itself; the main lane stores them after the barrier.
            f32 lo[3], hi[3];
            splat_import_merge_bounds(im, lo, hi);
            if (main_lane) memcpy(im->next_bounds, lo, 12), memcpy(im->next_bounds + 3, hi, 12);
            u64 r = LANE_RANGE(im->count);
            splat_import_morton_keys(im, lo, hi, range_begin(r), range_end(r));
            if (main_lane) im->next_state = 5;
            break;
        }
        case 5: {
            u64 r = LANE_RANGE(im->count);
            splat_import_radix_histogram(im, lane, range_begin(r), range_end(r));
            if (main_lane) im->next_state = 6;
            break;
        }
        case 6: {
            u64 r = LANE_RANGE(im->count);
            splat_import_radix_scatter(im, lane, range_begin(r), range_end(r));
            // radix_pass rises only after the barrier, so + 1 here is the number of passes done:
            // four in all.
            if (main_lane) im->next_state = im->radix_pass + 1 < 4 ? 5 : 7;
            break;
        }
        case 7: {
            u32 d = im->progress, end = im->chunk_count - d < SPLAT_PACK_CHUNKS_PER_STEP
                                            ? im->chunk_count
                                            : d + SPLAT_PACK_CHUNKS_PER_STEP;
            u64 r = LANE_RANGE(end - d);
            splat_import_pack_chunks(im, d + range_begin(r), d + range_end(r));
            if (main_lane) {
                im->next_progress = end;
                if (end >= im->chunk_count) im->next_state = 8;
            }
            break;
        }
        case 8:
            if (main_lane) im->next_state = splat_import_sample_points(im, im->lanes) ? 9 : 10;
            break;
        case 9: {
            u64 r = LANE_RANGE(SPLAT_PLANE_HYPOTHESES);
            splat_ransac_plane(im->samples, im->sample_count, im->threshold, range_begin(r), range_end(r),
                               im->candidates + lane);
            if (main_lane) im->next_state = 10;
            break;
        }
        case 10:
            if (main_lane) {
                SplatOrientation* o = &im->orientation;
                memset(o, 0, sizeof *o);
                splat_import_select_plane(im, o->up, &o->plane_offset, &o->confidence);
                // Framing fills a local, so the plane found above stays readable in
                // im->orientation until it ends. The cache is written after this, as its header
                // includes the orientation.
                SplatOrientation framed;
                splat_import_frame_scene(im, &framed);
                *o = framed;
                if (!im->loaded_from_cache) splat_import_write_cache(im);
                im->next_state = SPLAT_IMPORT_STATE_DONE;
            }
            break;
        default:
            break;
    }
    // All lanes have finished with the current buffers and fields before the main lane changes
    // them. The second barrier below keeps the lanes from reading state until it is stored.
    LANE_SYNC();
    if (main_lane && state < SPLAT_IMPORT_STATE_DONE) {
        im->rows_available = im->next_rows_available;
        if (state == 3 || state == 7) im->progress = im->next_progress;
        if ((state == 3 && im->next_state == 4) || (state == 7 && im->next_state == 8)) {
            // Decoding and packing share this counter, so it goes back to 0 between them.
            im->progress = 0;
            im->next_progress = 0;
        }
        if (state == 4) memcpy(im->bounds_min, im->next_bounds, 12), memcpy(im->bounds_max, im->next_bounds + 3, 12);
        if (state == 6) {
            // The scatter wrote the other pair, which becomes the source. After four flips that is
            // pair 0 again, and order points to its values.
            im->sort_source ^= 1;
            im->radix_pass++;
            if (im->radix_pass == 4) im->order = im->values[im->sort_source];
        }
        // A lane's failed read overrides whatever state was chosen. State 0 is left out because it
        // reports failure through next_state itself.
        if (!im->ok && state != 0) im->next_state = SPLAT_IMPORT_STATE_FAILED;
        im->state = im->next_state;
    }
    LANE_SYNC();
    return im->state == SPLAT_IMPORT_STATE_DONE ? 1 : im->state >= SPLAT_IMPORT_STATE_FAILED ? 2 : 0;
}

// Fixed shares of the bar: decoding fills 0.35 to 0.70, so half the rows give 0.525. A cache load
// uses the whole range by itself, and both done and failed return 1.
f32 splat_import_progress(const SplatImporter* im) {
    if (!im) return 0.0f;
    switch (im->state) {
        case 0:
            return 0.0f;
        case 1:
            return im->read_size ? (f32)((f64)im->contiguous / (f64)im->read_size) : 0.0f;
        case 2:
            return im->file_size ? 0.35f * (f32)((f64)im->transferred / (f64)im->file_size) : 0.0f;
        case 3:
            return im->count ? 0.35f + 0.35f * (f32)((f64)im->progress / (f64)im->count) : 0.7f;
        case 4:
            return 0.72f;
        case 5:
        case 6:
            return 0.75f + 0.0375f * (f32)im->radix_pass;
        case 7:
            return im->chunk_count ? 0.85f + 0.1f * (f32)((f64)im->progress / (f64)im->chunk_count) : 0.95f;
        case 8:
        case 9:
        case 10:
            return 0.96f;
        default:
            return 1.0f;
    }
}

// Indexed by state number, so the names must keep the order of the states; anything past the table
// reads as failed.
const char* splat_import_state_name(const SplatImporter* im) {
    static const char* const k_names[] = {"opening", "loading cache", "reading",   "decoding",  "ordering",  "sorting",
                                          "sorting", "packing",       "orienting", "orienting", "orienting", "done"};
    if (!im) return "idle";
    return im->state < QV_ARRAY_COUNT(k_names) ? k_names[im->state] : "failed";
}

// Waits before releasing, because a read in flight still writes into its target buffer. An empty
// slot is left alone.
void splat_read_finish(OsReadRequest* request) {
    if (!*request) return;
    os_read_wait(*request, 0xFFFFFFFFFFFFFFFFull);
    os_read_release(*request);
    *request = nullptr;
}

// After this the reads no longer touch the importer's memory and a further step returns 2. The
// importer itself isn't freed.
void splat_import_close(SplatImporter* im) {
    if (!im) return;
    for (u32 s = 0; s < SPLAT_IMPORT_READ_SLOTS; s++) splat_read_finish(&im->slots[s].request);
    im->state = im->next_state = SPLAT_IMPORT_STATE_FAILED;
}
