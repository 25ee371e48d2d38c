// net_ticket.h: join tickets and join lines. A ticket is everything one player needs to join one
// server: where it listens (host text, UDP and WebSocket ports), the certificate fingerprints to
// pin, the server's tick settings and max_ghosts, the protocol id, and a connect token minted for
// that player with its 32-byte secret. It travels as lower-case hex text on command lines and in
// join lines; net_ticket_write lays the bytes out, netcode_ticket_parse reads them back without
// copying. A join line is a POSIX shell command line: the quoted executable path, " --join " and
// the hex ticket.
// Callers: the netcode runtime (minting for its own player and join lines, joining by a ticket),
// launched clients, tests and the fuzz entry of the parser.
// Threads: pure functions of their arguments, except netcode_join_line_print (standard output).
// Errors: writers and the parser fail only by returning 0 and log nothing; net_ticket_client_fits
// logs the ERROR line of a ticket a client cannot be sized for.
// Never: writes a ticket, token or secret to the log: join lines go to standard output only, so no
// session log that a player uploads carries a credential valid for an hour.
#pragma once

#include "lib/base.h"

struct NetcodeRegistry;

#define NET_TICKET_MAGIC "QVNC"
#define NET_TICKET_VERSION 3u
#define NET_TICKET_FIXED_BYTES 61u  // every field but the host, fingerprints and token
#define NET_TICKET_MAX_FINGERPRINTS 4u
#define NET_TICKET_MAX_TOKEN 164u
#define NET_TICKET_MAX_BYTES (NET_TICKET_FIXED_BYTES + 255u + 32u * 4u + NET_TICKET_MAX_TOKEN)

enum NetTicketFlag {
    NET_TICKET_SELF_SIGNED = 1u,    // the certificate must match a fingerprint
    NET_TICKET_WEBSOCKET_TLS = 2u,  // the WebSocket listener speaks TLS
    NET_TICKET_ICE_RTC = 4u,        // joins over ICE use WebRTC; the UDP port may be 0
};

// A parsed ticket; pointers point into the ticket's bytes.
struct NetcodeTicket {
    u32 flags;
    u32 udp_port;
    u32 websocket_port;
    u32 tick_rate;
    u32 net_interval;
    u32 max_ghosts;
    u64 protocol_id;
    const char* host;  // not terminated
    u32 host_length;
    u32 fingerprint_count;
    const u8* fingerprints;  // 32 bytes each
    u32 token_length;
    const u8* token;
    const u8* secret;  // 32 bytes
};

// The fields of a ticket to write (host, fingerprints, token and secret are the caller's).
struct NetTicketFields {
    u32 flags;
    u32 udp_port;
    u32 websocket_port;
    u32 tick_rate;  // its low 16 bits travel
    u32 net_interval;
    u32 max_ghosts;
    u64 protocol_id;
    const char* host;  // null: "127.0.0.1"
    const u8* fingerprints;
    u32 fingerprint_count;  // at most 4
    const u8* token;
    u32 token_length;  // 1..164
    const u8* secret;  // 32 bytes
};

// The ticket's length (61 + host + 32 x fingerprints + token bytes), or 0 with nothing written
// when a field is out of range or capacity is short.
u32 net_ticket_write(const NetTicketFields* fields, u8* out, u32 capacity);
// 1 when bytes are a whole, valid ticket (checked in order: length, magic and version, host,
// fingerprint count, token length, exact length, ports and settings); else 0.
u32 netcode_ticket_parse(const u8* bytes, u32 length, NetcodeTicket* out);
// 64 and the first fingerprint as lower-case hex and a zero; 0 when capacity is 64 or less, the
// ticket is not valid or has no fingerprint.
u32 netcode_ticket_fingerprint_hex(const u8* bytes, u32 length, char* text, u32 capacity);
// The next n bytes (at most 8) at *cursor as a little-endian integer; the cursor moves on n.
u64 net_read_le(const u8* bytes, u32* cursor, u32 n);
// 1 when a client can hold the ticket's ghosts: max_ghosts at most 8,388,607 and its slots and
// 32-state rings for the registry's largest type within memory_cap bytes (0: the client's default
// cap, NET_CLIENT_MEMORY_CAP); else 0 after the ERROR
// "netcode: the ticket asks for % ghosts: ...".
u32 net_ticket_client_fits(const NetcodeTicket* ticket, const NetcodeRegistry* registry, u64 memory_cap);
// The same for any source of a ghost capacity (asker: "the ticket", "the clip", ...).
u32 net_client_ghosts_fit(u32 max_ghosts, const NetcodeRegistry* registry, u64 memory_cap, const char* asker);
// The hex text of a ticket decoded into out (at most capacity bytes) and parsed: its length, or 0.
u32 netcode_ticket_from_hex(const char* text, u8* out, u32 capacity, NetcodeTicket* ticket);

// A join line: the executable path quoted for a POSIX shell, " --join ", the ticket's hex. Its
// length, 0 when it does not fit capacity (with its terminating zero) or the ticket is empty.
u32 netcode_join_line_write(const char* executable, const u8* ticket, u32 ticket_length, char* out, u32 capacity);
// "netcode: join <n>: <line>" and a line end on standard output (never the log).
void netcode_join_line_print(u32 n, const char* line);
