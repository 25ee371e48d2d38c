// import_model.cpp: the model blob build, primitive pieces and morph-target deltas.
#include "engine/assets/import/import_model.h"

#include <math.h>
#include <string.h>

#include "engine/assets/import/asset_importer_material_links.h"
#include "engine/assets/import/import_primitive.h"
#include "engine/assets/import/import_skeleton.h"
#include "engine/assets/import/import_skins.h"
#include "lib/fmt.h"
#include "lib/i16_stream.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"

namespace {

// Triangle t's corners, from the index list or, without one, the vertex numbers; false when a
// corner is missing or not below the vertex count (the triangle is dropped).
bool model_triangle(const GltfPrimitive* p, u32 t, u32 c[3]) {
    for (u32 k = 0; k < 3; k++) {
        u32 i = 3 * t + k;
        // Without an index list triangle 2 simply uses vertices 6, 7 and 8.
        c[k] = p->index_count ? import_primitive_index(p, i) : i;
        if (c[k] >= p->vertex_count) return false;
    }
    return true;
}

u32 model_triangle_count(const GltfPrimitive* p) {
    // Whole division: one or two corners left at the end form no triangle and are ignored.
    return (p->index_count ? p->index_count : p->vertex_count) / 3;
}

// The split rule, walked once for the count and once for the split: triangles in order, a new
// piece when a triangle's unmapped corners would take the piece past 65535 vertices. stamp and
// number hold one entry per vertex; emit(piece, old_vertex, new_number) runs for each vertex as it
// enters a piece and tri(piece, new corners) for each triangle. Returns the piece count.
template <typename VertexFn, typename TriangleFn>
u32 model_piece_walk(const GltfPrimitive* p, u32* stamp, u32* number, VertexFn&& emit, TriangleFn&& tri) {
    // Pieces are numbered from 1 in stamp, so a stamp of 0 means "in no piece yet". The caller
    // must pass stamp zeroed, or a vertex could look already numbered and never be emitted.
    u32 pieces = 0, used = 0;
    u32 n = model_triangle_count(p);
    for (u32 t = 0; t < n; t++) {
        u32 c[3];
        if (!model_triangle(p, t, c)) continue;
        u32 fresh = 0;
        for (u32 k = 0; k < 3; k++) {
            // A corner repeated within the triangle takes one number only: corners 7, 7, 9 count
            // as two fresh vertices, not three.
            bool repeat = (k > 0 && c[k] == c[0]) || (k > 1 && c[k] == c[1]);
            if (!repeat && (pieces == 0 || stamp[c[k]] != pieces)) fresh++;
        }
        // The check comes before any corner is numbered, so a triangle is never divided between
        // pieces. With 65534 used and 2 fresh, 65536 passes the limit and the triangle opens a new
        // piece.
        if (pieces == 0 || used + fresh > QV_PIECE_VERTEX_MAX) {
            pieces++;
            used = 0;
        }
        u32 local[3];
        for (u32 k = 0; k < 3; k++) {
            // Opening a piece makes all older stamps out of date at once, without clearing the
            // array. A vertex shared by two pieces is therefore emitted again and gets a new
            // number in the second.
            if (stamp[c[k]] != pieces) {
                stamp[c[k]] = pieces;
                number[c[k]] = used++;
                emit(pieces - 1, c[k], number[c[k]]);
            }
            local[k] = number[c[k]];
        }
        tri(pieces - 1, local);
    }
    return pieces;
}

// The base streams of a primitive (its morph targets left out).
u32 model_base_streams(const GltfPrimitive* p, ImportStream* out) {
    // Targets are cleared in a copy so that the stream list holds base streams only and fits the
    // fixed array its caller has.
    GltfPrimitive base = *p;
    base.target_count = 0;
    base.targets = nullptr;
    u32 n = import_primitive_streams(&base, out);
    // The stream records point into `base`; turn them into offsets within a primitive record.
    for (u32 i = 0; i < n; i++) {
        // The copy dies on return, so its addresses are replaced by byte offsets. The same offset
        // then finds the field in the source primitive and in the piece; model_field turns it back
        // into a pointer.
        out[i].count = (u32*)((u8*)out[i].count - (u8*)&base);
        out[i].data = (void**)((u8*)out[i].data - (u8*)&base);
    }
    return n;
}

template <typename T>
T* model_field(GltfPrimitive* p, const void* offset) {
    return (T*)((u8*)p + (uintptr_t)offset);
}

// A whole primitive as its one piece: unchanged, but 16-bit indices.
void model_whole_piece(const GltfPrimitive* p, GltfPrimitive* piece, Allocator* allocator) {
    *piece = *p;
    if (!p->index32 || !p->index_count) return;
    // Runs only for primitives at or under the piece limit, where an index below the vertex count
    // fits 16 bits. The vertex streams are not copied: the piece shares them, and its morph
    // targets, with the source.
    u16* narrow = (u16*)allocator->alloc(allocator->user, (u64)p->index_count * 2 + 2, 16, 0);
    for (u32 i = 0; i < p->index_count; i++) narrow[i] = (u16)import_primitive_index(p, i);
    piece->index32 = 0;
    piece->index_data = narrow;
    piece->index_data_size = p->index_count * 2;
}

// The larger of the name count and the highest target count of a primitive. Two names and a
// primitive with three targets give 3, so no target with data is left out for want of a name.
u32 model_mesh_target_count(const GltfMesh* mesh) {
    u32 n = mesh->target_name_count;
    for (u32 p = 0; p < mesh->primitive_count; p++)
        if (mesh->primitives[p].target_count > n) n = mesh->primitives[p].target_count;
    return n;
}

// A null or empty text leaves the field as it was, with nothing added to the blob.
void model_string(BlobBuilder* b, StringBlob* field, const char* text) {
    if (text && text[0]) blob_builder_string(b, field, text, (u32)strlen(text));
}

// One material in one primitive variant, with the path its blob is stored under.
struct ModelVariant {
    i32 material;
    u32 flags;
    const char* path;
};

struct ModelVariants {
    ModelVariant* items;
    u32 count;
};

// Null means the pair has not been listed. import_build_model uses this first to keep the list
// free of duplicates, then to find the path of each submesh.
const char* model_variant_path(const ModelVariants* v, i32 material, u32 flags) {
    for (u32 i = 0; i < v->count; i++)
        if (v->items[i].material == material && v->items[i].flags == flags) return v->items[i].path;
    return nullptr;
}

}  // namespace

