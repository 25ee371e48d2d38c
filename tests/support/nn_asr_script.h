// nn_asr_script.h: a scripted speech model for the transcription pipeline's tests, fuzz target and
// benchmark, written with the NN plan writer. The encoder is im2col1d + conv1d (stride 2) from the
// 80 x 3000 features to [D][1500]; decoder0 emits one self cache (the start token's embedding),
// one cross cache (a copy of the encoder output) and the first logits; the step decoder grows its
// self cache by concat. Logits come either from a positional gather over a [T_max][vocab] table
// whose row is the step (so a known token sequence comes out exactly), or, in the pooled variant,
// from the maximum over the encoder output's positions plus a per-step row, times a [D][vocab] matrix (so
// different audio gives different tokens). Also the vocabulary and filter-bank blobs.
#pragma once

#include <string.h>

#include <string>
#include <vector>

#include "lib/nn/nn_asr.h"
#include "support/nn_plan_writer.h"

namespace asr_script {

const u32 D = 8, VOCAB = 51865, POSITIONS = NN_ASR_ENCODER_POSITIONS;
const u32 TS = NN_ASR_TOKEN_TIMESTAMP, END = NN_ASR_TOKEN_END;

inline std::vector<f32> values(u64 n, u32 seed, f32 scale) {
    std::vector<f32> v(n);
    u32 s = seed * 2654435761u + 7;
    for (f32& x : v) {
        s = s * 1664525u + 1013904223u;
        x = ((f32)(s >> 8) / 16777216.0f - 0.5f) * scale;
    }
    return v;
}

struct Options {
    u32 t_max = 16;
    u32 pooled = 0;                // logits from the pooled encoder output
    std::vector<u32> script;       // the token of each choice (rows of the logits table)
    u32 ids_bytes = 4;             // input_ids as i32 (4) or i64 (8)
    u32 extra_self_cache = 0;      // decoder0 emits a second self cache without a cross one
    u32 no_logits = 0;             // decoder0 emits no logits
    u32 self_cache_bytes = D * 4;  // decoder0's self cache (one position)
    f32 table_fill = 0.0f;         // every logit of the table the script does not set
};

// The embedding table: row t is t's code spread over D values, so cache rows tell tokens apart.
inline std::vector<f32> embedding() {
    std::vector<f32> e((u64)VOCAB * D);
    for (u32 t = 0; t < VOCAB; t++)
        for (u32 d = 0; d < D; d++) e[(u64)t * D + d] = (f32)((t >> (2 * d)) & 3) + 0.25f * (f32)d;
    return e;
}

inline std::vector<f32> script_table(const Options& o) {
    std::vector<f32> table((u64)o.t_max * VOCAB, o.table_fill);
    for (u32 r = 0; r < o.script.size() && r < o.t_max; r++) table[(u64)r * VOCAB + o.script[r]] = 20.0f;
    return table;
}

// The ops that write `logits`; gather_op is the one whose row the step's rule sets.
struct LogitsPath {
    u32 gather_op;
};
inline LogitsPath add_logits(NnTestPlan& p, const Options& o, u32 cross, u32 logits) {
    if (!o.pooled) {
        u32 table = p.weight_f32(script_table(o));
        return {p.op(NN_OP_GATHER, {}, {logits}, {table}, {1, VOCAB, o.t_max, 0, 1})};
    }
    u32 pooled = p.tensor_f32(D), row = p.tensor_f32(D), h = p.tensor_f32(D);
    u32 pos = p.weight_f32(values((u64)o.t_max * D, 41, 0.5f));
    std::vector<f32> w = values((u64)D * VOCAB, 42, 40.0f);
    // Timestamps weigh less, so text tokens come through between them.
    for (u32 d = 0; d < D; d++)
        for (u32 v = NN_ASR_TOKEN_TIMESTAMP; v < VOCAB; v++) w[(u64)d * VOCAB + v] *= 0.05f;
    u32 wi = p.weight_f32(w);
    p.op(NN_OP_REDUCE_MAX, {cross}, {pooled}, {}, {D, POSITIONS});
    u32 g = p.op(NN_OP_GATHER, {}, {row}, {pos}, {1, D, o.t_max, 0, 1});
    p.op(NN_OP_ADD, {pooled, row}, {h}, {}, {0, 0, 0, 0});
    p.op(NN_OP_MATMUL, {h}, {logits}, {wi}, {1, 1, D, VOCAB, 2, 1, 0});
    return {g};
}

inline std::vector<u64> encoder_plan() {
    NnTestPlan p;
    u32 x = p.tensor(NN_ASR_FEATURE_BYTES, NN_DTYPE_F32, {NN_MEL_CHANNELS, NN_MEL_FRAMES});
    u32 cols = p.tensor_f32(NN_MEL_CHANNELS * 3 * POSITIONS);
    u32 y = p.tensor(D * POSITIONS * 4, NN_DTYPE_F32, {D, POSITIONS});
    u32 w = p.weight_f32(values((u64)NN_MEL_CHANNELS * 3 * 16, 40, 0.2f));
    p.op(NN_OP_IM2COL1D, {x}, {cols}, {}, {3, 2, 1, NN_MEL_CHANNELS, NN_MEL_FRAMES, POSITIONS});
    p.op(NN_OP_CONV1D, {cols}, {y}, {w}, {0, 0, NN_MEL_CHANNELS * 3, D, POSITIONS, 0});
    p.inputs = {{"input_features", x}};
    p.outputs = {{"last_hidden_state", y}};
    return p.build();
}

inline std::vector<u64> decoder0_plan(const Options& o) {
    NnTestPlan p;
    u32 ids = p.tensor(o.ids_bytes, o.ids_bytes == 8 ? NN_DTYPE_I64 : NN_DTYPE_I32);
    u32 hidden = p.tensor_f32(D * POSITIONS);
    u32 self = p.tensor(o.self_cache_bytes), cross = p.tensor_f32(D * POSITIONS), logits = p.tensor_f32(VOCAB);
    u32 emb = p.weight_f32(embedding());
    p.op(NN_OP_GATHER, {ids}, {self}, {emb}, {1, D, VOCAB, 0, 0});
    p.op(NN_OP_COPY, {hidden}, {cross}, {}, {});
    add_logits(p, o, cross, logits);
    p.inputs = {{"input_ids", ids}, {"encoder_hidden_states", hidden}};
    p.outputs = {{"present.0.decoder.key", self}, {"present.0.encoder.key", cross}};
    if (!o.no_logits) p.outputs.push_back({"logits", logits});
    if (o.extra_self_cache) {
        u32 second = p.tensor(o.self_cache_bytes);
        p.op(NN_OP_COPY, {self}, {second}, {}, {});
        p.outputs.push_back({"present.1.decoder.key", second});
    }
    return p.build();
}

inline std::vector<u64> decoder_plan(const Options& o) {
    NnTestPlan p;
    p.gen_t_max = o.t_max;
    u32 ids = p.tensor(o.ids_bytes, o.ids_bytes == 8 ? NN_DTYPE_I64 : NN_DTYPE_I32);
    u32 past = p.tensor_f32(o.t_max * D), cross = p.tensor_f32(D * POSITIONS);
    u32 row = p.tensor_f32(D), present = p.tensor_f32(o.t_max * D), logits = p.tensor_f32(VOCAB);
    u32 emb = p.weight_f32(embedding());
    p.op(NN_OP_GATHER, {ids}, {row}, {emb}, {1, D, VOCAB, 0, 0});
    u32 concat = p.op(NN_OP_CONCAT, {past, row}, {present}, {}, {0, D});
    LogitsPath path = add_logits(p, o, cross, logits);
    p.inputs = {{"input_ids", ids}, {"past_key_values.0.decoder.key", past}, {"past_key_values.0.encoder.key", cross}};
    p.outputs = {{"present.0.decoder.key", present}, {"logits", logits}, {"embedding", row}};
    p.gen(0, past, 4, D * 4, 0);
    p.gen(0, present, 4, D * 4, D * 4);
    p.gen(1, concat, 0, D, 0);
    p.gen(1, path.gather_op, 3, 1, 0);  // the logits row (or the position row) is `past`
    return p.build();
}

// Token texts: a few words, brackets and asterisks among them; with `every`, each id below the end
// token without a word gets " w<id>".
inline std::vector<std::string> texts(u32 every) {
    std::vector<std::string> t(VOCAB);
    if (every)
        for (u32 i = 0; i < NN_ASR_TOKEN_END; i++) t[i] = " w" + std::to_string(i);
    const char* words[][2] = {{"100", "Hello"},    {"101", " World"},  {"102", " (laughs)"}, {"103", " *music*"},
                              {"104", " again"},   {"105", " [Noise"}, {"106", " here]"},    {"107", " Caf\xc3\xa9"},
                              {"108", " caf\xc3"}, {"109", "\xa9"},    {"110", "\xa8"}};
    for (auto& w : words) t[(u32)atoi(w[0])] = w[1];
    t[NN_ASR_TOKEN_END] = "<|endoftext|>";
    return t;
}

inline std::vector<u64> vocab_blob(const std::vector<std::string>& texts) {
    std::vector<u32> offsets(1, 0);
    std::vector<u8> data;
    for (const std::string& s : texts) {
        data.insert(data.end(), s.begin(), s.end());
        offsets.push_back((u32)data.size());
    }
    BlobBuilder b;
    blob_builder_begin(&b);
    NnTokenVocabBlobAsset* v = (NnTokenVocabBlobAsset*)blob_builder_alloc(&b, sizeof(NnTokenVocabBlobAsset), 8);
    NnTestPlan::put_array(&b, &v->offsets, offsets, "u32");
    NnTestPlan::put_array(&b, &v->data, data, "u8");
    blob_write_header(&v->header, &b, "NnTokenVocabBlobAsset");
    return NnTestPlan::finish(&b);
}

inline std::vector<u64> filter_blob(const std::vector<f32>& weights, u32 channels = NN_MEL_CHANNELS,
                                    u32 bins = NN_MEL_BINS) {
    BlobBuilder b;
    blob_builder_begin(&b);
    NnMelFilterBankBlobAsset* f =
        (NnMelFilterBankBlobAsset*)blob_builder_alloc(&b, sizeof(NnMelFilterBankBlobAsset), 8);
    f->channels = channels;
    f->bins = bins;
    NnTestPlan::put_array(&b, &f->weights, weights, "f32");
    blob_write_header(&f->header, &b, "NnMelFilterBankBlobAsset");
    return NnTestPlan::finish(&b);
}

// Triangular filters over the 201 bins, for callers without the fixture's bank.
inline std::vector<f32> simple_filters() {
    std::vector<f32> f((u64)NN_MEL_CHANNELS * NN_MEL_BINS, 0.0f);
    for (u32 m = 0; m < NN_MEL_CHANNELS; m++)
        for (u32 k = 0; k < NN_MEL_BINS; k++) {
            f32 centre = 1.0f + 2.4f * (f32)m, d = fabsf((f32)k - centre);
            f[(u64)m * NN_MEL_BINS + k] = d < 3.0f ? (3.0f - d) / 3.0f : 0.0f;
        }
    return f;
}

// The blobs of one scripted model.
struct Model {
    std::vector<u64> encoder, decoder0, decoder, filters, vocab;
    explicit Model(const Options& o, const std::vector<f32>& filter_weights = simple_filters(), u32 every_text = 0)
        : encoder(encoder_plan()),
          decoder0(decoder0_plan(o)),
          decoder(decoder_plan(o)),
          filters(filter_blob(filter_weights)),
          vocab(vocab_blob(texts(every_text || o.pooled))) {}
    NnAsrDesc desc(Allocator* alloc) const {
        NnAsrDesc d = {};
        d.encoder = (const NnGraphBlobAsset*)encoder.data();
        d.decoder0 = (const NnGraphBlobAsset*)decoder0.data();
        d.decoder = (const NnGraphBlobAsset*)decoder.data();
        d.filters = (const NnMelFilterBankBlobAsset*)filters.data();
        d.vocab = (const NnTokenVocabBlobAsset*)vocab.data();
        d.alloc = alloc;
        return d;
    }
};

}  // namespace asr_script
