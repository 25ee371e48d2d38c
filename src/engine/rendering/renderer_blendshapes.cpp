// renderer_blendshapes.cpp: the renderer's blend-shape system and model instance morph weights.
#include "engine/rendering/renderer_blendshapes.h"

#include "engine/rendering/blendshapes.h"
#include "engine/rendering/material.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_model_instances.h"
#include "os/os_log.h"

#define TAG RENDERER_LOG_TAG

// Builds the system on the first call from the renderer's allocator and description, then returns
// the same pointer until renderer_blendshapes_release clears it; a call after that builds a new
// one.
BlendshapeSystem* renderer_blendshapes(RendererState* r) {
    if (r->blendshapes) return r->blendshapes;
    auto* s = (BlendshapeSystem*)r->allocator.alloc(r->allocator.user, sizeof(BlendshapeSystem), 16, 1);
    blendshape_system_create(s, &r->allocator, &r->desc.blendshape, r->desc.max_gpu_morph_weights, 0);
    r->blendshapes = s;
    return s;
}

void renderer_blendshapes_release(RendererState* r) {
    if (!r->blendshapes) return;
    blendshapes_system_release(r->blendshapes);
    r->blendshapes = nullptr;
}

void renderer_model_instance_set_blendshape_weights(RendererState* r, u64 h, u32 mesh, const f32* weights,
                                                    u32 count) {
    RendererModelInstance* inst = renderer_model_instance_get(r, h);
    // Reads the field directly instead of calling renderer_blendshapes, so setting weights does
    // not create the system.
    if (!inst || !r->blendshapes) return;
    if (inst->gpu_animated) {
        QV_LOG_ERROR(TAG,
                     "renderer_model_instance_set_blendshape_weights: the instance's weights are GPU-written "
                     "(gpu_animated)");
        return;
    }
    for (u32 row = 0; row < inst->lod_count; row++) {
        const RendererLodRow& lod = inst->lods[row];
        // The same weights go to each LOD row that has this mesh. A row with fewer meshes, or
        // whose mesh has no blend shape, is skipped: mesh 2 is passed over in a row of 2 meshes.
        if (mesh >= lod.mesh_count || !lod.meshes[mesh].blendshape) continue;
        const BlendshapeInstance* b = blendshapes_instance_get(r->blendshapes, lod.meshes[mesh].blendshape);
        if (b && b->target_count != count) {
            // A count other than the mesh's would write past the instance's run of weights.
            QV_LOG_ERROR(TAG, "blendshapes_set_weights: count (%) != asset target_count (%)", count, b->target_count);
            return;
        }
        blendshapes_set_weights(r->blendshapes, lod.meshes[mesh].blendshape, weights, count);
    }
    // Also reached when all rows were skipped, so the flag does not prove that a weight was
    // stored.
    inst->weights_written = 1;
}
