// The transcription pipeline: creation, the audio window (one-shot and streaming), the stages from
// spectrogram to decoding on one lane or a lane group, and their statistics.
#include "lib/nn/nn_asr.h"

#include <string.h>

#include "lib/fmt.h"
#include "lib/lane_barrier.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"
#include "os/os_time.h"

// A zero-byte request becomes one byte, so an empty size still gets a real block. The rest of the
// code counts on blocks from here starting out zeroed: nn_asr_destroy frees slots that may never
// have been filled, and asr_cache_input_name leaves its terminator unwritten.
static void* asr_alloc(Allocator* a, u64 bytes) {
    return a->alloc(a->user, bytes ? bytes : 1, 16, 1);
}
static void asr_free(Allocator* a, void* p) {
    if (p) a->free(a->user, p);
}

// ---- creation ----

// The filter bank's weights, or null after the message when it is not 80 x 201 x 16,080.
static const f32* asr_filter_weights(const NnMelFilterBankBlobAsset* f) {
    const char* error = nullptr;
    u32 count = 0;
    const f32* w = (const f32*)blob_array_checked(f, f->header.asset_size, &f->weights, 4, "f32", &count, &error);
    // A rejected blob array is turned into a count of 0, so the one shape check below catches it
    // and the message reports 0 weights.
    if (error) count = 0;
    if (f->channels == NN_MEL_CHANNELS && f->bins == NN_MEL_BINS && count == NN_MEL_CHANNELS * NN_MEL_BINS && w)
        return w;
    QV_LOG_ERROR("nn", "asr: mel filterbank is %x% (% weights), expected %x%", f->channels, f->bins, count,
                 NN_MEL_CHANNELS, NN_MEL_BINS);
    return nullptr;
}

// Builds the whole pipeline or returns null with nothing left allocated. The filter check comes
// first, while the struct is the single block to give back; later failures go through
// nn_asr_destroy, which copes with a half-built pipeline.
NnAsr* nn_asr_create(const NnAsrDesc* desc) {
    QV_ASSERTF(desc && desc->encoder && desc->decoder0 && desc->decoder && desc->filters && desc->vocab && desc->alloc,
               "nn_asr_create: every plan, the filters, the vocab and the allocator are required");
    Allocator* a = desc->alloc;
    NnAsr* asr = (NnAsr*)asr_alloc(a, sizeof(NnAsr));
    asr->alloc = a;
    const f32* weights = asr_filter_weights(desc->filters);
    if (!weights) {
        asr_free(a, asr);
        return nullptr;
    }
    asr->mel = nn_mel_create(weights, a);
    asr->features = (f32*)asr_alloc(a, NN_ASR_FEATURE_BYTES);
    asr->audio = (f32*)asr_alloc(a, (u64)NN_MEL_SAMPLES * 4);
    NnContextDesc enc = {desc->encoder, desc->encoder->header.asset_size, a};
    NnContextDesc dec0 = {desc->decoder0, desc->decoder0->header.asset_size, a};
    NnGenDesc dec = {desc->decoder, desc->decoder->header.asset_size, a, 0, nullptr, 0};
    asr->encoder = nn_context_create(&enc);
    // Each context is created only if the one before it was, so a null decoder at the end stands
    // for a failure of any of the three.
    asr->decoder0 = asr->encoder ? nn_context_create(&dec0) : nullptr;
    asr->decoder = asr->decoder0 ? nn_gen_context_create(&dec) : nullptr;
    if (!asr->decoder) {
        nn_asr_destroy(asr);
        return nullptr;
    }
    asr->encoder_hook = desc->encoder_hook;
    nn_gen_set_hook(asr->decoder, desc->gen_hook);
    asr->t_max = nn_gen_t_max(asr->decoder);
    asr->decoder_plan = desc->decoder;
    // The width of the step decoder's logits in floats. It sizes asr->logits, bounds the ids
    // asr_argmax can return and limits what asr_bind_step accepts.
    asr->logits_count = nn_binding_bytes(asr->decoder->ctx, "logits", 0) / 4;
    if (!asr->logits_count) QV_LOG_ERROR("nn", "asr: the step decoder has no \"logits\" output");
    if (!asr->logits_count || !asr_vocab_check(asr, desc->vocab, asr->logits_count)) {
        nn_asr_destroy(asr);
        return nullptr;
    }
    asr->logits = (f32*)asr_alloc(a, (u64)asr->logits_count * 4);
    // By default the token limit matches the step limit in asr_next_step: with a t_max of 10,
    // steps 0 to 7 pass its steps + 2 < t_max test, which is 8 tokens, or t_max - 2. A t_max below
    // 2 would wrap, so it takes the fixed limit, and a larger request is cut to NN_ASR_MAX_TOKENS,
    // which the line below enforces.
    u32 max_tokens = desc->max_tokens ? desc->max_tokens : asr->t_max >= 2 ? asr->t_max - 2 : NN_ASR_MAX_TOKENS;
    asr->max_tokens = max_tokens < NN_ASR_MAX_TOKENS ? max_tokens : NN_ASR_MAX_TOKENS;
    asr->committed = sb_create(512, a);
    asr->window_text = sb_create(512, a);
    asr->text = sb_create(512, a);
    asr->stats.slowest_stage = "none";
    asr->state = NN_ASR_IDLE;
    return asr;
}

