// net_sim.h: NetSim, the link simulator: it makes a perfect network behave like a bad one (lag,
// jitter, random and burst loss, reordering, duplication, periodic drops, bit errors, a rate limit
// with a bounded queue, a small path MTU) for datagrams an endpoint sends or receives. Settings are
// a NetSimProfile (reflected; 17 named presets, or typed text read by net_sim_profile_parse).
// Callers: the endpoint's datagram flow through a simulated socket (every datagram offered on push,
// taken back on pop when it is due), the WebSocket carrier's delay queues, tests and tools that
// pick a profile by name.
// Threads: a simulator is used by one thread at a time; presets and parsing keep no state.
// Errors: a datagram the profile drops is counted under its cause and never delivered; a profile
// text that does not parse leaves the profile as it was and returns 0.
// Never: reads a clock (times are the caller's, in µs), allocates for a datagram once its node is
// recycled, or reorders a direction unless the profile asks for it.
#pragma once

#include "lib/base.h"
#include "lib/net/net_socket.h"
#include "lib/rng.h"
#include "os/os_net.h"

struct Allocator;
struct TypeDesc;

constexpr u32 NET_SIM_MAX_DATAGRAM = 2048;
constexpr u32 NET_SIM_WHEEL = 4096;       // 1 ms buckets
constexpr u32 NET_SIM_REBUCKET_MS = 256;  // overflow nodes come back to the wheel this often
constexpr u32 NET_SIM_PRESETS = 17;
constexpr u64 NET_SIM_NONE = ~0ull;
// The PCG32 stream: the bytes "net" read as a number.
constexpr u64 NET_SIM_STREAM = 7234932;

enum {
    NET_SIM_OUT = 0,
    NET_SIM_IN = 1,
};

// One direction's settings (all u32; rates per million, times in ms unless named).
struct NetSimDir {
    u32 lag_ms;
    u32 jitter_ms;  // extra delay drawn from 0 to this many ms, in µs steps
    u32 loss_ppm;
    u32 ge_enter_bad_ppm;  // burst loss (two states); 0 turns it off
    u32 ge_leave_bad_ppm;
    u32 ge_loss_bad_ppm;
    u32 reorder_ppm;
    u32 reorder_ms;  // hold-back drawn from 1 µs to this; 0 turns reordering off
    u32 dup_ppm;
    u32 drop_every_n;
    u32 bitflip_ppm;
    u32 rate_bytes_per_s;
    u32 rate_queue_bytes;
};
static_assert(sizeof(NetSimDir) == 52, "NetSimDir layout");

// Written from the client's point of view: `send` is client to server.
struct NetSimProfile {
    NetSimDir send;
    NetSimDir recv;
    u32 recv_mtu;  // longer datagrams in the `recv` direction are dropped; 0 off
};
static_assert(sizeof(NetSimProfile) == 108 && __builtin_offsetof(NetSimProfile, recv) == 52 &&
                  __builtin_offsetof(NetSimProfile, recv_mtu) == 104,
              "NetSimProfile layout");

struct NetSimNode {
    NetSimNode* next;
    u64 due_us;
    u64 order;  // offer order of the direction: breaks ties between equal due times
    OsNetAddress peer;
    u32 length;
    u8 data[NET_SIM_MAX_DATAGRAM];
};

struct NetSimCounters {
    u64 offered, delivered, lost, duplicated, reordered, bit_flipped, rate_dropped, too_big;
};

struct NetSimWheel {
    NetSimNode** head;  // NET_SIM_WHEEL each
    NetSimNode** tail;
    NetSimNode* overflow;  // due NET_SIM_WHEEL ms or more past the base
    u64 base_ms;           // all ones until the first datagram
    u64 last_due_us;       // keeps the direction in order
    u64 link_free_us;      // the rate limiter's next free time
    u64 offered;           // numbers the nodes in offer order
    u32 held;
    u32 drop_counter;
    u32 bad_state;
};

struct NetSim {
    NetSimProfile profile;
    u32 orientation;  // 0 client (outgoing uses `send`), 1 server (outgoing uses `recv`)
    Pcg32 rng;
    Allocator* allocator;
    NetSimWheel dir[2];  // NET_SIM_OUT, NET_SIM_IN
    NetSimNode* free_nodes;
    NetSimCounters counters[2];
};

// ---- Lifecycle ----

// A simulator in client orientation (set `orientation` to 1 on a server).
void net_sim_create(NetSim* sim, const NetSimProfile* profile, u64 seed, Allocator* allocator);
// Frees every held datagram, the wheels and the free list.
void net_sim_destroy(NetSim* sim);
// Rebuilds `from` in `to` from another allocator (held datagrams, counters and random state kept),
// then destroys `from`: a simulated link going with its session to another endpoint.
void net_sim_move(NetSim* to, NetSim* from, Allocator* allocator);

// ---- Datagrams (now in µs) ----

void net_sim_push(NetSim* sim, u32 direction, u64 now, const OsNetAddress* peer, const u8* data, u32 length);
// Length of the next due datagram copied out (address and bytes), 0 when none is due. A datagram
// longer than capacity is lost.
u32 net_sim_pop(NetSim* sim, u32 direction, u64 now, OsNetAddress* peer, u8* buffer, u32 capacity);
// Earliest due time (µs) of the direction, NET_SIM_NONE when it holds nothing.
u64 net_sim_next_due(const NetSim* sim, u32 direction);

// ---- Profiles ----

// Preset by index (0 "none" outside 0..16) and its name.
const NetSimProfile* net_sim_profile(i32 index);
const char* net_sim_profile_name(i32 index);
void net_sim_profile_copy(NetSimProfile* destination, const NetSimProfile* source);
// 1 and the first preset equal to the profile byte for byte, else 0.
i32 net_sim_profile_find(const NetSimProfile* profile, u32* out_index);
// 1 and the preset of that name, else 0.
i32 net_sim_profile_by_name(const char* name, u32* out_index);
i32 net_sim_profile_is_none(const NetSimProfile* profile);
// Reads the typed-text body after the first line starting with "---"; writes only the fields the
// text names. 0 (profile unchanged) without such a line, on a parse error, or when a line after
// the body is not a field of the profile.
i32 net_sim_profile_parse(NetSimProfile* profile, const char* text, u32 length);
// Reflection of NetSimProfile (and its NetSimDir fields).
const TypeDesc* net_sim_profile_type();

// ---- Simulated socket ----

// A NetSocket whose datagrams pass the simulator both ways: what the endpoint sends is pushed
// outgoing and reaches `inner` when due; what `inner` receives is pushed incoming and handed up
// when due, one datagram a record even where `inner` merges them (receive coalescing). Either call
// moves both directions, so the endpoint's receive pass each update is enough to keep delayed
// datagrams flowing. A datagram `inner` does not take is lost, as on a full link. `clock` is the
// owner's clock in µs (an endpoint's now_us).
struct NetSimSocket {
    NetSim* sim;
    NetSocket inner;
    const u64* clock;
    NetDatagram records[NET_SOCKET_BATCH];
    u8 buffer[NET_SOCKET_BATCH][NET_SIM_MAX_DATAGRAM];  // also two 64 KiB records of a merging socket
};
static_assert(sizeof(NetSimSocket::buffer) >= 65536 * 2, "NetSimSocket holds two coalesced receive records");

// Fills `out` (no send offload; 2048-byte receive records) over `inner`.
void net_sim_socket_wrap(NetSimSocket* wrap, const NetSocket* inner, NetSim* sim, const u64* clock, NetSocket* out);