bool import_node_hidden(const GltfNode* node) {
    // The extras are searched as raw text and not parsed. A node without extras is visible.
    return node->extras && strstr(node->extras, "\"visible\":false") != nullptr;
}

// One skinned triangle set anywhere is enough; the answer picks the variant for materials that no
// primitive uses.
bool import_document_is_skinned(const GltfImport* import) {
    const GltfDocument* doc = &import->doc;
    for (u32 m = 0; m < doc->mesh_count; m++)
        for (u32 p = 0; p < doc->meshes[m].primitive_count; p++)
            if (import_primitive_is_skinned(&doc->meshes[m].primitives[p])) return true;
    return false;
}

u32 import_count_primitive_pieces(const GltfPrimitive* p) {
    // A small primitive counts as one piece even if it has no valid triangle. A larger one is
    // walked, and the count is 0 when every triangle is dropped.
    if (p->vertex_count <= QV_PIECE_VERTEX_MAX) return 1;
    TempScope scope = temp_scope_begin(temp_arena_get(nullptr));
    u32* stamp = arena_push_array(scope.arena, u32, p->vertex_count);
    u32* number = arena_push_array(scope.arena, u32, p->vertex_count);
    // Empty callbacks: the walk makes the same decisions as in import_split_primitive, so the
    // count matches the split as long as both go through model_piece_walk.
    u32 n = model_piece_walk(
        p, stamp, number, [](u32, u32, u32) {}, [](u32, const u32*) {});
    // Nothing outlives the walk: the scope may rewind any temporary arena.
    temp_scope_end(scope);
    return n;
}

