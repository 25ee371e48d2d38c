// Saving processed CPU profiles as typed text and loading them back, with the records' descriptors.
#include "lib/profiler/profile_save.h"

#include <stddef.h>
#include <string.h>

#include "lib/data/qvtext.h"
#include "lib/fmt.h"
#include "lib/memory.h"
#include "lib/type_desc.h"
#include "os/os_file.h"
#include "os/os_log.h"

// ---- Descriptors ----

static constexpr TypeDesc record_desc(const char* name, u32 size, u32 align, const FieldDesc* fields, u32 count) {
    return TypeDesc{name, size, align, count, 1, fields, type_name_hash64(name), nullptr};
}

#define PROFILE_TYPE(T, name, fields) record_desc(name, sizeof(T), alignof(T), fields, QV_ARRAY_COUNT(fields))
static const TypeDesc k_u8 = record_desc(QV_PROFILE_U8_TYPE, 1, 1, nullptr, 0);
static const TypeDesc k_u64 = record_desc(QV_PROFILE_U64_TYPE, 8, 8, nullptr, 0);
static const TypeDesc k_string = record_desc(QV_PROFILE_STRING_TYPE, sizeof(StringBlob), 4, nullptr, 0);

static const FieldDesc k_counter_fields[] = {
    FIELD_DESC(ProfileHWCounters, cycles, FIELD_TYPE_U64),
    FIELD_DESC(ProfileHWCounters, instructions, FIELD_TYPE_U64),
    FIELD_DESC(ProfileHWCounters, branches, FIELD_TYPE_U64),
    FIELD_DESC(ProfileHWCounters, branch_misses, FIELD_TYPE_U64),
    FIELD_DESC(ProfileHWCounters, l1d_cache_misses, FIELD_TYPE_U64),
};
static const TypeDesc k_counters = PROFILE_TYPE(ProfileHWCounters, QV_PROFILE_HW_COUNTERS_TYPE, k_counter_fields);

static const FieldDesc k_zone_fields[] = {
    FIELD_DESC(ProfileZoneBlob, start_ns, FIELD_TYPE_U64),
    FIELD_DESC(ProfileZoneBlob, duration_ns, FIELD_TYPE_U64),
    FIELD_DESC(ProfileZoneBlob, name_idx, FIELD_TYPE_U32),
    FIELD_DESC(ProfileZoneBlob, frame_number, FIELD_TYPE_U32),
};
static const TypeDesc k_zone = PROFILE_TYPE(ProfileZoneBlob, QV_PROFILE_ZONE_TYPE, k_zone_fields);

static const FieldDesc k_sample_fields[] = {
    FIELD_DESC(ProfileProcessedSample, timestamp_ns, FIELD_TYPE_U64),
    FIELD_DESC(ProfileProcessedSample, frame_number, FIELD_TYPE_U32),
    FIELD_DESC(ProfileProcessedSample, stack_idx, FIELD_TYPE_I32),
};
static const TypeDesc k_sample =
    PROFILE_TYPE(ProfileProcessedSample, QV_PROFILE_PROCESSED_SAMPLE_TYPE, k_sample_fields);

// The padding after thread_idx is not described: it stays zero and is never written.
static const FieldDesc k_thread_fields[] = {
    FIELD_DESC(ProfileProcessedThread, thread_idx, FIELD_TYPE_U8),
    FIELD_DESC(ProfileProcessedThread, name_idx, FIELD_TYPE_I32),
    FIELD_DESC(ProfileProcessedThread, sample_count, FIELD_TYPE_U32),
    FIELD_DESC_ARRAY(ProfileProcessedThread, samples, k_sample, FIELD_TYPE_STRUCT),
};
static const TypeDesc k_thread =
    PROFILE_TYPE(ProfileProcessedThread, QV_PROFILE_PROCESSED_THREAD_TYPE, k_thread_fields);

static const FieldDesc k_node_fields[] = {
    FIELD_DESC(ProfileStackNode, parent, FIELD_TYPE_I32),
    FIELD_DESC(ProfileStackNode, frame_idx, FIELD_TYPE_I32),
};
static const TypeDesc k_node = PROFILE_TYPE(ProfileStackNode, QV_PROFILE_STACK_NODE_TYPE, k_node_fields);

