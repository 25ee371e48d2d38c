// renderer_uniforms.cpp: the named uniform block table, the _QvLighting assembly and binding.
#include "engine/rendering/renderer_uniforms.h"

#include <string.h>

#include "engine/gpu/gpu_draw.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_pipeline_table.h"
#include "lib/blob_asset.h"
#include "lib/checksum.h"
#include "os/os_log.h"

// Keeps a table of uniform blocks keyed by name hash and turns it into GPU bindings. Features
// write into the table through renderer_set_uniforms; drawing reads it through
// renderer_apply_named_uniforms, which binds a block by itself or goes to the lighting aggregate.
// Blocks whose hash matches a lighting part are copied into r->lighting and uploaded together, and
// lighting_dirty tells that upload when a writer has changed one. renderer_uniforms_init has to
// run first, because the part lookup compares against the hashes it stores.
#define TAG RENDERER_LOG_TAG

// The parts lie end to end: each offset is the previous offset plus the previous size, as 288 +
// 448 = 736 for _QvShadowInput, and the last ends at 1280 + 16 = 1296. Resizing one part therefore
// moves all that follow it.
const RendererLightingPart renderer_lighting_parts[RENDERER_LIGHTING_PARTS] = {
    {"_QvFogInput", 0, 112},         {"_QvAerialPerspective", 112, 32}, {"_QvClusters", 144, 48},
    {"_QvDecals", 192, 32},          {"_QvAmbientInput", 224, 32},      {"_QvReflectionInput", 256, 32},
    {"_QvClouds", 288, 448},         {"_QvShadowInput", 736, 384},      {"_QvCloudShadow", 1120, 48},
    {"_QvAoInput", 1168, 48},        {"_QvBloomInput", 1216, 32},       {"_QvExposureInput", 1248, 16},
    {"_QvLensFlareInput", 1264, 16}, {"_QvGodRaysInput", 1280, 16},
};

void renderer_uniforms_init(RendererState* r) {
    for (u32 i = 0; i < RENDERER_LIGHTING_PARTS; i++)
        r->lighting_hashes[i] = fnv1a32_cstr(renderer_lighting_parts[i].name);
    r->blocks = nullptr;
    r->block_count = r->block_capacity = 0;
    // Starting dirty makes the first renderer_lighting_block call assemble and upload.
    r->lighting_dirty = 1;
}

// Gives the index into renderer_lighting_parts, or -1 for a block that is bound by itself. Callers
// use the sign to choose between the two paths.
static i32 lighting_part(const RendererState* r, u32 hash) {
    for (u32 i = 0; i < RENDERER_LIGHTING_PARTS; i++)
        if (r->lighting_hashes[i] == hash) return (i32)i;
    return -1;
}

// A size of 0 asks for 16 bytes, so an empty block still gets storage of its own.
static u8* zeroed(RendererState* r, u32 size) {
    return (u8*)r->allocator.alloc(r->allocator.user, size ? size : 16, 16, 1);
}

// Growing can move the array, so a RendererNamedBlock pointer obtained earlier must not be used
// after this call. It does not look for an existing entry with the same hash.
static RendererNamedBlock* append_block(RendererState* r, u32 hash, const char* name) {
    if (r->block_count == r->block_capacity)
        r->blocks = (RendererNamedBlock*)array_grow(r->blocks, &r->block_capacity, r->block_count + 1,
                                                    sizeof(RendererNamedBlock), 0, &r->allocator, 1);
    RendererNamedBlock* b = &r->blocks[r->block_count++];
    // The slot may still hold an entry that renderer_uniforms_release_owner swapped out, so it is
    // cleared; this also supplies the terminator for the name, which is cut at 63 bytes.
    memset(b, 0, sizeof *b);
    b->name_hash = hash;
    b->owner = -1;
    if (name) {
        u32 n = (u32)strnlen(name, RENDERER_BLOCK_NAME_MAX - 1);
        memcpy(b->name, name, n);
    }
    return b;
}

static RendererNamedBlock* find_block(RendererState* r, u32 hash, bool last) {
    RendererNamedBlock* found = nullptr;
    for (u32 i = 0; i < r->block_count; i++) {
        if (r->blocks[i].name_hash != hash) continue;
        found = &r->blocks[i];
        if (!last) break;
    }
    return found;
}

