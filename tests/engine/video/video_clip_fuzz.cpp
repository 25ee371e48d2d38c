// Fuzz entry for opening a clip over outside bytes held in memory: the MP4 and H.264 refusals
// apply, and whatever the bytes, an opened clip's GOPs cover every sample once in order and each
// built GOP's display indices are a permutation of its own samples.
// The test video_clip_test.cpp drives it with a fixed-seed mutation loop over the fixtures; linked
// alone with -fsanitize=fuzzer and QV_FUZZ_STANDALONE defined it serves a coverage-guided fuzzer.
#include <stdint.h>
#include <stdlib.h>

#include "engine/video/video_clip.h"
#include "lib/memory.h"

static void video_clip_fuzz_check(bool ok) {
    if (!ok) abort();
}

static void video_clip_fuzz_invariants(const VideoClip* c) {
    u32 next = 0;
    for (u32 g = 0; g < c->gop_count; g++) {
        const VideoClipGop* gop = &c->gops[g];
        video_clip_fuzz_check(gop->first == next && gop->count > 0 && gop->first_display == gop->first);
        next += gop->count;
        if (!gop->built) continue;
        u64 sum = 0;
        for (u32 i = gop->first; i < gop->first + gop->count; i++) {
            u32 d = c->pictures[i].display_index;
            video_clip_fuzz_check(d >= gop->first && d < gop->first + gop->count);
            sum += d;
        }
        u64 expected = (u64)gop->count * gop->first + (u64)gop->count * (gop->count - 1) / 2;
        video_clip_fuzz_check(sum == expected);
    }
    video_clip_fuzz_check(next == c->picture_count);
}

int video_clip_fuzz_one(const uint8_t* data, size_t size) {
    static Arena* arena = ARENA_CREATE(QV_MB(256), QV_KB(64));
    arena_reset(arena);
    Allocator a;
    arena_allocator(&a, arena);
    VideoSource source;
    video_source_memory(&source, data, size);
    VideoClip clip;
    if (!video_clip_open_begin(&clip, source, &a)) return 0;
    i32 status = VIDEO_CLIP_PENDING;
    for (u32 i = 0; i < 8 && status == VIDEO_CLIP_PENDING; i++) status = video_clip_open(&clip);
    video_clip_fuzz_check(status != VIDEO_CLIP_PENDING);  // a memory source never waits
    if (status != VIDEO_CLIP_READY) {
        video_clip_fuzz_check(!clip.open);
        return 0;
    }
    for (u32 g = 0; g < clip.gop_count && !clip.failed; g++) {
        // Every call indexes a sample or merges a GOP away, so this ends.
        while (g < clip.gop_count && !clip.failed && !video_clip_build(&clip, g, 64)) {
        }
    }
    video_clip_fuzz_invariants(&clip);
    return 0;
}

#ifdef QV_FUZZ_STANDALONE
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return video_clip_fuzz_one(data, size);
}
#endif