void import_make_primitive_piece(const GltfPrimitive* p, GltfPrimitive* piece, const u32* vertex_map, u32 vertex_count,
                                 const u16* indices, u32 index_count, u32 piece_vertex_count, Allocator* allocator) {
    // Starting from zero leaves the piece without morph targets, since the streams copied below
    // are base streams only. Deltas are therefore collected only from primitives kept whole.
    memset(piece, 0, sizeof *piece);
    piece->mode = p->mode;
    piece->material = p->material;
    piece->vertex_count = piece_vertex_count;
    piece->index_count = index_count;
    piece->index_data_size = index_count * 2;
    // The caller reuses its index buffer for the next piece, so this one needs its own copy.
    u16* own = (u16*)allocator->alloc(allocator->user, (u64)index_count * 2 + 2, 16, 0);
    memcpy(own, indices, (u64)index_count * 2);
    piece->index_data = own;
    ImportStream streams[QV_IMPORT_PRIMITIVE_BASE_STREAMS];
    u32 n = model_base_streams(p, streams);
    for (u32 s = 0; s < n; s++) {
        u32 size = streams[s].element_size;
        // The offset is resolved twice, against the source to read and, after the copy, against
        // the piece to store the new array and its count.
        const u8* src = (const u8*)*model_field<void*>((GltfPrimitive*)p, streams[s].data);
        u32 src_count = *model_field<u32>((GltfPrimitive*)p, streams[s].count);
        u8* dst = (u8*)allocator->alloc(allocator->user, (u64)piece_vertex_count * size + 16, 16, 1);
        for (u32 v = 0; v < piece_vertex_count; v++) {
            u32 old = vertex_map[v];
            // A stream shorter than the vertex count leaves the missing vertices zero.
            if (old < vertex_count && (u64)(old + 1) * streams[s].components <= src_count)
                memcpy(dst + (u64)v * size, src + (u64)old * size, size);
        }
        *model_field<void*>(piece, streams[s].data) = dst;
        *model_field<u32>(piece, streams[s].count) = piece_vertex_count * streams[s].components;
    }
}

u32 import_split_primitive(const GltfPrimitive* p, GltfPrimitive* pieces, u32 count, Allocator* allocator) {
    // A count of 0 means the caller has no room or the count found no triangles; pieces[0] must
    // not be touched then.
    if (count == 0) return 0;
    if (p->vertex_count <= QV_PIECE_VERTEX_MAX) {
        model_whole_piece(p, &pieces[0], allocator);
        return 1;
    }
    ImportScratch scratch;
    import_scratch_begin(&scratch, allocator);
    u32* stamp = import_scratch_push<u32>(&scratch, p->vertex_count);
    u32* number = import_scratch_push<u32>(&scratch, p->vertex_count);
    // Each piece's vertex list (new number -> old vertex) and index list, filled as the walk goes.
    u32 tri_total = model_triangle_count(p);
    // Sized for the worst case, where all corners of all triangles are distinct and fall into one
    // piece.
    u32* vertex_map = import_scratch_push<u32>(&scratch, (u64)tri_total * 3 + 1);
    u16* indices = import_scratch_push<u16>(&scratch, (u64)tri_total * 3 + 1);
    u32 current = 0, vertices = 0, corners = 0, made = 0;
    // Turns the vertices and indices gathered so far into a piece and starts over. made goes up
    // even when the output is full, so the return value is clamped at the end.
    auto close = [&]() {
        if (made < count && vertices)
            import_make_primitive_piece(p, &pieces[made], vertex_map, p->vertex_count, indices, corners, vertices,
                                        allocator);
        made++;
        vertices = corners = 0;
    };
    u32 walked = model_piece_walk(
        p, stamp, number,
        [&](u32 piece, u32 old, u32 fresh) {
            // The first triangle of a new piece always emits a vertex before its indices arrive,
            // since no stamp matches the new number. The previous piece is thus closed before
            // either buffer is overwritten.
            if (piece != current) {
                close();
                current = piece;
            }
            vertex_map[fresh] = old;
            // Numbers are handed out in order within a piece, so the latest one plus 1 is the
            // vertex count so far.
            vertices = fresh + 1;
        },
        [&](u32, const u32* c) {
            for (u32 k = 0; k < 3; k++) indices[corners++] = (u16)c[k];
        });
    // The walk closes a piece only when the next one starts; the last one has to be closed here.
    if (walked) close();
    import_scratch_end(&scratch);
    // Callers reserve submesh records from the count, so a split that disagreed with it would fill
    // the wrong number of them.
    QV_ASSERTF(walked == import_count_primitive_pieces(p), "primitive split made % pieces, count said %", walked,
               import_count_primitive_pieces(p));
    return made < count ? made : count;
}