// Data and defaults get separate buffers, because a feature later overwrites the data while the
// defaults must survive for renderer_uniforms_release_owner to restore.
void renderer_register_uniform_defaults(RendererState* r, const char* name, const void* contents, u32 size) {
    u32 hash = fnv1a32_cstr(name);
    RendererNamedBlock* b = append_block(r, hash, name);
    b->data = zeroed(r, size);
    b->defaults = zeroed(r, size);
    memcpy(b->data, contents, size);
    memcpy(b->defaults, contents, size);
    b->size = b->defaults_size = size;
    // A lighting part reaches the GPU only inside the aggregate, so it is not registered as a
    // frame block of its own.
    if (lighting_part(r, hash) >= 0)
        r->lighting_dirty = 1;
    else
        gpu_register_frame_uniform_block(hash, size);
}

static void put_i32(u8* at, i32 v) {
    memcpy(at, &v, 4);
}

// Builds each neutral block in one scratch buffer, which must be at least as large as the biggest
// table entry (6176 bytes, _QvProbes). Most blocks stay all zeros; some carry a single -1 word at
// word_at.
void renderer_register_neutral_uniforms(RendererState* r) {
    u8 buf[6176];
    struct Neutral {
        const char* name;
        u32 size;
        i32 word_at;  // byte offset of a -1 word, -1 none
    };
    static const Neutral table[] = {
        {"_QvAoInput", 48, 0},        {"_QvAmbientInput", 32, 0},       {"_QvFogInput", 112, -1},
        {"_QvClouds", 448, -1},       {"_QvCloudShadow", 48, -1},       {"_QvReflectionInput", 32, -1},
        {"_QvWaterInput", 192, -1},   {"_QvAerialPerspective", 32, -1}, {"_QvClusters", 48, -1},
        {"_QvDecals", 32, -1},        {"_QvExposureInput", 16, -1},     {"_QvBloomInput", 32, 16},
        {"_QvLensFlareInput", 16, 4}, {"_QvGodRaysInput", 16, 4},       {"_QvShadowInput", 384, 348},
        {"_QvProbes", 6176, -1},
    };
    for (const Neutral& n : table) {
        memset(buf, 0, n.size);
        if (n.word_at >= 0) put_i32(buf + n.word_at, -1);
        // Ambient occlusion also needs 1.0 in its second word, next to the -1 in its first.
        if (strcmp(n.name, "_QvAoInput") == 0) {
            f32 one = 1.0f;
            memcpy(buf + 4, &one, 4);
        }
        renderer_register_uniform_defaults(r, n.name, buf, n.size);
    }
}

// All checks come before the first write, so a rejected call leaves the table as it was. A call
// with fewer bytes than the block holds replaces only the front: setting 16 bytes of a 32-byte
// block keeps bytes 16 to 31.
void renderer_set_uniforms(RendererState* r, u32 feature, const char* name, const void* data, u32 bytes) {
    RendererFeatureSlot* caller = renderer_feature_slot(r, feature);
    if (!caller) {
        QV_LOG_ERROR(TAG, "renderer_set_uniforms: stale feature handle for block %", name);
        return;
    }
    u32 hash = fnv1a32_cstr(name);
    i32 part = lighting_part(r, hash);
    // The slot's size is the limit: a part may fill its whole slot, padding included.
    if (part >= 0 && bytes > renderer_lighting_parts[part].size) {
        QV_LOG_ERROR(TAG, "renderer_set_uniforms: % is % bytes in _QvLighting, set with %", name,
                     renderer_lighting_parts[part].size, bytes);
        return;
    }
    i32 slot = (i32)(caller - r->feature_slots);
    RendererNamedBlock* b = find_block(r, hash, true);
    // An unowned block, such as a registered default, can be claimed by whichever feature sets it
    // first, and the same owner may set it again.
    if (b && b->owner >= 0 && b->owner != slot) {
        QV_LOG_ERROR(TAG, "renderer_set_uniforms: block % belongs to feature %, not %", name,
                     r->feature_slots[b->owner].name, caller->name);
        return;
    }
    if (!b) {
        b = append_block(r, hash, name);
        if (part < 0) gpu_register_frame_uniform_block(hash, bytes);
    }
    if (part >= 0) r->lighting_dirty = 1;
    if (b->size < bytes) {
        u8* grown = zeroed(r, bytes);
        if (b->data) memcpy(grown, b->data, b->size);
        b->data = grown;
        b->size = bytes;
    }
    b->owner = slot;
    // The entry may have been made from a pipeline's hash alone and have no name yet. Clearing
    // first keeps the name terminated.
    memset(b->name, 0, sizeof b->name);
    memcpy(b->name, name, strnlen(name, RENDERER_BLOCK_NAME_MAX - 1));
    memcpy(b->data, data, bytes);
}

