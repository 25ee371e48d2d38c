// blendshapes.cpp: blend-shape mesh records and their data layout, target decoding, instances
// and their weights.
#include "engine/rendering/blendshapes.h"

#include <string.h>

#include "engine/assets/import/asset_importer_model_records.h"
#include "engine/rendering/renderer.h"
#include "lib/blob_asset.h"
#include "lib/i16_stream.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"

#define TAG RENDERER_LOG_TAG

// Zero means "not set" in BlendshapeSystemDesc fields, so a caller cannot ask for a capacity of 0;
// it gets the fallback.
static u32 default_u32(u32 value, u32 fallback) {
    return value ? value : fallback;
}

// Reads a typed array out of a blob. type_name has to name T, because its hash goes to
// blob_ptr_get together with sizeof(T). The count is set separately from the pointer, so code that
// can meet a bad pointer has to test the returned pointer as well.
template <typename T>
static const T* blob_items(const BlobPtr* p, const char* type_name, u32* count) {
    *count = blob_ptr_count(p);
    return (const T*)blob_ptr_get(p, sizeof(T), blob_type_hash(type_name), type_name);
}

// Resolves a handle to a pointer straight into the packed items array; callers treat null as a
// handle that no longer resolves. Do not keep the pointer across array_add or array_remove on the
// same array, since the handle is the lasting reference.
static BlendshapeMesh* mesh_get(const BlendshapeSystem* s, Handle h) {
    const HandleArray* a = &s->meshes;
    return (BlendshapeMesh*)handle_array_get(a->slots, a->items, h, a->slot_count, sizeof(BlendshapeMesh));
}

static BlendshapeInstance* instance_get(const BlendshapeSystem* s, Handle h) {
    const HandleArray* a = &s->instances;
    return (BlendshapeInstance*)handle_array_get(a->slots, a->items, h, a->slot_count, sizeof(BlendshapeInstance));
}

static Handle array_add(HandleArray* a, const void* item, u32 size) {
    return handle_array_add(a->slots, a->items, a->dense_to_slot, &a->count, &a->slot_count, &a->free_head, a->capacity,
                            item, size);
}

// The size must be the item size the array was initialised with. Live items stay packed in
// 0..count, which the loops over items rely on.
static void array_remove(HandleArray* a, Handle h, u32 size) {
    handle_array_remove(a->slots, a->items, a->dense_to_slot, &a->count, &a->free_head, a->slot_count, size, h);
}

// The null tests matter for the GPU pool, which stays all zero when the system was created without
// GPU-written weights.
static void pool_release(Allocator* a, OffsetAllocator* pool) {
    if (pool->nodes) a->free(a->user, pool->nodes);
    if (pool->free_nodes) a->free(a->user, pool->free_nodes);
    memset(pool, 0, sizeof *pool);
}

// 4096 stays 4096, 4097 becomes 8192 and 0 stays 0. The sum is taken in 64 bits so that adding
// 4095 cannot wrap.
static u32 round_up_4096(u32 n) {
    return (u32)(((u64)n + 4095u) / 4096u * 4096u);
}

