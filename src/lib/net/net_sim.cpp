// net_sim.cpp: the link simulator: per-direction timing wheels, the loss, rate and delay models,
// the presets and the typed-text profile reader.
#include "lib/net/net_sim.h"

#include <string.h>

#include "lib/data/qvtext.h"
#include "lib/memory.h"
#include "lib/type_desc.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// ---- Presets ----

namespace {

// Holds datagrams between a push and a pop to imitate a poor link, with time passed in by the
// caller. A push runs the loss and rate models, gives each copy a due time and files it in a wheel
// of 1 ms buckets, or in an overflow list if it is too far ahead; a pop moves the wheel's base
// towards now and hands out the earliest node due. Both directions share one random generator and
// one list of recycled nodes. Profiles come from constant tables or text, and the socket wrapper
// runs the same push and pop around another socket.
constexpr NetSimDir sim_dir(u32 lag, u32 jitter = 0, u32 loss = 0) {
    NetSimDir d = {};
    d.lag_ms = lag;
    d.jitter_ms = jitter;
    d.loss_ppm = loss;
    return d;
}

// Takes a direction by value and returns it with the two-state loss added, so these helpers nest
// inside constant initialisers.
constexpr NetSimDir sim_burst(NetSimDir d, u32 enter, u32 leave, u32 loss) {
    d.ge_enter_bad_ppm = enter;
    d.ge_leave_bad_ppm = leave;
    d.ge_loss_bad_ppm = loss;
    return d;
}

constexpr NetSimDir sim_reorder(NetSimDir d, u32 ppm, u32 ms) {
    d.reorder_ppm = ppm;
    d.reorder_ms = ms;
    return d;
}

constexpr NetSimDir sim_rate(NetSimDir d, u32 bytes_per_s, u32 queue) {
    d.rate_bytes_per_s = bytes_per_s;
    d.rate_queue_bytes = queue;
    return d;
}

constexpr NetSimDir sim_dup(NetSimDir d, u32 dup_ppm, u32 bitflip_ppm = 0) {
    d.dup_ppm = dup_ppm;
    d.bitflip_ppm = bitflip_ppm;
    return d;
}

constexpr NetSimDir sim_drop_every(NetSimDir d, u32 n) {
    d.drop_every_n = n;
    return d;
}

constexpr NetSimDir sim_bitflip(NetSimDir d, u32 ppm) {
    d.bitflip_ppm = ppm;
    return d;
}

constexpr NetSimProfile sim_profile(NetSimDir send, NetSimDir recv, u32 mtu = 0) {
    return NetSimProfile{send, recv, mtu};
}

// The MTU still limits only the recv direction, though both directions get the same settings.
constexpr NetSimProfile sim_same(NetSimDir d, u32 mtu = 0) {
    return NetSimProfile{d, d, mtu};
}

// 100 ms lag with up to 50 ms jitter, 10% loss, 5% held back by up to 50 ms, 2% duplicated and
// 0.5% with a flipped bit; the last preset adds burst loss and a rate limit to it for sending.
constexpr NetSimDir k_hell_recv = sim_dup(sim_reorder(sim_dir(100, 50, 100000), 50000, 50), 20000, 5000);

// Entry i belongs to name i in the table below, so both must change together. Entry 0 has to stay
// all zeros, as lookups with a bad index fall back to it. Lag is one way: "lag300" is 150 ms in
// each direction.
const NetSimProfile k_presets[NET_SIM_PRESETS] = {
    sim_same(sim_dir(0)),
    sim_profile(sim_dir(1), sim_dir(0)),
    sim_profile(sim_dir(20, 3, 2000), sim_dir(20, 3)),
    sim_profile(sim_burst(sim_dir(15, 15, 10000), 2000, 200000, 500000), sim_dir(15, 15, 10000)),
    sim_profile(sim_rate(sim_reorder(sim_dir(60, 40, 20000), 10000, 30), 1000000, 64000), sim_dir(60, 40, 20000), 1350),
    sim_same(sim_dir(25, 0, 50000)),
    sim_same(sim_dir(25, 0, 200000)),
    sim_same(sim_burst(sim_dir(30), 20000, 250000, 800000)),
    sim_same(sim_dir(150)),
    sim_same(sim_dir(30, 60)),
    sim_same(sim_reorder(sim_dir(20), 200000, 40)),
    sim_same(sim_dup(sim_dir(20), 200000)),
    sim_same(sim_drop_every(sim_dir(20), 7)),
    sim_same(sim_dir(10), 1280),
    sim_same(sim_bitflip(sim_dir(10), 50000)),
    sim_same(sim_rate(sim_dir(30), 32000, 16000)),
    sim_profile(sim_rate(sim_burst(k_hell_recv, 10000, 300000, 700000), 250000, 32000), k_hell_recv, 1280),
};

const char* const k_preset_names[NET_SIM_PRESETS] = {
    "none",   "lan",     "broadband", "wifi",  "mobile",  "loss5",   "loss20",   "bursts", "lag300",
    "jitter", "reorder", "duplicate", "drop7", "mtu1280", "bitflip", "rate256k", "hell",
};

// ---- Reflection ----

const FieldDesc k_dir_fields[] = {
    FIELD_DESC(NetSimDir, lag_ms, FIELD_TYPE_U32),           FIELD_DESC(NetSimDir, jitter_ms, FIELD_TYPE_U32),
    FIELD_DESC(NetSimDir, loss_ppm, FIELD_TYPE_U32),         FIELD_DESC(NetSimDir, ge_enter_bad_ppm, FIELD_TYPE_U32),
    FIELD_DESC(NetSimDir, ge_leave_bad_ppm, FIELD_TYPE_U32), FIELD_DESC(NetSimDir, ge_loss_bad_ppm, FIELD_TYPE_U32),
    FIELD_DESC(NetSimDir, reorder_ppm, FIELD_TYPE_U32),      FIELD_DESC(NetSimDir, reorder_ms, FIELD_TYPE_U32),
    FIELD_DESC(NetSimDir, dup_ppm, FIELD_TYPE_U32),          FIELD_DESC(NetSimDir, drop_every_n, FIELD_TYPE_U32),
    FIELD_DESC(NetSimDir, bitflip_ppm, FIELD_TYPE_U32),      FIELD_DESC(NetSimDir, rate_bytes_per_s, FIELD_TYPE_U32),
    FIELD_DESC(NetSimDir, rate_queue_bytes, FIELD_TYPE_U32),
};
const TypeDesc k_dir_type = {"NetSimDir",
                             sizeof(NetSimDir),
                             alignof(NetSimDir),
                             QV_ARRAY_COUNT(k_dir_fields),
                             1,
                             k_dir_fields,
                             type_name_hash64("NetSimDir"),
                             nullptr};

// The pointer to k_dir_type describes the nested struct, which makes the thirteen settings
// reachable under both "send" and "recv".
constexpr FieldDesc sim_struct_field(const char* name, u32 offset) {
    FieldDesc f = field_desc(name, FIELD_TYPE_STRUCT, offset, sizeof(NetSimDir), &k_dir_type);
    return f;
}

const FieldDesc k_profile_fields[] = {
    sim_struct_field("send", __builtin_offsetof(NetSimProfile, send)),
    sim_struct_field("recv", __builtin_offsetof(NetSimProfile, recv)),
    FIELD_DESC(NetSimProfile, recv_mtu, FIELD_TYPE_U32),
};
const TypeDesc k_profile_type = {"NetSimProfile",
                                 sizeof(NetSimProfile),
                                 alignof(NetSimProfile),
                                 QV_ARRAY_COUNT(k_profile_fields),
                                 1,
                                 k_profile_fields,
                                 type_name_hash64("NetSimProfile"),
                                 nullptr};

}  // namespace

