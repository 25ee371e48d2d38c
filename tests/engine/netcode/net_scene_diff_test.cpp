// Scene reports: a client whose copy of a scene was changed reports it, and the server names the
// first differing ghost, component and word, once per scene and connection; the client cuts a
// report into messages by their capacity; reports that name no scene, continue none, come too
// often or are malformed are refused with their WARN and never close the connection; a client's
// epoch byte changes at most as often as its limit lets; over UDP with four receiving lanes each
// connection keeps its own difference. NetSceneReportFuzz drives the fuzz entry.
#include "engine/netcode/net_scene_diff.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/netcode/net_client.h"
#include "lib/data/fuzz_mutate.h"
#include "lib/rng.h"
#include "net_client_world.h"
#include "net_server_test_world.h"
#include "support/test_log_capture.h"

using namespace net_server_test;

namespace {

const u64 k_stable[3] = {30, 10, 20};  // ids 3, 1, 2 in stable-id order

// A server with a scene of three props (x = 0, 3, 6) and one ready connection, and a client that
// holds its own copy of the scene (prop k's x moved by shift[k]).
struct SceneBed {
    ServerWorld w;
    net_client_test::Client client{&k_server_registry, 1024};
    u32 row;
    u32 tick = 0;
    explicit SceneBed(const f32 shift[3] = nullptr) {
        row = net_server_connection_open(w.server);
        w.server->connections[row].hello_seen = w.server->connections[row].ready = 1;
        std::vector<u64> props, copies;
        NetcodeClient* c = client.c;
        for (u32 k = 0; k < 3; k++) {
            EcsEntity e = w.spawn(1, 3.0f * k, 7);
            ecs_set(w.world, e, w.server->stable_component, &k_stable[k]);
            props.push_back(e);
            EcsEntity copy = ecs_entity_create(client.world);
            SrvBody b = {{3.0f * k + (shift ? shift[k] : 0.0f), 1.0f, 7}, 0};
            NetGhost g = {1, 0, 0, 0};
            ecs_set(client.world, copy, c->types[1].component_ids[0], &b);
            ecs_set(client.world, copy, c->ghost_component, &g);
            ecs_set(client.world, copy, c->stable_component, &k_stable[k]);
            copies.push_back(copy);
        }
        netcode_server_scene_add(w.server, 0xABC, props.data(), 3);
        netcode_client_scene_add(c, 0xABC, copies.data(), 3);
    }
    // One tick: the server's snapshot to the client, the client's update, its reliable messages
    // (scene reports, kept in sent) to the server.
    std::vector<std::vector<u8>> sent;
    void frame() {
        w.step(++tick);
        std::vector<u8> m(9600);
        m.resize(net_server_snapshot_write(w.server, row, m.data(), (u32)m.size()));
        if (!m.empty()) net_client_receive(client.c, m.data(), (u32)m.size());
        netcode_client_update(client.c, 1.0f / 60, 1000000ull + 16667ull * tick);
        u8 p[1200];
        u32 n = net_command_packet_write(client.c, p, sizeof p);
        if (n) net_server_receive(w.server, row, p, n);
        while ((n = netcode_client_reliable_next(client.c, p, sizeof p))) {
            if (p[0] != 9) continue;  // the hello and token: the test opened the connection ready
            sent.emplace_back(p, p + n);
            EXPECT_EQ(net_server_receive(w.server, row, p, n), 0u);
        }
    }
};

u32 count_lines(const TestLogCapture& log, i32 level, const std::string& part) {
    u32 n = 0;
    for (const auto& line : log.lines) n += line.level == level && line.message.find(part) != std::string::npos;
    return n;
}

// A report message written field by field: (present, type, words) per ghost.
struct Ghost {
    u32 present;
    u32 type;
    std::vector<u32> words;
};
std::vector<u8> report(u64 scene, u32 first, u32 start, u32 n, u32 last, const std::vector<Ghost>& ghosts) {
    std::vector<u8> out(4096);
    BitWriter w;
    bit_writer_init(&w, out.data(), (u32)out.size());
    bit_writer_write_u32(&w, 9, 8);
    bit_writer_write(&w, scene, 64);
    bit_writer_write_u32(&w, first, 32);
    bit_writer_write_u32(&w, start, 32);
    bit_writer_write_u32(&w, n, 32);
    bit_writer_write_u32(&w, last, 1);
    for (const Ghost& g : ghosts) {
        bit_writer_write_u32(&w, g.present, 1);
        if (!g.present) continue;
        bit_writer_write_u32(&w, g.type, 8);
        for (u32 v : g.words) bit_writer_write_u32(&w, v, 32);
    }
    out.resize(bit_writer_flush(&w));
    return out;
}

std::vector<u32> server_words(const SceneBed& b, u32 p) {
    const NetSceneRecord* s = &b.w.server->scenes[0];
    return std::vector<u32>(s->words + s->word_offsets[p], s->words + s->word_offsets[p + 1]);
}

}  // namespace