void blendshape_system_create(BlendshapeSystem* system, Allocator* allocator, const BlendshapeSystemDesc* desc,
                              u32 gpu_weights, GpuBuffer external_data) {
    QV_ASSERTF(allocator, "blendshape_system_create: an allocator is required");
    const BlendshapeSystemDesc none = {};
    if (!desc) desc = &none;
    // Everything held before is forgotten here, not freed, so a system in use has to go through
    // blendshapes_system_release first.
    memset(system, 0, sizeof *system);
    // The allocator is stored by value, and the arrays and pools below are given the address of
    // this copy instead of the caller's.
    system->allocator = *allocator;
    u32 max_instances = default_u32(desc->instance_capacity, 256);
    handle_array_init_fixed(&system->allocator, &system->meshes, default_u32(desc->mesh_capacity, 64),
                            sizeof(BlendshapeMesh));
    handle_array_init_fixed(&system->allocator, &system->instances, max_instances, sizeof(BlendshapeInstance));
    u32 cpu = default_u32(desc->max_targets, 4096);
    oa_init(&system->cpu_pool, cpu, max_instances, &system->allocator);
    // Without a GPU pool one half of the weights buffer is just the CPU pool, with no rounding to
    // pages.
    system->half_size = cpu;
    if (gpu_weights) {
        // Each region starts on a 4096-weight page of the weights buffer.
        oa_init(&system->gpu_pool, gpu_weights, max_instances, &system->allocator);
        system->has_gpu_pool = 1;
        // The GPU region follows the CPU region inside each half. With 5000 CPU and 5000 GPU
        // weights the base is 8192 and half_size is 16384. Because half_size is then a multiple of
        // 4096, the regions of the second half are page aligned too.
        system->gpu_pool_base = round_up_4096(cpu);
        system->half_size = system->gpu_pool_base + round_up_4096(gpu_weights);
    }
    // The data starts at the header reserve plus 4 words per affected vertex of the vertex reserve.
    u64 start =
        (u64)default_u32(desc->data_header_reserve_u32, 65536) + 4ull * default_u32(desc->data_vertex_reserve, 262144);
    // With all defaults, start is 65536 + 4 * 262144 = 1114112 words and the limit is 16 times
    // that, 17825792 words. An explicit reserve smaller than start is raised to start, so the
    // limit is never below the initial size.
    u64 reserve = desc->data_reserve_u32 ? desc->data_reserve_u32 : 16 * start;
    if (reserve < start) reserve = start;
    // Both sizes are computed in 64 bits and clamped, so a huge setting ends at the largest u32
    // instead of wrapping to a small buffer.
    system->data_initial_u32 = (u32)(start < 0xFFFFFFFFull ? start : 0xFFFFFFFFull);
    system->data_limit_u32 = (u32)(reserve < 0xFFFFFFFFull ? reserve : 0xFFFFFFFFull);
    system->external_data = external_data;
}

// Frees all meshes whatever their user counts. Each record owns its table, so the tables go before
// the array that holds the pointers to them. The final memset must come last: it also clears the
// allocator that the frees above go through.
void blendshapes_system_release(BlendshapeSystem* system) {
    Allocator* a = &system->allocator;
    for (u32 i = 0; i < system->meshes.count; i++) {
        BlendshapeMesh* m = (BlendshapeMesh*)system->meshes.items + i;
        if (m->table) a->free(a->user, m->table);
    }
    if (system->meshes.memory) a->free(a->user, system->meshes.memory);
    if (system->instances.memory) a->free(a->user, system->instances.memory);
    pool_release(a, &system->cpu_pool);
    pool_release(a, &system->gpu_pool);
    blendshape_system_destroy_buffers(system);
    memset(system, 0, sizeof *system);
}

// Does nothing when the buffers do not exist, so it may be called before
// blendshapes_system_release, which calls it again.
void blendshape_system_destroy_buffers(BlendshapeSystem* system) {
    if (!system->gpu_ready) return;
    gpu_staged_buffer_destroy(&system->data);
    gpu_stream_buffer_destroy(&system->weights);
    system->gpu_ready = 0;
}

void blendshape_system_flush_data(BlendshapeSystem* system) {
    if (system->gpu_ready) gpu_staged_buffer_flush(&system->data);
}

// Uploads pending mesh data, then the weights. Dirty instances are marked in the half selected by
// the current frame, so blendshapes_set_frame has to run before this, not between writing the
// weights and flushing them.
void blendshape_system_flush(BlendshapeSystem* system) {
    if (!system->gpu_ready) return;
    blendshape_system_flush_data(system);
    u32 base = blendshapes_weights_base(system);
    auto* items = (BlendshapeInstance*)system->instances.items;
    for (u32 i = 0; i < system->instances.count; i++) {
        if (!items[i].dirty) continue;
        // An instance without targets still holds one pool slot but has no weights to upload; its
        // flag is cleared all the same.
        if (items[i].target_count)
            gpu_stream_buffer_mark_dirty(&system->weights, base + items[i].weights_offset, items[i].target_count);
        items[i].dirty = 0;
    }
    gpu_stream_buffer_flush(&system->weights);
}