const TypeDesc* net_sim_profile_type() {
    return &k_profile_type;
}

const NetSimProfile* net_sim_profile(i32 index) {
    return &k_presets[index >= 0 && index < (i32)NET_SIM_PRESETS ? index : 0];
}

const char* net_sim_profile_name(i32 index) {
    return k_preset_names[index >= 0 && index < (i32)NET_SIM_PRESETS ? index : 0];
}

void net_sim_profile_copy(NetSimProfile* destination, const NetSimProfile* source) {
    memcpy(destination, source, sizeof *destination);
}

// Comparing bytes is exact here because the profile is 27 u32 values in 108 bytes, with no padding
// that could differ.
i32 net_sim_profile_find(const NetSimProfile* profile, u32* out_index) {
    for (u32 i = 0; i < NET_SIM_PRESETS; i++)
        if (memcmp(profile, &k_presets[i], sizeof *profile) == 0) {
            *out_index = i;
            return 1;
        }
    return 0;
}

i32 net_sim_profile_by_name(const char* name, u32* out_index) {
    // A null name ends the loop before the first comparison and gives 0.
    for (u32 i = 0; name && i < NET_SIM_PRESETS; i++)
        if (strcmp(name, k_preset_names[i]) == 0) {
            *out_index = i;
            return 1;
        }
    return 0;
}

