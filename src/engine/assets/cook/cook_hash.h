// cook_hash: the hashes the cook cache judges change by. The content hash of a file, computed in
// chunks of 4 MiB so a large source is read with one bounded buffer; the inputs hash of one cook
// step (its inputs' content hashes folded with the stamp format and the blob version); and the
// layout hash of a reflected type, which follows its fields, enumerations and union variants so a
// cooked blob goes stale when the record it was cooked into changes shape.
// Callers: the cook cache; tools and tests.
// Threads: any; no state. Scratch comes from the caller's allocator or temporary arena.
// Never: stops on an unreadable file (it hashes as 0 and clears the ok flag), descends into a type
// below itself, or nests deeper than 32 types.
#pragma once

#include "lib/base.h"
#include "lib/memory.h"
#include "lib/type_desc.h"

#define COOK_CHUNK_BYTES 4194304u
#define COOK_LAYOUT_VISITED_MAX 32u
// The seed of the stored layout hash: the letters of "layout", the first most significant.
#define COOK_LAYOUT_SEED 0x6C61796F7574ull

// The 128-bit product of (a ^ b) and 0x9E3779B97F4A7C15, its halves XORed.
u64 hash_mix(u64 a, u64 b);
// hash_mix of a and the FNV-1a 64 of s (0 for a null s).
u64 hash_mix_str(u64 a, const char* s);

u32 cook_chunk_size(u64 size);
u64 cook_chunk_count(u64 size);
// Reads chunk `index` of a file of `size` bytes into buffer (one chunk at least) and hashes it;
// 0 when fewer bytes arrive than the chunk's length.
u32 cook_file_chunk_hash(const char* path, u64 size, u64 index, void* buffer, u64* out);
u64 cook_combine_chunk_hashes(u64 size, const u64* hashes, u64 count);
// 0 for an empty, missing or unreadable file; *ok 1 only when the file existed and every chunk
// was read.
u64 cook_file_content_hash(const char* path, Allocator* allocator, u32* ok);
// FNV-1a 64 over {version word, 23, one content hash per input}; given hashes (one per input, or
// null) spare the reads. *ok is 0 when some input could not be hashed.
u64 cook_inputs_hash(const char* const* paths, u32 count, u64 version_word, const u64* given, Allocator* allocator,
                     u32* ok);

// visited holds COOK_LAYOUT_VISITED_MAX entries, the first n the types on the current path.
u64 type_layout_hash(u64 seed, const TypeDesc* type, const TypeDesc** visited, u32 n);
u64 field_layout_hash(u64 seed, const FieldDesc* field, const TypeDesc** visited, u32 n);
// The stored form: seeded with COOK_LAYOUT_SEED, never 0 (0 becomes 1).
u64 cook_type_layout_hash(const TypeDesc* type);
