// net_playback.cpp: playing a clip in a client of its own (see net_replay.h).
#include <math.h>
#include <string.h>

#include "engine/netcode/internal/net_alloc.h"
#include "engine/netcode/net_client.h"
#include "engine/netcode/net_replay.h"
#include "engine/netcode/net_time.h"
#include "lib/lane_barrier.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// Plays a recorded clip by feeding it to a client created for the purpose, so recorded messages go
// through that client's own receive steps. A seek restores the last keyframe at or before the
// wanted time, unless the state already held can simply play on. A step replays the marks up to
// its new time one by one, then applies the ghosts once, at a tick interpolated between two marks.
// The main lane alone moves mark, time and step count; barriers hand its plan to the other lanes.
#define NET_PLAYBACK_PHASES 14u  // the client's receive steps, without the final apply

// A thread without a lane context counts as the main lane, so playback also runs outside a lane
// scope.
static u32 main_lane() {
    ThreadContext* ctx = tctx_current();
    return !ctx || ctx->lane == 0;
}

static void lanes_meet() {
    if (tctx_current()) LANE_SYNC();
}

// Times count from the first mark: 5250000 in a clip starting at 5000000 gives 0.25 s. Subtracting
// before the conversion keeps the difference exact.
static f64 mark_seconds(const NetcodeClip* clip, u32 mark) {
    return (f64)(clip->tick_marks[mark].frame_time - clip->tick_marks[0].frame_time) * 1e-6;
}

f32 netcode_playback_duration(const NetcodePlayback* p) {
    return (f32)mark_seconds(p->clip, p->clip->tick_mark_count - 1);
}

// The clip's end in full precision: as a float it may fall short of the last mark's time. A NaN
// is the start, so that no later step keeps it.
static f64 clamp_time(const NetcodePlayback* p, f64 t) {
    const f64 d = mark_seconds(p->clip, p->clip->tick_mark_count - 1);
    return !(t > 0) ? 0 : t > d ? d : t;
}

void net_replay_seek_keyframe(NetcodePlayback* p, f32 seconds) {
    const NetcodeClip* clip = p->clip;
    // The extra microsecond absorbs rounding, so seeking to a mark's own time counts that mark as
    // reached.
    const f64 t = clamp_time(p, seconds), e = t + 0.000001;
    u32 pick = 0;
    for (u32 s = 0; s < clip->segment_count; s++)
        if (clip->segments[s].keyframe && mark_seconds(clip, clip->segments[s].first_mark) <= e) pick = s;
    const NetClipSegment* seg = &clip->segments[pick];
    // With keyframes at 0 and 10 s and the mark at 11 s, a seek to 12 s only sets the time and the
    // next step plays the marks between; a seek to 10.5 s reloads the 10 s keyframe, since applied
    // messages can't be undone.
    if (p->keyframe_loaded && p->mark >= seg->first_mark && mark_seconds(clip, p->mark) <= e) {
        p->time = t;
        return;
    }
    p->keyframe_loaded = net_client_keyframe_restore(p->client, seg->keyframe, seg->keyframe_length);
    if (!p->keyframe_loaded)
        QV_LOG_ERROR("netcode", "netcode playback: keyframe % is malformed; the ghosts are as they were", pick);
    // The position moves even when the restore failed; the cleared keyframe_loaded makes the next
    // seek try again.
    p->mark = seg->first_mark;
    p->interp_tick = clip->tick_marks[p->mark].interp_tick;
    p->interp_fraction = clip->tick_marks[p->mark].interp_fraction;
    p->time = t;
}