// May append to or regrow the table's storage, so pointers from earlier calls can go stale. When
// the result's size is still below `declared`, its owner set too little and the caller must read
// `fallback`, not `data`.
RendererNamedBlock* renderer_named_uniform_block(RendererState* r, u32 name_hash, u32 declared) {
    RendererNamedBlock* b = find_block(r, name_hash, false);
    if (!b) {
        QV_LOG_WARN(TAG,
                    "renderer: uniform block (name hash %) is declared by a pipeline but no feature sets it: bound "
                    "as zeros",
                    name_hash);
        // The new entry is found by the next lookup, which is why the warning does not repeat for
        // every draw.
        b = append_block(r, name_hash, nullptr);
        b->data = zeroed(r, declared);
        b->size = declared;
        return b;
    }
    if (b->size >= declared) return b;
    if (b->owner >= 0) {
        // The pipeline would read past what the owner set: bind the defaults padded with zeros.
        QV_LOG_ERROR(TAG, "renderer: named uniform block % set with % bytes, pipeline declares %", b->name, b->size,
                     declared);
        if (b->fallback_size < declared) {
            b->fallback = zeroed(r, declared);
            b->fallback_size = declared;
        }
        // Rebuilt on each call, since the buffer is shared by pipelines that declare different
        // sizes. With 48 bytes of defaults and 64 declared, the result is those 48 bytes followed
        // by 16 zeros.
        memset(b->fallback, 0, b->fallback_size);
        if (b->defaults) memcpy(b->fallback, b->defaults, b->defaults_size < declared ? b->defaults_size : declared);
        return b;
    }
    // Without an owner nobody is contradicted, so the block simply grows to the declared size,
    // keeping its contents and ending in zeros.
    u8* grown = zeroed(r, declared);
    memcpy(grown, b->data, b->size);
    b->data = grown;
    b->size = declared;
    return b;
}

// Without defaults there is nothing to switch to, so an inactive owner's data stays in use.
static bool owner_inactive(const RendererState* r, const RendererNamedBlock* b) {
    return b->defaults && b->owner >= 0 && !r->feature_slots[b->owner].active;
}

const u8* renderer_named_uniform_data(RendererState* r, u32 name_hash, u32 declared) {
    RendererNamedBlock* b = renderer_named_uniform_block(r, name_hash, declared);
    // The size test comes first: neither `data` nor an inactive owner's choice matters when the
    // block is too short for the pipeline.
    if (b->size < declared) return b->fallback;
    if (owner_inactive(r, b) && b->defaults_size >= declared) return b->defaults;
    return b->data;
}

void renderer_apply_named_uniforms(RendererState* r, const RendererPipelineEntry* e) {
    // The scene block is the frame step's (bound with the frame's camera); the draw-parameter,
    // shadow-pass and final blocks are bound by the code that draws with them.
    u32 n = e->ub_count < MATERIAL_MAX_UB ? e->ub_count : MATERIAL_MAX_UB;
    for (u32 i = 0; i < n; i++) {
        if (e->ub_semantics[i] == MAT_UB_LIGHTING) {
            renderer_apply_lighting_block(r, e->ub_bindings[i]);
        } else if (e->ub_semantics[i] == MAT_UB_NAMED) {
            u32 size = e->ub_sizes[i];
            gpu_apply_uniform_data(e->ub_bindings[i], renderer_named_uniform_data(r, e->ub_name_hashes[i], size), size);
        }
    }
}