// Until the system has its own buffer, callers get the one passed in at creation.
GpuBuffer blendshape_data_buffer(BlendshapeSystem* system) {
    return system->gpu_ready ? gpu_staged_buffer_handle(&system->data) : system->external_data;
}

// Runs on demand: blendshapes_add_mesh calls it for the first mesh that has targets, so a system
// without such meshes creates no buffers of its own. Later calls return at once.
void blendshapes_create_gpu_buffers(BlendshapeSystem* system) {
    if (system->gpu_ready) return;
    GpuStagedBufferDesc d = {};
    d.type = GPU_BUFFER_STORAGE;
    d.stride = 4;
    d.count = system->data_initial_u32;
    d.max_count = system->data_limit_u32;
    d.max_ranges = 256;  // live data ranges to start with
    d.label = "blendshapes_vtx: data";
    d.allocator = &system->allocator;
    d.raise_hint = "RendererInitDesc.blendshape.data_reserve_u32";
    gpu_staged_buffer_create(&system->data, &d);
    GpuStreamBufferDesc w = {};
    w.type = GPU_BUFFER_STORAGE;
    w.stride = 4;
    // Two halves, one for the current frame and one for the previous. With the default 4096 CPU
    // weights and no GPU pool this is 8192 floats.
    w.count = 2 * system->half_size;
    w.allocator = &system->allocator;
    w.label = "blendshapes_vtx: weights";
    gpu_stream_buffer_create(&system->weights, &w);
    system->gpu_ready = 1;
}

// ---- Cooked targets and the layout ----

u32 blendshape_target_decode(const BlendshapeTargetSubmesh* target, u16* indices, f32* deltas) {
    // The caller provides room for c indices and 3 * c deltas. An empty target counts as success
    // and writes nothing.
    u32 c = target->affected_vertex_count;
    if (!c) return 1;
    u32 index_bytes = 0, delta_bytes = 0;
    const u8* index_stream = blob_items<u8>(&target->compressed_indices, "u8", &index_bytes);
    const u8* delta_stream = blob_items<u8>(&target->compressed_deltas, "u8", &delta_bytes);
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    // One scratch block for both streams: the first c values are index differences, the next 3 * c
    // are x, y, z deltas in turn.
    i16* q = (i16*)scope.allocator.alloc(scope.allocator.user, (u64)c * 4 * sizeof(i16), 16, 0);
    u32 ok = index_stream && delta_stream && i16_stream_decode(index_stream, (i32)index_bytes, q, c, nullptr) &&
             i16_stream_decode(delta_stream, (i32)delta_bytes, q + c, 3 * c, nullptr);
    // Differences of 5, 3 and -2 give the indices 5, 8 and 6. A step from 0 to 40000 is stored as
    // -25536 and comes out right because the sum wraps as u16.
    u16 at = 0;
    for (u32 i = 0; i < c; i++) {
        at = (u16)(at + (u16)q[i]);  // differences wrap in 16 bits
        // When either stream fails, both outputs are filled with zeros. decode_mesh does not look
        // at the result: such a target keeps its entries, all on vertex 0, and they move it by
        // nothing.
        indices[i] = ok ? at : 0;
    }
    for (u32 i = 0; i < 3 * c; i++) {
        u32 k = i % 3;
        // Maps the 12-bit range -2048..2047 to 0..1, then to the target's box on that axis. With
        // delta_min -1 and delta_extent 2, -2048 gives -1 and 2047 gives 1.
        f32 unit = (f32)q[c + i] / 4095.0f + 2048.0f / 4095.0f;
        deltas[i] = ok ? unit * target->delta_extent[k] + target->delta_min[k] : 0.0f;
    }
    temp_alloc_scope_end(&scope);
    return ok;
}

// Entries of one submesh and, in `most`, the largest count of one vertex; `counters` (V words,
// may be null) receives each vertex's count.
static u32 submesh_entries(const BlendshapeSubmeshDeltas* s, u32* counters, u32* most) {
    // top is tracked only along with the counters, so a caller that wants `most` has to pass
    // counters too.
    u32 total = 0, top = 0;
    if (counters) memset(counters, 0, (size_t)s->vertex_count * sizeof(u32));
    for (u32 i = 0; i < s->item_count; i++)
        for (u32 j = 0; j < s->items[i].count; j++) {
            u32 v = s->items[i].indices[j];
            // Indices past the submesh are left out of the count. blendshapes_layout skips them by
            // the same test; the two must agree, or the entries would not fit the range sized from
            // this count.
            if (v >= s->vertex_count) continue;
            total++;
            if (counters) {
                counters[v]++;
                if (counters[v] > top) top = counters[v];
            }
        }
    if (most) *most = top;
    return total;
}