// Also the cleanup path of nn_asr_create, so contexts, slots and builders may still be null here.
// The contexts go before the buffers that were bound to them, and the struct goes last because the
// other pointers are read from it. self_out_names is not freed: it holds names taken from
// decoder0's output slots, while self_in_names and cross_names are own copies.
void nn_asr_destroy(NnAsr* asr) {
    if (!asr) return;
    Allocator* a = asr->alloc;
    nn_gen_context_destroy(asr->decoder);
    nn_context_destroy(asr->decoder0);
    nn_context_destroy(asr->encoder);
    nn_mel_destroy(asr->mel);
    for (u32 i = 0; i < NN_ASR_MAX_ENCODER_OUTPUTS; i++) asr_free(a, asr->encoder_outputs[i].data);
    for (u32 i = 0; i < NN_ASR_MAX_DECODER0_OUTPUTS; i++) asr_free(a, asr->decoder0_outputs[i].data);
    for (u32 i = 0; i < NN_ASR_MAX_CACHES; i++) {
        asr_free(a, asr->self_buffers[i][0]);
        asr_free(a, asr->self_buffers[i][1]);
        asr_free(a, asr->self_in_names[i]);
        asr_free(a, asr->cross_names[i]);
    }
    for (u32 i = 0; i < NN_ASR_MAX_EXTRA; i++) asr_free(a, asr->extra_outputs[i]);
    StringBuilder* builders[] = {&asr->committed, &asr->window_text, &asr->text};
    for (StringBuilder* sb : builders) asr_free(a, sb->data);
    void* blocks[] = {asr->features, asr->audio, asr->logits, asr};
    for (void* p : blocks) asr_free(a, p);
}

// ---- the audio window ----

static void asr_reset_stats(NnAsr* asr) {
    memset(&asr->stats, 0, sizeof asr->stats);
    asr->stats.slowest_stage = "none";
}

// Readies the pipeline for a new pass over the window. It leaves the state, the audio, the
// committed text and the cache buffers alone: caches_ready and self_capacity stay, so
// asr_wire_caches can reuse the buffers. Parity must return to 0 because the first caches are
// copied into buffer 0 of each pair.
void nn_asr_reset_decode(NnAsr* asr) {
    if (!asr) return;
    asr_clear_pass(asr);
    asr_reset_stats(asr);
    asr->steps = 0;
    asr->parity = 0;
    asr->self_count = 0;
    asr->cross_count = 0;
    asr->step_ready = 0;
}

// The window goes to the front end whole; a refusal fails the pipeline.
static u32 asr_load_window(NnAsr* asr) {
    if (nn_mel_set_audio(asr->mel, asr->audio, NN_MEL_SAMPLES, asr->features)) return 1;
    asr->state = NN_ASR_FAILED;
    return 0;
}

// One-shot entry: forgets any stream and takes at most NN_MEL_SAMPLES samples, ignoring the rest.
// Null samples with a count of 0 are accepted and give a silent window; null with a count fails
// the pipeline.
u32 nn_asr_start(NnAsr* asr, const f32* samples, u32 count) {
    if (!asr) return 0;
    if (!samples && count) {
        asr->state = NN_ASR_FAILED;
        return 0;
    }
    u32 n = count < NN_MEL_SAMPLES ? count : NN_MEL_SAMPLES;
    // The whole window is zeroed first because the front end reads NN_MEL_SAMPLES whatever the
    // clip's length. sample_count keeps the real length, which later bounds the timestamps.
    memset(asr->audio, 0, (u64)NN_MEL_SAMPLES * 4);
    if (n) memcpy(asr->audio, samples, (u64)n * 4);
    asr->sample_count = n;
    asr->dropped_samples = 0;
    nn_asr_reset_decode(asr);
    asr->stable_count = 0;
    asr->prev_count = 0;
    asr->committed_tokens = 0;
    asr->text_committed = 0;
    asr->shown_tokens = 0;
    asr->streaming = 0;
    sb_clear(&asr->committed);
    sb_clear(&asr->text);
    if (!asr_load_window(asr)) return 0;
    asr->state = NN_ASR_SPECTROGRAM;
    return 1;
}

// The window sample of token `index`'s timestamp when it is one above the first and lies inside
// the window, else 0. In 64 bits: ids run to the logits count, far past what 32 bits of samples hold.
static u64 asr_timestamp_sample(const NnAsr* asr, i64 index) {
    if (index < 0) return 0;
    i64 id = asr->tokens[index];
    // The first timestamp stands for sample 0, and a cut there would drop nothing, so it shares
    // the result 0 with "no timestamp".
    if (id <= NN_ASR_TOKEN_TIMESTAMP) return 0;
    u64 d = (u64)((f32)(id - NN_ASR_TOKEN_TIMESTAMP) * NN_ASR_TIMESTAMP_SAMPLES);
    return d < asr->sample_count ? d : 0;
}