TEST(NetSceneDiff, a_changed_copy_is_reported_and_the_server_names_the_first_differing_ghost) {
    const f32 shift[3] = {0, 0, 1};  // the prop of stable id 20: ghost 2
    SceneBed bed(shift);
    TestLogCapture log;
    for (u32 f = 0; f < 4 && bed.sent.empty(); f++) bed.frame();
    ASSERT_EQ(bed.sent.size(), 1u) << "three small ghosts fit one message";
    EXPECT_EQ(bed.sent[0][0], 9u);
    const NetSceneDiff* d = net_scene_diff_record(bed.w.server, bed.row);
    const NetGhostType* marker = &bed.w.server->types[1];
    EXPECT_EQ(d->ghost, 2u);
    EXPECT_EQ(d->stable_id, 20u);
    EXPECT_EQ(d->scene_id, 0xABCu);
    EXPECT_STREQ(d->type_name, "Marker");
    EXPECT_STREQ(d->component_name, "NetSrvBody");
    EXPECT_EQ(d->word, marker->first_value) << "the x word";
    f32 here, there;
    memcpy(&here, &d->server_word, 4);
    memcpy(&there, &d->client_word, 4);
    EXPECT_EQ(here, 6.0f);
    EXPECT_EQ(there, 7.0f);
    EXPECT_EQ(d->difference_count, 1u);
    EXPECT_EQ(count_lines(log, OS_LOG_ERROR,
                          "netcode: connection 0's copy of scene abc differs first at ghost 2 "
                          "(stable id 20, type Marker): NetSrvBody word"),
              1u);
    EXPECT_EQ(count_lines(log, OS_LOG_WARN, "copy of scene abc differs from the baseline in 1 of 3 ghosts"), 1u);
    EXPECT_EQ(bed.client.c->scene_report.word_offsets, nullptr) << "the sent report is freed";

    // The same report again: counted and summed up, but its ERROR line is not repeated; a third
    // start within the second is dropped.
    for (u32 k = 0; k < 2; k++)
        EXPECT_EQ(net_server_receive(bed.w.server, bed.row, bed.sent[0].data(), (u32)bed.sent[0].size()), 0u);
    EXPECT_EQ(count_lines(log, OS_LOG_ERROR, "differs first at ghost 2"), 1u);
    EXPECT_EQ(count_lines(log, OS_LOG_WARN, "differs from the baseline in 1 of 3 ghosts"), 2u);
    EXPECT_EQ(count_lines(log, OS_LOG_WARN,
                          "netcode: connection 0's scene reports are dropped: more reports than one a second"),
              1u);
    for (u32 t = 0; t < 60; t++) bed.w.step(++bed.tick);
    net_server_receive(bed.w.server, bed.row, bed.sent[0].data(), (u32)bed.sent[0].size());
    EXPECT_EQ(count_lines(log, OS_LOG_WARN, "differs from the baseline in 1 of 3 ghosts"), 3u) << "a second later";
    EXPECT_EQ(bed.w.server->connections[bed.row].in_use, 1u);
}

