// Recording a client joined through the "hell" link preset and playing the recording back from a
// clip file: at every tick mark the played client's ghosts hash as the live client's did after
// that frame; seeking back and forward lands where straight play does; the recorder's refusals,
// its stream file under a temporary name and the retention of whole segments.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/netcode/net_debug.h"
#include "engine/netcode/net_replay.h"
#include "net_client_world.h"
#include "os/os_file.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"
#include "support/test_temp_cwd.h"

namespace {

using net_client_test::Client;
using net_client_test::ClientBed;
using net_server_test::k_server_registry;

// A live session recorded from its first frame: the live client's state hash after every frame.
struct Recorded {
    ClientBed bed;
    Client* live;
    NetcodeRecorder* recorder = nullptr;
    std::vector<u64> hashes;
    std::vector<EcsEntity> ghosts;
    std::vector<u32> whole;  // per frame: the newest segment's keyframe is whole
    Recorded(u32 frames, const NetcodeRecordDesc& desc, u32 max_ghosts = 1024, u32 count = 24) : bed(max_ghosts) {
        live = bed.add(&k_server_registry, "hell", 139);
        recorder = netcode_record_begin(live->c, &desc, &live->alloc);
        for (u32 f = 0; f < frames; f++) {
            bed.frame([&] {
                if (f == 4)
                    for (u32 i = 0; i < count; i++)
                        ghosts.push_back(bed.w->spawn(i % 3 == 2, 8.0f + 2.0f * (i % 100), 40.0f + 20 * (i / 100)));
                if (f == 200) ecs_entity_destroy(bed.w->world, ghosts[3], "test");
                for (u32 i = 0; i < ghosts.size(); i++)
                    if (i != 3 || f < 200) bed.w->move(ghosts[i], 0.25f, f);
            });
            hashes.push_back(net_client_state_hash(live->c));
            whole.push_back(recorder->segments[recorder->segment_count - 1].whole);
        }
    }
};

// 1,024 ids make a keyframe of 24 ghosts whole in its first frame; 10,000 take three frames of
// 4,096 ids, and 160 ghosts with full rings pass the 32 KiB a frame adds, while ghosts that change
// meanwhile join the keyframe as they were.
void golden(u32 max_ghosts, u32 count) {
    TestTempCwd cwd;
    cwd.enter("qv_replay");
    NetcodeRecordDesc desc = {0, 1.0f, "live.qvrp"};
    Recorded r(400, desc, max_ghosts, count);
    const u32 frames_to_whole = (max_ghosts + 4095) / 4096;
    for (u32 f = 0; f < 6; f++) EXPECT_EQ(r.whole[f], f + 1 >= frames_to_whole ? 1u : 0u) << "frame " << f;
    u32 building = 0;
    for (u32 f = 6; f < r.whole.size(); f++) building += !r.whole[f];
    if (count > 100) {
        EXPECT_GT(building, 2u * (r.recorder->segment_count - 1)) << "the byte budget spread keyframes";
    }
    ASSERT_NE(r.recorder, nullptr);
    EXPECT_EQ(os_file_exists("live.qvrp.tmp"), 1u) << "streamed under a temporary name while recording";
    EXPECT_EQ(os_file_exists("live.qvrp"), 0u);
    TestArena arena;
    NetcodeClip* memory = netcode_clip_from_recorder(r.recorder, 0, arena.get());
    ASSERT_NE(memory, nullptr);
    EXPECT_GE(memory->segment_count, 3u);
    EXPECT_EQ(memory->tick_mark_count, 400u);
    ASSERT_EQ(netcode_clip_save(memory, "saved.qvrp"), 1u);
    netcode_record_end(r.recorder);
    EXPECT_EQ(os_file_exists("live.qvrp"), 1u);
    EXPECT_EQ(os_file_exists("live.qvrp.tmp"), 0u);

    for (const char* file : {"saved.qvrp", "live.qvrp"}) {
        SCOPED_TRACE(file);
        NetcodeClip* clip = netcode_clip_load(file, &k_server_registry, arena.get());
        ASSERT_NE(clip, nullptr);
        ASSERT_EQ(clip->tick_mark_count, 400u);
        EcsWorld* world = ecs_world_create_default();
        NetcodePlaybackDesc pd = {clip, world, 0};
        NetcodePlayback* p = netcode_playback_begin(&pd, arena.get());
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(net_client_state_hash(p->client), r.hashes[0]);
        u32 wrong = 0;
        for (u32 k = 1; k < clip->tick_mark_count; k++) {
            const f64 dt = (f64)(clip->tick_marks[k].frame_time - clip->tick_marks[k - 1].frame_time) * 1e-6;
            netcode_playback_step(p, (f32)dt);
            wrong += net_client_state_hash(p->client) != r.hashes[k];
        }
        EXPECT_EQ(wrong, 0u);
        EXPECT_NE(r.hashes.back(), NET_STATE_HASH_BASIS) << "ghosts arrived through the preset";
        // Seeking back and forward equals straight play.
        for (u32 k : {300u, 7u, 163u, 399u, 250u, 0u}) {
            const f32 t = (f32)((f64)(clip->tick_marks[k].frame_time - clip->tick_marks[0].frame_time) * 1e-6);
            netcode_playback_seek(p, t);
            netcode_playback_step(p, 0);
            EXPECT_EQ(net_client_state_hash(p->client), r.hashes[k]) << "mark " << k;
        }
        EXPECT_EQ(netcode_playback_time(p), 0.0f);
        netcode_playback_step(p, 1000);
        EXPECT_EQ(netcode_playback_time(p), netcode_playback_duration(p)) << "the end stops at the last mark";
        EXPECT_EQ(net_client_state_hash(p->client), r.hashes.back());
        netcode_playback_end(p);
        ecs_world_destroy(world);
    }
    cwd.leave();
}

TEST(NetReplay, a_recorded_hell_session_plays_back_from_its_file_equal_to_the_live_client_at_every_mark) {
    golden(1024, 24);
}

TEST(NetReplay, keyframes_built_over_several_frames_play_back_equal_to_the_live_client) {
    golden(10000, 160);
}

TEST(NetReplay, the_recorder_refuses_a_second_recording_keeps_whole_segments_and_records_in_memory_without_a_file) {
    TestTempCwd cwd;
    cwd.enter("qv_recorder");
    TestLogCapture log;
    NetcodeRecordDesc desc = {1.0f, 0.25f, "missing/dir/x.qvrp"};
    Recorded r(150, desc);
    ASSERT_NE(r.recorder, nullptr);
    u32 named = 0;
    for (const auto& l : log.lines)
        named += l.message.find("missing/dir/x.qvrp cannot be written; recording in memory only") != std::string::npos;
    EXPECT_EQ(named, 1u);
    NetcodeRecordDesc again = {};
    EXPECT_EQ(netcode_record_begin(r.live->c, &again, &r.live->alloc), nullptr);
    EXPECT_NE(log.last().find("netcode_record_begin: the client is already recorded"), std::string::npos);
    // 2.5 s at 0.25 s a segment with 1 s kept: the newest whole keyframe before the window and after.
    EXPECT_GE(r.recorder->segment_count, 4u);
    EXPECT_LE(r.recorder->segment_count, 6u);
    EXPECT_LE(r.recorder->segments[0].time, r.recorder->latest_time - 1000000);
    EXPECT_GT(r.recorder->segments[1].time, r.recorder->latest_time - 1000000);
    TestArena arena;
    NetcodeClip* last = netcode_clip_from_recorder(r.recorder, 0.3f, arena.get());
    ASSERT_NE(last, nullptr);
    EXPECT_LE(last->segment_count, 3u);
    // Trimmed segments lend their buffers to the next ones: what the recorder holds still plays as
    // the live client was, frame for frame.
    EXPECT_LE(r.recorder->spare_count, 4u);
    NetcodeClip* kept = netcode_clip_from_recorder(r.recorder, 0, arena.get());
    ASSERT_NE(kept, nullptr);
    EcsWorld* world = ecs_world_create_default();
    NetcodePlaybackDesc pd = {kept, world, 0};
    NetcodePlayback* p = netcode_playback_begin(&pd, arena.get());
    ASSERT_NE(p, nullptr);
    const u32 first_frame = (u32)r.hashes.size() - kept->tick_mark_count;
    EXPECT_EQ(net_client_state_hash(p->client), r.hashes[first_frame]);
    u32 wrong = 0;
    for (u32 k = 1; k < kept->tick_mark_count; k++) {
        netcode_playback_step(p, (f32)((f64)(kept->tick_marks[k].frame_time - kept->tick_marks[k - 1].frame_time) * 1e-6));
        wrong += net_client_state_hash(p->client) != r.hashes[first_frame + k];
    }
    EXPECT_EQ(wrong, 0u);
    netcode_playback_end(p);
    ecs_world_destroy(world);
    netcode_record_end(r.recorder);
    NetcodeRecorder* second = netcode_record_begin(r.live->c, &again, &r.live->alloc);
    EXPECT_NE(second, nullptr) << "ended, the client can be recorded again";
    netcode_record_end(second);
    cwd.leave();
}

}  // namespace