// Index of the last committed token, or -1 when there is none. committed_tokens outlives a
// streaming pass, so it is clamped to the tokens the current pass holds: 5 committed with 3
// decoded gives index 2.
static i64 asr_last_committed(const NnAsr* asr) {
    u32 n = asr->committed_tokens < asr->token_count ? asr->committed_tokens : asr->token_count;
    return (i64)n - 1;
}

// Removes the oldest n samples, where n must not exceed sample_count or the subtraction wraps. The
// ranges overlap, hence memmove. Old samples remain past the new end until nn_asr_push overwrites
// or zeroes them. dropped_samples adds up, giving the window's start within the stream.
static void asr_drop_front(NnAsr* asr, u32 n) {
    memmove(asr->audio, asr->audio + n, (u64)(asr->sample_count - n) * 4);
    asr->sample_count -= n;
    asr->dropped_samples += n;
}

// Appends audio and restarts the pipeline from the spectrogram over the whole window. A null or
// empty chunk, or one as long as the window, is refused without touching the state; a refusal by
// the front end sets NN_ASR_FAILED.
u32 nn_asr_push(NnAsr* asr, const f32* samples, u32 count) {
    if (!asr || !samples || count == 0 || count >= NN_MEL_SAMPLES) return 0;
    u32 dropped_committed = 0;
    if ((u64)asr->sample_count + count > NN_MEL_SAMPLES) {
        // When the chunk does not fit, the preferred cut is the last committed token's timestamp,
        // so the audio given up is already transcribed. It reads the previous pass's tokens and so
        // must come before nn_asr_reset_decode.
        u64 d = asr_timestamp_sample(asr, asr_last_committed(asr));
        if (d) {
            dropped_committed = 1;
            asr_drop_front(asr, (u32)d);
            // These counts refer to tokens of the audio just removed, so the next pass compares
            // and commits from the start again. The committed text itself stays.
            asr->prev_count = 0;
            asr->stable_count = 0;
            asr->committed_tokens = 0;
        }
        // Whatever still does not fit is dropped by plain age. Take a window of 100 holding 90 and
        // a chunk of 20: a commit at 60 leaves 30 and needs no second cut, while no commit leaves
        // 110, so the oldest 10 go and the window ends up exactly full.
        u64 over = (u64)asr->sample_count + count;
        if (over > NN_MEL_SAMPLES) {
            u64 n = over - NN_MEL_SAMPLES;
            asr_drop_front(asr, (u32)(n < asr->sample_count ? n : asr->sample_count));
        }
    }
    memcpy(asr->audio + asr->sample_count, samples, (u64)count * 4);
    asr->sample_count += count;
    // Clears what asr_drop_front left behind the new end, so the front end sees silence there and
    // not old speech.
    memset(asr->audio + asr->sample_count, 0, (u64)(NN_MEL_SAMPLES - asr->sample_count) * 4);
    if (!asr_load_window(asr)) return 0;
    // The first push after a one-shot pass streams on over the window it left, whose audio the
    // new passes transcribe again; the pass's final text of the audio just dropped stays.
    if (!asr->streaming && !dropped_committed) {
        sb_clear(&asr->committed);
        asr->committed_tokens = 0;
        asr->prev_count = 0;
        asr->stable_count = 0;
    }
    nn_asr_reset_decode(asr);
    asr->state = NN_ASR_SPECTROGRAM;
    asr->streaming = 1;
    return 1;
}

// ---- stages ----

// Binds every output of a run context to a buffer of its size (kept for later passes), at most
// `max`; 0 when a binding fails.
static u32 asr_bind_outputs(NnAsr* asr, NnContext* ctx, NnAsrOutput* slots, u32 max, u32* count) {
    *count = 0;
    for (u32 i = 0; i < ctx->output_count && *count < max; i++) {
        const NnIoBinding* b = &ctx->outputs[i];
        u32 bytes = ctx->tensors[b->tensor].bytes;
        if (!bytes) continue;
        NnAsrOutput* slot = &slots[*count];
        // A buffer survives from pass to pass as long as its output keeps the same size; otherwise
        // it is replaced. Zero-sized outputs take no slot, so slot numbers can differ from output
        // numbers.
        if (!slot->data || slot->bytes != bytes) {
            asr_free(asr->alloc, slot->data);
            slot->data = asr_alloc(asr->alloc, bytes);
        }
        slot->name = blob_string_text(&b->name);
        slot->bytes = bytes;
        (*count)++;
        if (!nn_bind_output(ctx, slot->name, slot->data, bytes)) return 0;
    }
    return 1;
}

static void asr_fail(NnAsr* asr) {
    asr->state = NN_ASR_FAILED;
}