// The client's report of three present ghosts of w words each, cut by the message capacity: a
// present ghost takes 9 + 32 w bits after the 169-bit header, an absent one 1 bit.
TEST(NetSceneDiff, the_client_cuts_its_report_by_the_capacity) {
    SceneBed bed;
    NetcodeClient* c = bed.client.c;
    const u32 words = c->types[1].value_count;
    const u32 ghost_bits = 9 + 32 * words, one = (169 + ghost_bits + 7) / 8, three = (169 + 3 * ghost_bits + 7) / 8;
    struct Row {
        const char* what;
        u32 capacity;
        u32 absent;  // index of a ghost without an entity, 3 for none
        std::vector<u32> starts, lengths;
    } rows[] = {
        {"all three in one message", three, 3, {0}, {three}},
        {"a byte short of three: two, then one", three - 1, 3, {0, 2}, {(169 + 2 * ghost_bits + 7) / 8, one}},
        {"one at a time", one, 3, {0, 1, 2}, {one, one, one}},
        {"an absent ghost takes one bit",
         (169 + 2 * ghost_bits + 1 + 7) / 8,
         1,
         {0},
         {(169 + 2 * ghost_bits + 1 + 7) / 8}},
        {"one ghost alone does not fit: dropped", one - 1, 3, {}, {}},
    };
    for (const Row& r : rows) {
        for (u32 k = 0; k < 3; k++) {
            NetClientSlot* slot = &c->slots[1 + k];
            slot->in_use = k != r.absent;
            slot->type = 1;
            slot->entity = c->scenes[0].entities[k];
        }
        net_scene_report_build(c, 0xABC, 3, 1);
        TestLogCapture log;
        std::vector<u8> buffer(r.capacity);
        std::vector<u32> starts, lengths;
        u32 n, present_seen = 0;
        while ((n = net_scene_report_write(c, buffer.data(), r.capacity))) {
            BitReader br;
            bit_reader_init(&br, buffer.data(), n);
            EXPECT_EQ(bit_reader_read_u32(&br, 8), 9u);
            EXPECT_EQ(bit_reader_read(&br, 64), 0xABCu);
            EXPECT_EQ(bit_reader_read_u32(&br, 32), 1u);
            u32 start = bit_reader_read_u32(&br, 32), m = bit_reader_read_u32(&br, 32),
                last = bit_reader_read_u32(&br, 1);
            EXPECT_EQ(last, start + m == 3 ? 1u : 0u) << r.what;
            for (u32 i = 0; i < m; i++) {
                if (!bit_reader_read_u32(&br, 1)) continue;
                EXPECT_EQ(bit_reader_read_u32(&br, 8), 1u);
                for (u32 k = 0; k < words; k++) bit_reader_read_u32(&br, 32);
                present_seen++;
            }
            EXPECT_FALSE(br.overrun);
            starts.push_back(start);
            lengths.push_back(n);
        }
        EXPECT_EQ(starts, r.starts) << r.what;
        EXPECT_EQ(lengths, r.lengths) << r.what;
        EXPECT_EQ(present_seen, r.starts.empty() ? 0u : (r.absent < 3 ? 2u : 3u)) << r.what;
        EXPECT_EQ(count_lines(log, OS_LOG_WARN, "netcode: a ghost of scene 2748 does not fit one reliable message"),
                  r.starts.empty() ? 1u : 0u)
            << r.what;
        EXPECT_EQ(c->scene_report.word_offsets, nullptr) << r.what;
    }
    // A scene of no ghosts is one header-only message, its last bit set.
    net_scene_report_build(c, 0xE, 0, 4);
    u8 header[22];
    ASSERT_EQ(net_scene_report_write(c, header, sizeof header), 22u);
    EXPECT_EQ(header[21] & 1, 1);
}

