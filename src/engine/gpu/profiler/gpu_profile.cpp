// The GPU profile: interning, the growable record arrays, serialisation into the processed blob,
// the whole-blob checks that come before any read, and the blob's reflection records.
#include "engine/gpu/profiler/gpu_profile.h"

#include <stdint.h>
#include <string.h>

#include "lib/checksum.h"
#include "lib/fmt.h"
#include "lib/memory.h"
#include "lib/type_desc.h"
#include "os/os_log.h"

// Holds a GPU profile in growable arrays and an interned string table, packs it into one
// relocatable blob, and vets such blobs before use. Producers call init, then push records and
// intern texts; records refer to texts by index, and building the blob copies the arrays and
// strings in order, so these indices stay valid. The checks go from head to arrays to strings,
// each step relying on the bounds proved before it, and the view is filled only at the end. The
// table k_parts drives both writing and checking. The closing tables describe the same records to
// reflection code.
#define GPU_PROFILE_EMPTY_SLOT 0xFFFFFFFF00000000ull

static u64 text_hash(String text) {
    return fnv1a64(text.value, text.len);
}

// Equal lengths are tested first, and a length of 0 skips memcmp, so two empty texts match
// whatever their pointers are.
static bool text_equal(String a, String b) {
    return a.len == b.len && (a.len == 0 || memcmp(a.value, b.value, a.len) == 0);
}

static void* profile_alloc(Allocator* a, u64 bytes) {
    return a->alloc(a->user, bytes, 16, 1);
}

// The product is taken in 64 bits. The array does not remember element_size, so each later push to
// it must pass the same size.
static void array_init(Allocator* a, GpuProfileArray* array, u32 capacity, u32 element_size) {
    array->data = profile_alloc(a, (u64)capacity * element_size);
    array->count = 0;
    array->capacity = capacity;
}

void gpu_profile_init(GpuProfile* p, Allocator* allocator) {
    memset(p, 0, sizeof *p);
    p->allocator = allocator;
    // 256 strings and 512 slots run out together: the 257th distinct text grows both the string
    // array and the map.
    p->string_capacity = 256;
    p->strings = (String*)profile_alloc(allocator, sizeof(String) * p->string_capacity);
    p->slot_count = 512;
    // The mask is slot_count - 1 and works as a modulus only while slot_count is a power of two;
    // intern_grow keeps both in step.
    p->mask = 511;
    p->slots = (u64*)profile_alloc(allocator, sizeof(u64) * p->slot_count);
    // Filling with 0xFF sets the upper half of each slot to all ones, which is the empty mark.
    // Zeroed slots would instead read as string 0 with hash 0.
    memset(p->slots, 0xFF, sizeof(u64) * p->slot_count);
    p->string_stride = sizeof(String);
    p->hash = text_hash;
    p->equal = text_equal;
    array_init(allocator, &p->passes, 64, sizeof(GpuProfilePass));
    array_init(allocator, &p->commands, 1024, sizeof(GpuProfileCommand));
    array_init(allocator, &p->shaders, 128, sizeof(GpuProfileShader));
    array_init(allocator, &p->lines, 4096, sizeof(GpuProfileLine));
    array_init(allocator, &p->instructions, 1024, sizeof(GpuProfileInstruction));
    array_init(allocator, &p->counters, 4096, sizeof(GpuProfileCounter));
    array_init(allocator, &p->samples, 16384, sizeof(GpuProfileCounterSample));
    // 0 is a valid string index, so "none" has to be set to -1 here after the memset.
    p->device_idx = -1;
    p->notes_idx = -1;
}

// Growing may move the whole array, so a pointer from an earlier push to the same array must not
// be kept across this call. Refer to records by index instead.
void* gpu_profile_push(GpuProfile* p, GpuProfileArray* array, u32 element_size) {
    array->data = array_grow(array->data, &array->capacity, array->count + 1, element_size, 0, p->allocator, 1);
    u8* slot = (u8*)array->data + (u64)array->count++ * element_size;
    // Callers fill only the fields they know; the rest, padding included, is then 0 and goes into
    // the blob as such.
    memset(slot, 0, element_size);
    return slot;
}

