// net_loopback.cpp: the in-process network: delivery with NAT translation and filtering, per-port
// record and byte rings.
#include "lib/net/net_loopback.h"

#include <string.h>

#include "lib/memory.h"
#include "os/os_assert.h"

// Compares addresses without their ports. The families are compared first, so the byte count
// chosen from a is right for b too.
static i32 net_loopback_same_ip(const OsNetAddress* a, const OsNetAddress* b) {
    if (a->family != b->family) return 0;
    return memcmp(a->address, b->address, a->family == OS_NET_FAMILY_IPV4 ? 4 : 16) == 0;
}

// Grows an array of `size`-byte items to hold one more (first_capacity when empty, then doubling).
static void* net_loopback_grow(Allocator* a, void* items, u32 count, u32* capacity, u32 size, u32 first_capacity) {
    // The array may move, so callers store the result and must not keep pointers to old items.
    // From empty with a first capacity of 8, it grows to 8, 16, then 32.
    if (count < *capacity) return items;
    u32 cap = *capacity ? *capacity * 2 : first_capacity;
    void* fresh = a->alloc(a->user, (u64)cap * size, 16, 1);
    if (count) memcpy(fresh, items, (u64)count * size);
    if (items) a->free(a->user, items);
    *capacity = cap;
    return fresh;
}

// Nothing is allocated here, as ports and NATs get memory on first use. A queue_limit of 0 makes
// every delivery count as dropped.
void net_loopback_init(NetLoopback* lb, Allocator* allocator, u32 queue_limit) {
    memset(lb, 0, sizeof *lb);
    lb->allocator = allocator;
    lb->queue_limit = queue_limit;
}

static void net_loopback_slot_free(NetLoopback* lb, u32 index) {
    Allocator* a = lb->allocator;
    NetLoopbackPortSlot* slot = &lb->ports[index];
    if (slot->entries) a->free(a->user, slot->entries);
    if (slot->data) a->free(a->user, slot->data);
    *slot = {};
    lb->port_nat[index] = 0;
}

void net_loopback_deinit(NetLoopback* lb) {
    Allocator* a = lb->allocator;
    for (u32 i = 0; i < NET_LOOPBACK_PORTS; i++) {
        if (lb->ports[i].in_use) net_loopback_slot_free(lb, i);
    }
    for (u32 n = 0; n < lb->nat_count; n++) {
        NetLoopbackNat* nat = &lb->nats[n];
        // Each mapping owns its permission list, so the lists are freed before the array that
        // holds their pointers.
        for (u32 m = 0; m < nat->mapping_count; m++) {
            if (nat->mappings[m].permissions) a->free(a->user, nat->mappings[m].permissions);
        }
        if (nat->mappings) a->free(a->user, nat->mappings);
        *nat = {};
    }
    lb->nat_count = 0;
}

u32 net_loopback_add_nat(NetLoopback* lb, const NetLoopbackNatDesc* desc) {
    QV_ASSERTF(lb->nat_count < NET_LOOPBACK_NATS, "net loopback: more than % NATs", NET_LOOPBACK_NATS);
    NetLoopbackNat* nat = &lb->nats[lb->nat_count++];
    *nat = {};
    nat->desc = *desc;
    // The external port comes from each mapping, so the public address keeps none of its own.
    nat->desc.public_address.port = 0;
    nat->next_port = desc->first_port ? desc->first_port : 40000;
    // The result is the index plus 1. 0 is thus left to mean a port without a NAT, as port_nat
    // uses it.
    return lb->nat_count;
}

void net_loopback_bind(NetSocket* out, NetLoopback* lb, NetLoopbackPort* port, const OsNetAddress* address) {
    u32 index = 0;
    while (index < NET_LOOPBACK_PORTS && lb->ports[index].in_use) index++;
    QV_ASSERTF(index < NET_LOOPBACK_PORTS, "net loopback: more than % ports bound", NET_LOOPBACK_PORTS);
    NetLoopbackPortSlot* slot = &lb->ports[index];
    *slot = {};
    slot->address = *address;
    slot->in_use = 1;
    lb->port_nat[index] = 0;
    port->loopback = lb;
    port->port = index;
    *out = {};
    // The socket keeps a pointer to the caller's port object and hands it back on each send and
    // receive, so that object must outlive the socket.
    out->context = port;
    out->recv = net_loopback_recv;
    out->send = net_loopback_send;
    out->local_address = *address;
    out->receive_size = 0;
    out->send_offload = 1;
}