TEST(NetSceneDiff, reports_the_server_cannot_use_are_refused_and_never_close_the_connection) {
    struct Row {
        const char* what;
        std::function<std::vector<std::vector<u8>>(const SceneBed&)> messages;
        const char* line;  // the WARN or ERROR that must appear once
        i32 level;
        u32 differences;  // of the finished report, or all ones when none finishes
    } rows[] = {
        {"another scene id",
         [](const SceneBed&) { return std::vector<std::vector<u8>>{report(0xABD, 1, 0, 0, 1, {})}; },
         "sent a scene report that names no scene here", OS_LOG_WARN, ~0u},
        {"the scene id with another first ghost",
         [](const SceneBed&) { return std::vector<std::vector<u8>>{report(0xABC, 2, 0, 0, 1, {})}; },
         "sent a scene report that names no scene here", OS_LOG_WARN, ~0u},
        {"a range past the scene",
         [](const SceneBed&) { return std::vector<std::vector<u8>>{report(0xABC, 1, 0, 4, 1, {})}; },
         "sent a scene report that names no scene here", OS_LOG_WARN, ~0u},
        {"a header cut short",
         [](const SceneBed&) {
             std::vector<u8> m = report(0xABC, 1, 0, 0, 1, {});
             m.resize(12);
             return std::vector<std::vector<u8>>{m};
         },
         "sent a scene report that names no scene here", OS_LOG_WARN, ~0u},
        {"a type past the registry",
         [](const SceneBed& b) {
             return std::vector<std::vector<u8>>{report(0xABC, 1, 0, 1, 0, {{1, 7, server_words(b, 0)}})};
         },
         "netcode: connection 0's scene report is malformed", OS_LOG_WARN, ~0u},
        {"ghost words cut short",
         [](const SceneBed& b) {
             std::vector<u8> m = report(0xABC, 1, 0, 1, 0, {{1, 1, server_words(b, 0)}});
             m.resize(m.size() - 4);
             return std::vector<std::vector<u8>>{m};
         },
         "netcode: connection 0's scene report is malformed", OS_LOG_WARN, ~0u},
        {"a part that continues no report",
         [](const SceneBed& b) {
             return std::vector<std::vector<u8>>{report(0xABC, 1, 1, 1, 0, {{1, 1, server_words(b, 1)}})};
         },
         "scene reports are dropped: a part that continues no report", OS_LOG_WARN, ~0u},
        {"a matching copy in two parts, ghost 1 without an entity",
         [](const SceneBed& b) {
             return std::vector<std::vector<u8>>{
                 report(0xABC, 1, 0, 1, 0, {{0, 0, {}}}),
                 report(0xABC, 1, 1, 2, 1, {{1, 1, server_words(b, 1)}, {1, 1, server_words(b, 2)}})};
         },
         "differs first at ghost 1 (stable id 10, type Marker): (no entity on the client) word 0 is 0 here and 0 on "
         "the client",
         OS_LOG_ERROR, 1},
        {"another type for ghost 3",
         [](const SceneBed& b) {
             return std::vector<std::vector<u8>>{
                 report(0xABC, 1, 0, 3, 1,
                        {{1, 1, server_words(b, 0)}, {1, 1, server_words(b, 1)}, {1, 0, server_words(b, 2)}})};
         },
         "differs first at ghost 3 (stable id 30, type Marker): (ghost type) word 0", OS_LOG_ERROR, 1},
        {"an exact copy",
         [](const SceneBed& b) {
             return std::vector<std::vector<u8>>{
                 report(0xABC, 1, 0, 3, 1,
                        {{1, 1, server_words(b, 0)}, {1, 1, server_words(b, 1)}, {1, 1, server_words(b, 2)}})};
         },
         "differs from the baseline in 0 of 3 ghosts", OS_LOG_WARN, 0},
    };
    for (const Row& r : rows) {
        SceneBed bed;
        bed.frame();
        TestLogCapture log;
        for (const std::vector<u8>& m : r.messages(bed)) {
            EXPECT_EQ(net_server_receive(bed.w.server, bed.row, m.data(), (u32)m.size()), 0u) << r.what;
        }
        EXPECT_EQ(count_lines(log, r.level, r.line), 1u) << r.what << ": " << log.last();
        const NetSceneDiff* d = net_scene_diff_record(bed.w.server, bed.row);
        if (r.differences != ~0u) {
            EXPECT_EQ(d->difference_count, r.differences) << r.what;
        }
        EXPECT_EQ(bed.w.server->connections[bed.row].in_use, 1u) << r.what;
    }
    // A connection that is not ready yet sends a malformed message.
    SceneBed bed;
    bed.w.server->connections[bed.row].ready = 0;
    std::vector<u8> m = report(0xABC, 1, 0, 0, 1, {});
    EXPECT_EQ(net_server_receive(bed.w.server, bed.row, m.data(), (u32)m.size()), (u32)NET_CLOSE_MALFORMED);
}

// Every change of the epoch byte makes the server resend everything: two come at once, then one a
// second; a held change merges nothing and its WARN comes once.
TEST(NetSceneDiff, epoch_byte_changes_are_held_to_the_connections_limit) {
    SceneBed bed;
    bed.frame();
    NetServerConnection* c = &bed.w.server->connections[bed.row];
    const u64 window[2] = {~0ull, ~0ull};
    TestLogCapture log;
    for (u8 e = 1; e <= 4; e++) net_server_ack_merge(bed.w.server, bed.row, bed.tick, window, e, 0);
    EXPECT_EQ(c->epoch, 2u);
    EXPECT_EQ(c->epoch_limit.refused, 2u);
    EXPECT_EQ(count_lines(log, OS_LOG_WARN, "netcode: connection 0 changes its epoch byte more than once a second"),
              1u);
    for (u32 t = 0; t < 59; t++) bed.w.step(++bed.tick);
    net_server_ack_merge(bed.w.server, bed.row, bed.tick, window, 3, 0);
    EXPECT_EQ(c->epoch, 2u) << "59 ticks are not a second";
    bed.w.step(++bed.tick);
    net_server_ack_merge(bed.w.server, bed.row, bed.tick, window, 3, 0);
    EXPECT_EQ(c->epoch, 3u);
}

