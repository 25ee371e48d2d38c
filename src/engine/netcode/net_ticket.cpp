// Join tickets: their byte layout both ways, the hex form, sizing checks for a client, and join lines.
#include "engine/netcode/net_ticket.h"

#include <string.h>

#include "engine/netcode/net_client.h"
#include "engine/netcode/net_ghost.h"
#include "engine/netcode/net_server.h"
#include "engine/netcode/netcode_hex.h"
#include "lib/string_builder.h"
#include "os/os_log.h"
#include "os/os_pipe.h"

// Converts join tickets between fields, little-endian bytes and hex, and builds the shell line
// that carries one. net_ticket_write and netcode_ticket_parse share one layout by hand-kept
// offsets, so a change to either needs the other and NET_TICKET_FIXED_BYTES. Parsing settles every
// length before it reads the fields, because net_read_le has no bounds check. A parsed ticket
// points into its input, so that buffer must outlive it; for netcode_ticket_from_hex this is the
// caller's out. The sizing checks are separate from parsing and compare a ghost count with a
// memory cap.
u64 net_read_le(const u8* bytes, u32* cursor, u32 n) {
    u64 v = 0;
    // Widened before the shift, since a byte moved by 32 or more would overflow an int.
    for (u32 i = 0; i < n && i < 8; i++) v |= (u64)bytes[*cursor + i] << (8 * i);
    *cursor += n;
    return v;
}

// Keeps the low n bytes and drops the rest silently; n must be at most 8. 0x1234 over 2 bytes is
// written as 34 12.
static void put_le(u8* out, u32* at, u64 v, u32 n) {
    for (u32 i = 0; i < n; i++) out[*at + i] = (u8)(v >> (8 * i));
    *at += n;
}

u32 net_ticket_write(const NetTicketFields* f, u8* out, u32 capacity) {
    const char* host = f->host ? f->host : "127.0.0.1";
    u64 h = strlen(host);
    // The host's length travels in one byte, hence the limit of 255.
    if (h == 0 || h > 255 || f->fingerprint_count > NET_TICKET_MAX_FINGERPRINTS || f->token_length == 0 ||
        f->token_length > NET_TICKET_MAX_TOKEN || !f->secret || f->net_interval < 1 || f->net_interval > 16)
        return 0;
    // The default host of 9 characters, one fingerprint and a 100-byte token make 61 + 9 + 32 +
    // 100 = 202.
    u64 length = NET_TICKET_FIXED_BYTES + h + 32ull * f->fingerprint_count + f->token_length;
    if (length > capacity) return 0;
    u32 at = 0;
    memcpy(out, NET_TICKET_MAGIC, 4);
    at = 4;
    put_le(out, &at, NET_TICKET_VERSION, 1);
    put_le(out, &at, f->flags & 0xFF, 1);
    put_le(out, &at, f->udp_port, 2);
    put_le(out, &at, f->websocket_port, 2);
    put_le(out, &at, f->tick_rate & 0xFFFF, 2);
    put_le(out, &at, f->net_interval, 1);
    put_le(out, &at, f->max_ghosts, 4);
    put_le(out, &at, f->protocol_id, 8);
    put_le(out, &at, h, 1);
    memcpy(out + at, host, h);
    at += (u32)h;
    put_le(out, &at, f->fingerprint_count, 1);
    // With no fingerprints the pointer may be null, which memcpy must not be given even for 0
    // bytes.
    if (f->fingerprint_count) memcpy(out + at, f->fingerprints, 32ull * f->fingerprint_count);
    at += 32 * f->fingerprint_count;
    put_le(out, &at, f->token_length, 2);
    memcpy(out + at, f->token, f->token_length);
    at += f->token_length;
    // The secret has no length field; it is the last 32 bytes.
    memcpy(out + at, f->secret, 32);
    return at + 32;
}

u32 netcode_ticket_parse(const u8* b, u32 length, NetcodeTicket* out) {
    if (!b || length < 28) return 0;
    if (memcmp(b, NET_TICKET_MAGIC, 4) != 0 || b[4] != NET_TICKET_VERSION) return 0;
    // The fields before it take 4 + 1 + 1 + 2 + 2 + 2 + 1 + 4 + 8 = 25 bytes.
    u32 h = b[25];
    // Each check covers just the next read. A host of 9 bytes puts the fingerprint count at offset
    // 35, so 36 bytes are needed.
    if (length < 27 + h) return 0;
    u32 f = b[26 + h];
    if (f > NET_TICKET_MAX_FINGERPRINTS) return 0;
    if (length < 29 + h + 32 * f) return 0;
    u32 at = 27 + h + 32 * f;
    u32 t = (u32)net_read_le(b, &at, 2);
    if (t > NET_TICKET_MAX_TOKEN) return 0;
    // Equality refuses trailing bytes as well as a short ticket, and guarantees the 32 bytes of
    // the secret.
    if (length != NET_TICKET_FIXED_BYTES + h + 32 * f + t) return 0;
    // Filled locally, so a ticket refused below leaves *out untouched.
    NetcodeTicket k = {};
    // Back to the flags, just after the magic and version.
    at = 5;
    k.flags = (u32)net_read_le(b, &at, 1);
    k.udp_port = (u32)net_read_le(b, &at, 2);
    k.websocket_port = (u32)net_read_le(b, &at, 2);
    k.tick_rate = (u32)net_read_le(b, &at, 2);
    k.net_interval = (u32)net_read_le(b, &at, 1);
    k.max_ghosts = (u32)net_read_le(b, &at, 4);
    k.protocol_id = net_read_le(b, &at, 8);
    k.host_length = h;
    k.host = (const char*)b + 26;
    k.fingerprint_count = f;
    k.fingerprints = b + 27 + h;
    k.token_length = t;
    k.token = b + 29 + h + 32 * f;
    k.secret = k.token + t;
    if ((k.udp_port == 0 && !(k.flags & NET_TICKET_ICE_RTC)) || k.tick_rate == 0 || k.net_interval < 1 ||
        k.net_interval > 16 || k.max_ghosts == 0 || h == 0)
        return 0;
    *out = k;
    return 1;
}