// Any nonzero field makes this 0, even one without effect alone, such as reorder_ms without
// reorder_ppm.
i32 net_sim_profile_is_none(const NetSimProfile* profile) {
    static const NetSimProfile zero = {};
    return memcmp(profile, &zero, sizeof zero) == 0;
}

// ---- Profile text ----

static i32 sim_is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// Every line of the body is blank, a struct line ("send", "recv") alone, or a field name and one
// decimal number that fits 32 bits: the typed-text reader would wrap a larger number and leave a
// field that is not a number at zero, so those are refused here with the line named.
static i32 sim_body_lines_ok(const char* text, u32 at, u32 length, u32 line_number) {
    while (at < length) {
        u32 end = at;
        while (end < length && text[end] != '\n') end++;
        u32 p = at, tokens = 0;
        const char* value = nullptr;
        u32 value_len = 0;
        while (p < end) {
            while (p < end && sim_is_blank(text[p])) p++;
            if (p == end) break;
            u32 start = p;
            while (p < end && !sim_is_blank(text[p])) p++;
            // Counting goes on past the second word so that a third one is noticed below.
            if (++tokens == 2) {
                value = text + start;
                value_len = p - start;
            }
        }
        if (tokens > 2) {
            QV_LOG_ERROR("net", "net_sim: profile line % holds more than a name and a value", line_number);
            return 0;
        }
        if (value) {
            u64 v = 0;
            u32 i = 0;
            // The bound on v is tested before each digit, so v cannot overflow 64 bits however
            // long the text is. "4294967296" uses up all ten digits and is refused for its size;
            // one more digit stops the loop early and is refused because i falls short of
            // value_len.
            for (; i < value_len && value[i] >= '0' && value[i] <= '9' && v <= 0xFFFFFFFFull; i++)
                v = v * 10 + (u64)(value[i] - '0');
            if (i != value_len || v > 0xFFFFFFFFull) {
                QV_LOG_ERROR("net", "net_sim: profile line %: the value is not a number from 0 to 4294967295",
                             line_number);
                return 0;
            }
        }
        at = end < length ? end + 1 : end;
        line_number++;
    }
    return 1;
}