static const FieldDesc k_frame_fields[] = {
    FIELD_DESC(ProfileFrameEntry, name_idx, FIELD_TYPE_I32),
    FIELD_DESC(ProfileFrameEntry, module_idx, FIELD_TYPE_I32),
    FIELD_DESC(ProfileFrameEntry, file_idx, FIELD_TYPE_I32),
    FIELD_DESC(ProfileFrameEntry, line, FIELD_TYPE_U32),
};
static const TypeDesc k_frame = PROFILE_TYPE(ProfileFrameEntry, QV_PROFILE_FRAME_ENTRY_TYPE, k_frame_fields);

static const FieldDesc k_root_fields[] = {
    FIELD_DESC(ProfileProcessedBlob, header, FIELD_TYPE_BLOB_HEADER),
    FIELD_DESC(ProfileProcessedBlob, reference_time_ns, FIELD_TYPE_U64),
    FIELD_DESC(ProfileProcessedBlob, sample_rate_hz, FIELD_TYPE_U32),
    FIELD_DESC(ProfileProcessedBlob, frame_count, FIELD_TYPE_U32),
    FIELD_DESC_ARRAY(ProfileProcessedBlob, threads, k_thread, FIELD_TYPE_STRUCT),
    FIELD_DESC_ARRAY(ProfileProcessedBlob, stack_table, k_node, FIELD_TYPE_STRUCT),
    FIELD_DESC_ARRAY(ProfileProcessedBlob, frame_table, k_frame, FIELD_TYPE_STRUCT),
    FIELD_DESC_ARRAY(ProfileProcessedBlob, string_table, k_string, FIELD_TYPE_STRING),
    FIELD_DESC_ARRAY(ProfileProcessedBlob, frame_timestamps, k_u64, FIELD_TYPE_U64),
    FIELD_DESC_ARRAY(ProfileProcessedBlob, frame_hw_counters, k_counters, FIELD_TYPE_STRUCT),
    FIELD_DESC_ARRAY(ProfileProcessedBlob, zones, k_zone, FIELD_TYPE_STRUCT),
    FIELD_DESC_ARRAY(ProfileProcessedBlob, zone_threads, k_u8, FIELD_TYPE_U8),
    FIELD_DESC_ARRAY(ProfileProcessedBlob, zone_counters, k_counters, FIELD_TYPE_STRUCT),
    FIELD_DESC_ARRAY(ProfileProcessedBlob, zone_names, k_string, FIELD_TYPE_STRING),
};
static const TypeDesc k_root = PROFILE_TYPE(ProfileProcessedBlob, QV_PROFILE_PROCESSED_TYPE, k_root_fields);

// ---- Saving ----

// Whether a text reads back as it was written: a string value is one quoted token on its line, so
// it may hold no line break, and one of the two quote characters must be free to enclose it.
static u32 text_is_writable(const StringBlob* s) {
    return (u32)qvtext_string_is_writable(s->len ? blob_string_text(s) : "", s->len);
}

static u32 strings_are_writable(const StringBlob* strings, u32 count, const char* what) {
    for (u32 i = 0; i < count; i++) {
        if (text_is_writable(&strings[i])) continue;
        QV_LOG_ERROR("profiler", "profiler: % % holds a line break or both quote characters; the profile is not saved",
                     what, i);
        return 0;
    }
    return 1;
}

u32 profile_save(const ProfileProcessedBlob* blob, const char* path) {
    if (!blob || !path || !profile_processed_check(blob)) return 0;
    ProfileView v;
    profile_view(blob, &v);
    if (!strings_are_writable(v.strings, v.string_count, "string") ||
        !strings_are_writable(v.zone_names, v.zone_name_count, "zone name"))
        return 0;
    // The text is a few times the blob (a 16-byte sample takes about 60 bytes of text).
    u64 reserve = 12 * blob->header.asset_size + QV_MB(64);
    Arena* arena = ARENA_CREATE(reserve, QV_MB(1));
    if (!arena) {
        QV_LOG_ERROR("profiler", "profiler: no memory to save a profile of %", fmt_arg_size(blob->header.asset_size));
        return 0;
    }
    Allocator alloc;
    arena_allocator(&alloc, arena);
    StringBuilder sb = sb_create(QV_MB(4), &alloc);
    qvtext_write(&sb, &k_root, blob, QV_PROFILE_LAYOUT);
    // A builder that could not grow kept only what fitted: room for one more byte shows it grew
    // as far as the text went.
    sb_reserve(&sb, sb.length + 2);
    u32 result = 0;
    if (sb.data && sb.capacity >= sb.length + 2)
        result = os_write_file(path, sb.data, sb.length);
    else
        QV_LOG_ERROR("profiler", "profiler: the text of a profile of % outgrew its % arena; % is not written",
                     fmt_arg_size(blob->header.asset_size), fmt_arg_size(reserve), path);
    arena_destroy(arena);
    return result;
}

