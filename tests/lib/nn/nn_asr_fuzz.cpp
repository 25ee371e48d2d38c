// Fuzz entry for the speech pipeline's vocabulary and filter-bank blobs as they arrive as assets:
// the first byte picks the blob (bit 0: the filter bank, else the vocabulary) and whether a
// pipeline over the scripted model then transcribes a second of audio with it (bit 1), bounded to
// a fixed number of ticks; the rest is the blob, handed over 8-byte aligned with its header's size
// set to its length, as the asset loader checks it. Whatever the bytes, a vocabulary the check takes
// has every token's text inside its table, and a pipeline ends done or failed.
// The test nn_asr_fuzz_test.cpp drives it with a fixed-seed mutation loop; linked alone with
// -fsanitize=fuzzer and QV_FUZZ_STANDALONE defined it serves a coverage-guided fuzzer as well.
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "lib/nn/nn_asr.h"
#include "support/nn_asr_script.h"

u64 nn_asr_fuzz_taken;  // blobs the checks took
u64 nn_asr_fuzz_ran;    // pipelines run to done

static void nn_asr_fuzz_check(bool ok) {
    if (!ok) abort();
}

static const asr_script::Model& nn_asr_fuzz_model() {
    static asr_script::Options o = [] {
        asr_script::Options s;
        s.script = {asr_script::TS, 100, 102, 101, asr_script::TS + 50, asr_script::END};
        return s;
    }();
    static asr_script::Model model(o);
    return model;
}

static u32 nn_asr_fuzz_vocab(const NnTokenVocabBlobAsset* v) {
    NnAsr probe = {};
    if (!asr_vocab_check(&probe, v, asr_script::VOCAB)) return 0;
    nn_asr_fuzz_check(probe.vocab_count == asr_script::VOCAB);
    nn_asr_fuzz_check(probe.vocab_offsets[probe.vocab_count] == probe.vocab_bytes);
    for (u32 t = 0; t < probe.vocab_count; t++) nn_asr_fuzz_check(probe.vocab_offsets[t] <= probe.vocab_offsets[t + 1]);
    return 1;
}

int nn_asr_fuzz_one(const uint8_t* data, size_t size) {
    if (size < 1 + sizeof(BlobAssetHeader) || size > (1u << 22)) return 0;
    u32 filters = data[0] & 1, run = data[0] & 2;
    size--;
    std::vector<u64> blob(size / 8 + 1, 0);
    memcpy(blob.data(), data + 1, size);
    ((BlobAssetHeader*)blob.data())->asset_size = size;
    if (size < (filters ? sizeof(NnMelFilterBankBlobAsset) : sizeof(NnTokenVocabBlobAsset))) return 0;
    if (!filters && !nn_asr_fuzz_vocab((const NnTokenVocabBlobAsset*)blob.data())) return 0;
    if (!filters) nn_asr_fuzz_taken++;
    if (!run) return 0;
    static Arena* arena = ARENA_CREATE(QV_MB(256), QV_MB(1));
    arena_reset(arena);
    Allocator a;
    arena_allocator(&a, arena);
    const asr_script::Model& m = nn_asr_fuzz_model();
    NnAsrDesc desc = m.desc(&a);
    if (filters)
        desc.filters = (const NnMelFilterBankBlobAsset*)blob.data();
    else
        desc.vocab = (const NnTokenVocabBlobAsset*)blob.data();
    NnAsr* asr = nn_asr_create(&desc);
    nn_asr_fuzz_check(asr || filters);  // the vocabulary passed its check above
    if (!asr) return 0;
    if (filters) nn_asr_fuzz_taken++;
    std::vector<f32> audio(16000);
    for (u32 i = 0; i < audio.size(); i++) audio[i] = 0.3f * sinf((f32)i * 0.07f);
    nn_asr_fuzz_check(nn_asr_start(asr, audio.data(), (u32)audio.size()) == 1);
    u32 r = 0;
    for (u32 tick = 0; tick < 64 && (r = nn_asr_tick(asr, 4000)) == 0; tick++) {
    }
    nn_asr_fuzz_check(r == 1 || r == 2);
    nn_asr_fuzz_check(asr->token_count <= asr->max_tokens && sb_len(&asr->text) == asr->token_ends[asr->token_count]);
    if (r == 1) nn_asr_fuzz_ran++;
    nn_asr_destroy(asr);
    return 0;
}

// The NN tests link two fuzz entries into one binary: the libFuzzer symbol only when built alone.
#ifdef QV_FUZZ_STANDALONE
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return nn_asr_fuzz_one(data, size);
}
#endif
