// cook_manifest.cpp: the stamp manifest's writer (fixed placement) and its checked reader.
#include "engine/assets/cook/cook_manifest.h"

#include <string.h>

#include "lib/checksum.h"
#include "lib/string_builder.h"

// Builds and reads back the stamp manifest as one relocatable byte block. Writing runs the same
// placement walk twice, first only to total the size and then into a buffer of that size, so both
// passes must see identical stamps. References are stored as distances from the field that holds
// them, which is why the reader resolves them at their address in the file and not from a copy. A
// caller runs the header check first, then the read, and keeps the loaded bytes alive as long as
// the stamps.
u32 cook_manifest_header_ok(const void* data, u64 size) {
    if (!data || size < sizeof(CookStampManifest4)) return 0;
    BlobAssetHeader h;
    memcpy(&h, data, sizeof h);
    return h.magic == QV_BLOB_ASSET_MAGIC && h.version == QV_BLOB_ASSET_VERSION &&
                   h.asset_type_hash == (u64)blob_type_hash(COOK_MANIFEST_TYPE_NAME) && h.asset_size == size
               ? 1u
               : 0u;
}

// ---- Writing ----

static u32 manifest_align(u32 at, u32 align) {
    // Rounds up to a multiple of align, which must be a power of two for the mask to work: 164
    // with align 8 gives 171 & ~7 = 168.
    return (at + align - 1) & ~(align - 1);
}

// One string takes (length + 4) rounded down to a multiple of 4 bytes: one to four zeros end it.
static u32 manifest_string_bytes(const char* text) {
    // Length 3 takes 4 bytes (one zero), length 4 takes 8 (four zeros), and an empty text still
    // takes 4.
    return (cstr_len(text) + 4) & ~3u;
}

// The placement walk, run once to size the file and once to write it (out null: sizing only).
struct ManifestWriter {
    u8* out;
    u32 at;
};

// Stores target minus field_at, both counted from the file's start. With a single record at 72,
// its key field is at 72 and the key's text at 160, so 88 is stored.
static void manifest_rel(ManifestWriter* w, u32 field_at, u32 target) {
    if (w->out) {
        i32 rel = (i32)target - (i32)field_at;
        memcpy(w->out + field_at, &rel, 4);
    }
}

static void manifest_string(ManifestWriter* w, u32 field_at, const char* text) {
    w->at = manifest_align(w->at, 4);
    u32 len = cstr_len(text);
    if (w->out) {
        manifest_rel(w, field_at, w->at);
        memcpy(w->out + field_at + 4, &len, 4);
        memcpy(w->out + w->at, text, len);
    }
    // Advances in the sizing pass too; a step taken in only one pass would make the buffer size
    // wrong.
    w->at += manifest_string_bytes(text);
}

// Aligns and writes the reference but does not reserve the elements: the caller reads w->at as the
// array's start and then advances it by the element bytes itself. An empty array still gets a
// valid position and type.
static void manifest_array(ManifestWriter* w, u32 field_at, u32 align, u32 count, u32 type_size, const char* type) {
    w->at = manifest_align(w->at, align);
    if (w->out) {
        BlobPtr p = {(i32)w->at - (i32)field_at, count * type_size, type_size, blob_type_hash(type)};
        memcpy(w->out + field_at, &p, sizeof p);
    }
}

static void manifest_place(ManifestWriter* w, const CookStamp* const* stamps, u32 count) {
    w->at = sizeof(CookStampManifest4);
    manifest_array(w, offsetof(CookStampManifest4, records), 8, count, sizeof(CookStampRecBlob), "CookStampRecBlob");
    u32 first = w->at;
    // All records are reserved as one block before any text or inner array is placed, so record r
    // can be found by multiplication.
    w->at += count * (u32)sizeof(CookStampRecBlob);
    for (u32 r = 0; r < count; r++) {
        const CookStamp* s = stamps[r];
        u32 rec = first + r * (u32)sizeof(CookStampRecBlob);
        if (w->out) {
            CookStampRecBlob b = {};
            b.inputs_hash = s->inputs_hash;
            b.stamp_time = s->stamp_time;
            b.mask = s->mask;
            b.version = s->version;
            b.types_hash = s->types_hash;
            // This copy must come before the placements below. The key and array references in b
            // are still zero, and copying it later would wipe the ones already written.
            memcpy(w->out + rec, &b, sizeof b);
        }
        manifest_string(w, rec + offsetof(CookStampRecBlob, key), s->key);
        u32 in_field = rec + offsetof(CookStampRecBlob, inputs);
        manifest_array(w, in_field, 8, s->input_count, sizeof(CookStampInput), "CookStampInput");
        u32 inputs = w->at;
        w->at += s->input_count * (u32)sizeof(CookStampInput);
        for (u32 i = 0; i < s->input_count; i++) {
            u32 in = inputs + i * (u32)sizeof(CookStampInput);
            if (w->out) {
                // The path reference starts as zeros and is filled by the manifest_string call
                // that follows, so the order matters here as well.
                CookStampInput e = {{0, 0}, s->inputs[i].mtime, s->inputs[i].size};
                memcpy(w->out + in, &e, sizeof e);
            }
            manifest_string(w, in, s->inputs[i].path);
        }
        manifest_array(w, rec + offsetof(CookStampRecBlob, outputs), 4, s->output_count, sizeof(StringBlob),
                       "StringBlob");
        u32 outputs = w->at;
        w->at += s->output_count * (u32)sizeof(StringBlob);
        for (u32 i = 0; i < s->output_count; i++)
            manifest_string(w, outputs + i * (u32)sizeof(StringBlob), s->outputs[i]);
        manifest_array(w, rec + offsetof(CookStampRecBlob, types), 4, s->type_count, 4, "u32");
        // The count test keeps memcpy from being called with a null types pointer when a stamp has
        // no types.
        if (w->out && s->type_count) memcpy(w->out + w->at, s->types, s->type_count * 4u);
        w->at += s->type_count * 4u;
    }
}