// Doubles the map and puts every occupied slot back by its stored hash.
static void intern_grow(GpuProfile* p) {
    u32 old_count = p->slot_count;
    u64* old = p->slots;
    p->slot_count = old_count * 2;
    // Doubling and adding one keeps the mask all ones below the new size: 511 becomes 1023.
    p->mask = p->mask * 2 + 1;
    p->slots = (u64*)profile_alloc(p->allocator, sizeof(u64) * p->slot_count);
    memset(p->slots, 0xFF, sizeof(u64) * p->slot_count);
    for (u32 i = 0; i < old_count; i++) {
        if ((old[i] & GPU_PROFILE_EMPTY_SLOT) == GPU_PROFILE_EMPTY_SLOT) continue;
        // The low half of a slot is the stored hash, so no text is hashed again. For example hash
        // 0x2FF had its home at 255 under mask 511 and has it at 767 under mask 1023. No text is
        // compared either, since the entries are already distinct.
        u32 at = (u32)old[i] & p->mask;
        while ((p->slots[at] & GPU_PROFILE_EMPTY_SLOT) != GPU_PROFILE_EMPTY_SLOT) at = (at + 1) & p->mask;
        p->slots[at] = old[i];
    }
}

// Finds the text by linear probing, or appends a copy at the next index. Entries are not removed
// and indices do not change, so an index may be stored in records at once. An empty text with a
// non-null pointer is interned like any other; only a null pointer gives ~0u, which reads as -1 in
// the i32 fields.
u32 gpu_profile_intern(GpuProfile* p, String text) {
    if (!text.value) return ~0u;
    // Only the low 32 bits are kept, as the upper half of a slot holds the index.
    u32 hash = (u32)p->hash(text);
    for (;;) {
        for (u32 at = hash & p->mask;; at = (at + 1) & p->mask) {
            u64 slot = p->slots[at];
            // Nothing is deleted from the map, so the first empty slot on the probe path proves
            // that the text is new.
            if ((slot & GPU_PROFILE_EMPTY_SLOT) == GPU_PROFILE_EMPTY_SLOT) {
                // The map stays at most half full: grow first, then probe again.
                if ((u64)p->slot_count < 2ull * p->string_count + 2) break;
                u32 index = p->string_count;
                // Index 3 with hash 0x1234 is stored as 0x0000000300001234.
                p->slots[at] = (u64)index << 32 | hash;
                p->strings = (String*)array_grow(p->strings, &p->string_capacity, index + 1, p->string_stride, 0,
                                                 p->allocator, 1);
                // The extra byte is for the terminator. Only text.len bytes are copied below, so
                // that last byte stays as the allocator delivered it.
                char* copy = (char*)p->allocator->alloc(p->allocator->user, (u64)text.len + 1, 1, 1);
                if (text.len) memcpy(copy, text.value, text.len);
                p->strings[index] = string_make(copy, text.len);
                p->string_count++;
                return index;
            }
            u32 index = (u32)(slot >> 32);
            // The stored hash is compared first to spare most text comparisons; equal() then
            // decides, since different texts can share 32 hash bits.
            if ((u32)slot == hash && p->equal(p->strings[index], text)) return index;
        }
        // Reached only by the break above, before anything was written. The new mask changes the
        // home slot, so the probe starts over. With 512 slots and 255 strings 512 < 512 is false
        // and the text goes in; with 256 strings 512 < 514 holds and the map grows first.
        intern_grow(p);
    }
}

u32 gpu_profile_intern_cstr(GpuProfile* p, const char* text) {
    // Null is answered before cstr_len, so its length is not taken.
    return text ? gpu_profile_intern(p, string_make(text, cstr_len(text))) : ~0u;
}

String gpu_profile_string_view(const GpuProfile* p, i32 index) {
    // The negative test comes first, because -1 cast to u32 would be a huge index. The result
    // points at the profile's own copy of the text.
    return index >= 0 && (u32)index < p->string_count ? p->strings[index] : String{nullptr, 0};
}

void gpu_profile_add_counter(GpuProfile* p, i32 group_idx, String name, f64 value, u8 unit, u8 scope, u32 owner) {
    // The pointer stays good across the intern call below, which grows only the strings and the
    // map, not the counters.
    GpuProfileCounter* c = (GpuProfileCounter*)gpu_profile_push(p, &p->counters, sizeof(GpuProfileCounter));
    c->group_idx = group_idx;
    // A null name is stored as -1. The sample range is left at 0, so a caller with samples must
    // set sample_first and sample_count in the record itself.
    c->name_idx = (i32)gpu_profile_intern(p, name);
    c->value = value;
    c->scope = scope;
    c->unit = unit;
    c->owner = owner;
}