void import_collect_morph_deltas(const GltfPrimitive* piece, u32 submesh, const u32* remap, u32 vertex_count,
                                 ImportMorphDeltaList* list, Allocator* allocator) {
    if (!piece->target_count || !piece->targets) return;
    ImportScratch scratch;
    import_scratch_begin(&scratch, allocator);
    // Counts per vertex how many targets move it, starting from zero.
    u16* moved_by = import_scratch_push<u16>(&scratch, vertex_count + 1);
    u32* affected = import_scratch_push<u32>(&scratch, vertex_count + 1);
    u32 most = 0;
    for (u32 t = 0; t < piece->target_count; t++) {
        const GltfFloatArray* d = &piece->targets[t].positions;
        // A target without position data adds no entry, though it still keeps its place in the
        // numbering.
        if (!d->data) continue;
        u32 n = 0;
        f32 lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
        // Stops at the end of a short position array; the vertices beyond it count as unmoved.
        for (u32 v = 0; v < vertex_count && (u64)v * 3 + 3 <= d->count; v++) {
            const f32* x = d->data + 3ull * v;
            bool moves = fabsf(x[0]) > QV_MORPH_DELTA_EPSILON || fabsf(x[1]) > QV_MORPH_DELTA_EPSILON ||
                         fabsf(x[2]) > QV_MORPH_DELTA_EPSILON;
            // A vertex no triangle of the piece uses has no number in the submesh: left out.
            if (!moves || remap[v] == 0xFFFFFFFFu) continue;
            // Vertices are listed in the order of the piece. Both streams below follow this list,
            // so entry i of the indices belongs to entry i of the deltas.
            affected[n++] = v;
            // Stops at 65535 instead of wrapping to 0, which would hide a heavily moved vertex
            // from the check at the end.
            if (moved_by[v] < 0xFFFF) moved_by[v]++;
            if (moved_by[v] > most) most = moved_by[v];
            for (u32 k = 0; k < 3; k++) {
                lo[k] = fminf(lo[k], x[k]);
                hi[k] = fmaxf(hi[k], x[k]);
            }
        }
        // A target that moves nothing in this piece gets no entry.
        if (!n) continue;
        ImportMorphDelta e = {};
        e.submesh = submesh;
        e.target = t;
        e.count = n;
        for (u32 k = 0; k < 3; k++) {
            e.min[k] = lo[k];
            // The floor keeps the division below from being by zero when all deltas on an axis are
            // equal, as on an axis the target does not move at all.
            e.extent[k] = fmaxf(hi[k] - lo[k], QV_MORPH_DELTA_EPSILON);
        }
        i16* index_values = import_scratch_push<i16>(&scratch, n);
        i16* delta_values = import_scratch_push<i16>(&scratch, 3ull * n);
        u32 previous = 0;
        for (u32 i = 0; i < n; i++) {
            u32 v = affected[i];
            u32 index = remap[v] & 0xFFFF;
            // Indices are stored as differences, taken modulo 65536. From 5 to 2 stores -3; from 0
            // to 40000 stores -25536, which gives 40000 again when added in 16 bits.
            index_values[i] = (i16)(u16)(index - previous);
            previous = index;
            const f32* x = d->data + 3ull * v;
            for (u32 k = 0; k < 3; k++) {
                f32 q = (x[k] - e.min[k]) / e.extent[k];
                q = q < 0 ? 0 : (q > 1 ? 1 : q);
                // Maps 0..1 over the box onto a signed 12-bit range. With min -1 and extent 2, a
                // delta of 0 gives q = 0.5 and 2047.5 - 2048 + 0.5 = 0.
                delta_values[3 * i + k] = (i16)(q * 4095.0f - 2048.0f + 0.5f);
            }
        }
        // The buffer is sized for the encoder's bound; index_size then holds the bytes really
        // written, and only those are copied into the blob.
        e.indices = (u8*)allocator->alloc(allocator->user, i16_stream_encode_bound(n), 16, 0);
        e.index_size = i16_stream_encode(index_values, n, e.indices, allocator);
        e.deltas = (u8*)allocator->alloc(allocator->user, i16_stream_encode_bound(3 * n), 16, 0);
        e.delta_size = i16_stream_encode(delta_values, 3 * n, e.deltas, allocator);
        if (list->count == list->capacity) {
            u32 grown = list->capacity ? list->capacity * 2 : 8;
            ImportMorphDelta* items =
                (ImportMorphDelta*)allocator->alloc(allocator->user, (u64)grown * sizeof *items, 16, 0);
            if (list->count) memcpy(items, list->items, (u64)list->count * sizeof *items);
            list->items = items;
            list->capacity = grown;
        }
        list->items[list->count++] = e;
    }
    // Only reported: the entries stay in the list and the import goes on.
    if (most > QV_MORPH_TARGETS_PER_VERTEX_MAX)
        QV_LOG_ERROR("assets",
                     "glb: submesh % has a vertex moved by % morph targets (max %): the shader would drop the rest",
                     submesh, most, QV_MORPH_TARGETS_PER_VERTEX_MAX);
    import_scratch_end(&scratch);
}

