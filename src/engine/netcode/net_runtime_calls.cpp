// The runtime's calls beside its frame: RPCs routed to its client or server, the server and codebook
// cooking, statistics, the link summary and per-connection queries, and the closing calls.
#include <string.h>

#include <algorithm>
#include <atomic>

#include "engine/netcode/net_rpc.h"
#include "engine/netcode/net_runtime.h"
#include "lib/net/net_session.h"
#include "lib/thread_context.h"
#include "os/os_time.h"

// ---- RPCs, the server, the codebook ----

void netcode_rpc_send(NetcodeRuntime* rt, u32 target, const NetComponentDesc* type, const void* value) {
    // The target alone picks the direction. On a runtime holding both a client and a server,
    // NETCODE_TO_SERVER still goes through the client rather than straight into the server. If the
    // needed side does not exist, the call is dropped without an error.
    if (target == NETCODE_TO_SERVER) {
        if (rt->client) netcode_client_rpc(rt->client, type, value);
        return;
    }
    if (rt->server) netcode_server_rpc_send(rt->server, target, type, value);
}

void netcode_rpc_send_ghost(NetcodeRuntime* rt, u64 entity, const NetComponentDesc* type, const void* value) {
    // Only a server can address a ghost, so on a runtime with just a client this does nothing.
    if (rt->server) netcode_server_rpc_send_ghost(rt->server, entity, type, value);
}

NetcodeServer* netcode_server_of(const NetcodeRuntime* rt) {
    return rt ? rt->server : nullptr;
}

u32 netcode_server_codebook_cook(const NetcodeServer* server, StringBuilder* out, Arena* avoid) {
    return net_codes_cook(&server->codes, out, avoid);
}

// ---- Statistics ----

NetcodeStats* netcode_stats(NetcodeStats* out, const NetcodeRuntime* rt) {
    // Zeroing first lets every section below be optional: a part the runtime does not have reads
    // as zeros.
    memset(out, 0, sizeof(*out));
    out->state = netcode_state(rt);
    if (rt->server) {
        // With both a server and a client the server's tick is reported. The client's predicted
        // tick is used only when there is no server, and its fraction is discarded.
        out->tick = rt->tick;
    } else if (rt->client) {
        f32 fraction;
        out->tick = netcode_client_predicted_tick(rt->client, &fraction);
    }
    out->joined = rt->joined;
    if (rt->link) net_link_totals(&out->link, rt->link);
    if (rt->client_link) memcpy(out->client_link, rt->client_link->counters, sizeof(out->client_link));
    if (rt->client_endpoint_up) {
        const NetEndpoint* e = &rt->client_endpoint;
        // The low 16 bits of a session are its slot, so session 0x00030002 gives slot 2. The slot
        // stays 0 when the session has no statistics.
        if (net_session_stats(e, e->main_session, &out->session)) out->session_slot = e->main_session & 0xFFFF;
    }
    if (rt->client) {
        memcpy(out->client, netcode_client_receive_stats(rt->client), sizeof(out->client));
        memcpy(out->predict, netcode_client_predict_stats(rt->client), sizeof(out->predict));
    }
    if (rt->ice) {
        // Datagrams dropped, peers on each path kind now, peers that ended on one, failed checks.
        const NetIce* ice = rt->ice;
        out->ice[0] = ice->dropped;
        // Kinds 1 to 5 keep their own index in the output, and their ended counts are summed into
        // entry 6. Index 0 is skipped because entry 0 already holds the dropped count.
        for (u32 k = 1; k < 6; k++) {
            out->ice[k] = ice->on_path[k];
            out->ice[6] += ice->ended_on_path[k];
        }
        out->ice[7] = ice->failed_before_path;
        out->ice[8] = ice->failed_after_path;
        out->ice[9] = ice->signal_count;
    }
    for (u32 i = 0; i < rt->endpoint_count; i++) out->endpoint_traffic[0] += rt->endpoints[i]->admitted;
    if (rt->host_active) {
        for (u32 s = 0; s < rt->host.slot_count; s++) {
            out->endpoint_traffic[1] += rt->host.slots[s].read;
            out->endpoint_traffic[2] += rt->host.slots[s].delivered;
            out->endpoint_traffic[3] += rt->host.slots[s].sent;
        }
    }
    return out;
}