i32 net_sim_profile_parse(NetSimProfile* profile, const char* text, u32 length) {
    u32 at = 0, line = 1;
    i32 found = 0;
    while (at < length && !found) {
        u32 end = at;
        while (end < length && text[end] != '\n') end++;
        // The marker line itself is skipped: at and line then refer to the first line of the body.
        found = end - at >= 3 && memcmp(text + at, "---", 3) == 0;
        at = end < length ? end + 1 : end;
        line++;
    }
    // The strict check has to come before the reader, which would accept wrapped or non-numeric
    // values.
    if (!found || !sim_body_lines_ok(text, at, length, line)) return 0;
    // Parsing fills a zeroed scratch profile, so the returns on failure leave the caller's profile
    // untouched. The ranges record which bytes the text set.
    NetSimProfile read = {};
    FieldRange items[64];
    FieldRangeList ranges = {};
    ranges.items = items;
    ranges.capacity = ranges.max_capacity = QV_ARRAY_COUNT(items);
    // The cursor counts lines from 0. With the marker on the first line, line is 2, the cursor
    // starts at 1, and the message below adds 1 again.
    QvtextCursor cursor = {text, length, at, line - 1};
    i32 error = 0;
    qvtext_parse_body(&cursor, &k_profile_type, &read, nullptr, &ranges, &error);
    if (error) return 0;
    // The reader may stop at a line it cannot match without setting an error, so anything but
    // blanks after its position is refused.
    for (u32 p = cursor.position; p < length; p++)
        if (!sim_is_blank(text[p]) && text[p] != '\n') {
            QV_LOG_ERROR("net", "net_sim: profile line % names no field of NetSimProfile (or is out of order)",
                         cursor.line + 1);
            return 0;
        }
    for (u32 i = 0; i < ranges.count; i++) {
        const FieldRange& r = items[i];
        // Copying only the recorded ranges keeps the caller's values in fields the text left out.
        // The sum is made in 64 bits so it cannot wrap past the bounds test.
        if ((u64)r.offset + r.size <= sizeof read) memcpy((u8*)profile + r.offset, (const u8*)&read + r.offset, r.size);
    }
    return 1;
}

// ---- Simulator ----

static void* sim_alloc(NetSim* sim, u64 size) {
    return sim->allocator->alloc(sim->allocator->user, size, 16, 1);
}

static void sim_free(NetSim* sim, void* p) {
    // With an allocator that has no free function this does nothing, and the memory stays with the
    // allocator.
    if (p && sim->allocator->free) sim->allocator->free(sim->allocator->user, p);
}

void net_sim_create(NetSim* sim, const NetSimProfile* profile, u64 seed, Allocator* allocator) {
    // Clearing gives client orientation, empty counters and no recycled nodes. Earlier contents
    // are not freed, so a simulator in use must be destroyed first.
    memset(sim, 0, sizeof *sim);
    net_sim_profile_copy(&sim->profile, profile);
    pcg32_seed(&sim->rng, seed, NET_SIM_STREAM);
    sim->allocator = allocator;
    for (NetSimWheel& w : sim->dir) {
        w.head = (NetSimNode**)sim_alloc(sim, sizeof(NetSimNode*) * NET_SIM_WHEEL);
        w.tail = (NetSimNode**)sim_alloc(sim, sizeof(NetSimNode*) * NET_SIM_WHEEL);
        w.base_ms = NET_SIM_NONE;
    }
}

static void sim_free_list(NetSim* sim, NetSimNode* n) {
    while (n) {
        // The link is read before its node is freed.
        NetSimNode* next = n->next;
        sim_free(sim, n);
        n = next;
    }
}

void net_sim_destroy(NetSim* sim) {
    // A destroyed or zeroed simulator has no allocator, which makes a second destroy do nothing.
    if (!sim->allocator) return;
    for (NetSimWheel& w : sim->dir) {
        for (u32 b = 0; w.head && b < NET_SIM_WHEEL; b++) sim_free_list(sim, w.head[b]);
        sim_free_list(sim, w.overflow);
        sim_free(sim, w.head);
        sim_free(sim, w.tail);
    }
    // Nodes already popped wait here for reuse and are given back only now, so memory stays at its
    // peak until then.
    sim_free_list(sim, sim->free_nodes);
    memset(sim, 0, sizeof *sim);
}

static NetSimNode* sim_copy_node(NetSim* sim, const NetSimNode* n) {
    NetSimNode* c = (NetSimNode*)sim_alloc(sim, sizeof(NetSimNode));
    memcpy(c, n, sizeof *c);
    // The copied link still points into the source list and must be cut.
    c->next = nullptr;
    return c;
}

