// Fuzz entry for the command packets a client sends: the bytes are cut into messages (a u16
// little-endian length, then the bytes; the first byte is forced to 2) that one ready connection of
// a fixed server takes in turn. The server runs the pilot registry with lag compensation (flags
// bit 0 of the first byte) or without, and owns two pilots for the connection. Whatever the bytes,
// net_server_receive_commands never traps, every stored input sits in the slot of its tick, and
// the connection's acknowledgement stays within what a merge can produce. The NetCommandsFuzz
// test of net_server_commands_test.cpp drives it with a fixed-seed mutation loop; linked alone
// with -fsanitize=fuzzer and QV_FUZZ_STANDALONE defined it serves a coverage-guided fuzzer as well.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "net_command_world.h"

static void net_commands_check(bool ok) {
    if (!ok) abort();
}

static net_command_test::CommandWorld& commands_fuzz_world(u32 lag) {
    static net_command_test::CommandWorld plain(2, &net_command_test::k_pilot_registry);
    static net_command_test::CommandWorld lagged(2, &net_command_test::k_pilot_lag_registry);
    return lag ? lagged : plain;
}

int net_commands_fuzz_one(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 16)) return 0;
    net_command_test::CommandWorld& w = commands_fuzz_world(data[0] & 1);
    NetServerConnection* c = w.conn();
    c->command_tick = 0;
    u8 message[1u << 16];
    for (size_t at = 1; at + 2 <= size;) {
        u32 length = data[at] | (u32)data[at + 1] << 8;
        at += 2;
        if (length > size - at) length = (u32)(size - at);
        memcpy(message, data + at, length);
        at += length;
        if (length) message[0] = 2;
        net_server_receive(w.server, w.row, message, length);
        net_commands_check(c->in_use && c->ready);
        net_commands_check(c->sent_count <= NET_SENT_SNAPSHOTS && c->known.count <= c->known.capacity);
        for (u32 p = 0; p < 2; p++) {
            const u32* ring = net_ghost_input_ring(w.server, w.id_of(p));
            for (u32 s = 0; ring && s < 64; s++) net_commands_check(ring[s] == 0 || ring[s] % 64 == s);
        }
    }
    return 0;
}

#ifdef QV_FUZZ_STANDALONE
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return net_commands_fuzz_one(data, size);
}
#endif
