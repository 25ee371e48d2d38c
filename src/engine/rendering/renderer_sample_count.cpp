// renderer_sample_count.cpp: the sample-count switch: request, per-frame step, commit and cancel.
#include "engine/rendering/renderer_sample_count.h"

#include <string.h>

#include "engine/rendering/material.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_final.h"
#include "engine/rendering/renderer_pass.h"
#include "engine/rendering/renderer_pipeline.h"
#include "engine/rendering/renderer_pipeline_table.h"
#include "engine/rendering/renderer_prepare.h"
#include "lib/blob_asset.h"
#include "lib/checksum.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// Moves a running renderer from one sample count to another. renderer_set_sample_count validates
// the request, stores the new configuration as pending and asks the features to prepare;
// renderer_sample_count_step then builds table variants, polls them and ends in commit or cancel.
// A nonzero pending_sample_count marks a switch under way. A key hashed from the configuration
// links a pipeline to the count it was built for, and commit swaps pipelines with their variants
// instead of destroying them.
#define TAG RENDERER_LOG_TAG

// Compiles the step lets the GPU backend hold at once before it waits for the next frame.
static constexpr u32 k_max_outstanding_compiles = 128;

// depth_prepass is left out of the hash, so configurations that differ only there share a key. A
// count of 0 hashes like 1.
u64 renderer_sample_count_key(const RendererSampleCountConfig* c) {
    // The words of a pass layout with only the count, the form word and the two flags set, under
    // kind 4: never equal to the key of a pass layout.
    u32 words[19] = {};
    words[0] = 4;
    words[2] = c->sample_count ? c->sample_count : 1;
    words[5] = 1;
    words[6] = c->depth_primed;
    words[7] = c->resolved_final;
    return fnv1a64(words, sizeof words);
}

RendererSampleCountConfig renderer_sample_count_config(RendererState* r, u32 count) {
    RendererSampleCountConfig c = {};
    RendererPipeline* p = r->main_pipeline;
    if (p && p->desc.sample_count) {
        RendererSampleCountAnswer a = {};
        p->desc.sample_count(r, p->user, count, &a);
        c.depth_prepass = a.depth_prepass;
        c.depth_primed = a.depth_primed;
        c.resolved_final = a.resolved_final;
    }
    c.sample_count = count;
    return c;
}

// Filled by position, so the values have to stay in the member order of RendererSampleCountConfig.
// commit hashes the result to file the outgoing pipelines.
static RendererSampleCountConfig committed_config(const RendererState* r) {
    return {r->sample_count, r->committed_depth_prepass, r->committed_depth_primed, r->committed_resolved_final};
}

// The final pass's tile_input form for a count: 2 reads the multisampled surface, 1 a single sample.
static u32 final_form(u32 count, const RendererSampleCountConfig* c) {
    return renderer_final_tile_form(count, c->resolved_final);
}

static void ask_features(RendererState* r, u32 stage, u32 count) {
    for (u32 i = 0; i < r->feature_count; i++) {
        RendererFeatureSlot* s = &r->feature_slots[i];
        if (s->live && s->sample_count) s->sample_count(r, stage, count, s->user);
    }
}

static void clear_pending(RendererState* r) {
    r->pending_sample_count = 0;
    r->build_cursor = 0;
    r->wait_count = 0;
}

void renderer_sample_count_cancel(RendererState* r) {
    if (!r->pending_sample_count) return;
    // Runs before clear_pending because the hooks are told the count being dropped. It reaches
    // live features with a hook even if a refusal stopped PREPARE before their turn, so a CANCEL
    // handler has to cope with nothing prepared.
    ask_features(r, RENDERER_SAMPLE_COUNT_CANCEL, r->pending_sample_count);
    clear_pending(r);
}

void renderer_sample_count_wait(RendererState* r, GpuPipeline pipeline) {
    if (!r->switch_preparing || !r->pending_sample_count) {
        QV_LOG_ERROR(TAG, "renderer_sample_count_wait: only from a RendererSampleCountFn PREPARE; ignored");
        return;
    }
    if (!pipeline) return;
    r->wait_list = (GpuPipeline*)array_grow(r->wait_list, &r->wait_capacity, r->wait_count + 1, sizeof(GpuPipeline), 0,
                                            &r->allocator, 0);
    r->wait_list[r->wait_count++] = pipeline;
}

