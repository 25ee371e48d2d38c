// Capture stop: ending a CPU profile capture, writing its samples, modules, frames and zones into
// one capture blob, and releasing the capture.
#include "lib/profiler/profiler_capture.h"

#include <string.h>

#include "lib/checksum.h"
#include "lib/memory.h"
#include "lib/profiler/profiler_hw.h"
#include "lib/profiler/profiler_hw_replay.h"
#include "lib/profiler/profiler_sampler.h"
#include "lib/profiler/profiler_zones.h"
#include "lib/thread_context.h"
#include "os/os_file.h"
#include "os/os_log.h"
#include "os/os_profiler.h"
#include "os/os_time.h"


static u64 since(u64 t, u64 reference) {
    return t > reference ? t - reference : 0;
}

static u32 thread_count_now(const ProfilerState* p) {
    u32 n = __atomic_load_n(&p->thread_count, __ATOMIC_ACQUIRE);
    return n < QV_PROFILER_THREADS ? n : QV_PROFILER_THREADS;
}

// The end of a capture, successful or not. A sampler still running after the join timeout keeps
// the capture arena: it destroys the arena itself when it ends.
static void capture_release(ProfilerState* p) {
    ProfilerSampling* s = p->sampling;
    if (s) {
        Arena* arena = p->capture_arena;
        u32 before = __atomic_exchange_n(&s->owner, (u32)PROFILER_SAMPLER_ABANDONED, __ATOMIC_ACQ_REL);
        if (before == PROFILER_SAMPLER_EXITED) {
            if (p->sampler) thread_join(p->sampler, 0);
            arena_destroy(arena);
        } else if (p->sampler) {
            thread_detach(p->sampler);
        }
    } else if (p->capture_arena) {
        arena_destroy(p->capture_arena);
    }
    // Registrations and snapshots under way finish first: an entry claimed in this table and
    // filled in the emptied one would lie past its count, or take a full table's count below zero.
    profiler_table_lock();
    u32 generation = p->table_generation;
    memset(p, 0, offsetof(ProfilerState, storages));
    __atomic_store_n(&p->table_generation, generation + 1, __ATOMIC_RELEASE);
    profiler_table_unlock();
}

// Per-storage views of one zone-name table, mapped to the capture's global name list.
struct ZoneNameMerge {
    u32 global_count;
    u32 mask;
    u32* table;          // global index + 1; 0 = empty
    const char** texts;  // per global index
    u32* lengths;        // per global index
    u32* local_to_global[QV_PROFILER_THREADS];
};

static u32 merge_name(ZoneNameMerge* m, const char* text, u32 length) {
    u32 h = profiler_zone_name_hash(text, length);
    for (u32 i = 0;; i++) {
        u32* e = &m->table[(h + i) & m->mask];
        if (*e == 0) {
            u32 index = m->global_count++;
            m->texts[index] = text;
            m->lengths[index] = length;
            *e = index + 1;
            return index;
        }
        u32 index = *e - 1;
        if (m->lengths[index] == length && memcmp(m->texts[index], text, length) == 0) return index;
    }
}

