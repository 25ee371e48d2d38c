// net_ice_candidate.h: the text forms the ICE machinery exchanges with people and with the remote
// side (an IP address as text, an ICE candidate as one "candidate:" signalling line), the candidate
// record the ICE agent keeps, candidate priorities and foundations, and which interface addresses
// may become host candidates.
// Callers: the ICE agent and its TURN client, the ICE transport's signalling, SDP, tests and tools.
// Threads: pure functions over caller memory; any thread.
// Never: allocates (beyond nothing at all), keeps state, or accepts a ".local" name as an address.
#pragma once

#include "lib/base.h"
#include "lib/string_builder.h"
#include "os/os_net.h"

enum {
    NET_ICE_CANDIDATE_HOST = 0,
    NET_ICE_CANDIDATE_SRFLX = 1,
    NET_ICE_CANDIDATE_PRFLX = 2,
    NET_ICE_CANDIDATE_RELAY = 3,
};

// Type preferences of the priority formula.
constexpr u32 NET_ICE_PREF_HOST = 126;
constexpr u32 NET_ICE_PREF_PRFLX = 110;
constexpr u32 NET_ICE_PREF_SRFLX = 100;
constexpr u32 NET_ICE_PREF_RELAY = 0;

// One local or remote candidate. Component is always 1 and transport always UDP, so neither is kept.
struct NetIceCandidate {
    i32 type;              // NET_ICE_CANDIDATE_*
    OsNetAddress address;  // transport address, port included
    OsNetAddress related;  // raddr/rport; family 0 when there is none
    u32 priority;
    char foundation[33];  // up to 32 characters, terminated
    u8 relay;             // local relayed candidate: index of the TURN allocation that owns it
    u32 over_stream;      // local relayed candidate: 1 when its TURN server is reached over TCP or TLS
};
static_assert(sizeof(NetIceCandidate) == 96, "NetIceCandidate layout");
static_assert(offsetof(NetIceCandidate, priority) == 52 && offsetof(NetIceCandidate, foundation) == 56,
              "NetIceCandidate layout");
static_assert(offsetof(NetIceCandidate, relay) == 89 && offsetof(NetIceCandidate, over_stream) == 92,
              "NetIceCandidate layout");

// The address without port or scope, terminated; returns the text length (callers pass 64 bytes).
u32 net_address_to_text(const OsNetAddress* address, char* out, u32 capacity);
// Numeric IPv4 or IPv6 text (brackets and a "%zone" allowed for IPv6; the zone is ignored and the
// scope stays 0). 1 on success; 0 on any syntax error, with out zeroed apart from the port.
i32 net_address_parse(String text, u16 port, OsNetAddress* out);

// "host", "srflx", "prflx", "relay"; any other value prints as "host".
const char* net_ice_candidate_type_name(i32 type);
// (type preference << 24) | ((local preference & 0xFFFF) << 8) | (256 - component).
u32 net_ice_candidate_priority(i32 type, u32 local_preference, u32 component);
// The foundation of a local candidate: decimal crc32 over the type, its base (0 host, server index
// + 1 for server-reflexive, transport * 64 + server index + 1 for relayed) and its address.
void net_ice_candidate_foundation(i32 type, u32 base, const OsNetAddress* address, char out[33]);

// Writes the line without "a=" and line end, terminated. Returns its length, or 0 (nothing written)
// when it does not fit with its terminator.
u32 net_ice_candidate_write(const NetIceCandidate* candidate, char* out, u32 capacity);
// 1 and out filled (relay and over_stream 0) when the line is an acceptable UDP candidate of
// component 1; 0 otherwise. Names ending in ".local" are refused.
i32 net_ice_candidate_parse(String line, NetIceCandidate* out);
// 1 when the line is a well-formed host candidate whose address is a ".local" name.
i32 net_ice_candidate_is_mdns(String line);
// 1 when an interface address may become a host candidate: no unspecified, loopback, link-local
// or IPv4-mapped address.
i32 net_ice_host_address_usable(const OsNetAddress* address);