// ---- Serialisation ----

struct GpuProfilePart {
    // Hashed into the BlobPtr when writing and compared when checking, so a renamed type makes
    // existing blobs fail the check.
    const char* type;
    u32 head_offset;  // of its BlobPtr in the head
    // Serves as the copy stride when writing and must equal the BlobPtr's type_size when checking.
    u32 element_size;
    // 8 for records that hold an f64, 4 for the others.
    u32 align;
};

// The arrays in blob order, with their element types.
static const GpuProfilePart k_parts[] = {
    {"GpuProfilePass", offsetof(GpuProfileProcessedBlob, passes), sizeof(GpuProfilePass), 8},
    {"GpuProfileCommand", offsetof(GpuProfileProcessedBlob, commands), sizeof(GpuProfileCommand), 8},
    {"GpuProfileShader", offsetof(GpuProfileProcessedBlob, shaders), sizeof(GpuProfileShader), 8},
    {"GpuProfileLine", offsetof(GpuProfileProcessedBlob, lines), sizeof(GpuProfileLine), 4},
    {"GpuProfileInstruction", offsetof(GpuProfileProcessedBlob, instructions), sizeof(GpuProfileInstruction), 8},
    {"GpuProfileCounter", offsetof(GpuProfileProcessedBlob, counters), sizeof(GpuProfileCounter), 8},
    {"GpuProfileCounterSample", offsetof(GpuProfileProcessedBlob, samples), sizeof(GpuProfileCounterSample), 4},
    {"StringBlob", offsetof(GpuProfileProcessedBlob, string_table), sizeof(StringBlob), 4},
};

// Copies the profile without changing it. The blob comes from the given allocator, while the
// builder's own blocks live in the scratch arena and go away with it.
void gpu_profile_build_blob(const GpuProfile* p, GpuProfileProcessedBlob** out, u32* out_size, Allocator* allocator) {
    // The builder's blocks in an arena of its own: a profile can outgrow a temporary arena.
    Arena* scratch = ARENA_CREATE(QV_GB(4), QV_MB(1));
    BlobBuilder b;
    blob_builder_init(&b, scratch, 0);
    // Must be the first allocation, because readers expect the head at byte 0 of the blob.
    GpuProfileProcessedBlob* head =
        (GpuProfileProcessedBlob*)blob_builder_alloc(&b, sizeof(GpuProfileProcessedBlob), 8);
    head->backend = p->backend;
    head->capabilities = p->capabilities;
    head->frame_count = p->frame_count;
    head->gpu_time_ms = p->gpu_time_ms;
    head->device_idx = p->device_idx;
    head->notes_idx = p->notes_idx;
    // Same order as the first seven rows of k_parts, since the loop pairs them by position. The
    // eighth row, the string table, is written separately below because its texts have to follow
    // it.
    const GpuProfileArray* arrays[] = {&p->passes,       &p->commands, &p->shaders, &p->lines,
                                       &p->instructions, &p->counters, &p->samples};
    for (u32 i = 0; i < QV_ARRAY_COUNT(arrays); i++) {
        const GpuProfilePart* part = &k_parts[i];
        // An empty array gets no block; check_array reads a BlobPtr of size 0 as a count of 0.
        if (!arrays[i]->count) continue;
        BlobPtr* field = (BlobPtr*)((u8*)head + part->head_offset);
        void* dst = blob_builder_alloc_array(&b, field, part->element_size, part->align, blob_type_hash(part->type),
                                             arrays[i]->count);
        // The records are already in blob layout, so a plain byte copy is enough.
        memcpy(dst, arrays[i]->data, (u64)arrays[i]->count * part->element_size);
    }
    if (p->string_count) {
        // Entry i is string i of the profile, so the index fields copied with the records need no
        // translation.
        StringBlob* table = (StringBlob*)blob_builder_alloc_array(&b, &head->string_table, sizeof(StringBlob), 4,
                                                                  blob_type_hash("StringBlob"), p->string_count);
        for (u32 i = 0; i < p->string_count; i++)
            blob_builder_string(&b, &table[i], p->strings[i].value, p->strings[i].len);
    }
    // The header call takes the builder, so it comes after the last append, and before finish so
    // that the result includes it.
    blob_write_header(&head->header, &b, "GpuProfileProcessedBlob");
    void* data = nullptr;
    blob_builder_finish(&b, allocator, &data, out_size);
    // Only after finish: head and the builder's blocks live in this arena.
    arena_destroy(scratch);
    *out = (GpuProfileProcessedBlob*)data;
}