// Sizes the range that blendshapes_layout fills. With 4-word entries, a submesh of 3 vertices and
// 4 entries takes 3 + 1 + 16 = 20 words. A submesh without entries takes none, not even a table.
// `most` may be null, which saves the counters; otherwise it has one word per submesh.
u32 blendshapes_layout_words(const BlendshapeSubmeshDeltas* submeshes, u32 count, u32* most) {
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    u32 words = 0;
    for (u32 s = 0; s < count; s++) {
        // The 4 extra bytes keep the request above zero for a submesh without vertices.
        u32* counters = most ? (u32*)scope.allocator.alloc(scope.allocator.user,
                                                           (u64)submeshes[s].vertex_count * sizeof(u32) + 4, 16, 0)
                             : nullptr;
        u32 entries = submesh_entries(&submeshes[s], counters, most ? &most[s] : nullptr);
        if (entries) words += submeshes[s].vertex_count + 1 + BLENDSHAPE_ENTRY_WORDS * entries;
    }
    temp_alloc_scope_end(&scope);
    return words;
}

// Fills one range: first the offset tables of all submeshes, then all their entries. `words` is
// indexed from the start of the range, while the offsets stored in it and in `table` include base,
// so they index the whole data buffer. The result therefore depends on base and cannot be copied
// to another place unchanged.
void blendshapes_layout(const BlendshapeSubmeshDeltas* submeshes, u32 count, u32 base, u32* words, u32* table) {
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    // Entries begin after the last table, so the total size of the tables has to be known before
    // the first offset is written.
    u32 tables = 0;
    for (u32 s = 0; s < count; s++)
        if (submesh_entries(&submeshes[s], nullptr, nullptr)) tables += submeshes[s].vertex_count + 1;
    u32 table_at = 0, entry_at = tables;  // relative to base
    for (u32 s = 0; s < count; s++) {
        const BlendshapeSubmeshDeltas* sub = &submeshes[s];
        u32 v_count = sub->vertex_count;
        u32* next = (u32*)scope.allocator.alloc(scope.allocator.user, (u64)v_count * sizeof(u32) + 4, 16, 0);
        u32 entries = submesh_entries(sub, next, nullptr);
        if (!entries) {
            table[s] = BLENDSHAPE_NONE;
            continue;
        }
        table[s] = base + table_at;
        // Table word k: the running sum of the counters, in words; `next` becomes each vertex's
        // next free entry word.
        u32 at = base + entry_at;
        // With base 100, one submesh and per-vertex counts 2, 0, 1, the tables take 4 words and
        // entries start at 104. The table becomes 104, 112, 112, 116: vertex v owns the words from
        // its own offset up to the next one, and equal offsets mean no entries.
        for (u32 v = 0; v < v_count; v++) {
            words[table_at + v] = at;
            u32 n = next[v];
            next[v] = at - base;
            at += BLENDSHAPE_ENTRY_WORDS * n;
        }
        // The extra word closes the range of the last vertex, which has no following vertex to end
        // it.
        words[table_at + v_count] = at;
        for (u32 i = 0; i < sub->item_count; i++) {
            const BlendshapeDecoded* d = &sub->items[i];
            for (u32 j = 0; j < d->count; j++) {
                u32 v = d->indices[j];
                if (v >= v_count) continue;
                // Each vertex has its own write position, so entries of different targets land
                // side by side. Items are visited in list order, which decode_mesh makes target
                // order, so a vertex's entries are sorted by target.
                u32* e = words + next[v];
                next[v] += BLENDSHAPE_ENTRY_WORDS;
                e[0] = d->target;
                // The three floats are stored bit for bit in the u32 words.
                memcpy(e + 1, d->deltas + 3 * (u64)j, 3 * sizeof(f32));
            }
        }
        table_at += v_count + 1;
        entry_at += BLENDSHAPE_ENTRY_WORDS * entries;
    }
    temp_alloc_scope_end(&scope);
}

