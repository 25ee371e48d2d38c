// cook_hash.cpp: chunked content hashes, the inputs hash and reflected layout hashes.
#include "engine/assets/cook/cook_hash.h"

#include <string.h>

#include "engine/assets/import/import_primitive.h"
#include "lib/blob_asset.h"
#include "lib/checksum.h"
#include "lib/thread_context.h"
#include "os/os_file.h"

// Only a ^ b enters the product, so swapping the arguments changes nothing and equal arguments
// give 0. Folding the high half back in lets the top bits reach the low ones: for a ^ b = 2 the
// high half is 1 and the result is 0x3C6EF372FE94F82B.
u64 hash_mix(u64 a, u64 b) {
    unsigned __int128 p = (unsigned __int128)(a ^ b) * 0x9E3779B97F4A7C15ull;
    return (u64)p ^ (u64)(p >> 64);
}

u64 hash_mix_str(u64 a, const char* s) {
    return hash_mix(a, s ? fnv1a64_cstr(s) : 0);
}

static u64 mix(u64 x) {
    return hash_mix(x, 0);
}

// ---- Content ----

u32 cook_chunk_size(u64 size) {
    // A file below 4 MiB is a single chunk of its own size, so its buffer is no larger than the
    // file.
    return size < COOK_CHUNK_BYTES ? (u32)size : COOK_CHUNK_BYTES;
}

u64 cook_chunk_count(u64 size) {
    // Rounds up: 10 MiB gives 3 chunks of 4, 4 and 2 MiB, and 4194305 bytes give 2, the last one
    // byte long.
    return size ? (size + COOK_CHUNK_BYTES - 1) / COOK_CHUNK_BYTES : 0;
}

// size must be the same value for every chunk of a file. If the file shrank since, the read comes
// up short and the hash is refused.
u32 cook_file_chunk_hash(const char* path, u64 size, u64 index, void* buffer, u64* out) {
    u64 chunk = cook_chunk_size(size);
    u64 start = index * chunk;
    if (start >= size) return 0;
    u32 length = (u32)(size - start < chunk ? size - start : chunk);
    if (os_read_file_range(path, start, length, buffer) != length) return 0;
    // The weld's secret words, seed 0: the same byte hash as the importer's vertex weld.
    *out = wyhash(buffer, length, 0, import_weld_secret);
    return 1;
}

// Starts from the size and chains, so the order of chunks counts. count must be
// cook_chunk_count(size); with more, size - start would wrap around.
u64 cook_combine_chunk_hashes(u64 size, const u64* hashes, u64 count) {
    u64 chunk = cook_chunk_size(size);
    u64 h = size;
    for (u64 i = 0; i < count; i++) {
        u64 start = i * chunk;
        u64 length = size - start < chunk ? size - start : chunk;
        unsigned __int128 p = (unsigned __int128)(h ^ hashes[i]) * length;
        h = (u64)p ^ (u64)(p >> 64);
    }
    return h;
}

u64 cook_file_content_hash(const char* path, Allocator* allocator, u32* ok) {
    *ok = 0;
    // The size is read once and used for every chunk, so the pieces agree with each other. ok is
    // what separates an empty file's 0 from a failure's 0.
    OsFileInfo info = os_file_info(path);
    if (!info.exists) return 0;
    if (info.size == 0) {
        *ok = 1;
        return 0;
    }
    u64 count = cook_chunk_count(info.size);
    void* buffer = allocator->alloc(allocator->user, cook_chunk_size(info.size), 16, 0);
    u64* hashes = (u64*)allocator->alloc(allocator->user, count * 8, 8, 0);
    if (!buffer || !hashes) return 0;
    for (u64 i = 0; i < count; i++)
        if (!cook_file_chunk_hash(path, info.size, i, buffer, &hashes[i])) return 0;
    *ok = 1;
    return cook_combine_chunk_hashes(info.size, hashes, count);
}

