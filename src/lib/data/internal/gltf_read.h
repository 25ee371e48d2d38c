// gltf_read.h: the reading protocol shared by the glTF section readers (arrays counted ahead,
// objects member by member, numbers narrowed safely) and the section readers' declarations.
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

// Pass 1 (gltf_accessors.cpp).
void gltf_read_buffer_views(JsonReader* r, GltfData* data, Allocator* alloc);
void gltf_read_accessors(JsonReader* r, GltfData* data, Allocator* alloc);
// Pass 2 (gltf_sections.cpp, gltf_accessors.cpp).
void gltf_read_meshes(JsonReader* r, GltfDocument* doc, GltfData* data, Allocator* alloc);
void gltf_read_textures(JsonReader* r, GltfDocument* doc, Allocator* alloc);
void gltf_read_samplers(JsonReader* r, GltfDocument* doc, Allocator* alloc);
void gltf_read_images(JsonReader* r, GltfDocument* doc, GltfData* data, Allocator* alloc);
void gltf_read_materials(JsonReader* r, GltfDocument* doc, Allocator* alloc);
void gltf_read_nodes(JsonReader* r, GltfDocument* doc, Allocator* alloc);
void gltf_read_skins(JsonReader* r, GltfDocument* doc, GltfData* data, Allocator* alloc);
void gltf_read_animations(JsonReader* r, GltfDocument* doc, Allocator* alloc);
