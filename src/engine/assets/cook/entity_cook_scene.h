// entity_cook_scene: the scene and prefab cook. A scene chunk's text becomes an
// EntityChunkBlobAsset and a prefab's text a PrefabBlobAsset: entities grouped into blocks of the
// same component types and prefab, each block's components laid out as columns of raw records,
// references between entities rewritten into positions in the chunk, asset paths turned into
// dependency indices of the blob header, and each prefab instance's changes kept.
// Callers: cook tools; any thread (each cook reads the type table and nothing else shared).
// Threads: the calling thread; scratch comes from one of its temporary arenas (never the one
// behind the caller's allocator) and is released before a call returns; only the finished blob,
// from the caller's allocator, outlives the call.
// Errors: null after one ERROR line under "assets" beginning "scene cook:" or "prefab cook:"
// naming the chunk (and the line for a refused text, the entity and component for bad data); a
// prefab without exactly one root entity (one without "EcsParent") is refused the same way.
// Duplicate stable ids and overrides of entities without a prefab are WARN lines; the chunk is
// still produced.
// Never: follows an offset of the parsed text it has not checked, or writes a file in place
// (scene_cook_file and prefab_cook_file write through cook_write_if_changed).
#pragma once

#include "engine/assets/cook/asset_cook_utils.h"
#include "engine/assets/cook/entity_cook_records.h"
#include "lib/base.h"
#include "lib/memory.h"

struct BlobBuilder;

// Cooks a chunk text; name (the chunk's path) is used in messages only.
void* scene_cook_chunk_text(const char* name, const char* text, u32 text_length, Allocator* allocator, u32* out_size);
// The same for a prefab text.
void* prefab_cook_text(const char* name, const char* text, u32 text_length, Allocator* allocator, u32* out_size);
// Cooks an already parsed text of text_size bytes (a finished blob); text_arena is the arena that
// holds it, or null.
void* scene_cook_chunk(const EntityChunkText* text, u32 text_size, const char* name, Arena* text_arena,
                       Allocator* allocator, u32* out_size);
void* prefab_cook(const EntityChunkText* text, u32 text_size, const char* name, Arena* text_arena, Allocator* allocator,
                  u32* out_size);
// Fills a chunk root the caller allocated at the start of builder, and everything it points to.
// 0 with the reason in failure (256 bytes) when the parsed text holds a bad offset or row.
i32 scene_cook_fill_chunk(const EntityChunkText* text, u32 text_size, const char* name, BlobBuilder* builder,
                          Allocator* scratch, EntityChunkBlobAsset* root, char* failure);

// Reads source_path, cooks it as a chunk (prefab 0) or a prefab (1) and writes the blob to
// output_path through cook_write_if_changed; the source goes to inputs and the output to
// outputs (either may be null). 1 on success.
u32 scene_cook_file(const char* source_path, const char* output_path, u32 prefab, CookPathList* inputs,
                    CookPathList* outputs);