// Element at the rank of the sorted list (n > 0).
static u64 rank_of(u64* values, u32 n, u32 rank) {
    // Sorts the caller's array in place. netcode_link_summary depends on this: after one call it
    // reads further ranks straight from the same list.
    std::sort(values, values + n);
    return values[rank];
}

NetcodeLinkSummary* netcode_link_summary(NetcodeLinkSummary* out, const NetcodeRuntime* rt) {
    memset(out, 0, sizeof(*out));
    const NetLink* l = rt->link;
    if (!l) return out;
    TempAllocScope temp;
    temp_alloc_scope_begin(&temp, nullptr);
    u64* lists[4];
    // One list per percentile quantity, each with room for every row. The extra element keeps the
    // request above zero bytes when the capacity is 0.
    for (u64*& list : lists) list = (u64*)arena_push(temp.arena, 8ull * (l->capacity + 1), 8, 0);
    // One network interval in microseconds: an interval of 2 ticks at 16666 us gives 33332.
    const u32 horizon = rt->options.net_interval * rt->tick_us;
    u32 n = 0;
    for (u32 r = 0; r < l->capacity; r++) {
        const NetLinkRow* row = &l->rows[r];
        if (!row->active) continue;
        NetEndpoint* e = l->endpoints[row->endpoint];
        QuicLinkStats q;
        NetSessionStats s;
        // Both queries must succeed before anything is added, so the totals, the four lists and n
        // describe the same set of sessions.
        if (!net_session_link_stats(e, row->session, horizon, &q) || !net_session_stats(e, row->session, &s)) continue;
        const u64 traffic[6] = {s.packets_sent,    s.packets_lost,   s.bytes_sent,
                                s.packets_dropped, s.probe_timeouts, s.datagrams_dropped};
        for (u32 k = 0; k < 6; k++) out->traffic[k] += traffic[k];
        lists[0][n] = q.cwnd;
        lists[1][n] = q.allowance;
        lists[2][n] = q.bytes_in_flight;
        lists[3][n] = q.smoothed_rtt;
        n++;
    }
    out->count = n;
    if (n) {
        // Ranks count from n - 1, so they stay inside the list: n = 200 gives 19, 99 and 197, and
        // n = 1 gives 0 for all three. With an even n the median is the lower of the two middle
        // values.
        const u32 p10 = (n - 1) / 10, median = (n - 1) / 2, p99 = (n - 1) * 99 / 100;
        out->cwnd_p10 = rank_of(lists[0], n, p10);
        out->cwnd_median = lists[0][median];
        out->allowance_p10 = rank_of(lists[1], n, p10);
        out->allowance_median = lists[1][median];
        out->in_flight_median = rank_of(lists[2], n, median);
        out->srtt_median = rank_of(lists[3], n, median);
        out->srtt_p99 = lists[3][p99];
    }
    temp_alloc_scope_end(&temp);
    return out;
}

// ---- Closing ----

void netcode_disconnect(NetcodeRuntime* rt, u32 connection, const char* reason) {
    // The bounds test precedes the row access, and a free row is ignored, so a stale or
    // out-of-range connection number has no effect.
    if (!rt->link || !rt->opened || connection >= rt->link->capacity || !rt->link->rows[connection].active) return;
    net_link_kick(rt->link, connection, reason);
}

void netcode_client_leave(NetcodeRuntime* rt, const char* reason) {
    // A second call while already leaving returns here, so it can't push the deadline back.
    if (!rt->client_endpoint_up || rt->client_state == NETCODE_FAILED || rt->client_leaving) return;
    net_session_close(&rt->client_endpoint, rt->client_endpoint.main_session, reason);
    rt->client_leaving = 1;
    // Gives the close one second. net_client_receive_pump moves the client to NETCODE_FAILED at
    // this time even if no disconnect event has arrived.
    rt->client_leave_deadline = rt->now_us + 1000000;
}

// ---- Queries ----

i32 netcode_host_player(const NetcodeRuntime* rt) {
    if (rt->role != NETCODE_HOST || !rt->loopback) return -1;
    for (u32 i = 0; i < rt->max_connections; i++) {
        // The entity is tested first, so a player value left in a slot without an entity does not
        // match.
        if (rt->conn_entities[i] && rt->conn_players[i] == NETCODE_HOST_PLAYER) return (i32)i;
    }
    return -1;
}

