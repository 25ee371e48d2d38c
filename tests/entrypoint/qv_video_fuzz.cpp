// Fuzz entry for the recording control's readers of options and console arguments (size, frame
// rate, seconds, "<path>:<seconds>"), which take whatever a command line, the console or a script
// hands them. Whatever the bytes: a size taken has both sides above 0, a rate lies in 1..240, a
// length is a finite number in (0, VIDEO_RECORD_MAX_SECONDS], and a save's path is exactly the
// text before the last ':' and fits its buffer. The test qv_video_fuzz_test.cpp drives it with a
// fixed-seed mutation loop; linked alone with -fsanitize=fuzzer and QV_FUZZ_STANDALONE defined it
// serves a coverage-guided fuzzer as well.
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "engine/video/record/video_record.h"
#include "entrypoint/qv_video.h"

static void qv_video_fuzz_check(bool ok) {
    if (!ok) abort();
}

int qv_video_fuzz_one(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    char text[4097];
    memcpy(text, data, size);
    text[size] = 0;
    u32 w = 0, h = 0, fps = 0;
    if (qv_video_parse_size(text, &w, &h)) qv_video_fuzz_check(w > 0 && h > 0);
    if (qv_video_parse_fps(text, &fps)) qv_video_fuzz_check(fps >= 1 && fps <= 240);
    f32 seconds = 0;
    if (qv_video_parse_seconds(text, &seconds))
        qv_video_fuzz_check(isfinite(seconds) && seconds > 0 && seconds <= VIDEO_RECORD_MAX_SECONDS);
    char path[64];
    seconds = 0;
    if (qv_video_parse_save(text, path, sizeof path, &seconds)) {
        const char* colon = strrchr(text, ':');
        size_t len = strlen(path);
        qv_video_fuzz_check(colon && len > 0 && len < sizeof path && (size_t)(colon - text) == len &&
                            memcmp(path, text, len) == 0);
        qv_video_fuzz_check(isfinite(seconds) && seconds > 0 && seconds <= VIDEO_RECORD_MAX_SECONDS);
    }
    return 0;
}

// The entry tests may link other fuzz entries: the libFuzzer symbol only when built alone.
#ifdef QV_FUZZ_STANDALONE
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return qv_video_fuzz_one(data, size);
}
#endif
