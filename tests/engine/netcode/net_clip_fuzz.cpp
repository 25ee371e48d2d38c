// Fuzz entry for clip files: the bytes are written as a file in a private temporary folder and
// loaded against the server tests' registry; every segment's keyframe of a loaded clip is then
// restored into one client of 1,024 ghosts. Whatever the bytes, nothing traps, a loaded clip has a
// segment and a tick mark, its marks lie inside their segments' events, and a refused keyframe
// leaves the client's ghosts as they were. The NetClipFuzz test of net_replay_keyframe_test.cpp
// drives it with a fixed-seed mutation loop; linked alone with -fsanitize=fuzzer and
// QV_FUZZ_STANDALONE defined it serves a coverage-guided fuzzer as well.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "engine/netcode/net_debug.h"
#include "engine/netcode/net_replay.h"
#include "net_client_world.h"
#include "os/os_file.h"
#include "support/test_temp_dir.h"

static void net_clip_check(bool ok) {
    if (!ok) abort();
}

namespace {

struct ClipFuzzBed {
    TestTempDir dir;
    std::string path;
    net_client_test::Client client{&net_server_test::k_server_registry, 1024};
    // Each input's clip comes from here, emptied before the next: the client's own arena never
    // gives memory back, so clips loaded from it would fill it after some ten thousand inputs.
    Arena* clip_arena = arena_create_raw(QV_GB(1), 0);
    Allocator clip_alloc;
    ClipFuzzBed() {
        arena_allocator(&clip_alloc, clip_arena);
        net_clip_check(dir.make("qv_clip_fuzz"));
        path = dir / "clip.qvrp";
    }
    ~ClipFuzzBed() { arena_destroy(clip_arena); }
};

}  // namespace

int net_clip_fuzz_one(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    static ClipFuzzBed bed;
    net_clip_check(os_write_file(bed.path.c_str(), data, size) == 1);
    NetcodeClient* c = bed.client.c;
    arena_reset(bed.clip_arena);
    NetcodeClip* clip = netcode_clip_load(bed.path.c_str(), &net_server_test::k_server_registry, &bed.clip_alloc);
    if (!clip) return 0;
    net_clip_check(clip->segment_count >= 1 && clip->tick_mark_count >= 1 && clip->segments[0].keyframe);
    for (u32 m = 0; m < clip->tick_mark_count; m++) {
        const NetClipTickMark* t = &clip->tick_marks[m];
        net_clip_check(t->segment < clip->segment_count && t->position <= clip->segments[t->segment].events_length);
    }
    for (u32 s = 0; s < clip->segment_count; s++) {
        const NetClipSegment* seg = &clip->segments[s];
        if (!seg->keyframe) continue;
        const u64 before = net_client_state_hash(c);
        if (!net_client_keyframe_restore(c, seg->keyframe, seg->keyframe_length))
            net_clip_check(net_client_state_hash(c) == before);
    }
    netcode_clip_free(clip, &bed.clip_alloc);
    return 0;
}

#ifdef QV_FUZZ_STANDALONE
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return net_clip_fuzz_one(data, size);
}
#endif