u64 cook_inputs_hash(const char* const* paths, u32 count, u64 version_word, const u64* given, Allocator* allocator,
                     u32* ok) {
    *ok = 1;
    // Three inputs make 5 words, 40 bytes. Paths are not hashed but input order is, so a check
    // must list the inputs as the record did.
    u64* words = (u64*)allocator->alloc(allocator->user, ((u64)count + 2) * 8, 8, 0);
    words[0] = version_word;
    words[1] = QV_BLOB_ASSET_VERSION;
    for (u32 i = 0; i < count; i++) {
        if (given) {
            words[2 + i] = given[i];
            continue;
        }
        u32 one_ok = 0;
        words[2 + i] = cook_file_content_hash(paths[i], allocator, &one_ok);
        // The loop goes on after a failure, leaving 0 in that input's word.
        if (!one_ok) *ok = 0;
    }
    // Little-endian words on this target: the array's bytes are the hashed form.
    return fnv1a64(words, (count + 2u) * 8u);
}

// ---- Layout ----

u64 type_layout_hash(u64 h, const TypeDesc* type, const TypeDesc** visited, u32 n) {
    if (!type) return mix(h);
    // Name, size and alignment are mixed before the stops below, so a type that is not descended
    // into still counts with these.
    h = mix(hash_mix_str(h, type->name) ^ (((u64)type->size << 32) + type->align));
    if (n >= COOK_LAYOUT_VISITED_MAX) return h;
    for (u32 i = 0; i < n; i++)
        if (visited[i] == type || visited[i]->name_hash == type->name_hash) return h;
    // visited is the current path, not a list of all types seen: siblings reuse the same entry. A
    // node that points to its own type is entered once, while a type used by two fields is
    // followed twice.
    visited[n] = type;
    h = mix(h ^ type->field_count);
    for (u32 f = 0; f < type->field_count; f++) h = field_layout_hash(h, &type->fields[f], visited, n + 1);
    return h;
}

u64 field_layout_hash(u64 h, const FieldDesc* f, const TypeDesc** visited, u32 n) {
    h = hash_mix_str(h, f->name) ^ (((u64)f->type << 32) + f->element_field_type);
    h = mix(h) ^ (((u64)f->offset << 32) + (u32)f->size);
    h = mix(h) ^ (((u64)f->array_count << 32) + f->count_prefix);
    // The flags occupy bits 32 to 35 and the tag field is cut to 32 bits, so even a tag of -1
    // cannot disturb them.
    u64 flags = ((u64)(f->is_pointer != 0) << 35) | ((u64)(f->dyn_array != 0) << 34) |
                ((u64)(f->blob_array != 0) << 33) | ((u64)(f->blob_string != 0) << 32);
    h = mix(h) ^ (flags + (u32)f->union_tag_field);
    h = mix(h);
    h = type_layout_hash(h, f->element_type, visited, n);
    // Names and values are both mixed in order, so renaming, renumbering or reordering a value
    // changes the layout hash.
    if (const EnumDesc* e = f->enum_desc) {
        h = mix(hash_mix_str(h, e->name) ^ e->value_count);
        for (u32 i = 0; i < e->value_count; i++) h = mix(hash_mix_str(h, e->values[i].name) ^ (u64)e->values[i].value);
    }
    if (const UnionDesc* u = f->union_desc) {
        h = mix(h ^ (((u64)u->alt_count << 32) + u->size));
        for (u32 i = 0; i < u->alt_count; i++) {
            const UnionAlt* alt = &u->alts[i];
            h = hash_mix_str(h, alt->name) ^ (((u64)alt->type << 32) + alt->size);
            h = mix(h) ^ (u64)alt->tag;
            h = mix(h);
            // Variants are followed with the same path as the field, so a union that leads back to
            // an enclosing type also stops.
            h = type_layout_hash(h, alt->element_type, visited, n);
        }
    }
    return h;
}

u64 cook_type_layout_hash(const TypeDesc* type) {
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    const TypeDesc** visited = (const TypeDesc**)scope.allocator.alloc(
        scope.allocator.user, COOK_LAYOUT_VISITED_MAX * sizeof(TypeDesc*), 8, 1);
    u64 h = type_layout_hash(COOK_LAYOUT_SEED, type, visited, 0);
    temp_alloc_scope_end(&scope);
    // 0 is kept free because cook_cache_type_layout returns it for an unknown type.
    return h ? h : 1;
}