namespace {

// The recorder's clip of all it holds has a mark for every recorded frame.
void expect_every_mark(const NetcodeRecorder* recorder, u32 frames) {
    TestArena arena;
    NetcodeClip* clip = netcode_clip_from_recorder(recorder, 0, arena.get());
    ASSERT_NE(clip, nullptr);
    EXPECT_EQ(clip->tick_mark_count, frames);
}

// A client destroyed while it is recorded: the recorder keeps what it holds, streams it and ends
// without touching the client.
TEST(NetReplay, a_client_destroyed_while_recorded_leaves_a_recorder_that_still_ends) {
    TestTempCwd cwd;
    cwd.enter("qv_gone");
    NetcodeRecordDesc desc = {0, 0.5f, "gone.qvrp"};
    Recorded r(90, desc, 64, 6);
    netcode_client_destroy(r.live->c);
    r.live->c = nullptr;
    EXPECT_EQ(r.recorder->client, nullptr);
    EXPECT_EQ(r.recorder->stopped, 1u);
    expect_every_mark(r.recorder, 90);
    netcode_record_end(r.recorder);
    TestArena arena;
    NetcodeClip* file = netcode_clip_load("gone.qvrp", &k_server_registry, arena.get());
    ASSERT_NE(file, nullptr) << "streamed and named";
    EXPECT_GE(file->tick_mark_count, 1u);
    cwd.leave();
}

// What a component reader saw.
struct Seen {
    u32 id, spawn_tick, accept, calls;
    u32 words[4];
    u64 component, entity;
};

u32 read_body(const NetRpcContext* context, const u32* words, void* argument, u64 component) {
    Seen* s = (Seen*)argument;
    s->calls++;
    memcpy(s->words, words, sizeof s->words);
    s->component = component;
    s->entity = context->entity_of(context->user, s->id, s->spawn_tick);
    return s->accept;
}

// Reading a played clip's stored states: each state's tick (and any tick up to the next state's)
// hands that state to the reader with the client's ghost-to-entity mapping; a tick older than
// every stored state, a component the type lacks, a reader that refuses and a free id give 0.
TEST(NetReplay, playback_reads_hand_the_newest_stored_state_not_after_the_tick_to_the_reader) {
    NetcodeRecordDesc desc = {0, 0.5f, nullptr};
    Recorded r(200, desc, 64, 6);
    TestArena arena;
    NetcodeClip* clip = netcode_clip_from_recorder(r.recorder, 0, arena.get());
    ASSERT_NE(clip, nullptr);
    netcode_record_end(r.recorder);
    EcsWorld* world = ecs_world_create_default();
    NetcodePlaybackDesc pd = {clip, world, 0};
    NetcodePlayback* p = netcode_playback_begin(&pd, arena.get());
    ASSERT_NE(p, nullptr);
    netcode_playback_step(p, 1000);
    const NetcodeClient* c = p->client;
    u32 id = 1;
    while (id <= c->max_ghosts && c->slots[id].fill < 3) id++;
    ASSERT_LE(id, c->max_ghosts) << "a ghost with several stored states";
    const NetClientSlot* slot = &c->slots[id];
    const NetComponentReader body = {&net_server_test::k_body, read_body};
    const u32 n = c->types[slot->type].value_count;
    for (u32 k = 0; k < slot->fill; k++) {
        const u32 at = (slot->head + NET_CLIENT_RING - k) % NET_CLIENT_RING;
        const u32* state = slot->values + (u64)at * n;
        // The state's own tick, and the tick before the next newer state (or far past the newest).
        const u32 next = k ? slot->ticks[(at + 1) % NET_CLIENT_RING] - 1 : slot->ticks[at] + 100;
        for (u32 tick : {slot->ticks[at], next}) {
            Seen seen = {id, slot->spawn_tick, 1, 0, {}, 0, 0};
            ASSERT_EQ(netcode_playback_read(p, id, &body, tick, &seen), 1u) << "state " << k << " tick " << tick;
            EXPECT_EQ(memcmp(seen.words, state + c->types[slot->type].comp_first_value[0], 16), 0) << "state " << k;
            EXPECT_EQ(seen.component, c->types[slot->type].component_ids[0]);
            EXPECT_EQ(seen.entity, netcode_playback_entity(p, id));
        }
    }
    EXPECT_NE(netcode_playback_entity(p, id), 0u);
    const u32 oldest = slot->ticks[(slot->head + NET_CLIENT_RING - (slot->fill - 1)) % NET_CLIENT_RING];
    const NetComponentDesc other = {.name = "NetOther", .size = 4, .align = 4, .word_count = 1};
    const NetComponentReader elsewhere = {&other, read_body};
    u32 free_id = 1;
    while (free_id <= c->max_ghosts && c->slots[free_id].in_use) free_id++;
    struct Case {
        const char* what;
        u32 id, tick, accept;
        const NetComponentReader* reader;
    } refused[] = {
        {"older than every state", id, oldest - 1, 1, &body},
        {"a component the type lacks", id, oldest, 1, &elsewhere},
        {"a reader that refuses", id, oldest, 0, &body},
        {"a free id", free_id, oldest, 1, &body},
        {"id 0", 0, oldest, 1, &body},
    };
    for (const Case& k : refused) {
        Seen seen = {k.id, 0, k.accept, 0, {}, 0, 0};
        EXPECT_EQ(netcode_playback_read(p, k.id, k.reader, k.tick, &seen), 0u) << k.what;
        EXPECT_EQ(seen.calls, k.accept ? 0u : 1u) << k.what;
    }
    netcode_playback_end(p);
    ecs_world_destroy(world);
}

// A stream file that cannot take bytes (its temporary name is a link to /dev/full): one ERROR
// line, and the recording goes on in memory.
TEST(NetReplay, a_failed_stream_write_keeps_the_recording_in_memory) {
    TestTempCwd cwd;
    cwd.enter("qv_full");
    ASSERT_EQ(symlink("/dev/full", "full.qvrp.tmp"), 0);
    TestLogCapture log;
    NetcodeRecordDesc desc = {0, 0.5f, "full.qvrp"};
    Recorded r(200, desc);
    u32 failed = 0;
    for (const auto& l : log.lines)
        failed += l.message.find("netcode replay: the file write failed; the recording goes on in memory") !=
                  std::string::npos;
    EXPECT_EQ(failed, 1u);
    EXPECT_EQ(r.recorder->file, nullptr);
    EXPECT_EQ(r.recorder->stopped, 0u);
    expect_every_mark(r.recorder, 200);
    netcode_record_end(r.recorder);
    cwd.leave();
}

// A playback of a clip of one segment: a keyframe whose interpolation point is tick0 + frac0, and
// one mark a second later at tick1 + frac1. Null when the clip or the playback is refused.
NetcodePlayback* two_mark_playback(u32 tick0, f32 frac0, u32 tick1, f32 frac1, EcsWorld* world, Allocator* a,
                                   u64 time = 1000000) {
    Client source(&k_server_registry, 64);
    source.c->time.interp_tick = tick0;
    source.c->time.interp_frac = frac0;
    source.c->now_us = 0;
    NetBuf key = {};
    net_client_keyframe_write(source.c, &key, a);
    u8 mark[NET_CLIP_MARK_BYTES] = {NET_CLIP_EVENT_MARK};
    const f32 dt = 1.0f;
    memcpy(mark + 1, &dt, 4);
    memcpy(mark + 5, &time, 8);
    memcpy(mark + 13, &tick1, 4);
    memcpy(mark + 17, &frac1, 4);
    NetClipSegmentRecord seg = {0, key.data, key.length, 1, mark, sizeof mark};
    NetcodeClip* clip = net_clip_build(&k_server_registry, netcode_schema_hash(&k_server_registry), 60, 1, 64, 0,
                                       nullptr, nullptr, &seg, 1, a);
    if (!clip) return nullptr;
    NetcodePlaybackDesc pd = {clip, world, 0};
    return netcode_playback_begin(&pd, a);
}

// Between two marks the playback shows the point that far from the first to the second: when the
// recorded interpolation tick stepped back, a point between them too; a fraction no tick step
// reaches shows the first mark.
TEST(NetReplay, interpolation_between_marks_stays_between_them) {
    struct Case {
        const char* what;
        u32 tick0;
        f32 frac0;
        u32 tick1;
        f32 frac1;
        u32 want_tick;
        f32 want_frac;
    } cases[] = {
        {"forward", 10, 0.0f, 12, 0.0f, 11, 0.0f},
        {"one tick back", 10, 0.0f, 9, 0.0f, 9, 0.5f},
        {"back across the wrap", 1, 0.25f, 4294967294u, 0.25f, 4294967295u, 0.25f},
        {"a fraction of 1e30", 10, 0.25f, 11, 1e30f, 10, 0.25f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestArena arena;
        EcsWorld* world = ecs_world_create_default();
        NetcodePlayback* p = two_mark_playback(c.tick0, c.frac0, c.tick1, c.frac1, world, arena.get());
        ASSERT_NE(p, nullptr);
        netcode_playback_step(p, 0.5f);
        f32 f = -1;
        EXPECT_EQ(netcode_playback_tick(p, &f), c.want_tick);
        EXPECT_NEAR(f, c.want_frac, 1e-6);
        netcode_playback_end(p);
        ecs_world_destroy(world);
    }
}

// Halfway between a mark at tick 4294967295 (fraction 0.5) and the next at tick 1 (fraction 0.5)
// the playback shows tick 1, fraction 0: tick 0 is skipped.
TEST(NetReplay, interpolation_between_marks_skips_tick_0_when_ticks_wrap) {
    TestArena arena;
    EcsWorld* world = ecs_world_create_default();
    NetcodePlayback* p = two_mark_playback(4294967295u, 0.5f, 1, 0.5f, world, arena.get());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(netcode_playback_duration(p), 1.0f);
    netcode_playback_step(p, 0);
    f32 f = -1;
    EXPECT_EQ(netcode_playback_tick(p, &f), 4294967295u);
    EXPECT_EQ(f, 0.5f) << "a step of 0 runs no frame and shows the first mark";
    netcode_playback_step(p, 0.5f);
    EXPECT_EQ(netcode_playback_tick(p, &f), 1u);
    EXPECT_NEAR(f, 0.0f, 1e-6);
    netcode_playback_step(p, -3.0f);
    EXPECT_EQ(netcode_playback_time(p), 0.0f) << "a step back past the start seeks to 0";
    EXPECT_EQ(netcode_playback_tick(p, nullptr), 4294967295u);
    netcode_playback_end(p);
    ecs_world_destroy(world);
}

// A NaN step leaves the playback where it was and a NaN seek goes to the start: neither leaves a
// NaN time that every later step would keep.
TEST(NetReplay, nan_steps_and_seeks_leave_a_time_that_plays_on) {
    TestArena arena;
    EcsWorld* world = ecs_world_create_default();
    NetcodePlayback* p = two_mark_playback(10, 0.0f, 12, 0.0f, world, arena.get());
    ASSERT_NE(p, nullptr);
    const f32 nan = __builtin_nanf("");
    netcode_playback_step(p, 0.25f);
    netcode_playback_step(p, nan);
    EXPECT_EQ(netcode_playback_time(p), 0.25f) << "a NaN step does not move";
    netcode_playback_seek(p, nan);
    EXPECT_EQ(netcode_playback_time(p), 0.0f) << "a NaN seek goes to the start";
    netcode_playback_step(p, 1000);
    EXPECT_EQ(netcode_playback_time(p), netcode_playback_duration(p)) << "and plays on to the end";
    EXPECT_EQ(p->mark, 1u);
    netcode_playback_end(p);
    ecs_world_destroy(world);
}

// A step past the end plays the last mark however its time rounds as a float: 61.234567 s is
// 61.2345657 as one, more than the microsecond a mark is given short of it.
TEST(NetReplay, a_step_past_the_end_plays_the_last_mark) {
    for (u64 time : {1000000ull, 61234567ull}) {
        SCOPED_TRACE(time);
        TestArena arena;
        EcsWorld* world = ecs_world_create_default();
        NetcodePlayback* p = two_mark_playback(10, 0.0f, 12, 0.0f, world, arena.get(), time);
        ASSERT_NE(p, nullptr);
        netcode_playback_step(p, 1000);
        EXPECT_EQ(p->mark, 1u);
        EXPECT_EQ(p->client->now_us, time) << "the last mark's messages and clock were handed over";
        EXPECT_EQ(netcode_playback_tick(p, nullptr), 12u);
        EXPECT_EQ(netcode_playback_time(p), netcode_playback_duration(p));
        netcode_playback_end(p);
        ecs_world_destroy(world);
    }
}

}  // namespace