void profiler_zones_write_blob(ProfilerZoneStorage* storages, u32 thread_count, u32 counters_on, BlobBuilder* b,
                               ProfileCaptureBlob* root) {
    u32 n = thread_count < QV_PROFILER_THREADS ? thread_count : QV_PROFILER_THREADS;
    // Each storage's zone and name counts are read once: threads still inside a zone end may add
    // more. The names are read after the zones, so they cover every zone counted.
    u32 counts[QV_PROFILER_THREADS], name_counts[QV_PROFILER_THREADS];
    u64 zones = 0, names = 0;
    for (u32 t = 0; t < n; t++) {
        counts[t] = __atomic_load_n(&storages[t].count, __ATOMIC_ACQUIRE);
        zones += counts[t];
        name_counts[t] =
            counts[t] ? __atomic_load_n(&((const ProfilerZoneNameTable*)storages[t].base)->count, __ATOMIC_ACQUIRE) : 0;
        names += name_counts[t];
    }
    Arena* scratch = temp_arena_get(b->arena);
    TempScope scope = temp_scope_begin(scratch);
    ZoneNameMerge m;
    memset(&m, 0, sizeof m);
    u32 size = 16;
    while (size < 2 * names) size *= 2;
    m.mask = size - 1;
    m.table = arena_push_array(scratch, u32, size);
    m.texts = arena_push_array(scratch, const char*, names + 1);
    m.lengths = arena_push_array(scratch, u32, names + 1);
    for (u32 t = 0; t < n; t++) {
        if (!counts[t]) continue;
        const ProfilerZoneNameTable* table = (const ProfilerZoneNameTable*)storages[t].base;
        m.local_to_global[t] = arena_push_array(scratch, u32, name_counts[t] + 1);
        for (u32 i = 0; i < name_counts[t]; i++)
            m.local_to_global[t][i] = merge_name(&m, table->bytes + table->entries[i].offset, table->entries[i].length);
    }

    ProfileZoneBlob* out = (ProfileZoneBlob*)blob_builder_alloc_array(b, &root->zones, sizeof(ProfileZoneBlob), 8,
                                                                      blob_type_hash(QV_PROFILE_ZONE_TYPE), (u32)zones);
    u8* threads =
        (u8*)blob_builder_alloc_array(b, &root->zone_threads, 1, 1, blob_type_hash(QV_PROFILE_U8_TYPE), (u32)zones);
    ProfileHWCounters* counters = (ProfileHWCounters*)blob_builder_alloc_array(
        b, &root->zone_counters, sizeof(ProfileHWCounters), 8, blob_type_hash(QV_PROFILE_HW_COUNTERS_TYPE),
        counters_on ? (u32)zones : 0);
    StringBlob* texts = (StringBlob*)blob_builder_alloc_array(b, &root->zone_names, sizeof(StringBlob), 4,
                                                              blob_type_hash(QV_PROFILE_STRING_TYPE), m.global_count);
    for (u32 i = 0; i < m.global_count; i++) blob_builder_string(b, &texts[i], m.texts[i], m.lengths[i]);
    u64 z = 0;
    for (u32 t = 0; t < n; t++) {
        for (u32 i = 0; i < counts[t]; i++, z++) {
            const ProfilerZoneRecord* r = &storages[t].records[i];
            out[z] = {r->start, r->duration, m.local_to_global[t][r->name_index], r->frame};
            threads[z] = storages[t].thread_index;
            if (counters_on) memcpy(&counters[z], r->counters, sizeof(ProfileHWCounters));
        }
    }
    temp_scope_end(scope);
}

// The threads with their samples, in slot order; counts read once by the caller.
static void write_threads(BlobBuilder* b, ProfileCaptureBlob* root, const ProfilerState* p, const ProfilerSampling* s,
                          const u32* sample_counts, u32 threads) {
    ProfileThreadBlob* out = (ProfileThreadBlob*)blob_builder_alloc_array(
        b, &root->threads, sizeof(ProfileThreadBlob), 4, blob_type_hash(QV_PROFILE_THREAD_TYPE), threads);
    u32 sample_hash = blob_type_hash(QV_PROFILE_SAMPLE_TYPE), u64_hash = blob_type_hash(QV_PROFILE_U64_TYPE);
    for (u32 t = 0; t < threads; t++) {
        out[t].thread_idx = profiler_slot_thread_index(t);
        out[t].sample_count = sample_counts[t];
        const ProfilerSample* samples = s ? __atomic_load_n(&s->samples[t], __ATOMIC_ACQUIRE) : nullptr;
        ProfileSampleBlob* dst = (ProfileSampleBlob*)blob_builder_alloc_array(
            b, &out[t].samples, sizeof(ProfileSampleBlob), 8, sample_hash, sample_counts[t]);
        for (u32 i = 0; i < sample_counts[t]; i++) {
            const ProfilerSample* src = &samples[i];
            dst[i].timestamp_ns = since(src->time, p->reference_time);
            dst[i].frame_number = src->frame;
            dst[i].thread_idx = src->thread_index;
            dst[i].depth = src->depth;
            u64* frames = (u64*)blob_builder_alloc_array(b, &dst[i].frames, sizeof(u64), 8, u64_hash, src->depth);
            memcpy(frames, src->addresses, sizeof(u64) * src->depth);
        }
    }
}