// Returns 1 when the block was bound and 0 when nothing was. Unlike the draw path it skips unowned
// entries, creates no zero block and uses no fallback, so the caller has to handle 0.
int renderer_apply_compute_named_uniforms(RendererState* r, u32 name_hash, u32 slot, u32 declared) {
    for (u32 i = 0; i < r->block_count; i++) {
        const RendererNamedBlock* b = &r->blocks[i];
        if (b->name_hash != name_hash || b->owner < 0) continue;
        if (b->size < declared) {
            QV_LOG_ERROR(TAG, "renderer_apply_compute_named_uniforms: block % holds % bytes, the pipeline declares %",
                         name_hash, b->size, declared);
            return 0;
        }
        gpu_apply_compute_uniforms(slot, b->data, declared);
        return 1;
    }
    return 0;
}

// Starts from zeros, so a part nobody registered, or the tail of one set short, reads as zero: 32
// bytes given to a 48-byte part leave its last 16 at zero.
void renderer_lighting_assemble(RendererState* r) {
    memset(r->lighting, 0, sizeof r->lighting);
    for (u32 i = 0; i < r->block_count; i++) {
        const RendererNamedBlock* b = &r->blocks[i];
        i32 part = lighting_part(r, b->name_hash);
        if (part < 0) continue;
        const RendererLightingPart* p = &renderer_lighting_parts[part];
        const u8* src = owner_inactive(r, b) ? b->defaults : b->data;
        u32 have = owner_inactive(r, b) ? b->defaults_size : b->size;
        memcpy(r->lighting + p->offset, src, have < p->size ? have : p->size);
    }
}

GpuUniformRef renderer_lighting_block(RendererState* r) {
    // An upload is reused only within the frame that made it; a new frame index forces another
    // even when no part has changed.
    if (!r->lighting_dirty && r->lighting_ref.size && r->lighting_ref.frame == gpu_get_frame_index())
        return r->lighting_ref;
    renderer_lighting_assemble(r);
    GpuUniformRef ref = {};
    void* cpu = nullptr;
    gpu_upload_uniforms(&ref, RENDERER_LIGHTING_SIZE, &cpu);
    // If no memory was mapped the flag stays set, so the next call tries again.
    if (cpu) {
        memcpy(cpu, r->lighting, RENDERER_LIGHTING_SIZE);
        r->lighting_dirty = 0;
    }
    r->lighting_ref = ref;
    return ref;
}

void renderer_apply_lighting_block(RendererState* r, u32 slot) {
    GpuUniformRef ref = renderer_lighting_block(r);
    gpu_apply_uniforms(slot, &ref);
}

// Matches blocks by name hash, so the binding numbers may differ from pipeline to pipeline.
void renderer_find_scene_blocks(const GpuPipelineDesc* desc, RendererSceneBlocks* out) {
    out->reserved = 0;
    out->scene_params = -1;
    out->lighting = -1;
    u32 scene = fnv1a32_cstr("_SceneParams"), lighting = fnv1a32_cstr("_QvLighting");
    for (u32 i = 0; i < desc->uniform_blocks.count; i++) {
        const GpuUniformBlockDesc* u = &desc->uniform_blocks.items[i];
        if (u->name_hash == scene) out->scene_params = (i32)u->binding;
        if (u->name_hash == lighting) out->lighting = (i32)u->binding;
    }
}

// Entries without defaults are removed by moving the last entry into their place. The index is not
// advanced then, because the moved entry has not been examined yet. Removal thus changes the
// table's order.
void renderer_uniforms_release_owner(RendererState* r, i32 slot) {
    for (u32 i = 0; i < r->block_count;) {
        RendererNamedBlock* b = &r->blocks[i];
        if (b->owner != slot) {
            i++;
            continue;
        }
        if (lighting_part(r, b->name_hash) >= 0) r->lighting_dirty = 1;
        if (b->defaults) {
            // The owner may have grown the data past the defaults; clearing the whole buffer first
            // leaves none of its bytes behind them.
            memset(b->data, 0, b->size);
            memcpy(b->data, b->defaults, b->defaults_size);
            b->owner = -1;
            i++;
            continue;
        }
        *b = r->blocks[--r->block_count];
    }
}