// ---- Checks before reading ----

// The array behind a BlobPtr at `field_at` bytes into a blob of `size` bytes: its element count,
// or -1 (with the message) when it is not an array of that type lying whole inside the blob.
static i64 check_array(const u8* blob, u64 size, u32 field_at, const char* type, u32 element_size, u32 align,
                       const char* what) {
    BlobPtr p;
    // The caller must already have proved that the BlobPtr itself lies inside the blob; here that
    // follows from check_head.
    memcpy(&p, blob + field_at, sizeof p);
    // An empty array is accepted before its type is looked at, as an unused BlobPtr need not carry
    // one.
    if (p.size == 0) return 0;
    if (p.typehash != blob_type_hash(type) || p.type_size != element_size) {
        QV_LOG_ERROR("gpu", "gpu_profile: the % array of % holds elements of % bytes with type hash %, not % (% bytes)",
                     what, fmt_arg_size(size), p.type_size, p.typehash, type, element_size);
        return -1;
    }
    // A partial record at the end would otherwise be dropped silently by the division below.
    if (p.size % element_size) {
        QV_LOG_ERROR("gpu", "gpu_profile: the % array's % bytes are not whole % records", what, p.size, type);
        return -1;
    }
    i64 start = (i64)field_at + p.offset;  // 64-bit: neither sum can wrap
    // The sign is tested before the casts to u64. Offsets count from the BlobPtr's own position:
    // passes at 80 with offset 128 starts at 208, and two passes of 48 bytes need a blob of at
    // least 304. Alignment is tested within the blob and holds in memory because check_head wants
    // the blob itself at a multiple of 8.
    if (start < 0 || (u64)start + p.size > size || (u64)start % align) {
        QV_LOG_ERROR("gpu", "gpu_profile: the % array (% bytes at offset %) does not lie inside the blob of % bytes",
                     what, p.size, start, size);
        return -1;
    }
    return p.size / element_size;
}

// The entry at field_at must already be known to lie inside the blob; this tests only the text it
// points to.
static u32 check_string(const u8* blob, u64 size, u64 field_at, const char* what, u32 index) {
    StringBlob s;
    memcpy(&s, blob + field_at, sizeof s);
    i64 start = (i64)field_at + s.offset;
    // The extra byte is the terminator, and the bounds are tested before it is read. A text of 5
    // bytes at 100 needs a size of at least 106 and a 0 at byte 105. An entry of all zero bytes
    // points at itself and passes as an empty text.
    if (start < 0 || (u64)start + s.len + 1 > size || blob[start + s.len] != 0) {
        QV_LOG_ERROR("gpu", "gpu_profile: % % (% bytes at offset %) does not end inside the blob of % bytes", what,
                     index, s.len, start, size);
        return 0;
    }
    return 1;
}

// Tests that the head is there before reading it, then its identity, then its stated size. Callers
// may cast the pointer to the head type only after this returns 1.
static u32 check_head(const void* blob, u64 size, u64 head_size, const char* type) {
    if (!blob || size < head_size) {
        QV_LOG_ERROR("gpu", "gpu_profile: % bytes cannot hold a % (% bytes of head)", size, type, head_size);
        return 0;
    }
    BlobAssetHeader h;
    // Copied out because the address has not been tested for alignment yet.
    memcpy(&h, blob, sizeof h);
    if (h.magic != QV_BLOB_ASSET_MAGIC || h.asset_type_hash != blob_type_hash(type) ||
        h.version != QV_BLOB_ASSET_VERSION) {
        QV_LOG_ERROR("gpu", "gpu_profile: not a % of version %; regenerate it", type, QV_BLOB_ASSET_VERSION);
        return 0;
    }
    // Bytes after asset_size are allowed, so a buffer may be larger than its blob. Callers go on
    // with asset_size as the limit.
    if (h.asset_size < head_size || h.asset_size > size) {
        QV_LOG_ERROR("gpu", "gpu_profile: the % says it has % bytes, but % are there", type, h.asset_size, size);
        return 0;
    }
    // The blob is read in place through typed pointers, and the heads and the records with an f64
    // need 8-byte alignment.
    if ((u64)(uintptr_t)blob % 8) {
        QV_LOG_ERROR("gpu", "gpu_profile: a % must start at a multiple of 8 bytes in memory", type);
        return 0;
    }
    return 1;
}