// ---- Loading ----

// Every field of the root was read: the writer writes them all, so a text that lacks one (or
// whose last line lacks its line break) was cut short.
static u32 text_is_complete(const FieldRangeList* ranges, String text) {
    if (text.len == 0 || text.value[text.len - 1] != '\n') return 0;
    for (u32 f = 0; f < k_root.field_count; f++) {
        if (k_root_fields[f].type == FIELD_TYPE_BLOB_HEADER) continue;
        u32 found = 0;
        for (u32 r = 0; r < ranges->count && !found; r++) found = ranges->items[r].offset == k_root_fields[f].offset;
        if (!found) return 0;
    }
    return 1;
}

// The readers walk sample_count samples of each thread: a count the array does not hold is refused.
static u32 threads_are_whole(const ProfileProcessedBlob* blob, const char* path) {
    ProfileView v;
    profile_view(blob, &v);
    for (u32 t = 0; t < v.thread_count; t++) {
        u32 held = blob_ptr_count(&v.threads[t].samples);
        if (v.threads[t].sample_count == held) continue;
        QV_LOG_ERROR("profiler", "profiler: % is damaged: thread % counts % samples but holds %", path,
                     v.threads[t].thread_idx, v.threads[t].sample_count, held);
        return 0;
    }
    return 1;
}

// Each frame mark has its start time: a frame count the times do not match is refused.
static u32 frames_are_whole(const ProfileProcessedBlob* blob, const char* path) {
    u32 held = blob_ptr_count(&blob->frame_timestamps);
    if (blob->frame_count == held) return 1;
    QV_LOG_ERROR("profiler", "profiler: % is damaged: it counts % frame marks but holds % frame times", path,
                 blob->frame_count, held);
    return 0;
}

// Bytes the parse may take from the build arena beyond the text's own: every array a count line
// announces (its elements, alignment and fix-up; a string element also its terminator, padding
// and fix-up). Lines are matched by array name alone, so the sum is never less than what the
// parse asks. 0 (logged) for a count the rest of the text cannot hold (each element takes at
// least one byte of it from its count line on) or a sum at the blob limit: the file is damaged.
static u32 announced_bytes(String text, u32 body, u32 first_line, const char* path, u64* out) {
    static const FieldDesc* const tables[] = {k_root_fields, k_thread_fields};
    static const u32 counts[] = {QV_ARRAY_COUNT(k_root_fields), QV_ARRAY_COUNT(k_thread_fields)};
    LineIterator it;
    line_iter_init(&it, text.value + body, text.len - body);
    it.line = first_line + 1;
    TextLine line;
    u64 sum = text.len;
    while (line_iter_next(&it, &line)) {
        StringTokenizer t;
        string_tokenizer_init(&t, String{line.value, line.len}, " \t");
        String name, count_text;
        if (!string_tokenize_next(&t, &name) || !string_tokenize_next(&t, &count_text)) continue;
        const FieldDesc* array = nullptr;
        for (u32 k = 0; k < 2 && !array; k++)
            for (u32 f = 0; f < counts[k] && !array; f++)
                if (tables[k][f].type == FIELD_TYPE_ARRAY && strlen(tables[k][f].name) == name.len &&
                    memcmp(tables[k][f].name, name.value, name.len) == 0)
                    array = &tables[k][f];
        if (!array) continue;
        // The leading digits, kept to 32 bits: the text reader refuses a count past them before it
        // lays out anything.
        u64 digits = 0;
        for (u32 i = 0; i < count_text.len && count_text.value[i] >= '0' && count_text.value[i] <= '9'; i++)
            digits = digits * 10 + (u64)(count_text.value[i] - '0');
        u32 count = (u32)digits;
        u64 rest = text.len - (body + line.offset);
        if (count > rest) {
            QV_LOG_ERROR("profiler", "profiler: % is damaged: line % counts % elements, more than the rest of it holds",
                         path, line.line, count);
            return 0;
        }
        u32 per_element = array->element_type->size + (array->element_field_type == FIELD_TYPE_STRING ? 12u : 0u);
        sum += (u64)count * per_element + 16;
        if (sum >= QV_PROFILE_BLOB_LIMIT) {
            QV_LOG_ERROR("profiler", "profiler: a processed profile of % exceeds the 2 GB blob limit",
                         fmt_arg_size(sum));
            return 0;
        }
    }
    *out = sum;
    return 1;
}

