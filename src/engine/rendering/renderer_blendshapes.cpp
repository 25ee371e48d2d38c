// renderer_blendshapes.cpp: the renderer's blend-shape system and model instance morph weights.
#include "engine/rendering/renderer_blendshapes.h"

#include "engine/rendering/blendshapes.h"
#include "engine/rendering/material.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_model_instances.h"
#include "os/os_log.h"

#define TAG RENDERER_LOG_TAG

BlendshapeSystem* renderer_blendshapes(RendererState* r) {
    if (r->blendshapes) return r->blendshapes;
    const RendererBlendshapeDesc& b = r->desc.blendshape;
    auto* s = (BlendshapeSystem*)r->allocator.alloc(r->allocator.user, sizeof(BlendshapeSystem), 16, 1);
    BlendshapeSystemDesc d = {};
    d.allocator = &r->allocator;
    d.max_meshes = b.limits[0] ? b.limits[0] : 64;
    d.max_instances = b.limits[1] ? b.limits[1] : 256;
    d.max_targets = b.limits[2];
    d.gpu_weights = r->desc.max_gpu_morph_weights;
    // The data starts at the header reserve plus 4 words per affected vertex of the vertex reserve.
    u64 start = (u64)(b.limits[3] ? b.limits[3] : 65536) + 4ull * (b.limits[4] ? b.limits[4] : 262144);
    u64 reserve = b.data_reserve_u32 ? b.data_reserve_u32 : 16 * start;
    d.data_initial_u32 = (u32)(start < 0xFFFFFFFFull ? start : 0xFFFFFFFFull);
    d.data_limit_u32 = (u32)(reserve > start ? (reserve < 0xFFFFFFFFull ? reserve : 0xFFFFFFFFull) : start);
    blendshape_system_create(s, &d);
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
    if (!inst || !r->blendshapes) return;
    if (inst->gpu_animated) {
        QV_LOG_ERROR(TAG,
                     "renderer_model_instance_set_blendshape_weights: the instance's weights are GPU-written "
                     "(gpu_animated)");
        return;
    }
    for (u32 row = 0; row < inst->lod_count; row++) {
        const RendererLodRow& lod = inst->lods[row];
        if (mesh >= lod.mesh_count || !lod.meshes[mesh].blendshape) continue;
        const BlendshapeInstance* b = blendshapes_instance_get(r->blendshapes, lod.meshes[mesh].blendshape);
        if (b && b->target_count != count) {
            // A count other than the mesh's would write past the instance's run of weights.
            QV_LOG_ERROR(TAG, "blendshapes_set_weights: count (%) != asset target_count (%)", count, b->target_count);
            return;
        }
        blendshapes_set_weights(r->blendshapes, lod.meshes[mesh].blendshape, weights, count);
    }
    inst->weights_written = 1;
}