// Delivers what was recorded between this mark and the next but leaves p->mark alone; the caller
// advances it. The last mark has nothing after it.
void net_replay_apply_rpcs(NetcodePlayback* p, u32 mark) {
    const NetcodeClip* clip = p->clip;
    if (mark + 1 >= clip->tick_mark_count) return;
    const NetClipTickMark* next = &clip->tick_marks[mark + 1];
    const NetClipSegment* seg = &clip->segments[next->segment];
    // The messages after the mark: from its place in its own segment, or from the start of the next
    // segment's events when the next mark lies there.
    u64 at = clip->tick_marks[mark].segment == next->segment ? clip->tick_marks[mark].position : 0;
    while (at < next->position) {
        const u8* e = seg->events + at;
        if (e[0] != NET_CLIP_EVENT_MESSAGE) break;
        // The length is little-endian after the kind byte: 2C 01 00 00 is 300, so the next event
        // starts 305 bytes on.
        u32 n = e[1] | (u32)e[2] << 8 | (u32)e[3] << 16 | (u32)e[4] << 24;
        if (!net_client_receive(p->client, e + 5, n))
            QV_LOG_WARN("netcode", "netcode playback: a recorded RPC message was malformed");
        at += 5ull + n;
    }
    // The receive steps run with the recorded frame's length and clock, not those of the caller's
    // frame.
    p->client->dt = next->frame_dt;
    p->client->now_us = next->frame_time;
}

void netcode_playback_seek(NetcodePlayback* p, f32 seconds) {
    QV_ASSERTF(main_lane(), "netcode_playback_seek: main lane only");
    net_replay_seek_keyframe(p, seconds);
}

NetcodePlayback* netcode_playback_begin(const NetcodePlaybackDesc* desc, Allocator* alloc) {
    QV_ASSERTF(main_lane(), "netcode_playback_begin: main lane only");
    const NetcodeClip* clip = desc->clip;
    NetcodeClientDesc d = {};
    d.world = desc->world;
    d.registry = clip->registry;
    d.max_ghosts = clip->max_ghosts;
    d.tick_rate = clip->tick_rate;
    d.net_interval = clip->net_interval;
    d.alloc = alloc;
    NetcodeClient* c = netcode_client_create(&d);
    if (!c) return nullptr;
    if (clip->class_count) {
        // Built aside, so that on failure the client still owns its own codes when it is
        // destroyed.
        NetCodes codes = {};
        if (!net_codes_init_classes(&codes, clip->registry, clip->class_ids, clip->class_count, clip->class_lens,
                                    alloc)) {
            netcode_client_destroy(c);
            return nullptr;
        }
        net_codes_free(&c->codes, alloc);
        c->codes = codes;
        // Types are bound and the hash is taken only now, as both must follow the clip's classes.
        net_codes_bind_types(&c->codes, c->types, c->type_count);
        c->codes_hash = net_codes_hash(&c->codes);
    }
    c->playback = 1;
    NetcodePlayback* p = (NetcodePlayback*)net_alloc(alloc, sizeof(NetcodePlayback));
    // The clip is borrowed: it must outlive the playback, which reads it on every step and seek.
    p->clip = clip;
    p->alloc = alloc;
    p->client = c;
    net_replay_seek_keyframe(p, desc->start_seconds);
    return p;
}

// Between mark m and the next by the playback time; m's tick and fraction otherwise.
static void interpolate(NetcodePlayback* p) {
    const NetcodeClip* clip = p->clip;
    const NetClipTickMark* m = &clip->tick_marks[p->mark];
    p->interp_tick = m->interp_tick;
    p->interp_fraction = m->interp_fraction;
    const f64 tm = mark_seconds(clip, p->mark);
    if (p->mark + 1 >= clip->tick_mark_count || !(p->time > tm + 0.000001)) return;
    const NetClipTickMark* n = &clip->tick_marks[p->mark + 1];
    // Tick 0 means no tick, so there is nothing to interpolate from or to.
    if (!m->interp_tick || !n->interp_tick) return;
    const f64 tn = mark_seconds(clip, p->mark + 1);
    const f64 o = tn > tm ? (p->time - tm) / (tn - tm) : 0;
    const f64 d = net_tick_distance(n->interp_tick, m->interp_tick);
    // From tick 100 at 0.75 to tick 102 at 0.25, halfway: 0.75 + 0.5 * (2 + 0.25 - 0.75) = 1.5, so
    // tick 101 at 0.5. Using floor keeps the fraction from going negative when u does.
    const f64 u = m->interp_fraction + o * (d + n->interp_fraction - m->interp_fraction);
    const f64 whole = floor(u);
    // Marks whose ticks step back interpolate backwards; a point no i32 step reaches (a fraction
    // of a damaged file) keeps m's tick and fraction.
    if (!(whole > -2147483648.0 && whole < 2147483648.0)) return;
    p->interp_tick = net_tick_offset(m->interp_tick, (i32)whole);
    p->interp_fraction = (f32)(u - whole);
}