void import_write_blendshape_targets(BlobBuilder* b, BlobPtr* field, const GltfMesh* mesh,
                                     const ImportMorphDeltaList* list, u32 entry_count, Allocator*) {
    // One record is written per target number, with or without data. A target beyond the names has
    // no name, and a name without deltas gets an empty submesh list, so target numbers stay equal
    // to positions in this array.
    u32 targets = model_mesh_target_count(mesh);
    BlendshapeTarget* out =
        (BlendshapeTarget*)import_blob_array(b, field, sizeof(BlendshapeTarget), "BlendshapeTarget", targets);
    u32 out_off = targets ? blob_builder_offset_of(b, out) : 0;
    for (u32 t = 0; t < targets; t++) {
        BlendshapeTarget* target = (BlendshapeTarget*)blob_builder_at(b, out_off) + t;
        if (t < mesh->target_name_count && mesh->target_names) model_string(b, &target->name, mesh->target_names[t]);
        u32 n = 0;
        for (u32 i = 0; i < entry_count; i++) n += list->items[i].target == t;
        // Looked up again by offset, because storing the name may have added to the builder. The
        // same is done after each allocation here, and a pointer taken before one must not be used
        // after it.
        target = (BlendshapeTarget*)blob_builder_at(b, out_off) + t;
        BlendshapeTargetSubmesh* subs = (BlendshapeTargetSubmesh*)import_blob_array(
            b, &target->submeshes, sizeof(BlendshapeTargetSubmesh), "BlendshapeTargetSubmesh", n);
        // The offset is taken only when there is an array to point at; with n = 0 the loop below
        // finds no matching entry and never uses it.
        u32 subs_off = n ? blob_builder_offset_of(b, subs) : 0;
        u32 k = 0;
        for (u32 i = 0; i < entry_count; i++) {
            const ImportMorphDelta* e = &list->items[i];
            if (e->target != t) continue;
            // k counts the records of this target only, so they lie together in submesh order, the
            // order in which the entries were collected.
            BlendshapeTargetSubmesh* s = (BlendshapeTargetSubmesh*)blob_builder_at(b, subs_off) + k++;
            s->submesh_index = e->submesh;
            s->affected_vertex_count = e->count;
            memcpy(s->delta_min, e->min, 12);
            memcpy(s->delta_extent, e->extent, 12);
            u8* ib = (u8*)import_blob_array(b, &s->compressed_indices, 1, "u8", e->index_size);
            if (e->index_size) memcpy(ib, e->indices, e->index_size);
            // k has already moved on, so k - 1 is the record being filled.
            s = (BlendshapeTargetSubmesh*)blob_builder_at(b, subs_off) + (k - 1);
            u8* db = (u8*)import_blob_array(b, &s->compressed_deltas, 1, "u8", e->delta_size);
            if (e->delta_size) memcpy(db, e->deltas, e->delta_size);
        }
    }
}