// Two clients over UDP on 127.0.0.1, their reports read on four receiving lanes at once: each
// connection's record names the ghost its own client changed.
TEST(NetSceneDiff, each_connection_keeps_its_own_difference_over_udp_on_four_lanes) {
    net_client_test::ClientBed bed;
    bed.lanes = 4;
    std::vector<u64> props;
    for (u32 k = 0; k < 3; k++) {
        EcsEntity e = bed.w->spawn(1, 3.0f * k, 7);
        ecs_set(bed.w->world, e, bed.w->server->stable_component, &k_stable[k]);
        props.push_back(e);
    }
    netcode_server_scene_add(bed.w->server, 0xABC, props.data(), 3);
    for (u32 changed = 0; changed < 2; changed++) {
        NetcodeClient* c = bed.add(&k_server_registry)->c;
        std::vector<u64> copies;
        for (u32 k = 0; k < 3; k++) {
            EcsEntity copy = ecs_entity_create(bed.clients.back()->world);
            SrvBody b = {{3.0f * k + (k == changed ? 0.5f : 0.0f), 1.0f, 7}, 0};
            NetGhost g = {1, 0, 0, 0};
            ecs_set(bed.clients.back()->world, copy, c->types[1].component_ids[0], &b);
            ecs_set(bed.clients.back()->world, copy, c->ghost_component, &g);
            ecs_set(bed.clients.back()->world, copy, c->stable_component, &k_stable[k]);
            copies.push_back(copy);
        }
        netcode_client_scene_add(c, 0xABC, copies.data(), 3);
    }
    TestLogCapture log;
    auto both = [&] {
        return net_scene_diff_record(bed.w->server, 0)->difference_count &&
               net_scene_diff_record(bed.w->server, 1)->difference_count;
    };
    for (u32 f = 0; f < 120 && !both(); f++) bed.frame();
    ASSERT_TRUE(both()) << log.last();
    // Prop k has stable id k_stable[k]: ids 3, 1, 2 for k = 0, 1, 2.
    for (u32 row = 0; row < 2; row++) {
        const NetSceneDiff* d = net_scene_diff_record(bed.w->server, row);
        EXPECT_EQ(d->connection, row);
        EXPECT_TRUE(d->ghost == 3 || d->ghost == 1) << d->ghost;
        EXPECT_EQ(d->stable_id, d->ghost == 3 ? 30u : 10u);
        EXPECT_EQ(d->difference_count, 1u);
    }
    EXPECT_NE(net_scene_diff_record(bed.w->server, 0)->ghost, net_scene_diff_record(bed.w->server, 1)->ghost)
        << "each connection's own ghost";
}

int net_scene_report_fuzz_one(const uint8_t* data, size_t size);

TEST(NetSceneReportFuzz, seeded_mutations_of_scene_reports_never_trap) {
    std::vector<std::string> seeds;
    {
        const f32 shift[3] = {1, 0, 2};
        SceneBed bed(shift);
        for (u32 f = 0; f < 4 && bed.sent.empty(); f++) bed.frame();
        std::string seed;
        for (const auto& m : bed.sent) {
            seed.push_back((char)(m.size() & 0xFF));
            seed.push_back((char)(m.size() >> 8));
            seed.append(m.begin(), m.end());
        }
        std::vector<u8> part = report(0xABC, 1, 0, 1, 0, {{0, 0, {}}});
        seed.push_back((char)part.size());
        seed.push_back(0);
        seed.append(part.begin(), part.end());
        seeds.push_back(seed);
    }
    for (const std::string& seed : seeds) net_scene_report_fuzz_one((const uint8_t*)seed.data(), seed.size());
    const char alphabet[] = "\x09\x00\xFF\xBC\x0A\x01\x03";
    Pcg32 g;
    pcg32_seed(&g, 0x5ce9e, 203);
    for (const std::string& seed : seeds) {
        std::string body = seed;
        for (u32 i = 0; i <= 2000; i++) {
            net_scene_report_fuzz_one((const uint8_t*)body.data(), body.size());
            if (pcg32_range_u32(&g, 0, 40) == 0) body = seed;
            fuzz_mutate(&body, &g, alphabet, sizeof alphabet - 1, 4000);
        }
    }
}