// ---- Meshes ----

// One cooked mesh's targets decoded into temporary memory: per submesh its decoded target
// submeshes in target order, the words of its range and per submesh the most entries of a vertex.
struct BlendshapeMeshDecode {
    u32 submesh_count;
    u32 target_count;
    BlendshapeSubmeshDeltas* lists;
    u32 words;
    u32* most;
};

// Everything in `out` lives in `temp`, so it is valid only until the caller ends its scope. The
// blob itself is only read.
static void decode_mesh(const MeshBlobAsset* mesh, Allocator* temp, BlendshapeMeshDecode* out) {
    u32 target_count = 0, submesh_count = 0;
    const BlendshapeTarget* targets =
        blob_items<BlendshapeTarget>(&mesh->blendshape_targets, "BlendshapeTarget", &target_count);
    const SubMeshBlobAsset* submeshes =
        blob_items<SubMeshBlobAsset>(&mesh->submeshes, "SubMeshBlobAsset", &submesh_count);
    // Each submesh's decoded targets in target order: count them, then decode into place.
    auto* lists = (BlendshapeSubmeshDeltas*)temp->alloc(temp->user, (u64)submesh_count * sizeof(BlendshapeSubmeshDeltas) + 1, 16, 1);
    auto* fill = (u32*)temp->alloc(temp->user, (u64)submesh_count * sizeof(u32) + 4, 16, 1);
    for (u32 s = 0; s < submesh_count; s++) lists[s].vertex_count = submeshes[s].vertex_count;
    for (u32 t = 0; t < target_count; t++) {
        u32 n = 0;
        const BlendshapeTargetSubmesh* subs =
            blob_items<BlendshapeTargetSubmesh>(&targets[t].submeshes, "BlendshapeTargetSubmesh", &n);
        for (u32 i = 0; i < n; i++)
            if (subs[i].submesh_index < submesh_count) lists[subs[i].submesh_index].item_count++;
    }
    for (u32 s = 0; s < submesh_count; s++)
        lists[s].items = (BlendshapeDecoded*)temp->alloc(
            temp->user, (u64)lists[s].item_count * sizeof(BlendshapeDecoded) + 1, 16, 1);
    for (u32 t = 0; t < target_count; t++) {
        u32 n = 0;
        const BlendshapeTargetSubmesh* subs =
            blob_items<BlendshapeTargetSubmesh>(&targets[t].submeshes, "BlendshapeTargetSubmesh", &n);
        for (u32 i = 0; i < n; i++) {
            u32 s = subs[i].submesh_index;
            if (s >= submesh_count) continue;
            u32 c = subs[i].affected_vertex_count;
            // fill[s] is the next free slot of submesh s. Because t only rises, each list ends up
            // in target order.
            auto* d = (BlendshapeDecoded*)&lists[s].items[fill[s]++];
            auto* indices = (u16*)temp->alloc(temp->user, (u64)c * sizeof(u16) + 2, 16, 0);
            auto* deltas = (f32*)temp->alloc(temp->user, (u64)c * 3 * sizeof(f32) + 4, 16, 0);
            blendshape_target_decode(&subs[i], indices, deltas);
            *d = BlendshapeDecoded{t, c, indices, deltas};
        }
    }
    out->submesh_count = submesh_count;
    out->target_count = target_count;
    out->lists = lists;
    out->most = (u32*)temp->alloc(temp->user, (u64)submesh_count * sizeof(u32) + 4, 16, 1);
    out->words = blendshapes_layout_words(lists, submesh_count, out->most);
}

