// gltf_read.h: the reading protocol shared by the glTF section readers (arrays counted ahead,
// objects member by member, numbers narrowed safely), the table-driven reader of an object's
// members and of an array of objects into records, and the section readers' declarations.
// A structural surprise moves the reader to the end of the text; the top-level loop then fails
// the load.
#pragma once

#include "lib/data/gltf.h"
#include "lib/data/json_parser.h"

// The position jumps to the end of the text: the load fails at the top level.
static inline void gltf_read_fail(JsonReader* r) {
    r->pos = r->len;
}

// Counts the array ahead and takes its '['; returns the counted elements.
u32 gltf_array_begin(JsonReader* r);
// 1 when element index of an array of count elements is to be read (the ',' before it taken);
// 0 at ']' (taken), at the end of the text, or after moving to the end on a surprise.
i32 gltf_array_next(JsonReader* r, u32 count, u32 index);
// Takes the '{' when present.
void gltf_object_begin(JsonReader* r);
// The next member's key with its ':' taken; null at '}' (taken), at the end, or on a surprise.
char* gltf_object_key(JsonReader* r);
// Blanks and an optional ',' after a member's value.
void gltf_member_end(JsonReader* r);

// Numbers: indices and counts truncated toward zero. A value outside the target's range becomes
// one no array has (-2 for signed, 0xFFFFFFFF for unsigned), so range checks refuse it.
i32 gltf_read_i32(JsonReader* r);
u32 gltf_read_u32(JsonReader* r);
f32 gltf_read_f32(JsonReader* r);
// true or false; anything else ends the text (the load then fails).
u32 gltf_read_bool(JsonReader* r);
// At most max numbers into out.
void gltf_read_float_fixed(JsonReader* r, f32* out, u32 max);
// Arrays counted ahead into new arrays from alloc; the result is the number read.
u32 gltf_read_u32_list(JsonReader* r, u32** out, Allocator* alloc);
u32 gltf_read_f32_list(JsonReader* r, f32** out, Allocator* alloc);
u32 gltf_read_string_list(JsonReader* r, char*** out, Allocator* alloc);
void* gltf_alloc(Allocator* alloc, u64 size);
// gltf_alloc for what the load decodes (attribute arrays, primitives): a refusal also raises the
// data error, so the load fails rather than succeed with the attribute left empty.
void* gltf_decode_alloc(GltfData* data, Allocator* alloc, u64 size);

// ---- Objects read through a table of their members ----

// What a member's reader may reach besides the text. Only pass 2 reads accessor data: in pass 1
// the buffers, views and accessors are still being read.
struct GltfReadContext {
    GltfData* data;
    Allocator* alloc;
};

// How a known member's value is read; it lands `offset` bytes into the record.
enum GltfMemberKind {
    GLTF_MEMBER_U32,             // gltf_read_u32
    GLTF_MEMBER_I32,             // gltf_read_i32
    GLTF_MEMBER_F32,             // gltf_read_f32
    GLTF_MEMBER_BOOL,            // gltf_read_bool, into a u32
    GLTF_MEMBER_STRING,          // json_reader_string, into a char*
    GLTF_MEMBER_RAW,             // json_reader_raw_value (the text as written), into a char*
    GLTF_MEMBER_CODE,            // a string turned into a u32 by code
    GLTF_MEMBER_FLOATS,          // at most `extra` floats into an f32 array (gltf_read_float_fixed)
    GLTF_MEMBER_U32_LIST,        // a new array into a u32*, its length into the u32 `extra` bytes in
    GLTF_MEMBER_F32_LIST,        // likewise, f32
    GLTF_MEMBER_STRING_LIST,     // likewise, char*
    GLTF_MEMBER_FLOAT_ACCESSOR,  // an accessor index whose floats are read into a GltfFloatArray
    GLTF_MEMBER_OBJECT,          // a nested object whose members (object) land in the same record
    GLTF_MEMBER_CUSTOM,          // read(r, record, ctx) reads the value itself
};

#define GLTF_NO_MARK 0xFFFFFFFFu

struct GltfObjectReader;
typedef u32 GltfCodeFn(const char* text);
typedef void GltfMemberReadFn(JsonReader* r, void* record, const GltfReadContext* ctx);

struct GltfMember {
    const char* key;
    u32 kind;       // GltfMemberKind
    u32 offset;     // where the value lands, in bytes from the record's start
    u32 extra = 0;  // FLOATS: the most floats; lists: where their length lands
    const GltfObjectReader* object = nullptr;
    GltfCodeFn* code = nullptr;
    GltfMemberReadFn* read = nullptr;
    // Where a 32-bit value is set to mark_value each time the member is met, before its value is
    // read (a flag that the member is present, or an index its object may leave unset).
    u32 mark = GLTF_NO_MARK;
    i32 mark_value = 0;
};

struct GltfObjectReader {
    const GltfMember* members;
    u32 member_count;
    // 0: unknown members are skipped. 1: they are read as numbers and dropped, as in the attribute
    // maps, where every value is an accessor index and anything else ends the text.
    u32 numbers_only;
};

// One array element's record. A section whose object also names what only shapes the record (an
// index to resolve once the object is read) reads each element into a slot: the record first,
// those values after it; the record part is then copied into the array.
struct GltfRecordReader {
    u32 size;       // bytes of a record
    u32 slot_size;  // 0: read straight into the record; else at most QV_GLTF_SLOT_MAX bytes
    GltfObjectReader object;
    void (*start)(void* slot) = nullptr;  // defaults before the members; null: all zero
    // After the members, with the record already in the array; slot is the record without a slot.
    void (*finish)(void* record, const void* slot, const GltfReadContext* ctx) = nullptr;
};

#define QV_GLTF_SLOT_MAX 256u

// Reads one object member by member through the table; see GltfObjectReader for the others.
void gltf_read_object(JsonReader* r, const GltfObjectReader* object, void* record, const GltfReadContext* ctx);
// Reads an array of objects into a new zeroed array of records. *count is the array's length as
// counted ahead, or 0 when the allocator refuses (set before the first element is read); *read,
// when not null, the elements read. Returns the records (null when refused).
void* gltf_read_records(JsonReader* r, const GltfRecordReader* reader, u32* count, u32* read,
                        const GltfReadContext* ctx);

// The top-level sections' records. Pass 1 (gltf_accessors.cpp): bufferViews, accessors.
extern const GltfRecordReader gltf_view_reader;
extern const GltfRecordReader gltf_accessor_reader;
// Pass 2 (gltf_sections.cpp, gltf_accessors.cpp): they may read accessor data.
extern const GltfRecordReader gltf_mesh_reader;
extern const GltfRecordReader gltf_texture_reader;
extern const GltfRecordReader gltf_sampler_reader;
extern const GltfRecordReader gltf_image_reader;
extern const GltfRecordReader gltf_material_reader;
extern const GltfRecordReader gltf_node_reader;
extern const GltfRecordReader gltf_skin_reader;
extern const GltfRecordReader gltf_animation_reader;
// Points every child node back at its parent once the whole node section is read.
void gltf_link_parents(GltfDocument* doc);