static GpuPipeline find_depth_variant(const RendererState* r, u64 key) {
    return renderer_pipeline_variant_find(r->depth_prepass_variants, r->depth_prepass_variant_count, key);
}

static void add_depth_variant(RendererState* r, u64 key, GpuPipeline pipeline) {
    renderer_pipeline_variant_push(r, &r->depth_prepass_variants, &r->depth_prepass_variant_count,
                                   &r->depth_prepass_variant_capacity, key, pipeline);
}

// Takes the pre-pass pipeline of `key` out of the variants (0 when there is none).
static GpuPipeline take_depth_variant(RendererState* r, u64 key) {
    for (u32 i = 0; i < r->depth_prepass_variant_count; i++) {
        if (r->depth_prepass_variants[i].layout_key != key) continue;
        GpuPipeline p = r->depth_prepass_variants[i].pipeline;
        // The last variant fills the gap, so order is not kept. The caller now holds the pipeline,
        // and renderer_sample_count_release won't meet it again in the list.
        r->depth_prepass_variants[i] = r->depth_prepass_variants[--r->depth_prepass_variant_count];
        return p;
    }
    return 0;
}

static void wait_for(RendererState* r, GpuPipeline pipeline) {
    renderer_sample_count_wait(r, pipeline);
}

int renderer_set_sample_count(RendererState* r, u32 count) {
    QV_ASSERTF(is_main_thread(), "is_main_thread()");
    if (r->draw_frame || r->quality_changing) {
        QV_LOG_ERROR(TAG, "renderer_set_sample_count: inside renderer_update; refused");
        return 0;
    }
    u32 n = count ? count : 1;
    if (r->render_mode != QV_RENDERER_MODE_FORWARD) {
        if (n > 1) {
            QV_LOG_ERROR(TAG,
                         "renderer_set_sample_count: the gbuffer/TAA mode renders 1 sample (velocity and normals must "
                         "not average); refused");
            return 0;
        }
    } else {
        u32 mask = gpu_supported_sample_count_mask();
        // A count is its own mask bit, so one AND tests support: 4 passes when the mask contains
        // the value 4. 6 fails earlier, as 6 & 5 is 4 rather than 0, which shows it is no power of
        // two.
        if ((n & (n - 1)) != 0 || n > 32 || !(mask & n)) {
            QV_LOG_ERROR(TAG, "renderer_set_sample_count: % samples is not selectable here (supported mask %); refused",
                         n, mask);
            return 0;
        }
    }
    if (n == r->pending_sample_count) return 1;
    // An earlier request for another count is dropped first. With 1 sample in force and 4 pending,
    // a request for 1 cancels the 4 and returns on the next line with nothing left to build.
    renderer_sample_count_cancel(r);
    if (n == r->sample_count) return 1;

    RendererSampleCountConfig config = renderer_sample_count_config(r, n);
    u32 form = final_form(n, &config);
    bool tile = renderer_output_mode(r) == RENDERER_OUTPUT_TILE;
    if (tile) {
        u32 custom = renderer_final_custom_form(r);
        if (r->final_is_custom && custom != form) {
            QV_LOG_ERROR(TAG,
                         "renderer_set_sample_count: the custom final reads @tile_input%, % samples need "
                         "@tile_input%; set a final material of that form first; refused",
                         custom == 2 ? " ms" : "", n, form == 2 ? " ms" : "");
            return 0;
        }
    }
    // Stored before the features are asked: renderer_sample_count_wait rejects a call unless a
    // count is pending and switch_preparing is up.
    r->pending_config = config;
    r->pending_sample_count = n;
    r->build_cursor = 0;
    r->wait_count = 0;

    r->switch_preparing = 1;
    const char* refused = nullptr;
    for (u32 i = 0; i < r->feature_count && !refused; i++) {
        RendererFeatureSlot* s = &r->feature_slots[i];
        if (s->live && s->sample_count && !s->sample_count(r, RENDERER_SAMPLE_COUNT_PREPARE, n, s->user))
            refused = s->name;
    }
    if (!refused && config.depth_prepass) {
        u64 key = renderer_sample_count_key(&config);
        // A pre-pass kept from an earlier switch with this key is reused. Either way it stays in
        // the variant list until commit takes it out.
        if (!find_depth_variant(r, key)) add_depth_variant(r, key, renderer_make_depth_prepass(r));
    }
    if (!refused && tile) renderer_final_switch_prepare(r, form == 2, wait_for);
    r->switch_preparing = 0;
    if (refused) {
        QV_LOG_ERROR(TAG, "renderer_set_sample_count: feature '%' can't render % samples; refused", refused, n);
        renderer_sample_count_cancel(r);
        return 0;
    }
    QV_LOG_INFO(TAG, "renderer: % -> % samples requested; compiling", r->sample_count, n);
    // The first step runs at once, so a switch whose pipelines are already built and compiled can
    // commit inside this call. The 1 returned means accepted, not finished: a compile can still
    // fail later.
    renderer_sample_count_step(r);
    return 1;
}