// The outputs are bound even when a hook replaces the encoder, because asr_run_hook writes into
// the "last_hidden_state" buffer allocated here. With a hook the plan's own run is never begun.
static void asr_begin_encoding(NnAsr* asr) {
    if (!nn_bind_input(asr->encoder, "input_features", asr->features, NN_ASR_FEATURE_BYTES) ||
        !asr_bind_outputs(asr, asr->encoder, asr->encoder_outputs, NN_ASR_MAX_ENCODER_OUTPUTS,
                          &asr->encoder_output_count) ||
        !asr->encoder_output_count) {
        asr_fail(asr);
        return;
    }
    if (asr->encoder_hook.fn || nn_run_begin(asr->encoder))
        asr->state = NN_ASR_ENCODING;
    else
        asr_fail(asr);
}

static const NnAsrOutput* asr_find_output(const NnAsrOutput* outputs, u32 count, const char* name) {
    for (u32 i = 0; i < count; i++)
        if (!strcmp(outputs[i].name, name)) return &outputs[i];
    return nullptr;
}

// Uses the tick codes of the stages: 0 for more to do, 1 for finished, 2 for failed. A hook that
// returns 0 is called again on the next tick, since the state does not move.
static u32 asr_run_hook(NnAsr* asr) {
    const NnAsrOutput* h = asr_find_output(asr->encoder_outputs, asr->encoder_output_count, "last_hidden_state");
    if (!h) return 2;
    return asr->encoder_hook.fn(asr->encoder_hook.user, asr->features, NN_ASR_FEATURE_BYTES, h->data, h->bytes);
}

// The token fed as "input_ids", as the binding's size wants it; 0 for another size.
static u32 asr_write_token(NnAsr* asr, u32 bytes, i64 token) {
    if (bytes == 4) {
        i32 t = (i32)token;
        memcpy(asr->token_slot, &t, 4);
    } else if (bytes == 8) {
        memcpy(asr->token_slot, &token, 8);
    } else {
        return 0;
    }
    return 1;
}

// Starts decoder0 on the start token and the encoder's hidden states. Its run yields the first
// logits and the caches that asr_wire_caches hands to the step decoder.
static void asr_begin_priming(NnAsr* asr) {
    const NnAsrOutput* h = asr_find_output(asr->encoder_outputs, asr->encoder_output_count, "last_hidden_state");
    if (!h) return asr_fail(asr);
    asr->hidden = h->data;
    asr->hidden_bytes = h->bytes;
    u32 ids = nn_binding_bytes(asr->decoder0, "input_ids", 1);
    if (!asr_write_token(asr, ids, NN_ASR_TOKEN_START) ||
        !nn_bind_input(asr->decoder0, "input_ids", asr->token_slot, ids) ||
        !nn_bind_input(asr->decoder0, "encoder_hidden_states", asr->hidden, asr->hidden_bytes) ||
        !asr_bind_outputs(asr, asr->decoder0, asr->decoder0_outputs, NN_ASR_MAX_DECODER0_OUTPUTS,
                          &asr->decoder0_output_count) ||
        !asr->decoder0_output_count || !nn_run_begin(asr->decoder0))
        return asr_fail(asr);
    asr->state = NN_ASR_PRIMING;
}

// "present.<rest>" names the cache that the step decoder reads as "past_key_values.<rest>".
static char* asr_cache_input_name(NnAsr* asr, const char* output) {
    Arena* temp = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(temp);
    Allocator ta;
    arena_allocator(&ta, temp);
    // Skipping 7 characters drops "present" but keeps its dot: "present.0.decoder.key" becomes
    // "past_key_values.0.decoder.key". The text lives in the temp arena, so it is copied out
    // before the scope ends.
    String s = string_fmt(&ta, "past_key_values%", FMT_ARGS(output + 7));
    char* name = (char*)asr_alloc(asr->alloc, (u64)s.len + 1);
    memcpy(name, s.value, s.len);
    temp_scope_end(scope);
    return name;
}