// Every lane of the scope must call this together. A negative dt plays backwards by way of a seek.
void netcode_playback_step(NetcodePlayback* p, f32 dt) {
    const NetcodeClip* clip = p->clip;
    if (main_lane()) {
        // A NaN frame time does not move the playback.
        const f64 target = clamp_time(p, p->time + (isnan(dt) ? 0.0 : (f64)dt)), e = target + 0.000001;
        if (e < mark_seconds(clip, p->mark)) net_replay_seek_keyframe(p, (f32)target);
        u32 n = 0;
        while (p->mark + n + 1 < clip->tick_mark_count && mark_seconds(clip, p->mark + n + 1) <= e) n++;
        // Shared so that all lanes run the same number of rounds; they read it past the barrier
        // below.
        p->steps = n;
        p->time = target;
    }
    lanes_meet();
    for (u32 i = 0; i < p->steps; i++) {
        if (main_lane()) {
            net_replay_apply_rpcs(p, p->mark);
            p->mark++;
        }
        // Stops short of the final apply, so passing several marks in one step writes the entities
        // only once, below.
        net_phase_run(p->client->phases, NET_PLAYBACK_PHASES, &p->client->times[1]);
    }
    if (main_lane()) {
        interpolate(p);
        // Set after the receive steps and before the apply list is built, so the playback's tick
        // is the one in force.
        p->client->time.interp_tick = p->interp_tick;
        p->client->time.interp_frac = p->interp_fraction;
        net_client_apply_list(p->client);
        p->client->frame++;
    }
    // The other lanes may start on the list only when the main lane has finished it.
    lanes_meet();
    ThreadContext* ctx = tctx_current();
    net_client_apply(p->client, ctx ? ctx->lane : 0, ctx ? ctx->lanes : 1);
    lanes_meet();
}

void netcode_playback_end(NetcodePlayback* p) {
    QV_ASSERTF(main_lane(), "netcode_playback_end: main lane only");
    if (!p) return;
    // The clip stays with the caller; only the client and this record are released.
    netcode_client_destroy(p->client);
    net_free(p->alloc, p);
}

f32 netcode_playback_time(const NetcodePlayback* p) {
    return (f32)p->time;
}

u32 netcode_playback_tick(const NetcodePlayback* p, f32* fraction) {
    if (fraction) *fraction = p->interp_fraction;
    return p->interp_tick;
}

u64 netcode_playback_entity(const NetcodePlayback* p, u32 id) {
    return netcode_client_ghost_entity(p->client, id);
}

u32 netcode_playback_read(NetcodePlayback* p, u32 id, const NetComponentReader* reader, u32 tick, void* user) {
    NetcodeClient* c = p->client;
    // Ghost ids run from 1 to max_ghosts inclusive; 0 is no ghost.
    if (id == 0 || id > c->max_ghosts || !c->slots[id].in_use) return 0;
    const u32* words = net_client_ring_at_or_before(c, &c->slots[id], tick, nullptr);
    return words && net_client_read_component(c, id, words, reader, user) ? 1 : 0;
}
