// Fuzz entry for the audio library's readers of outside bytes: the first byte picks the reader
// (0 the WAV parser, 1 the whole QOA decoder, 2 the QOA frame reader), the rest is the file.
// Whatever the bytes, a WAV descriptor points inside them, a decode allocates in proportion to the
// bytes and returns no more frames than they can hold, and the frame reader only moves forward.
// The test audio_fuzz_test.cpp drives it with a fixed-seed mutation loop; linked alone with
// -fsanitize=fuzzer it serves a coverage-guided fuzzer as well.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "lib/audio/audio.h"
#include "lib/audio/audio_qoa.h"
#include "lib/memory.h"

static void check(bool ok) {
    if (!ok) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    static Arena* arena = ARENA_CREATE(QV_MB(512), QV_KB(64));
    arena_reset(arena);
    Allocator a;
    arena_allocator(&a, arena);
    std::vector<u8> bytes(data + 1, data + size);
    const u8* b = bytes.data();
    u64 n = bytes.size();
    switch (data[0] % 3) {
        case 0: {
            AudioPcmDesc d = {};
            if (audio_wav_parse(b, n, &d)) {
                check((const u8*)d.samples >= b && (const u8*)d.samples + d.data_bytes <= b + n);
                if (d.frames && d.bits_per_sample == 16)
                    (void)audio_load_i16(d.samples, (u64)d.frames * d.channels - 1);
            }
            break;
        }
        case 1: {
            u32 frames = 0, channels = 0, rate = 0;
            i16* out = audio_qoa_decode(b, n, &a, &frames, &channels, &rate);
            if (out) {
                check((u64)frames * 8 * channels <= n * 20);
                // Room for the samples the bytes can hold, rounded up to a whole frame of every channel.
                check(arena->pos <= 4 * n * 20 + 2ull * AUDIO_QOA_FRAME_SAMPLES * AUDIO_QOA_MAX_CHANNELS + QV_KB(64));
            }
            break;
        }
        default: {
            AudioQoaStream st;
            if (!audio_qoa_stream_open(&st, b, n)) break;
            static i16 out[AUDIO_QOA_FRAME_SAMPLES * AUDIO_QOA_MAX_CHANNELS];
            u32 last = st.position;
            for (u32 i = 0; i < 64 && audio_qoa_stream_read_frame(&st, out, AUDIO_QOA_FRAME_SAMPLES); i++) {
                check(st.position > last && st.position <= n);
                last = st.position;
            }
            if (st.frame_count) audio_qoa_stream_seek(&st, st.frame_count - 1);
            break;
        }
    }
    return 0;
}
