// renderer_feature.cpp: feature registration, validation against frame pipelines, run order,
// publishing, requirements and removal.
#include "engine/rendering/renderer_feature.h"

#include <string.h>

#include "engine/rendering/material.h"
#include "engine/rendering/renderer_pipeline.h"
#include "engine/rendering/renderer_sample_count.h"
#include "engine/rendering/renderer_scene_textures.h"
#include "engine/rendering/renderer_services.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/renderer_shadows.h"
#include "engine/rendering/renderer_uniforms.h"
#include "lib/blob_asset.h"
#include "lib/checksum.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// Keeps the renderer's features in a slot array and derives from it who runs in each phase, what
// is read, and which textures and buffers are visible by name. Adding a feature checks the whole
// description against the pipelines it joins before a slot is filled; adding and removing both end
// by rebuilding the phase lists. Callers hold handles that pair a slot index with a generation, so
// a handle to a removed feature stops resolving when its slot is reused. Published textures take
// effect in two steps: a feature records one while drawing, and renderer_bind_feature_outputs
// later swaps it into the materials.
#define TAG RENDERER_LOG_TAG
#define SCREEN_IMAGES 0x4Fu  // depth, normals, velocity, HDR colour and bit 6: sampled screen images
#define PASS_WRITTEN 0xA0u   // bits 5 and 7: written by open passes with no target holding them

// Indexed by phase number for the log messages, so the order must match the phase constants.
static const char* const k_phase_names[RENDERER_PHASE_COUNT] = {
    "SHADOW",        "HDR_OPAQUE",    "BEFORE_TRANSPARENT",  "HDR_TRANSPARENT", "AFTER_RESOLVE",  "OVERLAY",
    "DEPTH_PREPASS", "AFTER_SHADOWS", "AFTER_DEPTH_PREPASS", "BEFORE_RESOLVE",  "BEFORE_SHADOWS", "HDR_BACKGROUND",
    "MOTION"};