// Turns decoder0's outputs into the step decoder's inputs, sorted by name: logits, cross caches
// (with ".encoder." in the name) and self caches. Returns 0 when there are too many caches, one is
// too large, or the set does not form a matching pair of self and cross caches per entry.
static u32 asr_wire_caches(NnAsr* asr) {
    asr->decoder0_logits = nullptr;
    asr->self_count = 0;
    asr->cross_count = 0;
    u32 logits_bytes = 0;
    for (u32 i = 0; i < asr->decoder0_output_count; i++) {
        const NnAsrOutput* o = &asr->decoder0_outputs[i];
        if (!strcmp(o->name, "logits")) {
            asr->decoder0_logits = (const f32*)o->data;
            logits_bytes = o->bytes;
            continue;
        }
        if (strlen(o->name) <= 8 || strncmp(o->name, "present.", 8)) continue;
        if (strstr(o->name, ".encoder.")) {
            u32 c = asr->cross_count;
            if (c == NN_ASR_MAX_CACHES) return 0;
            asr_free(asr->alloc, asr->cross_names[c]);
            asr->cross_names[c] = asr_cache_input_name(asr, o->name);
            // Cross caches do not change during decoding, so each step reads them straight from
            // decoder0's output buffer. That buffer must stay untouched until the pass ends.
            asr->cross_data[c] = o->data;
            asr->cross_bytes[c] = o->bytes;
            asr->cross_count++;
            continue;
        }
        u32 c = asr->self_count;
        if (c == NN_ASR_MAX_CACHES) return 0;
        asr_free(asr->alloc, asr->self_in_names[c]);
        asr->self_in_names[c] = asr_cache_input_name(asr, o->name);
        asr->self_out_names[c] = o->name;
        // Room for t_max positions when the output holds one; in 64 bits, since a large cache
        // times t_max passes what 32 bits hold, and a buffer is never bound past 4 GiB.
        u64 need = (u64)(o->bytes / 4) * asr->t_max * 4;
        if (need < o->bytes) need = o->bytes;
        if (need > 0xFFFFFFFFull) {
            QV_LOG_ERROR("nn", "asr: self cache '%' of % bytes needs % bytes for % positions, above 4 GiB", o->name,
                         o->bytes, need, asr->t_max);
            return 0;
        }
        // Both buffers of a pair are replaced together, so self_capacity holds for either one
        // whatever the parity.
        if (!asr->caches_ready || asr->self_capacity[c] < need) {
            for (u32 k = 0; k < 2; k++) {
                asr_free(asr->alloc, asr->self_buffers[c][k]);
                asr->self_buffers[c][k] = asr_alloc(asr->alloc, need);
            }
            asr->self_capacity[c] = need;
        }
        // Buffer 0 is the one the first step reads, since nn_asr_reset_decode set parity to 0.
        memcpy(asr->self_buffers[c][0], o->data, o->bytes);
        asr->self_count++;
    }
    if (!asr->decoder0_logits || !asr->self_count || asr->self_count != asr->cross_count) {
        // Written "with% logits": the formatter's % takes the word, "" or "out".
        QV_LOG_ERROR("nn",
                     "asr: decoder0 produced % self caches and % cross caches with% logits -- the plan is not the "
                     "decoder this expects",
                     asr->self_count, asr->cross_count, asr->decoder0_logits ? "" : "out");
        return 0;
    }
    // A logits output of another width than the step decoder's fills what it has; the rest masked.
    u64 have = logits_bytes / 4 < asr->logits_count ? logits_bytes / 4 : asr->logits_count;
    // A copy, because asr_filter_logits changes the values in place and later steps write their
    // logits to this same buffer. The first token is therefore picked from decoder0's result.
    memcpy(asr->logits, asr->decoder0_logits, have * 4);
    for (u64 i = have; i < asr->logits_count; i++) asr->logits[i] = NN_ASR_MASKED;
    asr->caches_ready = 1;
    return 1;
}

static u32 asr_is_self_output(const NnAsr* asr, const char* name) {
    for (u32 i = 0; i < asr->self_count; i++)
        if (!strcmp(asr->self_out_names[i], name)) return 1;
    return 0;
}

// Binds one step of the specialized decoder and begins it; 0 ends the pass.
static u32 asr_bind_step(NnAsr* asr, i64 token) {
    NnGenContext* g = asr->decoder;
    u32 ids = nn_gen_binding_bytes(g, "input_ids", 1);
    if (!asr_write_token(asr, ids, token) || !nn_gen_bind_input(g, "input_ids", asr->token_slot, ids)) return 0;
    for (u32 i = 0; i < asr->cross_count; i++)
        if (!nn_gen_bind_input(g, asr->cross_names[i], asr->cross_data[i], asr->cross_bytes[i])) return 0;
    for (u32 i = 0; i < asr->self_count; i++) {
        u32 in = nn_gen_binding_bytes(g, asr->self_in_names[i], 1);
        u32 out = nn_gen_binding_bytes(g, asr->self_out_names[i], 0);
        // The pair was sized from decoder0's output: a step wanting more would run past it.
        if (!in || !out || in > asr->self_capacity[i] || out > asr->self_capacity[i]) return 0;
        // A step reads one buffer of the pair and writes the grown cache to the other, so it never
        // overwrites its own input. asr_step_finished then swaps the roles.
        if (!nn_gen_bind_input(g, asr->self_in_names[i], asr->self_buffers[i][asr->parity], in) ||
            !nn_gen_bind_output(g, asr->self_out_names[i], asr->self_buffers[i][1 - asr->parity], out))
            return 0;
    }
    u32 logits = nn_gen_binding_bytes(g, "logits", 0);
    // The step writes over the logits its token was chosen from, so the choice must be finished
    // before this step runs.
    if (logits > asr->logits_count * 4 || !nn_gen_bind_output(g, "logits", asr->logits, logits)) return 0;
    const NnContext* ctx = g->ctx;
    u32 extra = 0;
    for (u32 i = 0; i < ctx->output_count && extra < NN_ASR_MAX_EXTRA; i++) {
        const char* name = blob_string_text(&ctx->outputs[i].name);
        // Outputs nobody reads later still need somewhere to go, so they get scratch buffers that
        // grow when needed and are kept between steps.
        if (!strcmp(name, "logits") || asr_is_self_output(asr, name)) continue;
        u32 bytes = nn_gen_binding_bytes(g, name, 0);
        if (!bytes) continue;
        if (bytes > asr->extra_capacity[extra]) {
            asr_free(asr->alloc, asr->extra_outputs[extra]);
            asr->extra_outputs[extra] = asr_alloc(asr->alloc, bytes);
            asr->extra_capacity[extra] = bytes;
        }
        if (!nn_gen_bind_output(g, name, asr->extra_outputs[extra], bytes)) return 0;
        extra++;
    }
    return nn_gen_step_begin(g);
}

