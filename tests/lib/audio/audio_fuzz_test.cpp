// Drives the audio fuzz entry (audio_fuzz.cpp) with a fixed-seed mutation loop from a WAV file and
// QOA streams of one and two channels, each through every reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/audio/audio.h"
#include "lib/audio/audio_qoa.h"
#include "lib/data/fuzz_mutate.h"
#include "support/test_arena.h"

// Calls the fuzz entry directly, so an ordinary test run exercises it without a fuzzing engine.
// Each input is one reader byte followed by a body that starts as a well-formed stream and gathers
// mutations; nothing is asserted, so only a crash or a sanitizer report fails the test.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(AudioFuzz, seeded_mutations_of_wav_and_qoa) {
    TestArena arena;
    std::vector<i16> pcm(2 * 700);
    // The subtraction wraps in u32 and the cast brings it back: i = 0 gives -10000, i = 1 gives
    // -2081.
    for (u32 i = 0; i < pcm.size(); i++) pcm[i] = (i16)((i * 7919) % 20000 - 10000);
    std::vector<std::string> seeds;
    AudioPcmDesc d;
    AudioWavBytes wav = audio_wav_write(audio_pcm16_desc(&d, pcm.data(), 700, 2, 8000), arena.get());
    seeds.push_back(std::string((const char*)wav.bytes, wav.size));
    for (u32 channels = 1; channels <= 2; channels++) {
        u32 size = 0;
        // Both counts use all 1400 samples: 1400 mono frames or 700 stereo ones.
        u8* q = audio_qoa_encode(pcm.data(), 700 / channels * 2, channels, 8000, arena.get(), &size);
        seeds.push_back(std::string((const char*)q, size));
    }
    const char alphabet[] = "RIFFWAVEfmt data\x01\x02\x10\x14qoaf\xff\x7f\x80";
    Pcg32 g;
    pcg32_seed(&g, 0xa0d10f22u, 5);
    for (const std::string& seed : seeds)
        for (char reader = 0; reader < 3; reader++) {
            std::string body = seed;
            for (u32 i = 0; i <= 700; i++) {
                // Mutation comes after the call, so the first round runs the intact seed.
                std::string input = std::string(1, reader) + body;
                LLVMFuzzerTestOneInput((const uint8_t*)input.data(), input.size());
                // Mutations pile up until this occasional reset.
                if (pcg32_range_u32(&g, 0, 32) == 0) body = seed;
                fuzz_mutate(&body, &g, alphabet, sizeof alphabet - 1, 200000);
            }
        }
}
