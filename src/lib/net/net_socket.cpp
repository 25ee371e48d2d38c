// net_socket.cpp: UDP sockets behind NetSocket, batches converted to and from the platform's records.
#include "lib/net/net_socket.h"

#include <string.h>

#include "os/os_log.h"

// Opens UDP sockets through the platform layer and presents each one as a NetSocket, a table of
// function pointers plus a context. The context is the NetUdpSocket itself, so that object must
// stay at its address while the NetSocket is in use. Receive and send translate records through
// stack batches of up to 64, and both return 0 once the shared socket pointer is null. A group is
// a set of such sockets opened on one port.
static void net_udp_fill(NetUdpSocket* udp, NetSocket* out) {
    *out = {};
    out->context = udp;
    out->recv = net_udp_socket_recv;
    out->send = net_udp_socket_send;
    out->local_address = os_net_local_address(udp->socket);
    u32 flags = os_net_flags(udp->socket);
    out->receive_size = (flags & OS_NET_FLAG_RECV_COALESCE) ? 65536u : 0u;
    out->send_offload = (flags & OS_NET_FLAG_SEND_OFFLOAD) ? 1u : 0u;
}

i32 net_udp_socket_open(NetUdpSocket* udp, const OsNetSocketDesc* desc, Allocator* allocator, NetSocket* out) {
    *udp = {};
    udp->allocator = allocator;
    // The description is kept as a copy because receive may open the socket again from it, with
    // the default size below already filled in.
    udp->desc = *desc;
    if (udp->desc.max_datagram == 0) udp->desc.max_datagram = 2048;
    udp->socket = os_net_open(&udp->desc, allocator);
    if (!udp->socket) return 0;
    net_udp_fill(udp, out);
    return 1;
}

void net_udp_socket_close(NetUdpSocket* udp) {
    if (udp->socket) os_net_close(udp->socket);
    udp->socket = nullptr;
}

i32 net_udp_socket_open_group(NetUdpSocket* udps, u32 count, const OsNetSocketDesc* desc, Allocator* allocator,
                              NetSocket* out) {
    if (count < 1 || count > NET_SOCKET_GROUP_MAX) return 0;
    OsNetSocketDesc d = *desc;
    if (count > 1) d.flags |= OS_NET_SOCK_RSS;
    OsNetSocket* sockets[NET_SOCKET_GROUP_MAX];
    u32 opened = 0;
    i32 ok = 1;
    for (; opened < count; opened++) {
        if (!net_udp_socket_open(&udps[opened], &d, allocator, &out[opened])) {
            ok = 0;
            break;
        }
        sockets[opened] = udps[opened].socket;
        // The first socket may have been given a port by the system: the rest share it.
        if (opened == 0) d.local.port = out[0].local_address.port;
    }
    if (ok && count > 1) ok = os_net_group_sockets(sockets, count);
    if (!ok) {
        // Only sockets that opened are counted: if index 2 fails, 0 and 1 are closed, and if the
        // grouping fails, the whole set is.
        for (u32 i = 0; i < opened; i++) net_udp_socket_close(&udps[i]);
    }
    return ok;
}

u32 net_udp_socket_recv(void* context, NetDatagram* records, u32 count) {
    NetUdpSocket* udp = (NetUdpSocket*)context;
    if (!udp->socket) return 0;
    // A socket tied to a network path is opened anew once the path is gone, on the same settings.
    if ((udp->desc.flags & OS_NET_SOCK_CONNECT) && !os_net_link_ok(udp->socket)) {
        // The new socket is opened before the old one is closed, so a failed open leaves the old
        // one in place and the next call tries again.
        OsNetSocket* fresh = os_net_open(&udp->desc, udp->allocator);
        if (fresh) {
            QV_LOG_WARN("net", "net udp: socket path lost, reopened on port %", os_net_local_address(fresh).port);
            os_net_close(udp->socket);
            udp->socket = fresh;
            udp->reopens++;
        }
    }
    OsNetDatagram batch[NET_SOCKET_BATCH];
    u32 total = 0;
    while (total < count) {
        // A count of 150 is handled as batches of 64, 64 and 22.
        u32 n = count - total < NET_SOCKET_BATCH ? count - total : NET_SOCKET_BATCH;
        for (u32 i = 0; i < n; i++) {
            batch[i] = {};
            batch[i].data = records[total + i].data;
            batch[i].capacity = records[total + i].capacity;
        }
        // The batch points at the caller's own buffers, so only the peer and the sizes are carried
        // back below, not the payload.
        u32 got = os_net_recv(udp->socket, batch, n);
        for (u32 i = 0; i < got; i++) {
            NetDatagram* r = &records[total + i];
            r->peer = batch[i].peer;
            r->length = batch[i].length;
            r->segment_size = batch[i].segment_size;
            r->reserved = 0;
        }
        total += got;
        if (got < n) break;
    }
    return total;
}

u32 net_udp_socket_send(void* context, NetDatagram* records, u32 count) {
    NetUdpSocket* udp = (NetUdpSocket*)context;
    if (!udp->socket) return 0;
    OsNetDatagram batch[NET_SOCKET_BATCH];
    u32 total = 0;
    while (total < count) {
        u32 n = count - total < NET_SOCKET_BATCH ? count - total : NET_SOCKET_BATCH;
        for (u32 i = 0; i < n; i++) {
            const NetDatagram* r = &records[total + i];
            batch[i] = {};
            batch[i].peer = r->peer;
            batch[i].data = r->data;
            batch[i].length = r->length;
            batch[i].capacity = r->length;
            batch[i].segment_size = r->segment_size;
        }
        u32 sent = os_net_send(udp->socket, batch, n);
        total += sent;
        // Stopping at a short batch keeps the accepted records a prefix, so the caller can offer
        // the rest starting at the returned index.
        if (sent < n) break;
    }
    return total;
}

u64 net_address_hash(const OsNetAddress* address) {
    // What os_net_address_eq compares: an IPv4 address may leave the bytes past its four dirty.
    OsNetAddress seen = *address;
    // Clearing is done on the copy, and it keeps two equal IPv4 addresses from getting different
    // hashes.
    if (seen.family == OS_NET_FAMILY_IPV4) memset(seen.address + 4, 0, sizeof seen.address - 4);
    u8 bytes[sizeof(OsNetAddress)];
    memcpy(bytes, &seen, sizeof bytes);
    u64 h = 0xcbf29ce484222325ull;
    for (u8 b : bytes) {
        h ^= b;
        h *= 0x100000001b3ull;
    }
    return h;
}