void net_sim_move(NetSim* to, NetSim* from, Allocator* allocator) {
    *to = *from;
    // The struct copy carried over settings, random state, counters and wheel times, but its
    // pointers still belong to `from`. The allocator is replaced before the first allocation, and
    // the recycled nodes are left for `from` to free.
    to->allocator = allocator;
    to->free_nodes = nullptr;
    for (u32 d = 0; d < 2; d++) {
        NetSimWheel* w = &to->dir[d];
        const NetSimWheel* old = &from->dir[d];
        w->head = (NetSimNode**)sim_alloc(to, sizeof(NetSimNode*) * NET_SIM_WHEEL);
        w->tail = (NetSimNode**)sim_alloc(to, sizeof(NetSimNode*) * NET_SIM_WHEEL);
        // Same buckets, same order within each: ties keep leaving as they were offered.
        for (u32 b = 0; b < NET_SIM_WHEEL; b++) {
            for (const NetSimNode* n = old->head[b]; n; n = n->next) {
                NetSimNode* c = sim_copy_node(to, n);
                if (w->tail[b])
                    w->tail[b]->next = c;
                else
                    w->head[b] = c;
                w->tail[b] = c;
            }
        }
        // Writing through a pointer to the last link appends each copy, which keeps the overflow
        // list in its old order.
        NetSimNode** link = &w->overflow;
        *link = nullptr;
        for (const NetSimNode* n = old->overflow; n; n = n->next) {
            *link = sim_copy_node(to, n);
            link = &(*link)->next;
        }
    }
    net_sim_destroy(from);
}

static i32 sim_chance(NetSim* sim, u32 ppm) {
    // A setting of 0 draws no random number, so switching a feature off does not use up the
    // sequence. Otherwise 50000 ppm hits for the remainders 0 to 49999, about 5%.
    if (!ppm) return 0;
    return pcg32_next(&sim->rng) % 1000000u < ppm;
}

// Files a node by its due millisecond. From base 1000, a node due at 5095 ms is 4095 ahead and
// goes to bucket 999, while one due at 5096 goes to overflow.
static void sim_wheel_insert(NetSimWheel* w, NetSimNode* n) {
    u64 t = n->due_us / 1000;
    if (w->base_ms == NET_SIM_NONE) w->base_ms = t;
    // A node due before the base joins the current bucket; the base has left its own bucket behind
    // and would not reach it until a full turn later. This also keeps the subtraction below from
    // wrapping.
    if (t < w->base_ms) t = w->base_ms;
    n->next = nullptr;
    if (t - w->base_ms < NET_SIM_WHEEL) {
        u32 b = (u32)(t % NET_SIM_WHEEL);
        if (w->tail[b])
            w->tail[b]->next = n;
        else
            w->head[b] = n;
        w->tail[b] = n;
    } else {
        // Added at the front, so the overflow list is in no order of time.
        n->next = w->overflow;
        w->overflow = n;
    }
    // Counts wheel and overflow nodes together, which keeps pop advancing while all that is left
    // lies in overflow.
    w->held++;
}