// Builds variants for the pending key while the backend has room; true when every entry has one.
static bool build_variants(RendererState* r, u64 key) {
    r->switch_preparing = 1;
    // build_cursor survives between frames, so each step resumes where the last one stopped. With
    // 300 entries that each start a compile, none pending and none finishing meanwhile, the first
    // step stops after 128.
    while (r->build_cursor < r->pipeline_count && gpu_pipelines_pending() < k_max_outstanding_compiles) {
        RendererPipelineEntry* e = &r->pipeline_table[r->build_cursor++];
        if (e->alt_source && e->pipeline) renderer_pipeline_variant_for_switch(r, e, key);
    }
    r->switch_preparing = 0;
    return r->build_cursor >= r->pipeline_count;
}

enum SwitchCheck { SWITCH_WAIT, SWITCH_READY, SWITCH_FAILED };

static SwitchCheck check_one(RendererState* r, GpuPipeline p, const char* what) {
    u32 status = gpu_pipeline_status(p);
    if (status == GPU_PIPELINE_COMPILING) return SWITCH_WAIT;
    if (status == GPU_PIPELINE_READY) return SWITCH_READY;
    QV_LOG_ERROR(TAG, "renderer_set_sample_count: '%' failed to compile at % samples; staying at %", what,
                 r->pending_sample_count, r->sample_count);
    return SWITCH_FAILED;
}

// Every variant of the pending key, then the waits, then the pending pre-pass.
static SwitchCheck check_variants(RendererState* r, u64 key) {
    for (u32 i = 0; i < r->pipeline_count; i++) {
        const RendererPipelineEntry* e = &r->pipeline_table[i];
        if (!e->alt_source || !e->pipeline) continue;
        GpuPipeline v = renderer_pipeline_find_variant(e, key);
        u32 status = gpu_pipeline_status(v);
        // A pipeline already broken at the committed count does not hold the switch back.
        if (status == GPU_PIPELINE_FAILED && gpu_pipeline_status(e->pipeline) == GPU_PIPELINE_FAILED) continue;
        SwitchCheck c = check_one(r, v, e->name);
        // Returns at the first entry that is not ready, so a failure further down is noticed only
        // once the entries before it have compiled.
        if (c != SWITCH_READY) return c;
    }
    for (u32 i = 0; i < r->wait_count; i++) {
        SwitchCheck c = check_one(r, r->wait_list[i], "a feature pipeline");
        if (c != SWITCH_READY) return c;
    }
    if (r->pending_config.depth_prepass) return check_one(r, find_depth_variant(r, key), "the depth pre-pass");
    return SWITCH_READY;
}