u32 netcode_ticket_fingerprint_hex(const u8* bytes, u32 length, char* text, u32 capacity) {
    NetcodeTicket t;
    if (capacity <= 64 || !netcode_ticket_parse(bytes, length, &t) || t.fingerprint_count == 0) return 0;
    return netcode_hex_encode(t.fingerprints, 32, text, capacity) ? 64 : 0;
}

u32 netcode_ticket_from_hex(const char* text, u8* out, u32 capacity, NetcodeTicket* ticket) {
    u32 n = text ? netcode_hex_decode(text, out, capacity) : 0;
    // Catches text the decoder did not use in full, such as a stray last character. Null text
    // leaves through !n before strlen runs.
    if (!n || strlen(text) != 2ull * n) return 0;
    return netcode_ticket_parse(out, n, ticket) ? n : 0;
}

u32 net_client_ghosts_fit(u32 max_ghosts, const NetcodeRegistry* registry, u64 memory_cap, const char* asker) {
    if (max_ghosts > NET_MAX_GHOSTS_LIMIT) {
        QV_LOG_ERROR("netcode", "netcode: % asks for % ghosts: more than the % a client can address", asker, max_ghosts,
                     NET_MAX_GHOSTS_LIMIT);
        return 0;
    }
    // The largest state of the registry, words: components' words and the presence word.
    u64 words = 1;
    for (u32 i = 0; i < registry->ghost_type_count; i++) {
        const NetGhostDesc* d = registry->ghost_types[i];
        // One presence word serves all optional components of a type: components of 3 and 4 words
        // with any optional make 8.
        u64 n = d->optional_components ? 1 : 0;
        for (u32 k = 0; k < d->component_count; k++) n += d->components[k]->word_count;
        if (n > words) words = n;
    }
    if (memory_cap == 0) memory_cap = NET_CLIENT_MEMORY_CAP;
    // A ghost's slot, its word in the walk's array of passes (NetcodeClient::named) and its ring.
    u64 need = ((u64)max_ghosts + 1) * (sizeof(NetClientSlot) + 4 + 4ull * NET_CLIENT_RING * words);
    // At 8 words a ring of 32 states takes 1,024 bytes per ghost, besides its slot and pass word.
    if (need > memory_cap) {
        QV_LOG_ERROR("netcode",
                     "netcode: % asks for % ghosts: their slots and rings take % bytes, above this "
                     "client's cap of %",
                     asker, max_ghosts, need, memory_cap);
        return 0;
    }
    return 1;
}

u32 net_ticket_client_fits(const NetcodeTicket* t, const NetcodeRegistry* registry, u64 memory_cap) {
    return net_client_ghosts_fit(t->max_ghosts, registry, memory_cap, "the ticket");
}

u32 netcode_join_line_write(const char* executable, const u8* ticket, u32 ticket_length, char* out, u32 capacity) {
    // A capacity of 0 must be refused here, because the failure path below writes out[0].
    if (!executable || !ticket || ticket_length == 0 || capacity == 0) return 0;
    StringBuilder sb;
    sb_init(&sb, out, capacity);
    i32 failed = sb_append_sh_quoted(&sb, executable);
    failed |= sb_append_cstr(&sb, " --join ");
    u64 room = sb.capacity - sb.length;
    // Two digits per byte and the final zero: a 202-byte ticket needs 405.
    if (failed || room < 2ull * ticket_length + 1) {
        // Drops the part already built, so a failed call does not leave a command without its
        // ticket.
        out[0] = 0;
        return 0;
    }
    netcode_hex_encode(ticket, ticket_length, out + sb.length, (u32)room);
    // The hex was written past the builder, whose length does not include it.
    return (u32)(sb.length + 2ull * ticket_length);
}

void netcode_join_line_print(u32 n, const char* line) {
    // The longest head is 14 + 10 + 2 = 26 characters; the line is written separately, so this
    // buffer does not limit it.
    char head[48];
    StringBuilder sb;
    sb_init(&sb, head, sizeof head);
    sb_append_cstr(&sb, "netcode: join ");
    sb_append_u32(&sb, n);
    sb_append_cstr(&sb, ": ");
    os_stdout_write(head, (u32)sb.length);
    os_stdout_write(line, (u32)strlen(line));
    os_stdout_write("\n", 1);
}