u32 gpu_profile_processed_check(const void* blob, u64 size, GpuProfileView* out) {
    // Cleared first and filled only after the last check, so a refused blob leaves a view of nulls
    // and zeros.
    memset(out, 0, sizeof *out);
    if (!check_head(blob, size, sizeof(GpuProfileProcessedBlob), "GpuProfileProcessedBlob")) return 0;
    const u8* bytes = (const u8*)blob;
    const GpuProfileProcessedBlob* head = (const GpuProfileProcessedBlob*)blob;
    size = head->header.asset_size;  // nothing outside the blob belongs to it
    // Names for the messages, matched to k_parts by position.
    static const char* const what[] = {"pass",        "command", "shader", "line",
                                       "instruction", "counter", "sample", "string"};
    i64 counts[QV_ARRAY_COUNT(k_parts)];
    for (u32 i = 0; i < QV_ARRAY_COUNT(k_parts); i++) {
        counts[i] = check_array(bytes, size, k_parts[i].head_offset, k_parts[i].type, k_parts[i].element_size,
                                k_parts[i].align, what[i]);
        if (counts[i] < 0) return 0;
    }
    // Row 7 of k_parts is the string table. check_array has accepted the same sum, so it is
    // neither negative nor past the end: offset 112 from the field at 192 gives 304.
    u64 table_at =
        counts[7] ? (u64)((i64)offsetof(GpuProfileProcessedBlob, string_table) + head->string_table.offset) : 0;
    for (u32 i = 0; i < counts[7]; i++)
        if (!check_string(bytes, size, table_at + (u64)i * sizeof(StringBlob), "string", i)) return 0;
    // Everything above has passed. The indices and ranges inside the records, such as name_idx or
    // command_first, are not compared with the counts here.
    out->blob = head;
    const void* arrays[QV_ARRAY_COUNT(k_parts)];
    // The address of the BlobPtr inside the blob is passed, not a copy, because its offset counts
    // from there. The view therefore points into the caller's blob and lives no longer than it.
    for (u32 i = 0; i < QV_ARRAY_COUNT(k_parts); i++)
        arrays[i] = counts[i] ? blob_rel_resolve(bytes + k_parts[i].head_offset) : nullptr;
    // The casts follow the row order of k_parts; a row added or moved there must be matched here
    // and in the uses of counts[7].
    out->passes = (const GpuProfilePass*)arrays[0];
    out->pass_count = (u32)counts[0];
    out->commands = (const GpuProfileCommand*)arrays[1];
    out->command_count = (u32)counts[1];
    out->shaders = (const GpuProfileShader*)arrays[2];
    out->shader_count = (u32)counts[2];
    out->lines = (const GpuProfileLine*)arrays[3];
    out->line_count = (u32)counts[3];
    out->instructions = (const GpuProfileInstruction*)arrays[4];
    out->instruction_count = (u32)counts[4];
    out->counters = (const GpuProfileCounter*)arrays[5];
    out->counter_count = (u32)counts[5];
    out->samples = (const GpuProfileCounterSample*)arrays[6];
    out->sample_count = (u32)counts[6];
    out->strings = (const StringBlob*)arrays[7];
    out->string_count = (u32)counts[7];
    return 1;
}