void net_sim_push(NetSim* sim, u32 direction, u64 now, const OsNetAddress* peer, const u8* data, u32 length) {
    NetSimWheel* w = &sim->dir[direction & 1];
    NetSimCounters* c = &sim->counters[direction & 1];
    c->offered++;
    // With nothing held every bucket is empty, so the base can jump to now and spare pop a walk
    // through the idle time.
    if (!w->held) w->base_ms = now / 1000;
    // Client output and server input both travel from client to server and use `send`; the other
    // two combinations use `recv`.
    const bool use_send = (direction == NET_SIM_IN) == (sim->orientation == 1);
    const NetSimDir* s = use_send ? &sim->profile.send : &sim->profile.recv;
    // The fixed limit is the size of a node's buffer. Refusal comes before the models, so an
    // oversized datagram uses no random draw and does not count towards the periodic drop.
    if (length > NET_SIM_MAX_DATAGRAM || (!use_send && sim->profile.recv_mtu && length > sim->profile.recv_mtu)) {
        c->too_big++;
        return;
    }
    w->drop_counter++;
    // With drop_every_n at 7, the 7th, 14th and 21st datagrams counted are lost.
    if (s->drop_every_n && w->drop_counter % s->drop_every_n == 0) {
        c->lost++;
        return;
    }
    // The state may change first, then decides the loss. In "bursts" a datagram enters the bad
    // state with 2% and leaves it with 25%, so a burst lasts about four datagrams, each lost with
    // 80%. Survivors still face the plain loss below.
    if (s->ge_enter_bad_ppm) {
        if (w->bad_state)
            w->bad_state = !sim_chance(sim, s->ge_leave_bad_ppm);
        else
            w->bad_state = sim_chance(sim, s->ge_enter_bad_ppm);
        if (w->bad_state && sim_chance(sim, s->ge_loss_bad_ppm)) {
            c->lost++;
            return;
        }
    }
    if (sim_chance(sim, s->loss_ppm)) {
        c->lost++;
        return;
    }
    u64 leave = now;
    if (s->rate_bytes_per_s) {
        const u64 rate = s->rate_bytes_per_s;
        if (w->link_free_us > now) {
            // Converts the time the link is still busy into bytes queued. At 32000 bytes/s, 400000
            // µs are 12800 bytes, so 1000 more fit a queue of 16000; at 500000 µs the queue is
            // full and they are refused. An idle link skips this test.
            u64 waiting = (w->link_free_us - now) * rate / 1000000u;
            // A datagram the queue refuses never reaches the link, so it takes none of its time.
            if (waiting + length > s->rate_queue_bytes) {
                c->rate_dropped++;
                return;
            }
            leave = w->link_free_us;
        }
        // The next datagram can leave once this one has been sent: 1000 bytes at 32000 bytes/s
        // occupy the link for 31250 µs.
        w->link_free_us = leave + (u64)length * 1000000u / rate;
    }
    u32 copies = 1;
    if (sim_chance(sim, s->dup_ppm)) {
        copies = 2;
        c->duplicated++;
    }
    // Both copies start from the same leave time, so a duplicate takes no link time, but each
    // draws its own jitter, hold-back and bit flip.
    for (u32 k = 0; k < copies; k++) {
        u64 due = leave + (u64)s->lag_ms * 1000u;
        if (s->jitter_ms) due += pcg32_next(&sim->rng) % ((u64)s->jitter_ms * 1000u + 1);
        // Jitter alone must not reorder: if the previous datagram is due at 50 ms and this one
        // drew 40 ms, it is raised to 50.
        if (due < w->last_due_us) due = w->last_due_us;
        w->last_due_us = due;
        // The hold-back is added after last_due_us was stored, so later datagrams can overtake
        // this one instead of waiting behind it. Testing reorder_ms first keeps the modulus from
        // being zero.
        if (s->reorder_ms && s->reorder_ppm && sim_chance(sim, s->reorder_ppm)) {
            due += pcg32_next(&sim->rng) % ((u64)s->reorder_ms * 1000u) + 1;
            c->reordered++;
        }
        NetSimNode* n = sim->free_nodes;
        if (n)
            sim->free_nodes = n->next;
        else
            n = (NetSimNode*)sim_alloc(sim, sizeof(NetSimNode));
        n->due_us = due;
        n->order = w->offered++;
        n->peer = *peer;
        n->length = length;
        if (length) memcpy(n->data, data, length);
        if (s->bitflip_ppm && sim_chance(sim, s->bitflip_ppm) && length > 0) {
            // Picks one bit of the whole payload: bit 13 is bit 5 of byte 1. Only the node's copy
            // changes, not the caller's data.
            u32 bit = pcg32_next(&sim->rng) % (length * 8u);
            n->data[bit / 8] ^= (u8)(1u << (bit % 8));
            c->bit_flipped++;
        }
        sim_wheel_insert(w, n);
    }
}

// Moves every overflow node back through insertion (those still far ahead return to the list).
static void sim_rebucket(NetSimWheel* w) {
    // The list is detached first because insertion may put nodes back on it.
    NetSimNode* n = w->overflow;
    w->overflow = nullptr;
    while (n) {
        NetSimNode* next = n->next;
        // Cancels the increment made by the insertion, as the node was counted already.
        w->held--;
        sim_wheel_insert(w, n);
        n = next;
    }
}

