// Fuzz entry for the scene reports a client sends: the bytes are cut into messages (a u16
// little-endian length, then the bytes; the first byte is forced to 9) that one ready connection of
// a fixed server takes in turn through net_server_receive. The server runs the server tests'
// registry with one scene of three ghosts; each input starts with the connection's report state
// and limit fresh. Whatever the bytes, the server never traps and never closes the connection for
// a report, a report in progress stays inside the scene, its differences never pass the ghosts
// read, and the difference record names a ghost of the scene or none. The NetSceneReportFuzz test
// of net_scene_diff_test.cpp drives it with a fixed-seed mutation loop; linked alone with
// -fsanitize=fuzzer and QV_FUZZ_STANDALONE defined it serves a coverage-guided fuzzer as well.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "net_server_test_world.h"

static void net_scene_report_check(bool ok) {
    if (!ok) abort();
}

namespace {

struct ReportFuzzWorld : net_server_test::ServerWorld {
    u32 row;
    ReportFuzzWorld() : ServerWorld(64) {
        row = net_server_connection_open(server);
        server->connections[row].hello_seen = server->connections[row].ready = 1;
        std::vector<u64> props;
        for (u64 k = 0; k < 3; k++) {
            EcsEntity e = spawn(1, 3.0f * k, 7);
            u64 stable = 10 + k;
            ecs_set(world, e, server->stable_component, &stable);
            props.push_back(e);
        }
        netcode_server_scene_add(server, 0xABC, props.data(), 3);
        step(1);
    }
};

}  // namespace

int net_scene_report_fuzz_one(const uint8_t* data, size_t size) {
    if (size > (1u << 16)) return 0;
    static ReportFuzzWorld w;
    NetServerConnection* c = &w.server->connections[w.row];
    net_scene_report_conn_reset(w.server, w.row);
    u8 message[1u << 16];
    for (size_t at = 0; at + 2 <= size;) {
        u32 length = data[at] | (u32)data[at + 1] << 8;
        at += 2;
        if (length > size - at) length = (u32)(size - at);
        memcpy(message, data + at, length);
        at += length;
        if (length) message[0] = 9;
        net_scene_report_check(net_server_receive(w.server, w.row, message, length) == 0);
        net_scene_report_check(c->in_use && c->ready);
        const NetSceneReportConn* r = &c->report;
        net_scene_report_check(r->scene <= 1 && (!r->scene || r->next <= 3));
        net_scene_report_check(r->differences <= 3 && r->diff.difference_count <= 3);
        net_scene_report_check(r->diff.ghost == 0 || (r->diff.ghost >= 1 && r->diff.ghost <= 3));
    }
    return 0;
}

#ifdef QV_FUZZ_STANDALONE
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return net_scene_report_fuzz_one(data, size);
}
#endif