// A record is the mesh's only while what it holds is what the mesh decodes to: the address alone
// does not tell, since a blob loaded where a freed one lay has the same mesh addresses.
static u32 record_holds(BlendshapeSystem* system, const BlendshapeMesh* m, const BlendshapeMeshDecode* d,
                        Allocator* temp) {
    // Cheap comparisons first; only a record that matches in all three has its range rebuilt.
    if (m->submesh_count != d->submesh_count || m->target_count != d->target_count || m->words != d->words) return 0;
    if (m->base == BLENDSHAPE_NONE) return 1;  // no range: nothing of the old mesh is drawn
    auto* range = (u32*)temp->alloc(temp->user, (u64)d->words * sizeof(u32), 16, 0);
    auto* table = (u32*)temp->alloc(temp->user, (u64)d->submesh_count * sizeof(u32) + 4, 16, 0);
    // The candidate is laid out at the record's own base, since the offsets contain it: the same
    // mesh at base 0 and at base 100 differs in each table word.
    blendshapes_layout(d->lists, d->submesh_count, m->base, range, table);
    // The comparison reads the buffer's CPU-side copy, the same memory blendshapes_add_mesh writes
    // to.
    const u32* held = (const u32*)gpu_staged_buffer_ptr(&system->data) + m->base;
    return memcmp(range, held, (size_t)d->words * sizeof(u32)) == 0 &&
           memcmp(table, m->table, (size_t)d->submesh_count * sizeof(u32)) == 0;
}

static Handle find_decoded(BlendshapeSystem* system, const MeshBlobAsset* source, const BlendshapeMeshDecode* d,
                           Allocator* temp) {
    for (u32 i = 0; i < system->meshes.count; i++) {
        const BlendshapeMesh* m = &((const BlendshapeMesh*)system->meshes.items)[i];
        // The search goes on past a record with the same source but other contents, so several
        // records may share one source address.
        if (m->source == source && record_holds(system, m, d, temp)) return handle_array_handle_at(&system->meshes, i);
    }
    return 0;
}

Handle blendshapes_find_mesh(BlendshapeSystem* system, const MeshBlobAsset* source) {
    // Decoding is the costly part, so it is skipped when no record has this address. The source is
    // read if one does, so it must point to a loaded mesh. Finding a mesh does not add a user.
    u32 any = 0;
    for (u32 i = 0; i < system->meshes.count && !any; i++)
        any = ((const BlendshapeMesh*)system->meshes.items)[i].source == source;
    if (!any) return 0;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    BlendshapeMeshDecode d = {};
    decode_mesh(source, &scope.allocator, &d);
    Handle found = find_decoded(system, source, &d, &scope.allocator);
    temp_alloc_scope_end(&scope);
    return found;
}

// Returns 0 and leaves `out` untouched for a mesh without targets. Otherwise `out` receives one
// table offset per submesh, BLENDSHAPE_NONE where nothing moves, and must have room for all of
// them.
Handle blendshapes_add_mesh(BlendshapeSystem* system, const MeshBlobAsset* mesh, u32* out) {
    u32 target_count = blob_ptr_count(&mesh->blendshape_targets);
    if (!target_count) return 0;
    // Has to come before the search and the allocation, as both use the data buffer.
    blendshapes_create_gpu_buffers(system);

    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    Allocator* temp = &scope.allocator;
    BlendshapeMeshDecode d = {};
    decode_mesh(mesh, temp, &d);
    const u32 submesh_count = d.submesh_count, words = d.words;
    if (Handle found = find_decoded(system, mesh, &d, temp)) {
        BlendshapeMesh* known = mesh_get(system, found);
        // Adding the same mesh again shares the record and its range. Each successful add needs
        // its own blendshapes_remove_mesh.
        known->users++;
        if (submesh_count) memcpy(out, known->table, (size_t)submesh_count * sizeof(u32));
        temp_alloc_scope_end(&scope);
        return found;
    }
    for (u32 s = 0; s < submesh_count; s++)
        if (d.most[s] > BLENDSHAPE_SHADER_ENTRIES)
            QV_LOG_ERROR(TAG, "blendshapes: submesh % has a vertex moved by % targets; the shader applies the first %",
                         s, d.most[s], BLENDSHAPE_SHADER_ENTRIES);

    BlendshapeMesh record = {};
    record.source = mesh;
    record.submesh_count = submesh_count;
    record.target_count = d.target_count;
    record.node = BLENDSHAPE_NONE;
    record.base = BLENDSHAPE_NONE;
    record.words = words;
    record.users = 1;
    Allocator* a = &system->allocator;
    // The table outlives the temporary scope, so it comes from the system's allocator; the record
    // owns it until the mesh is removed.
    record.table = (u32*)a->alloc(a->user, (u64)submesh_count * sizeof(u32) + 4, 16, 0);
    u32 base = BLENDSHAPE_NONE;
    if (words) base = gpu_staged_buffer_alloc(&system->data, words, &record.node);
    if (words && base != GPU_STAGED_NONE) {
        u32* range = (u32*)temp->alloc(temp->user, (u64)words * sizeof(u32), 16, 0);
        blendshapes_layout(d.lists, submesh_count, base, range, record.table);
        u32* copy = (u32*)gpu_staged_buffer_ptr(&system->data);
        memcpy(copy + base, range, (size_t)words * sizeof(u32));
        // The range reaches the GPU with the next flush, not here.
        gpu_staged_buffer_mark_dirty(&system->data, base, words);
        record.base = base;
    } else {
        // No entries, or a data buffer that refused the range (its report is logged): no tables.
        record.node = BLENDSHAPE_NONE;
        // The record is kept even so: instances can be created for it and their weights set, but
        // no submesh has deltas to apply.
        for (u32 s = 0; s < submesh_count; s++) record.table[s] = BLENDSHAPE_NONE;
    }
    temp_alloc_scope_end(&scope);
    if (submesh_count) memcpy(out, record.table, (size_t)submesh_count * sizeof(u32));
    return array_add(&system->meshes, &record, sizeof record);
}