static u32 components_add(NetcodeComponentEntry* out, u32 capacity, u32 count, const char* name, u32 size, u32 align,
                          u32 side) {
    // The count can run past the capacity, so the search stops at whichever is smaller and reads
    // only written entries.
    for (u32 i = 0; i < count && i < capacity; i++) {
        if (strcmp(out[i].name, name) == 0) {
            out[i].side |= side;
            return count;
        }
    }
    if (count < capacity) out[count] = NetcodeComponentEntry{name, size, align, side, 0};
    // Grows even when nothing was stored. With capacity 2 and three distinct names, two entries
    // are written and 3 is returned, which tells the caller the list was cut.
    return count + 1;
}

u32 netcode_world_components(const NetcodeRuntime* rt, u32 side, NetcodeComponentEntry* out, u32 capacity) {
    if ((side == 0 && !rt->client_world) || (side == 1 && rt->role != NETCODE_SERVER) || side > 1) return 0;
    // Listing by name needs the whole list in view: entries past the capacity are counted, and a
    // name seen there again is counted again, which only over-states the count.
    u32 count = 0;
    const NetcodeRegistry* reg = rt->registry;
    for (u32 t = 0; t < reg->ghost_type_count; t++) {
        const NetGhostDesc* g = reg->ghost_types[t];
        for (u32 k = 0; k < g->component_count; k++) {
            const NetComponentDesc* c = g->components[k];
            count = components_add(out, capacity, count, c->name, c->size, c->align, side == 0 ? 1 : 0);
        }
    }
    return components_add(out, capacity, count, "NetGhost", sizeof(NetGhost), alignof(NetGhost), side);
}

i32 netcode_link_row(const NetLink* l, u32 endpoint, u32 session) {
    if (!l || endpoint >= l->endpoint_count) return -1;
    const u32 slot = session & 0xFFFF;
    if (slot >= l->max_sessions) return -1;
    // The map stores row + 1, leaving 0 for an empty cell. With 64 sessions per endpoint, endpoint
    // 1 and slot 2 read cell 66; a value of 5 there means row 4.
    const u32 cell = l->session_map[(u64)endpoint * l->max_sessions + slot];
    // The slot is only part of the session value. Comparing the whole value rejects an old session
    // whose slot now belongs to another.
    if (!cell || l->rows[cell - 1].session != session) return -1;
    return (i32)(cell - 1);
}

u32 netcode_server_conn_ready(const NetcodeServer* s, u32 connection) {
    return connection < s->max_connections && s->connections[connection].in_use && s->connections[connection].ready;
}

void netcode_server_set_identity(NetcodeServer* s, u32 connection, const char* player_id, const char* name) {
    if (connection >= s->max_connections || !s->connections[connection].in_use) return;
    NetServerConnection* c = &s->connections[connection];
    // Both strings share one buffer, the id before NET_IDENTITY_NAME_AT and the name after it.
    // Longer text is cut to its part, and no terminator is stored, so readers must use the two
    // lengths.
    const u64 id_length = std::min<u64>(strlen(player_id), NET_IDENTITY_NAME_AT);
    const u64 name_length = std::min<u64>(strlen(name), NET_IDENTITY_BYTES - NET_IDENTITY_NAME_AT);
    if (!c->identity) return;
    memcpy(c->identity, player_id, id_length);
    memcpy(c->identity + NET_IDENTITY_NAME_AT, name, name_length);
    c->identity_length = (u32)id_length;
    c->name_length = (u32)name_length;
    c->identity_known = 1;
    // Identity alone does not make a connection ready; the hello must have been seen as well.
    if (c->hello_seen) c->ready = 1;
}

f32 netcode_server_tile_size(const NetcodeServer* s) {
    if (!s->chunk_mode) return 0;
    // Cell width comes from the first axis only. A span of -500 to 500 over 100 cells gives 10,
    // and tile level 3 makes that 80.
    const f32 cell = (s->play_space[3] - s->play_space[0]) / (f32)s->grid_cells[0];
    return cell * (f32)(1u << s->tiles.level);
}

u64 netcode_unix_seconds(void) {
    return os_unix_time_ms() / 1000;
}