void net_loopback_bind_nat(NetSocket* out, NetLoopback* lb, NetLoopbackPort* port, const OsNetAddress* address,
                           u32 nat) {
    QV_ASSERTF(nat != 0 && nat <= lb->nat_count, "net loopback: no NAT %", nat);
    net_loopback_bind(out, lb, port, address);
    // This follows net_loopback_bind, which chooses the slot and resets its NAT to 0.
    lb->port_nat[port->port] = (u8)nat;
}

void net_loopback_unbind(NetLoopbackPort* port) {
    net_loopback_slot_free(port->loopback, port->port);
}

// The source as seen past NAT n when sending to `dest`: an existing mapping that fits the NAT's
// mapping behaviour, else a new one on the next external port; the destination becomes a permission.
static OsNetAddress net_loopback_nat_map(NetLoopback* lb, u32 n, const OsNetAddress* source, const OsNetAddress* dest) {
    NetLoopbackNat* nat = &lb->nats[n - 1];
    Allocator* a = lb->allocator;
    NetLoopbackMapping* found = nullptr;
    for (u32 i = 0; i < nat->mapping_count && !found; i++) {
        NetLoopbackMapping* m = &nat->mappings[i];
        if (!os_net_address_eq(&m->internal, source)) continue;
        // Endpoint mapping reuses one external port for all destinations, address mapping uses one
        // per remote IP, and the remaining mode one per remote IP and port. In that last mode, two
        // destinations get, for example, 40000 and 40001.
        i32 match = nat->desc.mapping == NET_LOOPBACK_NAT_ENDPOINT  ? 1
                    : nat->desc.mapping == NET_LOOPBACK_NAT_ADDRESS ? net_loopback_same_ip(&m->remote, dest)
                                                                    : os_net_address_eq(&m->remote, dest);
        if (match) found = m;
    }
    if (!found) {
        nat->mappings = (NetLoopbackMapping*)net_loopback_grow(a, nat->mappings, nat->mapping_count,
                                                               &nat->mapping_capacity, sizeof(NetLoopbackMapping), 16);
        // The pointer is taken after growing, because growth can move all the mappings.
        found = &nat->mappings[nat->mapping_count++];
        *found = {};
        found->internal = *source;
        found->remote = *dest;
        found->external_port = nat->next_port;
        nat->next_port = (u16)(nat->next_port + 1);
    }
    i32 known = 0;
    for (u32 i = 0; i < found->permission_count && !known; i++) known = os_net_address_eq(&found->permissions[i], dest);
    // Only outgoing traffic adds permissions, and the filter in net_loopback_deliver consults this
    // list for incoming packets. Each destination is stored once.
    if (!known) {
        found->permissions = (OsNetAddress*)net_loopback_grow(a, found->permissions, found->permission_count,
                                                              &found->permission_capacity, sizeof(OsNetAddress), 8);
        found->permissions[found->permission_count++] = *dest;
    }
    OsNetAddress out = nat->desc.public_address;
    out.port = found->external_port;
    return out;
}

static u32 net_loopback_occupied(u32 length) {
    // Sizes are rounded up to 16, so 17 takes 32. An empty datagram also takes 16, which gives
    // every queued record its own offset. net_loopback_space compares offsets to tell whether the
    // ring has wrapped.
    return length == 0 ? 16u : (length + 15u) & ~15u;
}