// Picks the next token from the last logits and begins the step that consumes it. A 0 means the
// pass is over: it is a failure only if the state was set to NN_ASR_FAILED, otherwise
// asr_next_step commits what was decoded.
u32 asr_prepare_step(NnAsr* asr) {
    // steps + 1 counts the tokens already run through a decoder: the start token in decoder0 plus
    // one per finished step, so 1 at step 0 and 4 at step 3.
    NnGenSymbols s = {{asr->steps + 1, 1, NN_ASR_ENCODER_POSITIONS}};
    if (!nn_gen_specialize(asr->decoder, &s)) return 0;
    asr_filter_logits(asr->logits, asr->logits_count, asr->tokens, asr->token_count);
    u32 token = asr_argmax(asr->logits, asr->logits_count);
    // Every logit masked, NaN or below the mask: the model gave nothing to choose from, and any id
    // taken here would be one the rules forbid.
    if (!(asr->logits[token] > NN_ASR_MASKED)) {
        QV_LOG_ERROR("nn", "asr: step % left no logit above the mask (the model gave NaN or -inf)", asr->steps);
        asr->state = NN_ASR_FAILED;
        return 0;
    }
    if (token == NN_ASR_TOKEN_END) return 0;
    if (asr->token_count < asr->max_tokens) {
        asr->tokens[asr->token_count] = token;
        // Timestamps and ids outside the vocabulary are recorded as tokens but add no text.
        if (token < asr->vocab_count && token < NN_ASR_TOKEN_TIMESTAMP) asr_append_token(asr, token);
        asr->token_count++;
        // Indexed after the increment: token_ends[n] is the length of the window text after n
        // tokens, so a token without text repeats the previous value.
        asr->token_ends[asr->token_count] = (u32)sb_len(&asr->window_text);
    }
    return asr_bind_step(asr, token);
}

// Either readies a step and returns 1, or ends the pass. Running out of positions or tokens ends
// it like the end token does, with a commit and NN_ASR_DONE; a failure skips the commit.
u32 asr_next_step(NnAsr* asr) {
    if ((u64)asr->steps + 2 < asr->t_max && asr->token_count < asr->max_tokens && asr_prepare_step(asr)) {
        asr->step_ready = 1;
        return 1;
    }
    if (asr->state == NN_ASR_FAILED) return 0;
    asr_commit(asr);
    asr->state = NN_ASR_DONE;
    return 0;
}

static void asr_step_finished(NnAsr* asr) {
    asr->parity ^= 1;
    asr->steps++;
    asr->step_ready = 0;
}

// The encoder's tick result (hook or plan) moves the pipeline on.
static void asr_after_encoding(NnAsr* asr, u32 r) {
    if (r == 2) asr_fail(asr);
    if (r == 1) asr_begin_priming(asr);
}

// Advances the current stage and returns 0 for more to do, 1 for done and 2 for failed. An idle
// pipeline also gives 2, through the default case.
static u32 asr_stage_step(NnAsr* asr, u32 max_ops) {
    switch (asr->state) {
        case NN_ASR_DONE:
            return 1;
        case NN_ASR_SPECTROGRAM: {
            u32 r = nn_mel_tick(asr->mel, max_ops);
            if (r == 2) asr_fail(asr);
            if (r == 1) asr_begin_encoding(asr);
            return asr->state == NN_ASR_FAILED ? 2 : 0;
        }
        case NN_ASR_ENCODING:
            asr_after_encoding(asr, asr->encoder_hook.fn ? asr_run_hook(asr) : nn_run_tick(asr->encoder, max_ops));
            return asr->state == NN_ASR_FAILED ? 2 : 0;
        case NN_ASR_PRIMING: {
            u32 r = nn_run_tick(asr->decoder0, max_ops);
            if (r == 2) {
                asr_fail(asr);
                return 2;
            }
            if (r == 1) asr->state = NN_ASR_WIRING;
            return 0;
        }
        case NN_ASR_WIRING:
            if (!asr_wire_caches(asr)) {
                asr_fail(asr);
                return 2;
            }
            asr->state = NN_ASR_DECODING;
            return 0;
        case NN_ASR_DECODING:
            // Choosing a token and running the first ops of its step share one tick. The tick that
            // completes a step still returns 0; the end of the pass is found by the next one, when
            // it looks for another token.
            if (!asr->step_ready && !asr_next_step(asr)) return asr->state == NN_ASR_FAILED ? 2 : 1;
            // A step marked ready whose decoder is not running could never finish, so the pipeline
            // fails here.
            if (!asr->decoder->running) {
                asr_fail(asr);
                return 2;
            }
            if (nn_gen_step_tick(asr->decoder, max_ops) == 1) asr_step_finished(asr);
            return 0;
        default:
            return 2;
    }
}

