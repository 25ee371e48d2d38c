// gltf_anim_export.cpp: the single-clip export of a glTF animation.
#include "engine/assets/import/gltf_anim_export.h"

#include <string.h>

#include "engine/assets/import/asset_importer_context.h"
#include "engine/assets/import/import_anim.h"
#include "engine/assets/import/import_scale.h"
#include "engine/assets/import/import_skins.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

static u32 export_in_scope(GltfImport* import, u32 animation, const char* output_path, Allocator* scratch) {
    GltfDocument* doc = &import->doc;
    AnimatedNodeSet armature = {};
    if (doc->skin_count == 0) {
        import_animated_node_set(import, &armature, "animation", scratch);
    } else {
        u32 joints = 0;
        // One skin shared by every mesh, else a logged refusal.
        if (!import_skins_unified(doc, &joints)) return 0;
        import_joint_node_set(&armature, import, joints, scratch);
    }
    if (!gltf_load_animation(doc, animation, scratch)) return 0;
    void* blob = nullptr;
    u32 size = 0;
    // Time factor 1: the clip keeps the document's seconds and units.
    if (!glb_clip_resample(import, animation, &armature, 1.0f, scratch, &blob, &size) || !blob || size == 0) return 0;
    return import_write_replacing(output_path, blob, size, scratch) ? 1 : 0;
}

u32 gltf_export_animation(GltfDocument* doc, u32 animation, const char* output_path) {
    if (!doc || animation >= doc->animation_count) return 0;
    // Scratch on the thread's second temporary arena, so the builders' own scopes (on the first)
    // never rewind it. A thread without a context has one temporary arena only, which the builders
    // would rewind under us: it gets an arena of its own for the export instead.
    TempAllocScope scope = {};
    Arena* own = tctx_current() ? nullptr : arena_create_raw(QV_GB(4), 0);
    if (own)
        arena_allocator(&scope.allocator, own);
    else
        temp_alloc_scope_begin(&scope, temp_arena_get(nullptr));
    // The builders read the document through an import context. Loading the animation writes its
    // channels' key and value arrays, here from scratch memory: the context gets its own copy of the
    // animation records, so the caller's document never points into memory freed below.
    Allocator* a = &scope.allocator;
    GltfImport* import = (GltfImport*)a->alloc(a->user, sizeof(GltfImport), 16, 1);
    GltfImportDesc desc = {};
    desc.name = "animation";
    import_context_init(&desc, import);
    import->doc = *doc;
    GltfAnimation* anims = (GltfAnimation*)a->alloc(a->user, doc->animation_count * sizeof(GltfAnimation), 16, 0);
    memcpy(anims, doc->animations, doc->animation_count * sizeof(GltfAnimation));
    GltfAnimation* anim = &anims[animation];
    if (anim->channel_count) {
        GltfChannel* channels = (GltfChannel*)a->alloc(a->user, anim->channel_count * sizeof(GltfChannel), 16, 0);
        memcpy(channels, anim->channels, anim->channel_count * sizeof(GltfChannel));
        anim->channels = channels;
    }
    import->doc.animations = anims;
    u32 ok = export_in_scope(import, animation, output_path, &scope.allocator);
    if (own)
        arena_destroy(own);
    else
        temp_alloc_scope_end(&scope);
    return ok;
}