// Offset in the byte ring where `need` bytes fit, growing (and compacting) the ring when none does.
static u32 net_loopback_space(NetLoopback* lb, NetLoopbackPortSlot* slot, u32 need) {
    if (slot->count == 0) {
        if (slot->data_capacity >= need) return 0;
    } else {
        const NetDatagram* oldest = &slot->entries[slot->head];
        const NetDatagram* newest = &slot->entries[(slot->head + slot->count - 1) % slot->capacity];
        u32 o = (u32)(oldest->data - slot->data);
        u32 n = (u32)(newest->data - slot->data);
        u32 e = n + newest->capacity;
        // If the newest record lies at or after the oldest, the free space is the tail and then
        // the front. With a capacity of 65536, the oldest at 32 and the newest ending at 65536, a
        // 32-byte record goes to offset 0. Once wrapped, only the gap between the two is free.
        if (n >= o) {
            if (slot->data_capacity - e >= need) return e;
            if (o >= need) return 0;
        } else if (o - e >= need) {
            return e;
        }
    }
    // Free space may be split into pieces that are each too small, so the records are packed
    // together in a larger block. Their data pointers are rewritten, and the old block is freed
    // only after the copy.
    u64 queued = 0;
    for (u32 i = 0; i < slot->count; i++) queued += slot->entries[(slot->head + i) % slot->capacity].capacity;
    u64 cap = slot->data_capacity ? (u64)slot->data_capacity * 2 : 65536;
    while (cap < queued + need) cap *= 2;
    Allocator* a = lb->allocator;
    u8* fresh = (u8*)a->alloc(a->user, cap, 16, 0);
    u32 at = 0;
    for (u32 i = 0; i < slot->count; i++) {
        NetDatagram* d = &slot->entries[(slot->head + i) % slot->capacity];
        memcpy(fresh + at, d->data, d->length);
        d->data = fresh + at;
        // Advancing by the occupied size rather than the length keeps each record aligned to 16
        // bytes.
        at += d->capacity;
    }
    if (slot->data) a->free(a->user, slot->data);
    slot->data = fresh;
    slot->data_capacity = (u32)cap;
    return at;
}

static void net_loopback_queue(NetLoopback* lb, u32 target, const OsNetAddress* source, const u8* data, u32 length) {
    NetLoopbackPortSlot* slot = &lb->ports[target];
    // A full queue drops the new datagram and keeps the older ones.
    if (slot->count >= lb->queue_limit) {
        lb->dropped++;
        return;
    }
    if (slot->count == slot->capacity) {
        // Records move to the front in order so the ring's arithmetic starts over at head 0.
        u32 cap = slot->capacity ? slot->capacity * 2 : 64;
        Allocator* a = lb->allocator;
        NetDatagram* fresh = (NetDatagram*)a->alloc(a->user, (u64)cap * sizeof(NetDatagram), 16, 1);
        for (u32 i = 0; i < slot->count; i++) fresh[i] = slot->entries[(slot->head + i) % slot->capacity];
        if (slot->entries) a->free(a->user, slot->entries);
        slot->entries = fresh;
        slot->capacity = cap;
        slot->head = 0;
    }
    u32 need = net_loopback_occupied(length);
    // Space is found before count grows, because net_loopback_space treats every counted record as
    // holding valid data.
    u32 at = net_loopback_space(lb, slot, need);
    if (length) memcpy(slot->data + at, data, length);
    NetDatagram* d = &slot->entries[(slot->head + slot->count) % slot->capacity];
    *d = {};
    d->peer = *source;
    d->data = slot->data + at;
    d->length = length;
    // Here capacity is the space taken in the byte ring, not the payload length, and
    // net_loopback_space uses it to find where a record ends.
    d->capacity = need;
    slot->count++;
}

// Returns NET_LOOPBACK_PORTS when no bound port has the address, so the result must be compared
// with it before indexing.
static u32 net_loopback_find(const NetLoopback* lb, const OsNetAddress* address) {
    for (u32 i = 0; i < NET_LOOPBACK_PORTS; i++) {
        if (lb->ports[i].in_use && os_net_address_eq(&lb->ports[i].address, address)) return i;
    }
    return NET_LOOPBACK_PORTS;
}