// ---- ticks and their statistics ----

// The kind of the op a tick starts at, for the per-kind figures; NN_OP_COUNT when none.
static u32 asr_next_op_kind(const NnAsr* asr, u32* decoder) {
    *decoder = asr->state == NN_ASR_DECODING;
    if (asr->state == NN_ASR_ENCODING && !asr->encoder_hook.fn && nn_run_remaining(asr->encoder))
        return nn_op_kind_at(asr->encoder, asr->encoder->cursor);
    if (*decoder && asr->step_ready && nn_gen_ops_left(asr->decoder))
        return asr->decoder->ops[asr->decoder->cursor].kind;
    return NN_OP_COUNT;
}

// Takes the state from before the tick, so a tick that moves the pipeline on is charged to the
// stage that did the work. Wiring counts as priming here and in nn_asr_state_name.
static void asr_account(NnAsr* asr, i32 before, f64 ms, u32 kind, u32 decoder) {
    NnAsrStats* s = &asr->stats;
    s->total_ms += ms;
    switch (before) {
        case NN_ASR_SPECTROGRAM:
            s->spectrogram_ms += ms;
            s->spectrogram_ticks++;
            break;
        case NN_ASR_ENCODING:
            s->encoding_ms += ms;
            s->encoding_ticks++;
            break;
        case NN_ASR_PRIMING:
        case NN_ASR_WIRING:
            s->priming_ms += ms;
            s->priming_ticks++;
            break;
        case NN_ASR_DECODING:
            s->decoding_ms += ms;
            s->decoding_ticks++;
            break;
        default:
            break;
    }
    if (ms > s->slowest_tick_ms) {
        s->slowest_tick_ms = ms;
        s->slowest_stage = nn_asr_state_name(before);
    }
    if (kind < NN_OP_COUNT) {
        (decoder ? s->decoder_op_ms : s->encoder_op_ms)[kind] += ms;
        (decoder ? s->decoder_op_ticks : s->encoder_op_ticks)[kind]++;
    }
}

u32 nn_asr_tick(NnAsr* asr, u32 max_ops) {
    if (!asr) return 2;
    QV_ASSERTF(max_ops != 0, "nn_asr_tick: max_ops of 0 never advances");
    i32 before = asr->state;
    u32 decoder = 0, kind = asr_next_op_kind(asr, &decoder);
    u64 t0 = os_now_ns();
    u32 r = asr_stage_step(asr, max_ops);
    asr_account(asr, before, os_ns_to_ms(os_now_ns() - t0), kind, decoder);
    return r;
}

// The lane-group form of nn_asr_tick: each lane of the group must call it, since the barriers wait
// for all of them. Without a thread context it acts as a single lane. State changes and statistics
// are left to lane 0.
u32 nn_asr_tick_spmd(NnAsr* asr, u32 max_ops) {
    QV_ASSERTF(max_ops != 0, "nn_asr_tick_spmd: max_ops of 0 never advances");
    if (!asr) return 2;
    ThreadContext* tc = tctx_current();
    u32 lane = tc ? tc->lane : 0, lanes = tc && tc->lanes ? tc->lanes : 1;
    // Read before the barrier: past it lane 0 may change the state while the others run on.
    i32 before = asr->state;
    // Lane 0 decides the mode and the others read it after the barrier, so the lanes take the same
    // branch even once the state moves. Decoding is shared only when max_ops covers a whole step,
    // because nn_gen_step_spmd is not given an op limit; smaller budgets run on lane 0 in the
    // default case.
    if (lane == 0) {
        u32 mode = 3;
        if (asr->state == NN_ASR_SPECTROGRAM) mode = 0;
        if (asr->state == NN_ASR_ENCODING) mode = 1;
        if (asr->state == NN_ASR_DECODING && max_ops >= nn_gen_op_count(asr->decoder)) mode = 2;
        asr->spmd_mode = mode;
    }
    LANE_SYNC();
    u64 t0 = os_now_ns();
    switch (asr->spmd_mode) {
        case 0: {
            // The budget grows with the group: a max_ops of 8 on 4 lanes gives 128 frames. The
            // product is formed in 64 bits and capped to fit the u32 parameter.
            u64 frames = (u64)max_ops * lanes * 4;
            u32 r = nn_mel_tick_spmd(asr->mel, frames < 0xFFFFFFFFull ? (u32)frames : 0xFFFFFFFFu);
            LANE_SYNC();
            if (lane == 0) {
                asr_account(asr, before, os_ns_to_ms(os_now_ns() - t0), NN_OP_COUNT, 0);
                if (r == 2) asr_fail(asr);
                if (r == 1) asr_begin_encoding(asr);
            }
            break;
        }
        case 1: {
            u32 r = 0;
            if (asr->encoder_hook.fn) {
                if (lane == 0) r = asr_run_hook(asr);
            } else {
                r = lanes > 1 ? nn_run_tick_spmd(asr->encoder, max_ops) : nn_run_tick(asr->encoder, max_ops);
            }
            // Lane 0 must not begin the next stage while other lanes are still working in the
            // encoder.
            LANE_SYNC();
            if (lane == 0) {
                asr_account(asr, before, os_ns_to_ms(os_now_ns() - t0), NN_OP_COUNT, 0);
                asr_after_encoding(asr, r);
            }
            break;
        }
        case 2:
            // Token choice changes shared state, so one lane does it while the rest wait. If the
            // pass ends here, step_ready stays 0 and the lanes skip the step.
            if (lane == 0 && !asr->step_ready) asr_next_step(asr);
            LANE_SYNC();
            if (asr->step_ready) {
                nn_gen_step_spmd(asr->decoder);
                if (lane == 0) asr_step_finished(asr);
            }
            if (lane == 0) asr_account(asr, before, os_ns_to_ms(os_now_ns() - t0), NN_OP_COUNT, 1);
            break;
        default:
            // Priming and wiring run on one lane, as do the states with nothing left to do.
            // nn_asr_tick keeps its own statistics, so none are added here.
            if (lane == 0) nn_asr_tick(asr, max_ops);
            break;
    }
    // After this barrier lane 0's changes are complete, so the lanes read the same state and
    // return the same result.
    LANE_SYNC();
    i32 state = asr->state;
    return state == NN_ASR_DONE ? 1 : state == NN_ASR_FAILED || state == NN_ASR_IDLE ? 2 : 0;
}

