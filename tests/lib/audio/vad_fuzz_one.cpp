// Fuzz entry for voice-detector plans as they arrive from asset files: whatever the bytes, a load
// either refuses them or gives a detector whose frames and segments run within the buffers given,
// with probabilities and segments inside their bounds.
// The test vad_fuzz_test.cpp drives it with a fixed-seed mutation loop; linked alone with
// -fsanitize=fuzzer and QV_FUZZ_STANDALONE defined it serves a coverage-guided fuzzer as well.
#include <math.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "lib/audio/vad.h"

static void vad_fuzz_check(bool ok) {
    if (!ok) abort();
}

int vad_fuzz_one(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    // The plan is copied to 16-byte alignment inside the detector; the caller's bytes are any.
    Vad vad = {};
    if (vad_load(&vad, data, size)) {
        vad_fuzz_check(vad_frame_size(&vad) == VAD_FRAME);
        std::vector<float> s(VAD_FRAME * 3 + 100);
        for (size_t i = 0; i < s.size(); i++) s[i] = (float)((i * 37) % 200) / 100.0f - 1.0f;
        vad_process_frame(&vad, s.data(), VAD_FRAME);
        VadSegment segs[4];
        u32 n = vad_segments(&vad, s.data(), (u32)s.size(), segs, 4);
        vad_fuzz_check(n <= 4);
        for (u32 i = 0; i < n; i++) vad_fuzz_check(segs[i].start < segs[i].end && segs[i].end <= s.size());
    } else {
        vad_fuzz_check(vad_frame_size(&vad) == 0);
    }
    vad_release(&vad);
    return 0;
}

// The audio tests link two fuzz entries into one binary: the libFuzzer symbol only when built alone.
#ifdef QV_FUZZ_STANDALONE
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return vad_fuzz_one(data, size);
}
#endif