// Tries a directly bound port first, then the public addresses of the other NATs. Each datagram
// ends up either queued at one port or counted as dropped.
static void net_loopback_deliver(NetLoopback* lb, u32 from, const u8* data, u32 length, const OsNetAddress* dest) {
    OsNetAddress source = lb->ports[from].address;
    u32 sn = lb->port_nat[from];
    u32 direct = net_loopback_find(lb, dest);
    // A private address behind another NAT is not reachable.
    if (direct < NET_LOOPBACK_PORTS && lb->port_nat[direct] != 0 && lb->port_nat[direct] != sn) {
        direct = NET_LOOPBACK_PORTS;
    }
    // An isolated NAT passes traffic only between its own ports. This is decided before any
    // translation, so blocked packets create no mappings.
    if (sn != 0 && lb->nats[sn - 1].desc.isolated) {
        if (direct < NET_LOOPBACK_PORTS && lb->port_nat[direct] == sn) {
            net_loopback_queue(lb, direct, &source, data, length);
        } else {
            lb->dropped++;
        }
        return;
    }
    if (direct < NET_LOOPBACK_PORTS) {
        // Ports behind the same NAT see each other's private address. A destination outside it
        // sees the translated one.
        if (sn != 0 && lb->port_nat[direct] != sn) source = net_loopback_nat_map(lb, sn, &source, dest);
        net_loopback_queue(lb, direct, &source, data, length);
        return;
    }
    for (u32 g = 1; g <= lb->nat_count; g++) {
        NetLoopbackNat* nat = &lb->nats[g - 1];
        // No hairpinning: a port never reaches its own NAT's public address.
        if (g == sn || !net_loopback_same_ip(&nat->desc.public_address, dest)) continue;
        // The sender's own NAT records the destination before the receiving NAT decides. Even a
        // packet filtered there opens the way for the reply, which is what hole punching depends
        // on.
        OsNetAddress seen = sn != 0 ? net_loopback_nat_map(lb, sn, &source, dest) : source;
        const NetLoopbackMapping* mapping = nullptr;
        for (u32 m = 0; m < nat->mapping_count && !mapping; m++) {
            if (nat->mappings[m].external_port == dest->port) mapping = &nat->mappings[m];
        }
        if (!mapping) {
            lb->dropped++;
            return;
        }
        // Endpoint filtering accepts any sender once a mapping exists. The other modes need a
        // permission for the sender as seen past its own NAT, by IP alone or by IP and port.
        i32 allowed = nat->desc.filtering == NET_LOOPBACK_NAT_ENDPOINT;
        for (u32 p = 0; p < mapping->permission_count && !allowed; p++) {
            allowed = nat->desc.filtering == NET_LOOPBACK_NAT_ADDRESS
                          ? net_loopback_same_ip(&mapping->permissions[p], &seen)
                          : os_net_address_eq(&mapping->permissions[p], &seen);
        }
        if (!allowed) {
            nat->filtered++;
            lb->dropped++;
            return;
        }
        // A mapping can outlive the port it was made for. If no port behind this NAT is bound to
        // the internal address, nothing is queued and the datagram ends up counted as dropped.
        for (u32 i = 0; i < NET_LOOPBACK_PORTS; i++) {
            if (lb->ports[i].in_use && lb->port_nat[i] == g &&
                os_net_address_eq(&lb->ports[i].address, &mapping->internal)) {
                net_loopback_queue(lb, i, &seen, data, length);
                return;
            }
        }
    }
    lb->dropped++;
}

u32 net_loopback_send(void* context, NetDatagram* datagrams, u32 count) {
    NetLoopbackPort* port = (NetLoopbackPort*)context;
    NetLoopback* lb = port->loopback;
    for (u32 i = 0; i < count; i++) {
        const NetDatagram* d = &datagrams[i];
        u32 seg = d->segment_size;
        // This branch also carries empty datagrams, which the splitting loop would skip
        // altogether.
        if (seg == 0 || seg >= d->length) {
            net_loopback_deliver(lb, port->port, d->data, d->length, &d->peer);
            continue;
        }
        // Splits one large buffer into separate datagrams: 1000 bytes with a segment size of 400
        // become 400, 400 and 200.
        for (u32 at = 0; at < d->length; at += seg) {
            u32 n = d->length - at < seg ? d->length - at : seg;
            net_loopback_deliver(lb, port->port, d->data + at, n, &d->peer);
        }
    }
    // Reports every datagram as sent, even those dropped on the way, just as UDP gives the sender
    // no sign of loss.
    return count;
}

u32 net_loopback_recv(void* context, NetDatagram* datagrams, u32 capacity) {
    NetLoopbackPort* port = (NetLoopbackPort*)context;
    NetLoopbackPortSlot* slot = &port->loopback->ports[port->port];
    u32 filled = 0;
    while (filled < capacity && slot->count > 0) {
        const NetDatagram* q = &slot->entries[slot->head];
        NetDatagram* r = &datagrams[filled];
        // A datagram larger than the caller's buffer is discarded whole, without using up an
        // output entry or raising the dropped count.
        if (r->capacity >= q->length) {
            if (q->length) memcpy(r->data, q->data, q->length);
            r->length = q->length;
            r->peer = q->peer;
            r->segment_size = 0;
            filled++;
        }
        // Moving the head also frees the record's bytes, since net_loopback_space works out the
        // used range from the oldest and newest records.
        slot->head = (slot->head + 1) % slot->capacity;
        slot->count--;
    }
    return filled;
}