// Leaves the window and the texts in place. Further ticks return 2 until nn_asr_start or
// nn_asr_push sets the pipeline going again.
void nn_asr_stop(NnAsr* asr) {
    if (!asr) return;
    asr->state = NN_ASR_IDLE;
    asr->step_ready = 0;
}

// ---- queries ----

const char* nn_asr_state_name(i32 state) {
    switch (state) {
        case NN_ASR_IDLE:
            return "idle";
        case NN_ASR_SPECTROGRAM:
            return "spectrogram";
        case NN_ASR_ENCODING:
            return "encoding";
        case NN_ASR_PRIMING:
        case NN_ASR_WIRING:
            return "priming";
        case NN_ASR_DECODING:
            return "decoding";
        case NN_ASR_DONE:
            return "done";
        default:
            return "failed";
    }
}

const char* nn_asr_status(const NnAsr* asr) {
    return asr ? nn_asr_state_name(asr->state) : "invalid";
}

// A rough scale with fixed steps per stage, not a measure of time. 1,500 finished frames give
// 0.25, and 100 of 400 tokens give 0.75 + 0.25 x 0.25 = 0.8125. A failed pipeline also reports 1,
// so read it together with nn_asr_status.
f32 nn_asr_progress(const NnAsr* asr) {
    if (!asr) return 0.0f;
    switch (asr->state) {
        case NN_ASR_IDLE:
            return 0.0f;
        case NN_ASR_SPECTROGRAM:
            return (f32)(NN_MEL_FRAMES - nn_mel_frames_left(asr->mel)) * (1.0f / 6000.0f);
        case NN_ASR_ENCODING:
            return 0.6f;
        case NN_ASR_PRIMING:
        case NN_ASR_WIRING:
            return 0.7f;
        case NN_ASR_DECODING:
            return 0.75f + 0.25f * (f32)asr->token_count / (f32)(asr->max_tokens ? asr->max_tokens : 1);
        default:
            return 1.0f;
    }
}

const NnAsrStats* nn_asr_stats(const NnAsr* asr) {
    return asr ? &asr->stats : nullptr;
}

// A start at or past the end gives an empty string, which covers pending text when everything
// shown is already committed.
static String asr_string(const StringBuilder* sb, u64 from) {
    if (!sb->data || from >= sb->length) return string_make("", 0);
    return string_make(sb->data + from, (u32)(sb->length - from));
}

String nn_asr_text(const NnAsr* asr) {
    return asr ? asr_string(&asr->text, 0) : string_make("", 0);
}
String nn_asr_committed_text(const NnAsr* asr) {
    return asr ? asr_string(&asr->committed, 0) : string_make("", 0);
}
// The part of the shown text that later passes may still change, starting at the byte offset
// text_committed.
String nn_asr_pending_text(const NnAsr* asr) {
    return asr ? asr_string(&asr->text, asr->text_committed) : string_make("", 0);
}

// count must not be null, even when asr is; it is then set to 0.
const i64* nn_asr_tokens(const NnAsr* asr, u32* count) {
    *count = asr ? asr->token_count : 0;
    return asr ? asr->tokens : nullptr;
}
u32 nn_asr_token_total(const NnAsr* asr) {
    return asr ? asr->shown_tokens : 0;
}
u32 nn_asr_stable_tokens(const NnAsr* asr) {
    return asr ? asr->stable_count : 0;
}
// Counted from the start of the current window, not of the stream; dropped_samples is the offset
// between the two. 0 means the last committed token gives no usable cut.
u32 nn_asr_commit_samples(const NnAsr* asr) {
    return asr ? (u32)asr_timestamp_sample(asr, asr_last_committed(asr)) : 0;
}