u32 gpu_profile_capture_check(const void* blob, u64 size) {
    if (!check_head(blob, size, sizeof(GpuProfileCaptureBlob), "GpuProfileCaptureBlob")) return 0;
    const u8* bytes = (const u8*)blob;
    const GpuProfileCaptureBlob* head = (const GpuProfileCaptureBlob*)blob;
    size = head->header.asset_size;
    // These three entries are part of the head, which check_head has shown to be inside the blob.
    if (!check_string(bytes, size, offsetof(GpuProfileCaptureBlob, device), "device text", 0) ||
        !check_string(bytes, size, offsetof(GpuProfileCaptureBlob, reserved_text), "reserved text", 0) ||
        !check_string(bytes, size, offsetof(GpuProfileCaptureBlob, work_dir), "work directory", 0))
        return 0;
    i64 count = check_array(bytes, size, offsetof(GpuProfileCaptureBlob, spans), "GpuProfileTimerSpanBlob",
                            sizeof(GpuProfileTimerSpanBlob), 4, "span");
    if (count < 0) return 0;
    // First span, by the same sum as in check_array. The name is the first member of a 20-byte
    // span, so the address of a span is also that of its StringBlob: span 2 is read at + 40.
    u64 at = count ? (u64)((i64)offsetof(GpuProfileCaptureBlob, spans) + head->spans.offset) : 0;
    for (u32 i = 0; i < count; i++)
        if (!check_string(bytes, size, at + (u64)i * sizeof(GpuProfileTimerSpanBlob), "span name", i)) return 0;
    return 1;
}

// The usual way to follow an index field of a record: -1 for none and an index past the table both
// read as "". The text stays in the blob.
const char* gpu_profile_table_string(u32 count, const StringBlob* table, i32 i) {
    if (i < 0 || (u32)i >= count) return "";
    // Passes the entry's address in the table, since a StringBlob's offset counts from the entry
    // itself; a copied entry would point elsewhere.
    return blob_string_text(&table[i]);
}

u32 gpu_profile_table_len(u32 count, const StringBlob* table, i32 i) {
    return i < 0 || (u32)i >= count ? 0 : table[i].len;
}

const char* gpu_profile_stage_name(u32 stage) {
    switch (stage) {
        case 1:
            return "vertex";
        case 2:
            return "fragment";
        case 3:
            return "compute";
        default:
            return "unknown";
    }
}

// ---- Reflection records ----

static constexpr TypeDesc record_desc(const char* name, u32 size, u32 align, const FieldDesc* fields, u32 count) {
    // Filled by position, so the values must stay in the order of TypeDesc's members.
    return TypeDesc{name, size, align, count, 1, fields, type_name_hash64(name), nullptr};
}

// The type's name is taken from the token T, so it stays in step with the struct. The fields
// argument must be a real array, as its length is counted here.
#define GPU_TYPE(T, fields) record_desc(#T, sizeof(T), alignof(T), fields, QV_ARRAY_COUNT(fields))
// No field list: string_table below is described with FIELD_TYPE_STRING, not as a struct.
static const TypeDesc k_string_desc = record_desc("StringBlob", sizeof(StringBlob), 4, nullptr, 0);

static const FieldDesc k_pass_fields[] = {
    FIELD_DESC(GpuProfilePass, name_idx, FIELD_TYPE_I32),
    FIELD_DESC(GpuProfilePass, kind_idx, FIELD_TYPE_I32),
    FIELD_DESC(GpuProfilePass, start_ms, FIELD_TYPE_F64),
    FIELD_DESC(GpuProfilePass, duration_ms, FIELD_TYPE_F64),
    FIELD_DESC(GpuProfilePass, cost_pct, FIELD_TYPE_F32),
    FIELD_DESC(GpuProfilePass, vertex_pct, FIELD_TYPE_F32),
    FIELD_DESC(GpuProfilePass, fragment_pct, FIELD_TYPE_F32),
    FIELD_DESC(GpuProfilePass, compute_pct, FIELD_TYPE_F32),
    FIELD_DESC(GpuProfilePass, command_first, FIELD_TYPE_U32),
    FIELD_DESC(GpuProfilePass, command_count, FIELD_TYPE_U32),
};
static const TypeDesc k_pass_desc = GPU_TYPE(GpuProfilePass, k_pass_fields);

// The two padding members of the struct have no entry here. The same goes for the padding in
// GpuProfileShader.
static const FieldDesc k_command_fields[] = {
    FIELD_DESC(GpuProfileCommand, name_idx, FIELD_TYPE_I32),
    FIELD_DESC(GpuProfileCommand, pass, FIELD_TYPE_U32),
    FIELD_DESC(GpuProfileCommand, pipeline_idx, FIELD_TYPE_I32),
    FIELD_DESC(GpuProfileCommand, shaders_idx, FIELD_TYPE_I32),
    FIELD_DESC(GpuProfileCommand, cost_pct, FIELD_TYPE_F32),
    FIELD_DESC(GpuProfileCommand, vertex_pct, FIELD_TYPE_F32),
    FIELD_DESC(GpuProfileCommand, fragment_pct, FIELD_TYPE_F32),
    FIELD_DESC(GpuProfileCommand, instructions, FIELD_TYPE_F64),
    FIELD_DESC(GpuProfileCommand, heatmap_idx, FIELD_TYPE_I32),
};
static const TypeDesc k_command_desc = GPU_TYPE(GpuProfileCommand, k_command_fields);