u32 net_sim_pop(NetSim* sim, u32 direction, u64 now, OsNetAddress* peer, u8* buffer, u32 capacity) {
    NetSimWheel* w = &sim->dir[direction & 1];
    const u64 now_ms = now / 1000;
    while (w->held) {
        const u32 b = (u32)(w->base_ms % NET_SIM_WHEEL);
        if (!w->head[b]) {
            // The base stops at the current millisecond; going further would pass buckets that
            // datagrams may still enter.
            if (w->base_ms >= now_ms) return 0;
            w->base_ms++;
            // An overflow node was at least 4096 ms ahead when filed, so a check every 256 ms
            // brings it into the wheel long before it is due.
            if (w->base_ms % NET_SIM_REBUCKET_MS == 0 && w->overflow) sim_rebucket(w);
            continue;
        }
        // A bucket is kept in order of insertion, not by microsecond, so all of it is searched,
        // remembering the node before the best one for unlinking.
        NetSimNode *best = nullptr, *best_prev = nullptr, *prev = nullptr;
        for (NetSimNode* n = w->head[b]; n; prev = n, n = n->next)
            // Equal due times leave in offer order: a node that waited in the overflow list joins
            // its bucket after ones offered later.
            if (n->due_us <= now &&
                (!best || n->due_us < best->due_us || (n->due_us == best->due_us && n->order < best->order))) {
                best = n;
                best_prev = prev;
            }
        // Everything in this bucket is due later within its millisecond, and later buckets are
        // later still. The base stays for the next call.
        if (!best) return 0;
        if (best_prev)
            best_prev->next = best->next;
        else
            w->head[b] = best->next;
        // When the last node leaves, the tail moves back, or becomes null for an empty bucket,
        // which insertion takes as the sign to set the head.
        if (w->tail[b] == best) w->tail[b] = best_prev;
        w->held--;
        sim->counters[direction & 1].delivered++;
        // The node is recycled before it is read; its bytes stay intact, since only a push takes
        // nodes from this list.
        best->next = sim->free_nodes;
        sim->free_nodes = best;
        // A datagram too long for the buffer is dropped here, and the loop goes on to the next one
        // due.
        if (best->length <= capacity) {
            *peer = best->peer;
            if (best->length) memcpy(buffer, best->data, best->length);
            return best->length;
        }
    }
    return 0;
}

u64 net_sim_next_due(const NetSim* sim, u32 direction) {
    const NetSimWheel* w = &sim->dir[direction & 1];
    if (!w->held) return NET_SIM_NONE;
    u64 best = NET_SIM_NONE;
    // The overflow list is unsorted and needs a full scan; its earliest time then bounds the walk
    // over the wheel.
    for (const NetSimNode* n = w->overflow; n; n = n->next)
        if (n->due_us < best) best = n->due_us;
    for (u32 i = 0; i < NET_SIM_WHEEL; i++) {
        const u64 ms = w->base_ms + i;
        // Buckets are visited in order of time, so once one starts after the best time found, no
        // later one can improve it.
        if (best != NET_SIM_NONE && ms * 1000 > best) break;
        for (const NetSimNode* n = w->head[ms % NET_SIM_WHEEL]; n; n = n->next)
            if (n->due_us < best) best = n->due_us;
    }
    return best;
}

// ---- Simulated socket ----

// One record, or each datagram of a segmented run.
static void sim_push_run(NetSim* sim, u32 direction, u64 now, const NetDatagram* r) {
    // A run of 3000 bytes with segments of 1200 becomes datagrams of 1200, 1200 and 600. A segment
    // size of 0, or one not below the length, means a single datagram.
    const u32 seg = r->segment_size && r->segment_size < r->length ? r->segment_size : r->length;
    // An empty record needs its own push, because the loop below runs zero times for it.
    if (!r->length) net_sim_push(sim, direction, now, &r->peer, r->data, 0);
    for (u32 at = 0; at < r->length; at += seg)
        net_sim_push(sim, direction, now, &r->peer, r->data + at, r->length - at < seg ? r->length - at : seg);
}