void* cook_manifest_write(const CookStamp* const* stamps, u32 count, Allocator* allocator, u32* out_size) {
    // With out null the walk only moves its position, which ends as the total file size.
    ManifestWriter sizing = {nullptr, 0};
    manifest_place(&sizing, stamps, count);
    u8* out = (u8*)allocator->alloc(allocator->user, sizing.at, 16, 1);
    *out_size = 0;
    if (!out) return nullptr;
    BlobAssetHeader h = {};
    h.magic = QV_BLOB_ASSET_MAGIC;
    // The size covers the header too, because cook_manifest_header_ok compares it with the whole
    // file's size.
    h.asset_size = sizing.at;
    h.asset_type_hash = blob_type_hash(COOK_MANIFEST_TYPE_NAME);
    h.version = QV_BLOB_ASSET_VERSION;
    memcpy(out, &h, sizeof h);
    ManifestWriter w = {out, 0};
    manifest_place(&w, stamps, count);
    *out_size = sizing.at;
    return out;
}

// ---- Reading ----

CookStamp* cook_manifest_read(const void* data, u64 size, u32* out_count, Allocator* allocator, const char** error) {
    *out_count = 0;
    *error = nullptr;
    const u8* file = (const u8*)data;
    u32 count = 0;
    // 56 is the offset of the records field, held by the static_assert in the header. Neither null
    // nor a short file is tested here, so the header check has to come first.
    const u8* recs = (const u8*)blob_array_checked(data, size, (const BlobPtr*)(file + 56), sizeof(CookStampRecBlob),
                                                   "CookStampRecBlob", &count, error);
    if (*error) return nullptr;
    // At least one element is requested, so an empty manifest returns a non-null array and stays
    // distinct from a failure.
    CookStamp* stamps = (CookStamp*)allocator->alloc(allocator->user, (count ? count : 1) * sizeof(CookStamp), 8, 1);
    if (!stamps) {
        *error = "out of memory";
        return nullptr;
    }
    for (u32 r = 0; r < count; r++) {
        const u8* rec = recs + r * sizeof(CookStampRecBlob);
        CookStampRecBlob b;
        // The copy serves the plain numbers only. Strings and arrays are resolved through rec,
        // since their offsets count from the field's own place in the file.
        memcpy(&b, rec, sizeof b);
        CookStamp* s = &stamps[r];
        u32 len = 0, n = 0;
        s->key =
            blob_string_checked(data, size, (const StringBlob*)(rec + offsetof(CookStampRecBlob, key)), &len, error);
        if (*error) return nullptr;
        s->inputs_hash = b.inputs_hash;
        s->stamp_time = b.stamp_time;
        s->mask = b.mask;
        s->version = b.version;
        s->types_hash = b.types_hash;
        const u8* in =
            (const u8*)blob_array_checked(data, size, (const BlobPtr*)(rec + offsetof(CookStampRecBlob, inputs)),
                                          sizeof(CookStampInput), "CookStampInput", &n, error);
        if (*error) return nullptr;
        s->input_count = n;
        s->inputs = (CookStampFile*)allocator->alloc(allocator->user, (n ? n : 1) * sizeof(CookStampFile), 8, 1);
        for (u32 i = 0; i < n; i++) {
            const u8* e = in + i * sizeof(CookStampInput);
            // The path is the first member of CookStampInput, so the element's address is also its
            // string's address.
            s->inputs[i].path = blob_string_checked(data, size, (const StringBlob*)e, &len, error);
            if (*error) return nullptr;
            memcpy(&s->inputs[i].mtime, e + offsetof(CookStampInput, mtime), 8);
            memcpy(&s->inputs[i].size, e + offsetof(CookStampInput, size), 8);
        }
        const u8* out =
            (const u8*)blob_array_checked(data, size, (const BlobPtr*)(rec + offsetof(CookStampRecBlob, outputs)),
                                          sizeof(StringBlob), "StringBlob", &n, error);
        if (*error) return nullptr;
        s->output_count = n;
        s->outputs = (const char**)allocator->alloc(allocator->user, (n ? n : 1) * sizeof(char*), 8, 1);
        for (u32 i = 0; i < n; i++) {
            s->outputs[i] =
                blob_string_checked(data, size, (const StringBlob*)(out + i * sizeof(StringBlob)), &len, error);
            if (*error) return nullptr;
        }
        // Unlike inputs and outputs, the type hashes are not copied into a new array; the pointer
        // leads straight into data.
        s->types = (const u32*)blob_array_checked(data, size, (const BlobPtr*)(rec + offsetof(CookStampRecBlob, types)),
                                                  4, "u32", &n, error);
        if (*error) return nullptr;
        s->type_count = n;
    }
    *out_count = count;
    return stamps;
}