// The struct declares many of these counts several to a line; each needs an entry of its own here,
// with the type it has in the struct.
static const FieldDesc k_shader_fields[] = {
    FIELD_DESC(GpuProfileShader, name_idx, FIELD_TYPE_I32),
    FIELD_DESC(GpuProfileShader, stage, FIELD_TYPE_U32),
    FIELD_DESC(GpuProfileShader, pipeline_idx, FIELD_TYPE_I32),
    FIELD_DESC(GpuProfileShader, file_idx, FIELD_TYPE_I32),
    FIELD_DESC(GpuProfileShader, cost_pct, FIELD_TYPE_F32),
    FIELD_DESC(GpuProfileShader, invocations, FIELD_TYPE_F64),
    FIELD_DESC(GpuProfileShader, simd_groups, FIELD_TYPE_F64),
    FIELD_DESC(GpuProfileShader, instructions, FIELD_TYPE_U32),
    FIELD_DESC(GpuProfileShader, temp_registers, FIELD_TYPE_U32),
    FIELD_DESC(GpuProfileShader, uniform_registers, FIELD_TYPE_U32),
    FIELD_DESC(GpuProfileShader, spilled_bytes, FIELD_TYPE_U32),
    FIELD_DESC(GpuProfileShader, threadgroup_bytes, FIELD_TYPE_U32),
    FIELD_DESC(GpuProfileShader, alu, FIELD_TYPE_U32),
    FIELD_DESC(GpuProfileShader, fp32, FIELD_TYPE_U32),
    FIELD_DESC(GpuProfileShader, fp16, FIELD_TYPE_U32),
    FIELD_DESC(GpuProfileShader, int32, FIELD_TYPE_U32),
    FIELD_DESC(GpuProfileShader, int16, FIELD_TYPE_U32),
    FIELD_DESC(GpuProfileShader, branch, FIELD_TYPE_U32),
    FIELD_DESC(GpuProfileShader, texture_reads, FIELD_TYPE_U32),
    FIELD_DESC(GpuProfileShader, texture_writes, FIELD_TYPE_U32),
    FIELD_DESC(GpuProfileShader, wait, FIELD_TYPE_U32),
    FIELD_DESC(GpuProfileShader, line_first, FIELD_TYPE_U32),
    FIELD_DESC(GpuProfileShader, line_count, FIELD_TYPE_U32),
    FIELD_DESC(GpuProfileShader, instruction_first, FIELD_TYPE_U32),
    FIELD_DESC(GpuProfileShader, instruction_count, FIELD_TYPE_U32),
};
static const TypeDesc k_shader_desc = GPU_TYPE(GpuProfileShader, k_shader_fields);

static const FieldDesc k_line_fields[] = {
    FIELD_DESC(GpuProfileLine, shader, FIELD_TYPE_U32),       FIELD_DESC(GpuProfileLine, file_idx, FIELD_TYPE_I32),
    FIELD_DESC(GpuProfileLine, line, FIELD_TYPE_U32),         FIELD_DESC(GpuProfileLine, shader_pct, FIELD_TYPE_F32),
    FIELD_DESC(GpuProfileLine, alu_pct, FIELD_TYPE_F32),      FIELD_DESC(GpuProfileLine, nonalu_pct, FIELD_TYPE_F32),
    FIELD_DESC(GpuProfileLine, instructions, FIELD_TYPE_U32),
};
static const TypeDesc k_line_desc = GPU_TYPE(GpuProfileLine, k_line_fields);