bool import_build_model(GltfImport* import, const char* folder, Allocator* allocator, ImportModelResult* result) {
    *result = {};
    GltfDocument* doc = &import->doc;
    u32 joint_count = 0;
    // Checked before the builder begins, so this early return has nothing to release.
    if (!import_skins_unified(doc, &joint_count)) return false;

    BlobBuilder b;
    blob_builder_begin_avoiding(&b, allocator_arena(allocator), 0);
    // Scratch shares the builder's arena: ending the builder releases both at once.
    Allocator scratch;
    arena_allocator(&scratch, b.arena);
    u32 root_off = 0;
    ModelBlobAsset* root = (ModelBlobAsset*)blob_builder_alloc_at(&b, sizeof(ModelBlobAsset), 8, &root_off);
    // Stays the identity for a document without skins or without a usable rig root.
    mat4 armature = mat4_identity();
    if (doc->skin_count) {
        i32 rig = import_rig_root(doc);
        if (rig >= 0 && (u32)rig < doc->node_count) armature = import_node_world_matrix(doc, (u32)rig);
    }
    memcpy(root->armature_transform, armature.m, 64);

    // Hidden meshes.
    u8* hidden = arena_push_array(b.arena, u8, doc->mesh_count + 1);
    for (u32 n = 0; n < doc->node_count; n++) {
        const GltfNode* node = &doc->nodes[n];
        if (node->mesh < 0 || (u32)node->mesh >= doc->mesh_count || !import_node_hidden(node)) continue;
        hidden[node->mesh] = 1;
        QV_LOG_INFO("assets", "  skipping hidden mesh: %", node->name ? node->name : "(unnamed)");
    }

    // Material variants, first seen first.
    ModelVariants variants = {};
    // Without a folder no paths are made: the submeshes get a null material path and the
    // dependency list is empty.
    if (folder) {
        // A primitive adds at most one variant, so the primitive count bounds the list and it
        // never has to grow.
        u32 cap = 1;
        for (u32 m = 0; m < doc->mesh_count; m++) cap += doc->meshes[m].primitive_count;
        variants.items = arena_push_array(b.arena, ModelVariant, cap);
        for (u32 m = 0; m < doc->mesh_count; m++) {
            if (hidden[m]) continue;
            for (u32 p = 0; p < doc->meshes[m].primitive_count; p++) {
                const GltfPrimitive* prim = &doc->meshes[m].primitives[p];
                if (prim->material < 0 || (u32)prim->material >= doc->material_count) continue;
                u32 flags = import_primitive_flags(prim);
                if (model_variant_path(&variants, prim->material, flags)) continue;
                // The path must name the stem import_build_materials gives this variant, so it
                // uses the same unique file name, index and flags.
                char* path = import_material_path(folder, import_material_file_name(import, (u32)prim->material),
                                                  (u32)prim->material, flags, &scratch);
                variants.items[variants.count++] = {prim->material, flags, path};
            }
        }
    }

    // Meshes.
    i32* mesh_map = arena_push_array(b.arena, i32, doc->mesh_count + 1);
    u32 visible = 0;
    // Maps document meshes to blob meshes, which leave out the hidden ones: with mesh 1 of three
    // hidden, the map is 0, -1, 1. The nodes are written through this map.
    for (u32 m = 0; m < doc->mesh_count; m++) mesh_map[m] = hidden[m] ? -1 : (i32)visible++;
    u32 meshes_off = 0;
    MeshBlobAsset* meshes =
        (MeshBlobAsset*)import_blob_array(&b, &root->meshes, sizeof(MeshBlobAsset), "MeshBlobAsset", visible);
    if (visible) meshes_off = blob_builder_offset_of(&b, meshes);
    const GltfSkin* skin = doc->skin_count ? &doc->skins[0] : nullptr;
    u32 palette = skin ? skin->joint_count : 0;
    // One array serves all meshes: each submesh_encode receives it, and model_write_skeleton reads
    // it afterwards, so the skeleton has to be written after the last submesh.
    f32* radii = arena_push_array(b.arena, f32, palette + 1);
    const f32* ibms = skin ? skin->inverse_bind_matrices : nullptr;
    u32 ibm_count = skin ? skin->inverse_bind_count : 0;

    for (u32 m = 0, out = 0; m < doc->mesh_count; m++) {
        if (hidden[m]) continue;
        const GltfMesh* mesh = &doc->meshes[m];
        // out counts visible meshes in the same order as mesh_map, which keeps record numbers and
        // mapped numbers equal.
        MeshBlobAsset* rec = (MeshBlobAsset*)blob_builder_at(&b, meshes_off) + out;
        u32 rec_off = blob_builder_offset_of(&b, rec);
        out++;
        model_string(&b, &rec->name, mesh->name);
        rec = (MeshBlobAsset*)blob_builder_at(&b, rec_off);
        u32 joint = 0;
        mat4 local = mat4_identity();
        if (import_mesh_joint_attachment(import, m, &joint, &local)) {
            // Stored plus one so that a zeroed record means "not attached": joint 0 is stored as
            // 1.
            rec->attach_joint_plus_one = joint + 1;
            QV_LOG_INFO("assets", "glb: mesh '%' attached to joint %", mesh->name ? mesh->name : "(unnamed)", joint);
        } else {
            // Resets whatever the call may have written to local before it reported no attachment.
            local = mat4_identity();
        }
        memcpy(rec->attach_local, local.m, 64);

        // Morph entries come one per target of a primitive kept whole, at most: the list starts
        // there (it grows if need be). The mesh's target names are text alone, and pieces times
        // names could ask for gigabytes on a file of a few megabytes.
        u32 total = 0;
        u64 entries = 0;
        for (u32 p = 0; p < mesh->primitive_count; p++)
            if (mesh->primitives[p].mode == 4) {
                total += import_count_primitive_pieces(&mesh->primitives[p]);
                entries += mesh->primitives[p].target_count;
            }
        // Submesh records hold 64-bit handles: 8-aligned.
        SubMeshBlobAsset* subs =
            total ? (SubMeshBlobAsset*)blob_builder_alloc_array(&b, &rec->submeshes, sizeof(SubMeshBlobAsset), 8,
                                                                blob_type_hash("SubMeshBlobAsset"), total)
                  : (SubMeshBlobAsset*)import_blob_array(&b, &rec->submeshes, sizeof(SubMeshBlobAsset),
                                                         "SubMeshBlobAsset", 0);
        u32 subs_off = total ? blob_builder_offset_of(&b, subs) : 0;
        ImportMorphDeltaList deltas = {};
        // At least 1, so the list never starts with a capacity of 0, and cut to what 32 bits hold.
        deltas.capacity = entries ? (u32)(entries < 0xFFFFFFFFull ? entries : 0xFFFFFFFFull) : 1;
        deltas.items = arena_push_array(b.arena, ImportMorphDelta, deltas.capacity);
        u32 next = 0;
        for (u32 p = 0; p < mesh->primitive_count && next < total; p++) {
            const GltfPrimitive* prim = &mesh->primitives[p];
            if (prim->mode != 4) continue;
            bool has_material = prim->material >= 0 && (u32)prim->material < doc->material_count;
            // A mesh with a single submesh lends it the mesh name; with several, each takes its
            // material's name, or none.
            const char* name = total == 1 ? mesh->name : (has_material ? doc->materials[prim->material].name : nullptr);
            const char* material_path =
                has_material ? model_variant_path(&variants, prim->material, import_primitive_flags(prim)) : nullptr;
            u32 want = import_count_primitive_pieces(prim);
            // Never more than the records still free in this mesh's array.
            if (want > total - next) want = total - next;
            GltfPrimitive* pieces = arena_push_array(b.arena, GltfPrimitive, want + 1);
            u32 made = import_split_primitive(prim, pieces, want, &scratch);
            for (u32 k = 0; k < made; k++) {
                u32* remap = arena_push_array(b.arena, u32, pieces[k].vertex_count + 1);
                SubMeshBlobAsset* sub = (SubMeshBlobAsset*)blob_builder_at(&b, subs_off) + next;
                // Runs before the deltas are collected because it fills remap, the piece's vertex
                // numbers as the encoded submesh has them.
                submesh_encode(&b, sub, &pieces[k], material_path, name, remap, radii, palette, ibms, ibm_count);
                // next is the submesh number within this mesh, which is what the blendshape
                // records refer to.
                if (pieces[k].target_count)
                    import_collect_morph_deltas(&pieces[k], next, remap, pieces[k].vertex_count, &deltas, &scratch);
                next++;
            }
            // Pieces the split could not fill stay all zero: an empty submesh.
            next += want - made;
        }
        // The submeshes added to the builder since rec was taken, so it is looked up again. All
        // deltas of the mesh must be in the list by now, as each target gathers its submeshes from
        // every primitive.
        rec = (MeshBlobAsset*)blob_builder_at(&b, rec_off);
        import_write_blendshape_targets(&b, &rec->blendshape_targets, mesh, &deltas, deltas.count, &scratch);
    }

    // The root is found again by offset before each section, since each one adds to the builder.
    root = (ModelBlobAsset*)blob_builder_at(&b, root_off);
    model_write_skeleton(&b, root, import, radii, joint_count);
    root = (ModelBlobAsset*)blob_builder_at(&b, root_off);
    model_write_nodes(&b, root, import, mesh_map, joint_count, &scratch);

    root = (ModelBlobAsset*)blob_builder_at(&b, root_off);
    // Each variant path is listed once as a dependency, including those shared by several
    // submeshes.
    StringBlob* deps = (StringBlob*)import_blob_array(&b, &root->header.dependencies, sizeof(StringBlob), "StringBlob",
                                                      variants.count);
    u32 deps_off = variants.count ? blob_builder_offset_of(&b, deps) : 0;
    for (u32 i = 0; i < variants.count; i++)
        model_string(&b, (StringBlob*)blob_builder_at(&b, deps_off) + i, variants.items[i].path);

    root = (ModelBlobAsset*)blob_builder_at(&b, root_off);
    // Written after the other sections, when nothing more is added to the blob.
    blob_write_header(&root->header, &b, "ModelBlobAsset");
    // Hands the finished blob to the caller's allocator and ends the builder. A null result is
    // reported as failure.
    blob_builder_finish(&b, allocator, &result->data, &result->size);
    return result->data != nullptr;
}
