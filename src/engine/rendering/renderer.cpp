// renderer.cpp: the renderer record's set-up and release, its small queries and the calling rules.
#include "engine/rendering/renderer.h"

#include <string.h>

#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_uniforms.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"

// Builds the renderer's base record over one shared arena, answers small queries on it and asserts
// the calling rules. Both creation paths make the arena first and then run the same set-up; they
// differ in whether the record is the caller's memory or sits inside the arena itself. The rule
// functions judge by draw_frame and recording_feature, which the code drawing a frame must keep
// current. A reserve of 0 selects 64 MB.
static Arena* shared_arena_create(u64 reserve) {
    Arena* arena = arena_create(reserve ? reserve : QV_MB(64), QV_KB(64), __FILE__, __LINE__);
    arena_set_name(arena, "renderer: shared");
    return arena;
}

static void state_setup(RendererState* renderer, Arena* arena) {
    renderer->arena = arena;
    arena_allocator(&renderer->allocator, renderer->arena);
    // Slot 0 is a valid index and the rule checks test recording_feature >= 0, so a zeroed field
    // would read as a running record function.
    renderer->recording_feature = -1;
    renderer->recording_phase = -1;
    renderer->quality = RENDERER_QUALITY_COUNT;
    renderer->applied_quality = RENDERER_QUALITY_COUNT;
    renderer->sample_count = 1;
    renderer->view_count = 1;
    renderer->view_mask = 1;
    renderer_feature_registry_init(renderer);
    renderer_uniforms_init(renderer);
}

void renderer_state_init(RendererState* renderer, u64 arena_reserve) {
    // state_setup leaves many fields alone, so the caller's memory must be zeroed first. An arena
    // the record still holds would be lost here.
    memset(renderer, 0, sizeof *renderer);
    state_setup(renderer, shared_arena_create(arena_reserve));
}

RendererState* renderer_state_create(u64 arena_reserve) {
    Arena* arena = shared_arena_create(arena_reserve);
    auto* renderer = (RendererState*)arena_push(arena, sizeof(RendererState), alignof(RendererState), 1);
    state_setup(renderer, arena);
    return renderer;
}

void renderer_state_release(RendererState* renderer) {
    if (renderer->arena) arena_destroy(renderer->arena);
    memset(renderer, 0, sizeof *renderer);
}

u32 renderer_instance_unculled(const RendererState* renderer, u32 slot) {
    if (!renderer->unculled_bits || slot >= renderer->max_submesh_instances) return 0;
    // One bit per slot, 32 to a word: slot 70 is bit 6 of word 2.
    return renderer->unculled_bits[slot >> 5] >> (slot & 31) & 1u;
}

bool renderer_stereo_full(const RendererState* renderer) {
    // The state keeps DIRECT output as TILE, so this one comparison rules out both.
    return renderer->view_count >= 2 && renderer->output_mode != RENDERER_OUTPUT_TILE;
}

u32 renderer_texture_cache_count(const RendererState* renderer) {
    return renderer ? renderer->texture_cache_count : 0;
}

void renderer_rule_outside_draw(const RendererState* renderer, const char* fn) {
    QV_ASSERTF(!renderer->draw_frame, "%: must not be called during draw_frame", fn);
}

void renderer_rule_main_outside_draw(const RendererState* renderer, const char* fn) {
    QV_ASSERTF(is_main_thread() && !renderer->draw_frame, "%: main thread, outside draw_frame", fn);
}

void renderer_rule_main(const char* fn) {
    QV_ASSERTF(is_main_thread(), "%: main thread", fn);
}

void renderer_rule_main_record(const RendererState* renderer, const char* fn, bool need_feature) {
    // With need_feature false, code drawing while no feature is recording passes too.
    bool ok = is_main_thread() && renderer->draw_frame && (!need_feature || renderer->recording_feature >= 0);
    QV_ASSERTF(ok, "%: main thread, from a record fn", fn);
}

void renderer_rule_draw_record(const RendererState* renderer, const char* fn) {
    // Outside a frame every caller passes, and the thread is not checked.
    QV_ASSERTF(!renderer->draw_frame || renderer->recording_feature >= 0, "%: during draw_frame only from a record fn",
               fn);
}

void renderer_rule_call_from_record(const RendererState* renderer, const char* fn) {
    QV_ASSERTF(renderer->draw_frame, "%: call it from a record fn", fn);
}

void renderer_rule_after_resolve(const RendererState* renderer, const char* fn) {
    QV_ASSERTF(renderer->draw_frame && renderer->recording_feature >= 0, "%: only from an AFTER_RESOLVE record fn", fn);
}