// Parses the text into a blob in an arena of its own, handed to *build; null (logged) when it is
// not a whole saved profile of this layout.
static ProfileProcessedBlob* parse_profile(String text, const char* path, Arena** build, u32* size_out) {
    u32 body = 0;
    if (!qvtext_body_offset(text.value, text.len, &body)) {
        QV_LOG_ERROR("profiler", "profiler: % does not parse as a saved profile", path);
        return nullptr;
    }
    // The header alone gives the version, before a body of another layout is read.
    ProfileProcessedBlob header_only;
    u32 version = 0;
    qvtext_parse(String{text.value, body}, &k_root, &header_only, &version, nullptr);
    if (version != QV_PROFILE_LAYOUT) {
        QV_LOG_ERROR("profiler", "profiler: % has profile layout %, not %; regenerate it", path, version,
                     QV_PROFILE_LAYOUT);
        return nullptr;
    }
    u32 line = 0;
    for (u32 i = 0; i < body; i++) line += text.value[i] == '\n';
    u64 blob_bound = 0;
    if (!announced_bytes(text, body, line, path, &blob_bound)) return nullptr;
    // The builder's blocks grow by doubling and its fix-up list likewise; the blob is copied out once.
    *build = ARENA_CREATE(2ull * text.len + 4 * blob_bound + QV_MB(16), QV_MB(1));
    if (!*build) {
        QV_LOG_ERROR("profiler", "profiler: no memory to load % (%)", path, fmt_arg_size(text.len));
        return nullptr;
    }
    Allocator alloc;
    arena_allocator(&alloc, *build);
    FieldRangeList ranges = {};
    ranges.allocator = &alloc;
    BlobBuilder b;
    blob_builder_init(&b, *build, QV_MB(1));
    ProfileProcessedBlob* root = (ProfileProcessedBlob*)blob_builder_alloc(&b, sizeof(ProfileProcessedBlob), 8);
    QvtextCursor cursor = {text.value, text.len, body, line};
    i32 error = 0;
    qvtext_parse_body(&cursor, &k_root, root, &b, &ranges, &error);
    if (error) {
        QV_LOG_ERROR("profiler", "profiler: % does not parse as a saved profile", path);
        return nullptr;
    }
    if (!text_is_complete(&ranges, text)) {
        QV_LOG_ERROR("profiler", "profiler: % is cut short; no whole profile is in it", path);
        return nullptr;
    }
    blob_write_header(&root->header, &b, QV_PROFILE_PROCESSED_TYPE);
    root->header.layout_hash = QV_PROFILE_LAYOUT;
    ProfileProcessedBlob* blob = (ProfileProcessedBlob*)arena_push(*build, b.size, 16, 1);
    if (!blob) {
        QV_LOG_ERROR("profiler", "profiler: no memory to load %", path);
        return nullptr;
    }
    blob_builder_finish_into(&b, blob);
    if (!threads_are_whole(blob, path) || !frames_are_whole(blob, path)) return nullptr;
    *size_out = b.size;
    return blob;
}

u32 profile_load(const char* path, ProfileProcessedBlob** blob_out, u32* size_out, Allocator* allocator) {
    if (!path || !blob_out || !size_out || !allocator) return 0;
    OsFileInfo info = os_file_info(path);
    if (!info.exists) return 0;
    Arena* file_arena = ARENA_CREATE(info.size + QV_MB(1), QV_MB(1));
    if (!file_arena) {
        QV_LOG_ERROR("profiler", "profiler: no memory to load % (%)", path, fmt_arg_size(info.size));
        return 0;
    }
    Allocator file_alloc;
    arena_allocator(&file_alloc, file_arena);
    OsFileData file = os_read_file(path, &file_alloc);
    Arena* build = nullptr;
    u32 result = 0;
    u32 size = 0;
    const ProfileProcessedBlob* blob =
        file.ok ? parse_profile(String{(const char*)file.data, file.size}, path, &build, &size) : nullptr;
    if (blob) {
        void* out = allocator->alloc(allocator->user, size, 16, 0);
        if (out) {
            memcpy(out, blob, size);
            *blob_out = (ProfileProcessedBlob*)out;
            *size_out = size;
            result = 1;
        } else {
            QV_LOG_ERROR("profiler", "profiler: the allocator has no room for a loaded profile of %",
                         fmt_arg_size(size));
        }
    }
    if (build) arena_destroy(build);
    arena_destroy(file_arena);
    return result;
}