void blendshapes_remove_mesh(BlendshapeSystem* system, Handle mesh) {
    BlendshapeMesh* m = mesh_get(system, mesh);
    // A handle that does not resolve is ignored. While other users remain, the call only lowers
    // the count.
    if (!m || --m->users > 0) return;
    if (m->node != BLENDSHAPE_NONE) gpu_staged_buffer_free(&system->data, m->node);
    // The node and table are read through m, so they are freed before array_remove takes the
    // record out. Instances of the mesh are not touched; they keep their own target count and pool
    // range and are still released one by one.
    system->allocator.free(system->allocator.user, m->table);
    array_remove(&system->meshes, mesh, sizeof(BlendshapeMesh));
}

// ---- Instances ----

Handle blendshapes_instance_create(BlendshapeSystem* system, Handle mesh, u32 gpu_written) {
    const BlendshapeMesh* m = mesh_get(system, mesh);
    if (!m) return 0;
    u32 t = m->target_count;
    BlendshapeInstance inst = {};
    inst.mesh = mesh;
    inst.target_count = t;
    inst.gpu_written = gpu_written ? 1 : 0;
    OffsetAllocator* pool = gpu_written ? &system->gpu_pool : &system->cpu_pool;
    // GPU-written instances need the pool set up through gpu_weights at creation; without it the
    // caller gets 0.
    if (gpu_written && !system->has_gpu_pool) return 0;
    // A size of at least 1 gives each instance a real pool node, which the release can then free
    // without a special case.
    u64 alloc = oa_alloc(pool, t ? t : 1);
    // A full GPU pool is an answer the caller has to handle, returned as 0, while a full CPU pool
    // is treated as a configuration error and asserts.
    if (alloc == QV_OA_INVALID) {
        if (gpu_written) return 0;
        QV_ASSERTF(false, "blendshapes: weights pool overflow (bump max_targets)");
    }
    inst.pool_offset = oa_allocation_offset(alloc);
    inst.pool_node = oa_allocation_node(alloc);
    // The offset is relative to a half, so it stays the same from frame to frame. With
    // gpu_pool_base 4096, offset 10 in the GPU pool becomes 4106.
    inst.weights_offset = inst.pool_offset + (gpu_written ? system->gpu_pool_base : 0);
    if (!gpu_written && t && system->gpu_ready) {
        TempAllocScope scope;
        temp_alloc_scope_begin(&scope, nullptr);
        auto* zeros = (f32*)scope.allocator.alloc(scope.allocator.user, (u64)t * sizeof(f32), 16, 1);
        // A reused range may still hold the weights of a released instance. Both halves are
        // cleared, because the previous frame's weights can be read as well and would otherwise
        // show a shape this instance never had. GPU-written ranges are not cleared here.
        gpu_stream_buffer_write(&system->weights, inst.weights_offset, zeros, t);
        gpu_stream_buffer_write(&system->weights, system->half_size + inst.weights_offset, zeros, t);
        temp_alloc_scope_end(&scope);
    }
    return array_add(&system->instances, &inst, sizeof inst);
}