// Everything the inner socket holds goes in as incoming; outgoing datagrams now due go out.
static void sim_socket_pump(NetSimSocket* w) {
    // The time is read once, so all datagrams moved in this pass share it.
    const u64 now = *w->clock;
    if (w->inner.recv) {
        // A socket that merges datagrams wants records of its own receive size (64 KiB): the
        // same buffer then holds fewer of them, each run cut back into its datagrams on the way in.
        const u32 size = w->inner.receive_size > NET_SIM_MAX_DATAGRAM ? w->inner.receive_size : NET_SIM_MAX_DATAGRAM;
        QV_ASSERTF(size <= sizeof w->buffer, "net_sim_socket: receive records of % bytes do not fit", size);
        // Since size is at least 2048, count cannot exceed the number of records.
        const u32 count = (u32)(sizeof w->buffer / size);
        for (;;) {
            for (u32 i = 0; i < count; i++) {
                w->records[i] = {};
                w->records[i].data = &w->buffer[0][0] + (u64)i * size;
                w->records[i].capacity = size;
            }
            u32 n = w->inner.recv(w->inner.context, w->records, count);
            for (u32 i = 0; i < n; i++) sim_push_run(w->sim, NET_SIM_IN, now, &w->records[i]);
            // A batch that is not full means the inner socket has no more to give.
            if (n < count) break;
        }
    }
    // The records and buffer can be reused for output because the incoming bytes have been copied
    // into nodes.
    for (;;) {
        u32 n = 0;
        while (n < NET_SOCKET_BATCH) {
            NetDatagram* r = &w->records[n];
            *r = {};
            r->data = w->buffer[n];
            r->length = net_sim_pop(w->sim, NET_SIM_OUT, now, &r->peer, r->data, NET_SIM_MAX_DATAGRAM);
            if (!r->length) break;  // nothing due (an empty datagram ends the batch as well)
            r->capacity = r->length;
            n++;
        }
        if (n && w->inner.send) w->inner.send(w->inner.context, w->records, n);
        // A full batch may have left more datagrams due, so another round follows.
        if (n < NET_SOCKET_BATCH) break;
    }
}

static u32 sim_socket_recv(void* context, NetDatagram* records, u32 count) {
    NetSimSocket* w = (NetSimSocket*)context;
    // Pumping first lets a datagram that arrived just now, and has no delay, be returned by this
    // same call.
    sim_socket_pump(w);
    u32 n = 0;
    for (; n < count; n++) {
        NetDatagram* r = &records[n];
        u32 length = net_sim_pop(w->sim, NET_SIM_IN, *w->clock, &r->peer, r->data, r->capacity);
        if (!length) break;
        r->length = length;
        r->segment_size = 0;
    }
    return n;
}

static u32 sim_socket_send(void* context, NetDatagram* records, u32 count) {
    NetSimSocket* w = (NetSimSocket*)context;
    for (u32 i = 0; i < count; i++) sim_push_run(w->sim, NET_SIM_OUT, *w->clock, &records[i]);
    // Pumping after the pushes sends undelayed datagrams at once. All records are reported as
    // taken, even those the profile dropped, so the sender sees them as lost on the way.
    sim_socket_pump(w);
    return count;
}

// Installed only when the inner socket has such a callback, so it is called without a test.
static void sim_socket_on_peer(void* context, const OsNetAddress* address, u32 active) {
    NetSimSocket* w = (NetSimSocket*)context;
    w->inner.on_peer(w->inner.context, address, active);
}

// The inner socket is copied, but `wrap`, `sim` and `clock` are kept by pointer and must outlive
// `out`. The clock is read anew on each call.
void net_sim_socket_wrap(NetSimSocket* wrap, const NetSocket* inner, NetSim* sim, const u64* clock, NetSocket* out) {
    wrap->sim = sim;
    wrap->inner = *inner;
    wrap->clock = clock;
    *out = {};
    out->context = wrap;
    out->recv = sim_socket_recv;
    out->send = sim_socket_send;
    out->local_address = inner->local_address;
    out->receive_size = NET_SIM_MAX_DATAGRAM;
    out->on_peer = inner->on_peer ? sim_socket_on_peer : nullptr;
}