static void commit(RendererState* r, u64 key) {
    // Taken before the committed fields change: the outgoing pipelines are filed under this
    // configuration's key, and a switch back looks for it.
    RendererSampleCountConfig now = committed_config(r);
    u64 current_key = renderer_sample_count_key(&now);
    u32 n = r->pending_sample_count, old = r->sample_count;

    r->switch_preparing = 1;
    bool made = true;
    for (RendererPipeline* p = r->pipelines; p && made; p = p->next) made = renderer_pipeline_refresh_targets(r, p);
    if (!made) {
        r->switch_preparing = 0;
        QV_LOG_ERROR(TAG, "renderer_set_sample_count: a pipeline target can't take % samples; staying at %", n, old);
        // With switch_preparing down again and r->sample_count untouched, this second refresh puts
        // back the targets that the loop had already moved to the new count. No table entry has
        // been swapped yet, so none needs undoing.
        renderer_pipelines_refresh_targets(r);
        renderer_sample_count_cancel(r);
        return;
    }
    for (u32 i = 0; i < r->pipeline_count; i++) {
        RendererPipelineEntry* e = &r->pipeline_table[i];
        if (!e->alt_source || !e->pipeline) continue;
        u32 slot = e->variant_count;
        for (u32 v = 0; v < e->variant_count; v++)
            if (e->variants[v].layout_key == key) slot = v;
        QV_ASSERTF(slot < e->variant_count, "renderer_set_sample_count: entry % committed unbuilt", i);
        GpuPipeline next = e->variants[slot].pipeline;
        // The two pipelines trade places, so the list keeps its length. Going from 1 to 4 samples,
        // the slot held the 4-sample pipeline and now holds the 1-sample one under the old key,
        // where switching back finds it.
        e->variants[slot] = {current_key, e->pipeline};
        e->pipeline = next;
        // Works on a copy so that the description in alt_source stays as it is.
        // renderer_pipeline_for_pass adapts the copy, and the entry's depth state and hash are
        // then taken from it to match the pipeline just swapped in.
        GpuPipelineDesc d = *e->alt_source;
        d.sample_count = n;
        renderer_pipeline_for_pass(r, &d,
                                   e->alt_transparent ? RENDERER_PHASE_HDR_TRANSPARENT : RENDERER_PHASE_HDR_OPAQUE,
                                   e->alt_cutout, e->alt_depth_write);
        e->depth_test = d.depth_test;
        e->depth_write = d.depth_write;
        e->depth_compare = d.depth_compare;
        e->state_hash = renderer_pipeline_state_hash(&d, e->extra);
    }
    r->switch_preparing = 0;

    // The outgoing pre-pass goes into the variants and the new one comes out of them, so a handle
    // sits in one place at a time and teardown does not destroy it twice.
    if (now.depth_prepass && r->depth_prepass) add_depth_variant(r, current_key, r->depth_prepass);
    r->depth_prepass = 0;
    if (r->pending_config.depth_prepass) {
        r->depth_prepass = take_depth_variant(r, key);
        QV_ASSERTF(r->depth_prepass != 0, "renderer_set_sample_count: the depth pre-pass committed unbuilt");
    }
    r->committed_depth_prepass = r->pending_config.depth_prepass;
    r->committed_depth_primed = r->pending_config.depth_primed;
    r->committed_resolved_final = r->pending_config.resolved_final;
    // Set before the materials, the final pass and the features are told, so code they run reads
    // the new count.
    r->sample_count = n;
    if (r->frame_lists) r->frame_lists->scene_constants_dirty = 1;
    renderer_materials_take_entry_pipelines(r);
    if (renderer_output_mode(r) == RENDERER_OUTPUT_TILE)
        renderer_final_switch_commit(r, final_form(n, &r->pending_config) == 2);
    ask_features(r, RENDERER_SAMPLE_COUNT_COMMIT, n);
    clear_pending(r);
    QV_LOG_INFO(TAG, "renderer: % -> % samples", old, n);
}

void renderer_sample_count_step(RendererState* r) {
    if (!r->pending_sample_count || r->draw_frame) return;
    u64 key = renderer_sample_count_key(&r->pending_config);
    // No compile status is checked until the cursor has passed the whole table. SWITCH_WAIT
    // matches neither test below, and the next step polls again.
    if (!build_variants(r, key)) return;
    SwitchCheck c = check_variants(r, key);
    if (c == SWITCH_FAILED) renderer_sample_count_cancel(r);
    if (c == SWITCH_READY) commit(r, key);
}

void renderer_sample_count_release(RendererState* r) {
    if (r->depth_prepass) gpu_destroy_pipeline(r->depth_prepass);
    r->depth_prepass = 0;
    renderer_pipeline_variants_release(r, &r->depth_prepass_variants, &r->depth_prepass_variant_count,
                                       &r->depth_prepass_variant_capacity);
    // Only the array is freed: the wait list borrows its handles and destroys no pipeline.
    if (r->wait_list) r->allocator.free(r->allocator.user, r->wait_list);
    r->wait_list = nullptr;
    r->wait_capacity = r->wait_count = 0;
}