static void write_modules(BlobBuilder* b, ProfileCaptureBlob* root) {
    u32 count = os_module_list(nullptr, 0);
    ProfileModuleBlob* out = (ProfileModuleBlob*)blob_builder_alloc_array(
        b, &root->modules, sizeof(ProfileModuleBlob), 8, blob_type_hash(QV_PROFILE_MODULE_TYPE), count);
    Arena* scratch = temp_arena_get(b->arena);
    TempScope scope = temp_scope_begin(scratch);
    OsModule* modules = arena_push_array(scratch, OsModule, count + 1);
    u32 listed = os_module_list(modules, count);
    // Modules loaded between the two walks are left out; entries of unloaded ones stay zero.
    for (u32 i = 0; i < count && i < listed; i++) {
        out[i].base = modules[i].base;
        out[i].end = modules[i].end;
        u32 id = modules[i].build_id_length < QV_PROFILE_BUILD_ID_SIZE ? modules[i].build_id_length
                                                                       : QV_PROFILE_BUILD_ID_SIZE;
        memcpy(out[i].build_id, modules[i].build_id, id);
        blob_builder_string(b, &out[i].name, modules[i].name, (u32)strlen(modules[i].name));
    }
    temp_scope_end(scope);
}

static void write_frames(BlobBuilder* b, ProfileCaptureBlob* root, const ProfilerState* p) {
    root->frame_count = p->frame_count;
    u64* times = (u64*)blob_builder_alloc_array(b, &root->frame_timestamps, sizeof(u64), 8,
                                                blob_type_hash(QV_PROFILE_U64_TYPE), p->frame_count);
    // A frame number never marked (0) lasted no time: it starts with the next marked frame, so the
    // frame before it, whose number the samples carry until then, runs up to that mark. Frame 0
    // unmarked starts with the capture.
    u64 next = 0;
    for (u32 i = p->frame_count; i-- > 0;) {
        u64 start = p->frame_start_times[i];
        if (start == 0 && i > 0) start = next;
        times[i] = since(start, p->reference_time);
        next = start;
    }
    u32 spans = p->frame_count >= 2 ? p->frame_count - 1 : 0;
    ProfileHWCounters* counters = (ProfileHWCounters*)blob_builder_alloc_array(
        b, &root->frame_hw_counters, sizeof(ProfileHWCounters), 8, blob_type_hash(QV_PROFILE_HW_COUNTERS_TYPE), spans);
    if (spans) memcpy(counters, p->frame_counters, sizeof(ProfileHWCounters) * spans);
}