static void copy_name(char* dst, u32 capacity, const char* src) {
    // Longer names are cut to capacity - 1 characters, which leaves room for the terminator;
    // capacity must be at least 1.
    u32 n = (u32)strnlen(src, capacity - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
}

void renderer_feature_registry_init(RendererState* r) {
    r->feature_capacity = 16;
    r->feature_slots = (RendererFeatureSlot*)r->allocator.alloc(
        r->allocator.user, sizeof(RendererFeatureSlot) * r->feature_capacity, alignof(RendererFeatureSlot), 1);
    r->feature_count = 0;
    r->feature_max = 0;
}

static u32 handle_of(const RendererState* r, u32 index) {
    // The generation fills the high 16 bits and index + 1 the low 16, so 0 can mean "no feature".
    // Slot 2 at generation 3 gives 0x00030003.
    return (u32)(r->feature_slots[index].generation & 0xFFFF) << 16 | (index + 1);
}

RendererFeatureSlot* renderer_feature_slot(RendererState* r, u32 handle) {
    u32 index = (handle & 0xFFFF);
    if (index == 0 || index > r->feature_count) return nullptr;
    RendererFeatureSlot* s = &r->feature_slots[index - 1];
    // The live test rejects a slot that stands empty, and the generation test rejects a handle
    // whose slot has since gone to another feature.
    if (!s->live || (u32)(s->generation & 0xFFFF) != handle >> 16) return nullptr;
    return s;
}

void* renderer_feature_user_data(RendererState* r, u32 handle) {
    RendererFeatureSlot* s = renderer_feature_slot(r, handle);
    return s ? s->user : nullptr;
}

u32 renderer_find_feature(RendererState* r, const char* name) {
    if (!name) return 0;
    for (u32 i = 0; i < r->feature_count; i++)
        if (r->feature_slots[i].live && strcmp(r->feature_slots[i].name, name) == 0) return handle_of(r, i);
    return 0;
}

u32 renderer_lighting_slot_provider(RendererState* r, u32 slot) {
    // Slot 0 has no provider by definition, and the range test also keeps the shift below in
    // bounds.
    if (slot < 1 || slot > 7) return 0;
    for (u32 i = 0; i < r->feature_count; i++)
        if (r->feature_slots[i].live && (r->feature_slots[i].lighting_slots >> slot & 1u)) return handle_of(r, i);
    return 0;
}

u32 renderer_feature_reads(RendererState* r) {
    // The union of what live features read, refreshed by renderer_feature_order_rebuild and not
    // computed here.
    return r->feature_reads;
}

u32 renderer_phase_feature_count(RendererState* r, u32 phase) {
    QV_ASSERTF(phase < RENDERER_PHASE_COUNT, "invalid stage");
    return r->phase_lists[phase].count;
}

u32 renderer_phase_feature_at(RendererState* r, u32 phase, u32 i) {
    QV_ASSERTF(phase < RENDERER_PHASE_COUNT, "invalid stage");
    // The result is a slot index, not a handle, and 0xFFFFFFFF marks the end of the list.
    return i < r->phase_lists[phase].count ? r->phase_lists[phase].items[i] : 0xFFFFFFFFu;
}

// ---- Validation ----

static bool has_record(const RendererFeatureDesc* d, u32 phase) {
    return d->record[phase] != nullptr;
}

// Returns 1 after logging the first conflict and 0 when the feature fits. It changes nothing, so
// it can run before a slot exists.
int renderer_feature_validate(RendererState* r, const RendererPipeline* p, const RendererFeatureDesc* d) {
    const char* pname = p->desc.name ? p->desc.name : "";
    u32 mapped = 0;
    for (u32 i = 0; i < RENDERER_MAX_RESOURCES; i++)
        if (p->desc.output_mask >> i & 1u) mapped |= 1u << i;
    // Only sampled screen images are tested here. With reads of 0x5 and a mapped mask of 0x1, 0x4
    // is left over and the feature is refused.
    u32 unmapped = d->reads & SCREEN_IMAGES & ~mapped;
    if (unmapped) {
        QV_LOG_ERROR(TAG, "renderer_add_feature: % samples images % that pipeline % does not map; not added", d->name,
                     fmt_arg_hex(unmapped), pname);
        return 1;
    }
    u32 written = 0;
    for (u32 phase = 0; phase < RENDERER_PHASE_COUNT; phase++) {
        if (!has_record(d, phase)) continue;
        // The pass of this pipeline that runs the phase; a feature may only record at phases that
        // have one.
        u32 host = p->phase_pass[phase];
        if (host == RENDERER_NONE_U8) {
            QV_LOG_ERROR(TAG, "renderer_add_feature: % records at phase %, which pipeline % does not host; not added",
                         d->name, k_phase_names[phase], pname);
            return 1;
        }
        // Resources written by passes ahead of the host are available in time. The next loop
        // starts at the host itself, so a resource first written by the host or by a later pass is
        // refused: with host 2, a first write in pass 3 fails, while an additional write in pass 1
        // makes it acceptable.
        u32 before = 0;
        for (u32 i = 0; i < host; i++) before |= p->desc.passes[i].writes;
        for (u32 i = host; i < p->desc.pass_count; i++) {
            u32 early = d->reads & PASS_WRITTEN & p->desc.passes[i].writes & ~before;
            if (early) {
                QV_LOG_ERROR(TAG,
                             "renderer_add_feature: % reads resources % at phase %, before pipeline % writes them; not "
                             "added",
                             d->name, fmt_arg_hex(early), k_phase_names[phase], pname);
                return 1;
            }
        }
        const RendererPipelinePass* pass = &p->desc.passes[host];
        // Collects what the hosting passes declare over all phases the feature records at; its own
        // writes are compared with the total after the loop.
        written |= pass->writes;
        bool screen = (d->reads & SCREEN_IMAGES) || (d->writes & RENDERER_RESOURCE_HDR_COLOR);
        // In a stereo pipeline, an open pass after the first scene pass covers several views at
        // once, so touching screen images there requires a feature that records layered.
        if (r->view_count >= 2 && pass->open && host > renderer_pipeline_first_scene_pass(p) && screen &&
            !d->stereo_layers) {
            QV_LOG_ERROR(TAG,
                         "renderer_add_feature: % samples or replaces screen images at phase %, an OPEN pass of stereo "
                         "pipeline %, and does not record layered (stereo_layers); not added",
                         d->name, k_phase_names[phase], pname);
            return 1;
        }
    }
    // One hosting pass declaring a resource is enough. A feature that records at no phase has
    // nothing in `written`, so declaring writes makes it fail here.
    u32 undeclared = d->writes & ~written;
    if (undeclared) {
        QV_LOG_ERROR(TAG,
                     "renderer_add_feature: % writes resources % its passes in pipeline % do not declare; not added",
                     d->name, fmt_arg_hex(undeclared), pname);
        return 1;
    }
    return 0;
}

static bool belongs_to_main(u8 pipelines) {
    // Zero means the main pipeline by default, as does any of bits 0 to 2. Bits 3 to 5 select the
    // view pipelines, so 0x08 alone belongs to the first view and not to the main one.
    return pipelines == 0 || (pipelines & 0x7u);
}

// ---- Registration ----

static u32 output_count(const RendererFeatureDesc* d) {
    u32 n = 0;
    while (n < RENDERER_FEATURE_OUTPUTS && d->outputs[n].name) n++;
    return n;
}

// Every refusal comes before the slot array is touched and returns 0, so a rejected feature leaves
// no trace but its log line.
u32 renderer_add_feature(RendererState* r, const RendererFeatureDesc* d) {
    renderer_rule_outside_draw(r, "renderer_add_feature");
    if (!d->name || !d->name[0]) {
        QV_LOG_ERROR(TAG, "renderer_add_feature: name is required");
        return 0;
    }
    // A length equal to the limit is refused as well, since the stored copy needs one character
    // for the terminator.
    if (strlen(d->name) >= RENDERER_FEATURE_NAME_MAX) {
        QV_LOG_ERROR(TAG, "renderer_add_feature: name % exceeds % chars", d->name, RENDERER_FEATURE_NAME_MAX - 1);
        return 0;
    }
    if (renderer_find_feature(r, d->name)) {
        QV_LOG_ERROR(TAG, "renderer_add_feature: feature % already registered", d->name);
        return 0;
    }
    for (u32 v = 0; v < 3; v++)
        if (r->view_pipelines[v] && (d->pipelines >> (3 + v) & 1u) &&
            renderer_feature_validate(r, r->view_pipelines[v], d))
            return 0;
    if (belongs_to_main(d->pipelines) && r->main_pipeline && renderer_feature_validate(r, r->main_pipeline, d))
        return 0;
    // Bits 1 to 7 are valid lighting slots. Bit 0 or anything above bit 7 is refused.
    if (d->lighting_slots & ~0xFEu) {
        QV_LOG_ERROR(TAG, "renderer_add_feature: feature % provides invalid lighting slots %", d->name,
                     fmt_arg_hex(d->lighting_slots));
        return 0;
    }
    for (u32 i = 0; i < r->feature_count && d->lighting_slots; i++) {
        const RendererFeatureSlot* s = &r->feature_slots[i];
        // A lighting slot has at most one live provider, which lets
        // renderer_lighting_slot_provider stop at its first match.
        u32 shared = s->live ? s->lighting_slots & d->lighting_slots : 0;
        if (shared) {
            QV_LOG_ERROR(TAG, "renderer_add_feature: feature % provides lighting slots % already provided by %",
                         d->name, fmt_arg_hex(shared), s->name);
            return 0;
        }
    }
    u32 outputs = output_count(d);
    u32 hashes[RENDERER_FEATURE_OUTPUTS];
    for (u32 o = 0; o < outputs; o++) {
        const char* on = d->outputs[o].name;
        if (!on[0] || strlen(on) >= RENDERER_FEATURE_NAME_MAX) {
            QV_LOG_ERROR(TAG, "renderer_add_feature: feature % output name must be 1..% chars", d->name,
                         RENDERER_FEATURE_NAME_MAX - 1);
            return 0;
        }
        hashes[o] = fnv1a32_cstr(on);
        bool taken = false;
        // Names are compared by hash, first within this description and then against live
        // features. Lookups also go by hash alone, so two different names with equal hashes count
        // as a clash too.
        for (u32 k = 0; k < o; k++) taken |= hashes[k] == hashes[o];
        for (u32 i = 0; i < r->feature_count && !taken; i++) {
            const RendererFeatureSlot* s = &r->feature_slots[i];
            for (u32 k = 0; s->live && k < s->output_count; k++) taken |= s->outputs[k].name_hash == hashes[o];
        }
        if (taken) {
            QV_LOG_ERROR(TAG, "renderer_add_feature: output % of feature % is already published", on, d->name);
            return 0;
        }
    }
    // The first vacant slot is reused before the array grows. Occupied slots are never shifted
    // down, because handles and phase lists refer to them by index.
    u32 index = 0;
    while (index < r->feature_count && r->feature_slots[index].live) index++;
    if (index == r->feature_count) {
        QV_ASSERTF(index < RENDERER_FEATURE_SLOT_LIMIT, "renderer: feature registry full (%)",
                   RENDERER_FEATURE_SLOT_LIMIT);
        // Growing may move the array, so a slot pointer taken before an add must be looked up
        // again afterwards.
        if (index == r->feature_capacity)
            r->feature_slots =
                (RendererFeatureSlot*)array_grow(r->feature_slots, &r->feature_capacity, index + 1,
                                                 sizeof(RendererFeatureSlot), r->feature_max, &r->allocator, 1);
        r->feature_count++;
    }
    RendererFeatureSlot* s = &r->feature_slots[index];
    // The generation has to survive the clearing, or handles to the slot's previous owner would
    // match again.
    i32 generation = s->generation;
    memset(s, 0, sizeof *s);
    s->generation = generation;
    copy_name(s->name, sizeof s->name, d->name);
    s->user = d->user;
    memcpy(s->record, d->record, sizeof s->record);
    memcpy(s->record_when, d->record_when, sizeof s->record_when);
    s->prepare = d->prepare;
    s->resize = d->resize;
    s->event = d->event;
    s->destroy = d->destroy;
    s->quality_changed = d->quality_changed;
    // If a quality level is already in force, the newcomer has missed its announcement; the flag
    // makes renderer_quality_hooks_pending deliver it later. RENDERER_QUALITY_COUNT means no level
    // has been set.
    s->quality_pending = d->quality_changed && r->quality != RENDERER_QUALITY_COUNT;
    s->enabled = d->enabled;
    s->busy = d->busy;
    s->sample_count = d->sample_count;
    s->reads = d->reads;
    s->writes = d->writes;
    s->order = d->order;
    s->pipelines = d->pipelines;
    s->shadow_selector = d->shadow_selector;
    s->stereo_layers = d->stereo_layers;
    s->lighting_slots = d->lighting_slots;
    s->post = d->post ? 1u : 0u;
    for (u32 o = 0; o < outputs; o++) {
        RendererFeatureSlotOutput* out = &s->outputs[o];
        copy_name(out->name, sizeof out->name, d->outputs[o].name);
        out->name_hash = hashes[o];
        out->kind = d->outputs[o].kind;
        out->default_texture = d->outputs[o].default_texture;
    }
    s->output_count = outputs;
    // A rising number that decides ties between equal orders. The slot index could not, as a late
    // feature may take an early slot.
    s->seq = r->feature_seq++;
    // Must be set before the rebuild below, which passes over slots that are not live.
    s->live = 1;
    r->feature_live++;
    renderer_feature_order_rebuild(r);
    return handle_of(r, index);
}

u32 renderer_attach_feature(RendererState* r, const RendererFeatureDesc* d) {
    u32 handle = renderer_add_feature(r, d);
    RendererFeatureSlot* s = handle ? renderer_feature_slot(r, handle) : nullptr;
    // Nothing more to do if the add failed, the feature has no sample count hook or no switch is
    // under way.
    if (!s || !s->sample_count || !r->pending_sample_count) return handle;
    // A switch being compiled asks the newcomer too; the flag lets it name pipelines to wait for.
    u32 n = r->pending_sample_count;
    r->switch_preparing = 1;
    int accepted = s->sample_count(r, RENDERER_SAMPLE_COUNT_PREPARE, n, s->user);
    r->switch_preparing = 0;
    if (!accepted) {
        QV_LOG_ERROR(TAG,
                     "renderer_set_sample_count: feature '%' (added while it compiled) can't render % samples; the "
                     "switch is cancelled",
                     s->name, n);
        // Only the switch is given up. The feature stays registered and its handle is still
        // returned.
        renderer_sample_count_cancel(r);
    }
    return handle;
}

static void remove_slot(RendererState* r, RendererFeatureSlot* s, u32 handle);

int renderer_remove_feature(RendererState* r, u32 handle) {
    renderer_rule_outside_draw(r, "renderer_remove_feature");
    RendererFeatureSlot* s = renderer_feature_slot(r, handle);
    // Removing with a stale or zero handle does nothing and reports 0.
    if (!s) return 0;
    renderer_settings_feature_removed(r, handle);
    // Read before the cancel below, because the same count is requested again once the feature is
    // gone.
    u32 pending = r->pending_sample_count;
    if (!pending) {
        remove_slot(r, s, handle);
        return 0;
    }
    // The switch starts again without the feature, which may have been the one holding it back.
    renderer_sample_count_cancel(r);
    remove_slot(r, s, handle);
    return renderer_set_sample_count(r, pending);
}

static void remove_slot(RendererState* r, RendererFeatureSlot* s, u32 handle) {
    // The slot index, not the handle, identifies the owner of uniforms.
    i32 index = (i32)(s - r->feature_slots);
    // Materials sampling an output get their own default back before the feature frees the texture.
    for (u32 o = 0; o < s->output_count; o++) {
        RendererFeatureSlotOutput* out = &s->outputs[o];
        if (out->bound) renderer_rebind_feature_output(r, out->name_hash, out->kind, 0);
        out->published = out->bound = 0;
    }
    // Cleared before the destroy hook runs, so lookups made from inside it no longer find the
    // feature.
    s->live = 0;
    if (s->destroy) s->destroy(r, s->user);
    renderer_shadows_feature_removed(r, handle);
    renderer_uniforms_release_owner(r, index);
    r->lighting_dirty = 1;
    // From here on old handles to this slot fail even after it is filled again. The mask keeps the
    // number within the 16 bits a handle carries.
    s->generation = (s->generation + 1) & 0xFFFF;
    r->feature_live--;
    renderer_feature_order_rebuild(r);
}

// Meant for tearing the renderer down: the destroy hooks run, but materials are not rebound and
// the phase lists are not rebuilt, so removing a single feature needs renderer_remove_feature
// instead.
void renderer_features_release(RendererState* r) {
    for (u32 i = 0; i < r->feature_count; i++) {
        RendererFeatureSlot* s = &r->feature_slots[i];
        if (s->live && s->destroy) s->destroy(r, s->user);
        s->live = 0;
    }
}

// ---- Run order ----

static void phase_list_push(RendererState* r, RendererPhaseList* list, u32 value) {
    if (list->count == list->capacity)
        list->items = (u32*)array_grow(list->items, &list->capacity, list->count + 1, sizeof(u32), list->max_capacity,
                                       &r->allocator, 0);
    list->items[list->count++] = value;
}

// Recomputes everything derived from the slots from scratch: reads per pipeline and phase first,
// then the global reads and the sorted phase lists. It has to run after any change to which slots
// are live.
void renderer_feature_order_rebuild(RendererState* r) {
    RendererPipeline* pipes[4] = {r->main_pipeline, r->view_pipelines[0], r->view_pipelines[1], r->view_pipelines[2]};
    for (u32 k = 0; k < 4; k++) {
        RendererPipeline* p = pipes[k];
        if (!p) continue;
        memset(p->phase_reads, 0, sizeof p->phase_reads);
        // A plan made from the old set of reads no longer holds, so the pipeline has to build a
        // new one.
        p->plan_valid = 0;
        for (u32 i = 0; i < r->feature_count; i++) {
            const RendererFeatureSlot* s = &r->feature_slots[i];
            // Index 0 is the main pipeline and 1 to 3 are the views, so the shift 2 + k lands on
            // bits 3 to 5, the same bits renderer_add_feature tests.
            bool belongs = k == 0 ? belongs_to_main(s->pipelines) : (s->pipelines >> (2 + k) & 1u);
            if (!s->live || !belongs) continue;
            for (u32 ph = 0; ph < RENDERER_PHASE_COUNT; ph++)
                if (s->record[ph]) p->phase_reads[ph] |= s->reads;
        }
    }
    r->feature_reads = 0;
    // Only the counts are reset; the arrays keep their storage for the entries pushed below.
    for (u32 ph = 0; ph < RENDERER_PHASE_COUNT; ph++) r->phase_lists[ph].count = 0;
    for (u32 i = 0; i < r->feature_count; i++) {
        const RendererFeatureSlot* s = &r->feature_slots[i];
        if (!s->live) continue;
        r->feature_reads |= s->reads;
        for (u32 ph = 0; ph < RENDERER_PHASE_COUNT; ph++) {
            if (!s->record[ph]) continue;
            RendererPhaseList* list = &r->phase_lists[ph];
            phase_list_push(r, list, i);
            u32 at = list->count - 1;
            // Insertion sort by order, then by registration number. With orders 10 and 20 in the
            // list, a new 15 moves 20 up one place and lands between them; a feature with an equal
            // order goes after the ones registered earlier.
            while (at > 0) {
                const RendererFeatureSlot* prev = &r->feature_slots[list->items[at - 1]];
                if (prev->order < s->order || (prev->order == s->order && prev->seq < s->seq)) break;
                list->items[at] = list->items[at - 1];
                at--;
            }
            list->items[at] = i;
        }
    }
}

// ---- Publishing and requirements ----

void renderer_feature_publish(RendererState* r, u32 handle, const char* output, GpuTexture texture) {
    renderer_rule_draw_record(r, "renderer_feature_publish");
    RendererFeatureSlot* s = renderer_feature_slot(r, handle);
    if (!s) return;
    u32 hash = fnv1a32_cstr(output);
    for (u32 o = 0; o < s->output_count; o++) {
        if (s->outputs[o].name_hash != hash) continue;
        // Only noted here. Materials keep sampling the old texture until
        // renderer_bind_feature_outputs compares this with what is bound.
        s->outputs[o].published = texture;
        return;
    }
    QV_LOG_ERROR(TAG, "renderer_feature_publish: feature % declares no output %", s->name, output);
}

void renderer_feature_publish_buffer(RendererState* r, u32 handle, const char* name, u64 buffer) {
    RendererFeatureSlot* s = renderer_feature_slot(r, handle);
    if (!s) return;
    u32 hash = fnv1a32_cstr(name);
    // Done whether or not the buffer finds a place below, so the name is known to the renderer
    // either way.
    renderer_note_block_name(r, name);
    // Buffers need no declaration, unlike texture outputs: the first publish under a name takes a
    // new entry and later ones replace its buffer.
    for (u32 b = 0; b < s->buffer_count; b++) {
        if (s->buffers[b].name_hash != hash) continue;
        s->buffers[b].buffer = buffer;
        return;
    }
    if (s->buffer_count == RENDERER_FEATURE_BUFFERS) {
        QV_LOG_ERROR(TAG, "renderer_feature_publish_buffer: feature % publishes more than % buffers", s->name,
                     RENDERER_FEATURE_BUFFERS);
        return;
    }
    s->buffers[s->buffer_count++] = {hash, buffer};
}

void renderer_feature_require(RendererState* r, u32 handle, const GpuPipeline* pipelines, u32 count,
                              const GpuComputePipeline* compute, u32 compute_count) {
    renderer_rule_outside_draw(r, "renderer_feature_require");
    // Too long a list is refused whole instead of being cut, and the requirements set earlier stay
    // in force.
    if (count > RENDERER_FEATURE_REQUIRED_MAX || compute_count > RENDERER_FEATURE_REQUIRED_MAX) {
        QV_LOG_ERROR(TAG, "renderer_feature_require: at most % pipelines of each kind (% and % given); refused",
                     RENDERER_FEATURE_REQUIRED_MAX, count, compute_count);
        return;
    }
    RendererFeatureSlot* s = renderer_feature_slot(r, handle);
    if (!s) return;
    // A count of zero may come with a null pointer, which memcpy must not be given. The counts are
    // stored regardless, so passing zero clears that list.
    if (count) memcpy(s->required, pipelines, count * sizeof *pipelines);
    if (compute_count) memcpy(s->required_compute, compute, compute_count * sizeof *compute);
    s->required_count = count;
    s->required_compute_count = compute_count;
    // A new set of pipelines gives a feature marked as failed another chance.
    s->failed = 0;
}

void renderer_quality_hooks_pending(RendererState* r) {
    for (u32 i = 0; i < r->feature_count; i++) {
        RendererFeatureSlot* s = &r->feature_slots[i];
        if (!s->live || !s->quality_pending) continue;
        // Cleared before the call, so a request raised while the hook runs is not lost.
        s->quality_pending = 0;
        if (s->quality_changed) s->quality_changed(r, r->quality, s->user);
    }
}

void renderer_feature_broadcast_event(RendererState* r, u32 event) {
    // Goes by slot index, not by the order features run in, so a handler must not count on another
    // having seen the event first.
    for (u32 i = 0; i < r->feature_count; i++) {
        RendererFeatureSlot* s = &r->feature_slots[i];
        if (s->live && s->event) s->event(r, event, s->user);
    }
}

void renderer_bind_feature_outputs(RendererState* r, const GpuTexture* defaults) {
    for (u32 i = 0; i < r->feature_count; i++) {
        RendererFeatureSlot* s = &r->feature_slots[i];
        if (!s->live) continue;
        for (u32 o = 0; o < s->output_count; o++) {
            RendererFeatureSlotOutput* out = &s->outputs[o];
            // An out-of-range default index falls back to entry 1.
            u32 which = out->default_texture > 4 ? 1 : out->default_texture;
            // A published texture counts only while its feature is active. Otherwise the output
            // shows its default, or 0 when the caller passes no defaults.
            GpuTexture want = s->active && out->published ? out->published : (defaults ? defaults[which] : 0);
            // Rebinding touches materials, so it is done only when the texture really changes.
            if (want == out->bound) continue;
            out->bound = want;
            renderer_rebind_feature_output(r, out->name_hash, out->kind, want);
        }
    }
}

// A buffer published by a live feature comes first, in slot order, and entries holding 0 are
// passed over. Names on the neutral list then get the neutral block, and an unknown name gives 0.
GpuBuffer renderer_find_published_buffer(const RendererState* r, u32 name_hash) {
    for (u32 s = 0; s < r->feature_count; s++) {
        const RendererFeatureSlot* f = &r->feature_slots[s];
        if (!f->live) continue;
        for (u32 b = 0; b < f->buffer_count && b < RENDERER_FEATURE_BUFFERS; b++)
            if (f->buffers[b].name_hash == name_hash && f->buffers[b].buffer) return f->buffers[b].buffer;
    }
    for (u32 i = 0; i < RENDERER_NEUTRAL_STORAGE_NAMES; i++)
        if (r->neutral_storage_names[i] == name_hash) return r->neutral_storage;
    return 0;
}

GpuTexture renderer_find_published_texture(const RendererState* r, u32 name_hash, u8 kind, u32 depth_wanted) {
    GpuTexture depth = renderer_fallback_depth(r);
    for (u32 i = 0; i < r->feature_count; i++) {
        const RendererFeatureSlot* s = &r->feature_slots[i];
        if (!s->live) continue;
        for (u32 o = 0; o < s->output_count; o++) {
            const RendererFeatureSlotOutput* out = &s->outputs[o];
            if (out->name_hash != name_hash || !out->bound) continue;
            // A bound texture that is not the published one is a default, and a colour default
            // cannot serve where depth is wanted, so the depth fallback replaces it.
            return depth_wanted && out->bound != out->published ? depth : out->bound;
        }
    }
    if (depth_wanted) return depth;
    // No live feature has this output bound, so the default must match the shape the shader
    // samples: 1 is an array, 3 a volume, and other kinds get the plain 2D texture.
    if (kind == 1) return r->default_array_textures[TEX_DEFAULT_WHITE];
    if (kind == 3) return r->default_3d_textures[TEX_DEFAULT_WHITE];
    return r->default_textures[0];
}

GpuTexture renderer_feature_texture(const RendererState* r, const char* name, u8 shape) {
    // Depth is never asked for here, so the caller gets the bound texture or a default of the
    // given shape.
    return renderer_find_published_texture(r, fnv1a32_cstr(name), shape, 0);
}

u32 renderer_feature_required_status(const RendererFeatureSlot* s) {
    // Failed outranks compiling, and compiling outranks ready. A failure returns at once, while
    // compiling is only remembered because a later pipeline may still have failed. A feature that
    // requires nothing is ready.
    u32 worst = GPU_PIPELINE_READY;
    for (u32 i = 0; i < s->required_count; i++) {
        u32 st = gpu_pipeline_status(s->required[i]);
        if (st == GPU_PIPELINE_FAILED) return st;
        if (st == GPU_PIPELINE_COMPILING) worst = st;
    }
    for (u32 i = 0; i < s->required_compute_count; i++) {
        u32 st = gpu_compute_pipeline_status(s->required_compute[i]);
        if (st == GPU_PIPELINE_FAILED) return st;
        if (st == GPU_PIPELINE_COMPILING) worst = st;
    }
    return worst;
}

int renderer_pipelines_ready(RendererState* r) {
    for (u32 i = 0; i < r->feature_count; i++) {
        const RendererFeatureSlot* s = &r->feature_slots[i];
        // Features already marked as failed are left out, or one broken pipeline would keep the
        // answer at 0 for good.
        if (!s->live || s->failed) continue;
        // An undelivered quality change also counts as not ready, because its hook has yet to run
        // and may alter what the feature needs.
        if (s->quality_pending || (s->busy && s->busy(s->user))) return 0;
        if (renderer_feature_required_status(s) != GPU_PIPELINE_READY) return 0;
    }
    return 1;
}

// Not the opposite of renderer_pipelines_ready: a waiting quality hook, or a failed pipeline on a
// feature not yet marked as failed, makes both return 0.
int renderer_compiling(RendererState* r) {
    for (u32 i = 0; i < r->feature_count; i++) {
        const RendererFeatureSlot* s = &r->feature_slots[i];
        if (!s->live || s->failed) continue;
        if ((s->busy && s->busy(s->user)) || renderer_feature_required_status(s) == GPU_PIPELINE_COMPILING) return 1;
    }
    return 0;
}