void blendshape_instance_release(BlendshapeSystem* system, Handle instance) {
    BlendshapeInstance* inst = instance_get(system, instance);
    if (!inst) return;
    OffsetAllocator* pool = inst->gpu_written ? &system->gpu_pool : &system->cpu_pool;
    // Rebuilds the allocation value from its two parts, node in the upper 32 bits and offset in
    // the lower. It must go back to the pool it came from, which gpu_written decides, and before
    // the record is removed.
    oa_free(pool, (u64)inst->pool_node << 32 | inst->pool_offset);
    array_remove(&system->instances, instance, sizeof(BlendshapeInstance));
}

const BlendshapeInstance* blendshapes_instance_get(const BlendshapeSystem* system, Handle instance) {
    return instance_get(system, instance);
}

// The result is relative to a half: add blendshapes_weights_base or blendshapes_prev_weights_base
// to index the buffer. An unknown handle gives 0, which is also a valid offset, so it cannot serve
// as a test.
u32 blendshape_instance_weights_offset(const BlendshapeSystem* system, Handle instance) {
    const BlendshapeInstance* inst = instance_get(system, instance);
    return inst ? inst->weights_offset : 0;
}

u32 blendshape_mesh_target_count(const BlendshapeSystem* system, Handle mesh) {
    const BlendshapeMesh* m = mesh_get(system, mesh);
    return m ? m->target_count : 0;
}

// ---- Weights ----

void blendshapes_set_weights(BlendshapeSystem* system, Handle instance, const f32* weights, u32 count) {
    BlendshapeInstance* inst = instance_get(system, instance);
    if (!inst) return;
    if (inst->gpu_written) {
        QV_LOG_ERROR(TAG, "blendshapes_set_weights: the instance's weights are GPU-written");
        return;
    }
    // The weights are copied as one block for all targets; partial updates are not accepted.
    QV_ASSERTF(count == inst->target_count, "blendshapes_set_weights: count (%) != asset target_count (%)", count,
               inst->target_count);
    // Only the current half is written, so the other half keeps the weights of the earlier frame.
    // This path does not set the dirty flag, and without GPU buffers the values are not kept.
    if (count && system->gpu_ready)
        gpu_stream_buffer_write(&system->weights, blendshapes_weights_base(system) + inst->weights_offset, weights,
                                count);
}

// For weights written by other means than blendshapes_set_weights: the next
// blendshape_system_flush then uploads the instance's range. GPU-written instances are ignored, as
// an upload would overwrite what the GPU produced.
void blendshapes_mark_dirty(BlendshapeSystem* system, Handle instance) {
    BlendshapeInstance* inst = instance_get(system, instance);
    if (inst && !inst->gpu_written) inst->dirty = 1;
}

void blendshapes_set_frame(BlendshapeSystem* system, u64 frame) {
    // The halves alternate with the lowest bit of the frame number, so frame numbers should rise
    // by one. With half_size 4096, frame 7 has its weights at 4096 and the previous ones at 0.
    system->current_half = (u32)(frame & 1u);
}

u32 blendshapes_weights_base(const BlendshapeSystem* system) {
    return system->current_half * system->half_size;
}

u32 blendshapes_prev_weights_base(const BlendshapeSystem* system) {
    return (1u - system->current_half) * system->half_size;
}

GpuBuffer blendshapes_weights_buffer(BlendshapeSystem* system) {
    return system->gpu_ready ? gpu_stream_buffer_handle(&system->weights) : system->fallback;
}

// Null until the GPU buffers exist, so callers have to check before writing through it.
GpuStreamBuffer* blendshapes_weights_stream(BlendshapeSystem* system) {
    return system->gpu_ready ? &system->weights : nullptr;
}