ProfileStopResult profile_stop(Allocator* allocator) {
    ProfileStopResult result = {nullptr, 0};
    ProfilerState* p = profiler_state();
    if (!profiler_is_running()) return result;
    // Marks on other threads that passed the flag before it cleared finish first: the last frame
    // is closed after them, and the frame tables are freed with nobody writing them. So do zone
    // ends: their counter marks are resolved and their records written here, and the next start
    // empties their storages.
    __atomic_store_n(&p->running, 0u, __ATOMIC_SEQ_CST);
    while (__atomic_load_n(&p->frame_marks_in_flight, __ATOMIC_ACQUIRE)) os_sleep_us(20);
    for (const ProfilerZoneStorage& st : p->storages)
        while (__atomic_load_n(&st.ending, __ATOMIC_SEQ_CST)) os_sleep_us(20);
    if (p->frame_count >= 1 && p->frame_count <= QV_PROFILER_FRAMES - 1) {
        p->frame_start_times[p->frame_count] = os_now_ns();
        if (p->frame_marks) profiler_mark_take(&p->frame_marks[p->frame_count]);
        p->frame_count++;
    }
    profiler_hw_resolve();
    ProfilerSampling* s = p->sampling;
    if (s) __atomic_store_n(&s->stop, 1u, __ATOMIC_RELEASE);
    u64 timeout = p->join_timeout_us ? p->join_timeout_us : QV_PROFILER_JOIN_TIMEOUT_US;
    if (p->sampler && thread_join(p->sampler, timeout)) {
        p->sampler = nullptr;
        s->owner = PROFILER_SAMPLER_EXITED;
    }

    u32 threads = thread_count_now(p);
    u64 dropped = 0;
    for (const ProfilerZoneStorage& st : p->storages) dropped += st.dropped;
    if (dropped)
        QV_LOG_WARN("profiler", "profiler: % zones dropped (per-thread zone storage of % or % unique names exhausted)",
                    dropped, fmt_arg_size(QV_PROFILER_STORAGE_RESERVE), QV_PROFILER_NAMES);

    // The size estimate: counts are read once here and bound everything written below. After a
    // join timeout the sampler may still append; its samples are taken as far as these counts.
    u32 counters_on = profiler_hw_enabled();
    u32 sample_counts[QV_PROFILER_THREADS] = {};
    u64 estimate = 262608 + 48ull * p->frame_count;
    u64 zones = 0, names = 0;
    for (u32 t = 0; t < threads; t++) {
        u32 zc = __atomic_load_n(&p->storages[t].count, __ATOMIC_ACQUIRE);
        zones += zc;
        if (zc) names += __atomic_load_n(&((const ProfilerZoneNameTable*)p->storages[t].base)->count, __ATOMIC_ACQUIRE);
        sample_counts[t] = s ? __atomic_load_n(&s->sample_counts[t], __ATOMIC_ACQUIRE) : 0;
        const ProfilerSample* samples = s ? __atomic_load_n(&s->samples[t], __ATOMIC_ACQUIRE) : nullptr;
        estimate += 32;
        for (u32 i = 0; i < sample_counts[t]; i++) estimate += 40 + 8ull * samples[i].depth;
    }
    estimate += 140 * names + (counters_on ? 65 : 25) * zones;
    if (estimate >= QV_PROFILE_BLOB_LIMIT) {
        QV_LOG_ERROR("profiler", "profiler: a capture of % exceeds the % blob limit; nothing written",
                     fmt_arg_size(estimate), fmt_arg_size(QV_PROFILE_BLOB_LIMIT));
        capture_release(p);
        return result;
    }
    Arena* build = arena_create(estimate + estimate / 4 + QV_MB(16), QV_MB(1), __FILE__, __LINE__);
    if (!build) {
        capture_release(p);
        return result;
    }
    BlobBuilder b;
    blob_builder_init(&b, build, (u32)estimate);
    ProfileCaptureBlob* root = (ProfileCaptureBlob*)blob_builder_alloc(&b, sizeof(ProfileCaptureBlob), 8);
    root->reference_time_ns = p->reference_time;
    root->sample_rate = p->sample_rate;
    root->thread_count = (u8)threads;
    write_threads(&b, root, p, s, sample_counts, threads);
    write_modules(&b, root);
    write_frames(&b, root, p);
    profiler_zones_write_blob(p->storages, threads, counters_on, &b, root);

    blob_write_header(&root->header, &b, QV_PROFILE_CAPTURE_TYPE);
    root->header.layout_hash = QV_PROFILE_LAYOUT;
    Allocator temp;
    Allocator* target = allocator;
    if (!target) {
        Arena* arena = temp_arena_get(nullptr);
        if (arena_remaining(arena) < (u64)b.size + 64) {
            QV_LOG_ERROR("profiler",
                         "profiler: a % capture does not fit the temp arena; pass profile_stop an allocator",
                         fmt_arg_size(b.size));
        } else {
            arena_allocator(&temp, arena);
            target = &temp;
        }
    }
    if (target) {
        void* data = nullptr;
        u32 size = 0;
        blob_builder_finish(&b, target, &data, &size);
        result = {data, size};
    } else {
        blob_builder_end(&b);
    }
    arena_destroy(build);
    capture_release(p);
    return result;
}

void profile_stop_to_file(const char* path) {
    Arena* arena = arena_create(QV_PROFILE_BLOB_LIMIT, QV_MB(1), __FILE__, __LINE__);
    if (!arena) return;
    Allocator allocator;
    arena_allocator(&allocator, arena);
    ProfileStopResult blob = profile_stop(&allocator);
    if (path && blob.data) os_write_file(path, blob.data, blob.size);
    arena_destroy(arena);
}