static const FieldDesc k_instruction_fields[] = {
    FIELD_DESC(GpuProfileInstruction, shader, FIELD_TYPE_U32),
    FIELD_DESC(GpuProfileInstruction, index, FIELD_TYPE_U32),
    FIELD_DESC(GpuProfileInstruction, isa_idx, FIELD_TYPE_I32),
    FIELD_DESC(GpuProfileInstruction, shader_pct, FIELD_TYPE_F32),
    FIELD_DESC(GpuProfileInstruction, executed, FIELD_TYPE_F64),
};
static const TypeDesc k_instruction_desc = GPU_TYPE(GpuProfileInstruction, k_instruction_fields);

// Unlike the records above, the padding is listed here, as a U16.
static const FieldDesc k_counter_fields[] = {
    FIELD_DESC(GpuProfileCounter, group_idx, FIELD_TYPE_I32),
    FIELD_DESC(GpuProfileCounter, name_idx, FIELD_TYPE_I32),
    FIELD_DESC(GpuProfileCounter, value, FIELD_TYPE_F64),
    FIELD_DESC(GpuProfileCounter, scope, FIELD_TYPE_U8),
    FIELD_DESC(GpuProfileCounter, unit, FIELD_TYPE_U8),
    FIELD_DESC(GpuProfileCounter, _pad, FIELD_TYPE_U16),
    FIELD_DESC(GpuProfileCounter, owner, FIELD_TYPE_U32),
    FIELD_DESC(GpuProfileCounter, sample_first, FIELD_TYPE_U32),
    FIELD_DESC(GpuProfileCounter, sample_count, FIELD_TYPE_U32),
};
static const TypeDesc k_counter_desc = GPU_TYPE(GpuProfileCounter, k_counter_fields);

static const FieldDesc k_sample_fields[] = {
    FIELD_DESC(GpuProfileCounterSample, t_ms, FIELD_TYPE_F32),
    FIELD_DESC(GpuProfileCounterSample, value, FIELD_TYPE_F32),
};
static const TypeDesc k_sample_desc = GPU_TYPE(GpuProfileCounterSample, k_sample_fields);

// The arrays name their element descriptors, so those must be defined above this table. A BlobPtr
// added to the blob needs an entry here as well as a row in k_parts.
static const FieldDesc k_processed_fields[] = {
    FIELD_DESC(GpuProfileProcessedBlob, header, FIELD_TYPE_BLOB_HEADER),
    FIELD_DESC(GpuProfileProcessedBlob, backend, FIELD_TYPE_U32),
    FIELD_DESC(GpuProfileProcessedBlob, capabilities, FIELD_TYPE_U32),
    FIELD_DESC(GpuProfileProcessedBlob, frame_count, FIELD_TYPE_U32),
    FIELD_DESC(GpuProfileProcessedBlob, gpu_time_ms, FIELD_TYPE_F32),
    FIELD_DESC(GpuProfileProcessedBlob, device_idx, FIELD_TYPE_I32),
    FIELD_DESC(GpuProfileProcessedBlob, notes_idx, FIELD_TYPE_I32),
    FIELD_DESC_ARRAY(GpuProfileProcessedBlob, passes, k_pass_desc, FIELD_TYPE_STRUCT),
    FIELD_DESC_ARRAY(GpuProfileProcessedBlob, commands, k_command_desc, FIELD_TYPE_STRUCT),
    FIELD_DESC_ARRAY(GpuProfileProcessedBlob, shaders, k_shader_desc, FIELD_TYPE_STRUCT),
    FIELD_DESC_ARRAY(GpuProfileProcessedBlob, lines, k_line_desc, FIELD_TYPE_STRUCT),
    FIELD_DESC_ARRAY(GpuProfileProcessedBlob, instructions, k_instruction_desc, FIELD_TYPE_STRUCT),
    FIELD_DESC_ARRAY(GpuProfileProcessedBlob, counters, k_counter_desc, FIELD_TYPE_STRUCT),
    FIELD_DESC_ARRAY(GpuProfileProcessedBlob, samples, k_sample_desc, FIELD_TYPE_STRUCT),
    FIELD_DESC_ARRAY(GpuProfileProcessedBlob, string_table, k_string_desc, FIELD_TYPE_STRING),
};
static const TypeDesc k_processed_desc = GPU_TYPE(GpuProfileProcessedBlob, k_processed_fields);

const TypeDesc* gpu_profile_processed_type(void) {
    // The descriptor has static storage: the pointer stays valid for the whole run and is not to
    // be freed.
    return &k_processed_desc;
}
