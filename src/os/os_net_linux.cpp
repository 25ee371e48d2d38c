// Network addresses, datagram host lookups, batched UDP sockets with their pollers, and plain UDP sockets.
#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <linux/filter.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "lib/memory.h"
#include "os/internal/os_net_stream.h"
#include "os/os_assert.h"
#include "os/os_log.h"
#include "os/os_memory.h"
#include "os/os_net.h"

#ifndef UDP_SEGMENT
// The Linux UDP interface fixes these three values, so they can stand in when the system headers
// do not define the names.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif
#ifndef SOL_UDP
#define SOL_UDP 17
#endif

namespace {

// os_net_open and os_net_poller_create leave many fields unwritten after this call and later read
// them (os_net_close tests region, results and messages of a half-opened socket), so they depend
// on the memory coming back zeroed.
void* allocator_new(Allocator* a, u64 size) {
    return a->alloc(a->user, size, 16, 1);
}
// The null test lets os_net_close and ready_push pass pointers that were never allocated.
void allocator_delete(Allocator* a, void* p) {
    if (p) a->free(a->user, p);
}

}  // namespace

// ---- Addresses ----

i32 os_net_address_parse(const char* text, u16 port, OsNetAddress* out) {
    *out = {};
    // out is cleared before this test, so a failed parse leaves a zeroed address, not the caller's
    // old one.
    if (!text) return 0;
    // Text after the closing bracket is not looked at: "[::1]:443" with port 80 gives ::1 and port
    // 80.
    if (*text == '[') text++;
    // Longer text is cut at 63 characters. No valid numeric address is that long, so a cut one
    // still fails in inet_pton.
    char address[64];
    u32 n = 0;
    while (*text && *text != ']' && *text != '%' && n < 63) address[n++] = *text++;
    address[n] = 0;
    u32 scope = 0;
    if (*text == '%') {
        text++;
        char zone[64];
        u32 z = 0;
        while (*text && *text != ']' && z < 63) zone[z++] = *text++;
        zone[z] = 0;
        // A zone is tried as an interface name first and as a decimal index second. In "fe80::1%3"
        // the scope becomes 3 unless an interface is really named "3"; a zone that is neither
        // leaves 0.
        scope = if_nametoindex(zone);
        if (scope == 0) {
            for (u32 i = 0; i < z && zone[i] >= '0' && zone[i] <= '9'; i++) scope = scope * 10 + (u32)(zone[i] - '0');
        }
    }
    // IPv4 is tried first and fills 4 of the 16 address bytes. A zone given with an IPv4 address
    // is parsed but dropped, since scope_id is set in the IPv6 branch alone.
    if (inet_pton(AF_INET, address, out->address) == 1) {
        out->family = OS_NET_FAMILY_IPV4;
        out->port = port;
        return 1;
    }
    if (inet_pton(AF_INET6, address, out->address) == 1) {
        out->family = OS_NET_FAMILY_IPV6;
        out->port = port;
        out->scope_id = scope;
        return 1;
    }
    *out = {};
    return 0;
}

// Turns a kernel address into the portable form with the port in host order. A family other than
// IPv4 or IPv6 gives an all-zero result, so callers can tell it by the family field.
void os_net_address_from_sockaddr(const void* sockaddr, OsNetAddress* out) {
    *out = {};
    const struct sockaddr* sa = (const struct sockaddr*)sockaddr;
    if (sa->sa_family == AF_INET) {
        const sockaddr_in* v4 = (const sockaddr_in*)sa;
        out->family = OS_NET_FAMILY_IPV4;
        out->port = ntohs(v4->sin_port);
        memcpy(out->address, &v4->sin_addr, 4);
    } else if (sa->sa_family == AF_INET6) {
        const sockaddr_in6* v6 = (const sockaddr_in6*)sa;
        const u8* b = v6->sin6_addr.s6_addr;
        static const u8 mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        out->port = ntohs(v6->sin6_port);
        if (memcmp(b, mapped, 12) == 0) {
            out->family = OS_NET_FAMILY_IPV4;
            memcpy(out->address, b + 12, 4);
        } else {
            out->family = OS_NET_FAMILY_IPV6;
            memcpy(out->address, b, 16);
            out->scope_id = v6->sin6_scope_id;
        }
    }
}

// out must have room for 128 bytes, because all of them are cleared. The result is the length to
// hand to bind, connect or sendmmsg, or 0 when the socket's family cannot carry the address.
u32 os_net_address_to_sockaddr(const OsNetAddress* address, i32 dual_stack, void* out) {
    memset(out, 0, 128);
    if (dual_stack) {
        sockaddr_in6* v6 = (sockaddr_in6*)out;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(address->port);
        u8* b = v6->sin6_addr.s6_addr;
        // An address of neither family keeps the zeroed bytes, which is the IPv6 wildcard. That is
        // how os_net_open binds to all interfaces when the local address has no family set.
        if (address->family == OS_NET_FAMILY_IPV4) {
            b[10] = b[11] = 0xff;
            memcpy(b + 12, address->address, 4);
        } else if (address->family == OS_NET_FAMILY_IPV6) {
            memcpy(b, address->address, 16);
            v6->sin6_scope_id = address->scope_id;
        }
        return sizeof(sockaddr_in6);
    }
    // A plain IPv4 socket has no way to express an IPv6 peer; os_net_send skips such datagrams on
    // this 0.
    if (address->family != OS_NET_FAMILY_IPV4) return 0;
    sockaddr_in* v4 = (sockaddr_in*)out;
    v4->sin_family = AF_INET;
    v4->sin_port = htons(address->port);
    memcpy(&v4->sin_addr, address->address, 4);
    return sizeof(sockaddr_in);
}

// Skipped entries take no room in out, and the walk stops once capacity is reached. A failed query
// looks the same as a host with no usable address: both return 0.
u32 os_net_local_addresses(OsNetAddress* out, u32 capacity) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    u32 n = 0;
    for (ifaddrs* i = list; i && n < capacity; i = i->ifa_next) {
        // An interface can be listed without an address, so the pointer has to be tested before
        // its family is read.
        if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        if (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6) continue;
        OsNetAddress a;
        os_net_address_from_sockaddr(i->ifa_addr, &a);
        a.port = 0;
        a.scope_id = 0;
        // Link-local addresses (169.254.x.x here, fe80::/10 below) mean nothing without their
        // interface, and the scope has just been cleared.
        if (a.family == OS_NET_FAMILY_IPV4 && a.address[0] == 169 && a.address[1] == 254) continue;
        // The prefix is ten bits long, so the second byte is masked to its top two: fe80 to febf
        // match, fec0 does not.
        if (a.family == OS_NET_FAMILY_IPV6 && a.address[0] == 0xfe && (a.address[1] & 0xc0) == 0x80) continue;
        out[n++] = a;
    }
    freeifaddrs(list);
    return n;
}

// ---- Lookups for datagram use ----

struct OsNetResolve {
    // Holds the 255 characters os_net_resolve_start accepts plus the terminating zero.
    char host[256];
    u16 port;
    OsNetAddress addresses[2];
    u32 count;
    std::atomic<u32> state;  // 0 pending, 1 done, 2 failed
    // One for the caller's handle and one for a running worker; whoever drops the last one frees
    // the job.
    std::atomic<i32> references;
};

namespace {

// The first IPv4 and the first IPv6 answer, in answer order.
u32 resolve_blocking(const char* host, u16 port, OsNetAddress out[2]) {
    if (!os_net_startup()) return 0;
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* answers = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &answers) != 0) return 0;
    u32 n = 0;
    bool have4 = false, have6 = false;
    // The walk ends early once both families are found. With answers A, A, AAAA the second A is
    // passed over and the result is the first A followed by the AAAA.
    for (addrinfo* a = answers; a && n < 2; a = a->ai_next) {
        bool is4 = a->ai_family == AF_INET, is6 = a->ai_family == AF_INET6;
        if ((is4 && !have4) || (is6 && !have6)) {
            os_net_address_from_sockaddr(a->ai_addr, &out[n]);
            // The lookup was made without a service name, so the answers carry no port and the
            // caller's is put in here.
            out[n].port = port;
            n++;
            have4 |= is4;
            have6 |= is6;
        }
    }
    freeaddrinfo(answers);
    return n;
}

void resolve_drop(OsNetResolve* job) {
    // Acquire-release makes the other holder's writes to the job complete before the last holder
    // frees it.
    if (job->references.fetch_sub(1, std::memory_order_acq_rel) == 1) os_free(job, sizeof(OsNetResolve));
}

void resolve_worker(void* arg) {
    OsNetResolve* job = (OsNetResolve*)arg;
    OsNetAddress found[2] = {};
    u32 n = resolve_blocking(job->host, job->port, found);
    memcpy(job->addresses, found, sizeof found);
    job->count = n;
    // The release store has to follow the writes to addresses and count: it pairs with the acquire
    // load in os_net_resolve_poll, and a reader that sees 1 also sees the results. No answers at
    // all counts as failed.
    job->state.store(n ? 1 : 2, std::memory_order_release);
    resolve_drop(job);
}

}  // namespace

// Starts a lookup without blocking the caller. The returned job belongs to the caller, who must
// pass it to os_net_resolve_release exactly once, whether the lookup is done, failed or still
// running. Null means an empty or too long name, or no memory.
OsNetResolve* os_net_resolve_start(const char* host, u16 port) {
    size_t len = host ? strlen(host) : 0;
    if (len == 0 || len > 255) return nullptr;
    OsNetResolve* job = (OsNetResolve*)os_alloc(sizeof(OsNetResolve));
    if (!job) return nullptr;
    memcpy(job->host, host, len + 1);
    job->port = port;
    // A numeric host needs no thread: the job is born finished, with the caller's reference as its
    // sole one.
    if (os_net_address_parse(host, port, &job->addresses[0])) {
        job->count = 1;
        job->state.store(1);
        job->references.store(1);
        return job;
    }
    // Both references must be in place before the thread starts, because a quick worker may drop
    // its own before os_net_thread_start returns. The state is not written on this path, so
    // pending (0) relies on os_alloc giving zeroed memory.
    job->references.store(2);
    if (!os_net_thread_start(resolve_worker, job, "qv-resolve")) {
        // No worker: the job ends failed instead of staying pending for ever.
        job->references.store(1);
        job->state.store(2);
    }
    return job;
}

// Returns the job's state: 0 pending, 1 done, 2 failed; a null job counts as failed. It neither
// consumes nor releases the job, so it can be called again after success with the same result.
u32 os_net_resolve_poll(OsNetResolve* job, OsNetAddress* out, u32 capacity, u32* count) {
    if (count) *count = 0;
    if (!job) return 2;
    u32 state = job->state.load(std::memory_order_acquire);
    if (state != 1) return state;
    u32 n = job->count < capacity ? job->count : capacity;
    for (u32 i = 0; i < n; i++) out[i] = job->addresses[i];
    if (count) *count = n;
    return 1;
}

// May be called while the worker still runs: the worker's own reference keeps the job alive until
// it has stored its result.
void os_net_resolve_release(OsNetResolve* job) {
    if (job) resolve_drop(job);
}

// Blocks for as long as the system resolver takes unless the host is numeric. Of two answers it
// keeps the one the resolver listed first, whichever family that is.
i32 os_net_resolve_one(const char* host, u16 port, OsNetAddress* out) {
    *out = {};
    if (!host || !os_net_startup()) return 0;
    if (os_net_address_parse(host, port, out)) return 1;
    OsNetAddress pair[2] = {};
    if (!resolve_blocking(host, port, pair)) return 0;
    *out = pair[0];
    return 1;
}

// Returns how many entries of out were filled, 0 to 2. Blocks like os_net_resolve_one for names
// that are not numeric.
u32 os_net_resolve_pair(const char* host, u16 port, OsNetAddress out[2]) {
    out[0] = out[1] = {};
    if (!host) return 0;
    // A numeric host (brackets and zone included) is its own answer, as for the other lookups.
    if (os_net_address_parse(host, port, &out[0])) return 1;
    return resolve_blocking(host, port, out);
}

// ---- Datagram sockets ----
//
// Receive slots are fixed places in one region; received datagrams wait in them in arrival order
// (a ring over the slots) until os_net_recv copies them out. recvmmsg fills up to 64 free slots
// per call and sendmmsg sends up to 64 datagrams per call straight from the caller's buffers.

namespace {

constexpr u32 BATCH = 64;
constexpr u32 GRO_SLOT = 65536;
constexpr u32 CONTROL_BYTES = 64;
constexpr u32 ADDRESS_FIELD = 32;

struct SlotResult {
    u32 bytes;
    // Size of each coalesced piece as reported by UDP_GRO, or 0 when the kernel sent no such
    // message.
    u32 segment;
    i32 status;  // 0, or an errno value (EMSGSIZE: larger than the slot)
    u32 name_length;
};

}  // namespace

// The ring, the statistics and the scratch arrays have no lock. Receiving, sending and a poller
// wait that covers this socket all write to them, so these calls must not overlap on one socket.
struct OsNetSocket {
    Allocator allocator;
    int fd;
    u32 dual_stack;
    u32 desc_flags;
    u32 flags;  // OS_NET_FLAG_*
    u32 max_datagram;
    // Set to 1 at the end of os_net_open; fill_ring and send_error can then only clear it, for
    // connected sockets.
    std::atomic<u32> link_ok;
    OsNetAddress local;
    OsNetAddress remote;
    OsNetStats stats;
    // slot_count slots of slot_stride bytes. Each holds the datagram, then the sender's address,
    // then the control bytes.
    u8* region;
    u64 region_size;
    u32 slot_count;
    u32 slot_size;
    u32 slot_stride;
    SlotResult* results;
    u32 ring_head;  // oldest waiting datagram's slot
    u32 ring_fill;
    // Used by both fill_ring and os_net_send, so contents do not survive from one call to the
    // next.
    mmsghdr* messages;  // BATCH entries of scratch for recvmmsg / sendmmsg
    iovec* vectors;
    u8* send_scratch;     // BATCH × (address field + control) for sends
    OsNetPoller* poller;  // opened with
    // Set by os_net_poller_add, for sockets opened without a poller. poller and added_to are never
    // both set.
    OsNetPoller* added_to;
    // Cleared by os_net_poller_remove. A socket that is not watched is kept off the ready list
    // even if datagrams wait in its ring.
    u32 watched;
    // 1 while the socket is on the poller's ready list; it keeps ready_push from listing it twice.
    u32 on_ready;
};

struct OsNetPoller {
    Allocator allocator;
    int epoll;
    int wake;    // eventfd
    u32 opened;  // sockets opened with this poller and still open
    // Sockets with datagrams waiting in their ring. The array grows by doubling and is not shrunk.
    OsNetSocket** ready;
    u32 ready_count;
    u32 ready_capacity;
    // Position in ready where the next poller_collect starts.
    u32 round_robin;
    OsNetSocket* added[61];
    u32 added_count;
};

namespace {

// Both flags make os_net_open call connect, so the kernel knows the peer: sends need no address
// and received datagrams take theirs from remote.
bool connected(const OsNetSocket* s) {
    return (s->desc_flags & (OS_NET_SOCK_CONNECT | OS_NET_SOCK_PER_PEER)) != 0;
}

u8* slot_data(OsNetSocket* s, u32 slot) {
    return s->region + (u64)slot * s->slot_stride;
}
// The data size is rounded up to 16 so the address structure is aligned; a 1500-byte slot has its
// address at offset 1504 and its control bytes at 1536.
u8* slot_name(OsNetSocket* s, u32 slot) {
    return slot_data(s, slot) + align_up_pow2(s->slot_size, 16);
}
u8* slot_control(OsNetSocket* s, u32 slot) {
    return slot_name(s, slot) + ADDRESS_FIELD;
}

// Errors that point at the local interface or route, not at the peer. ECONNREFUSED is left out
// because one closed port says nothing about the link.
bool link_error(int err) {
    return err == EADDRNOTAVAIL || err == ENETDOWN || err == ENETUNREACH;
}

i32 open_fail(OsNetSocket* s, const char* step, int err);

// Receives into the free slots after the waiting ones, up to 64 per call, until nothing more
// has arrived or every slot waits.
void fill_ring(OsNetSocket* s) {
    while (s->ring_fill < s->slot_count) {
        // Each batch must be one unbroken run of slots. With 64 slots, head 40 and 10 waiting, 54
        // are free but the run from slot 50 holds 14; if all 14 fill, the next pass goes on at
        // slot 0.
        u32 first = (s->ring_head + s->ring_fill) % s->slot_count;
        u32 batch = s->slot_count - s->ring_fill;
        if (batch > s->slot_count - first) batch = s->slot_count - first;
        if (batch > BATCH) batch = BATCH;
        for (u32 i = 0; i < batch; i++) {
            u32 slot = first + i;
            s->vectors[i] = {slot_data(s, slot), s->slot_size};
            msghdr* h = &s->messages[i].msg_hdr;
            *h = {};
            h->msg_name = slot_name(s, slot);
            h->msg_namelen = sizeof(sockaddr_in6);
            h->msg_iov = &s->vectors[i];
            h->msg_iovlen = 1;
            if (s->flags & OS_NET_FLAG_RECV_COALESCE) {
                h->msg_control = slot_control(s, slot);
                h->msg_controllen = CONTROL_BYTES;
            }
        }
        int r = recvmmsg(s->fd, s->messages, batch, MSG_DONTWAIT, nullptr);
        if (r < 0) {
            // An ICMP error for an earlier send is not a failure of this socket.
            if (errno == EINTR || errno == ECONNREFUSED) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK && connected(s) && link_error(errno)) s->link_ok.store(0);
            return;
        }
        for (int i = 0; i < r; i++) {
            u32 slot = first + (u32)i;
            msghdr* h = &s->messages[i].msg_hdr;
            SlotResult* res = &s->results[slot];
            res->bytes = s->messages[i].msg_len;
            res->status = (h->msg_flags & MSG_TRUNC) ? EMSGSIZE : 0;
            res->name_length = h->msg_namelen;
            res->segment = 0;
            // CMSG_FIRSTHDR is reached only when a control buffer was attached, which is the case
            // for coalescing sockets.
            for (cmsghdr* c = h->msg_control ? CMSG_FIRSTHDR(h) : nullptr; c; c = CMSG_NXTHDR(h, c)) {
                if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                    int size = 0;
                    memcpy(&size, CMSG_DATA(c), sizeof size);
                    res->segment = (u32)size;
                }
            }
        }
        s->ring_fill += (u32)r;
        // A short batch means the kernel's queue ran dry, which saves a further call that would
        // just report EAGAIN.
        if ((u32)r < batch) return;
    }
}

// Copies the oldest waiting datagram out; 1 when one was filled.
i32 recv_take(OsNetSocket* s, OsNetDatagram* d) {
    // A coalesced receive can be far larger than one network packet, so a small buffer here is a
    // caller's mistake and not something to count as truncation.
    if ((s->flags & OS_NET_FLAG_RECV_COALESCE) && d->capacity < GRO_SLOT) {
        QV_PANIC("os_net_recv: GRO sockets need 64 KiB receive buffers");
    }
    // The slot leaves the ring before its contents are judged, so a rejected datagram is gone and
    // cannot block the ones behind it. Its bytes stay intact until the next fill_ring.
    u32 slot = s->ring_head;
    s->ring_head = (s->ring_head + 1) % s->slot_count;
    s->ring_fill--;
    SlotResult* res = &s->results[slot];
    if (res->status == EMSGSIZE || (res->status == 0 && res->bytes > d->capacity)) {
        s->stats.rx_truncated++;
        return 0;
    }
    if (res->status != 0) return 0;
    memcpy(d->data, slot_data(s, slot), res->bytes);
    d->length = res->bytes;
    // Non-zero only when there is more than one piece: 3000 bytes with segment 1200 reports 1200
    // (pieces of 1200, 1200 and 600), while 800 bytes with segment 1200 reports 0.
    d->segment_size = res->segment && res->segment < res->bytes ? res->segment : 0;
    if (connected(s)) {
        d->peer = s->remote;
    } else {
        os_net_address_from_sockaddr(slot_name(s, slot), &d->peer);
    }
    return 1;
}

// Sorts a failed send into one of three counters. The datagram itself is not sent again.
void send_error(OsNetSocket* s, int err, bool offload) {
    if (err == EMSGSIZE) {
        s->stats.tx_too_big++;
    } else if (err == EACCES || err == EADDRNOTAVAIL || err == ENETDOWN || err == ENETUNREACH || err == ECONNREFUSED ||
               err == EHOSTDOWN || err == EHOSTUNREACH) {
        s->stats.tx_unreachable++;
        if (connected(s) && link_error(err)) s->link_ok.store(0);
    } else {
        s->stats.tx_other++;
        // Offload is switched off for the rest of the socket's life, but only when the failing
        // entry used it. From then on os_net_send cuts datagrams into segments itself.
        if (offload && (s->flags & OS_NET_FLAG_SEND_OFFLOAD)) {
            QV_LOG_WARN("os", "os_net: UDP send offload failed (WSA %); segmenting in software", err);
            s->flags &= ~(u32)OS_NET_FLAG_SEND_OFFLOAD;
        }
    }
}

void ready_push(OsNetPoller* p, OsNetSocket* s) {
    if (s->on_ready || !s->watched) return;
    if (p->ready_count == p->ready_capacity) {
        u32 cap = p->ready_capacity ? p->ready_capacity * 2 : 16;
        OsNetSocket** grown = (OsNetSocket**)allocator_new(&p->allocator, sizeof(OsNetSocket*) * cap);
        // Without memory the socket is left unlisted and on_ready stays 0, so a later event can
        // try again.
        if (!grown) return;
        if (p->ready) memcpy(grown, p->ready, sizeof(OsNetSocket*) * p->ready_count);
        allocator_delete(&p->allocator, p->ready);
        p->ready = grown;
        p->ready_capacity = cap;
    }
    p->ready[p->ready_count++] = s;
    s->on_ready = 1;
}

void ready_remove(OsNetPoller* p, OsNetSocket* s) {
    if (!p) return;
    for (u32 i = 0; i < p->ready_count; i++) {
        if (p->ready[i] == s) {
            // The rest moves down by one instead of the last entry filling the gap, so the turn
            // order of the other sockets is kept.
            memmove(&p->ready[i], &p->ready[i + 1], sizeof(OsNetSocket*) * (p->ready_count - i - 1));
            p->ready_count--;
            break;
        }
    }
    s->on_ready = 0;
}

// Registers for level-triggered input: epoll goes on reporting the socket while datagrams remain
// in the kernel. The socket pointer is the event's payload, so the registration has to go before
// the socket is freed.
i32 poller_register(OsNetPoller* p, OsNetSocket* s) {
    epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.ptr = s;
    return epoll_ctl(p->epoll, EPOLL_CTL_ADD, s->fd, &ev) == 0;
}

}  // namespace

// Also the clean-up for a half-finished os_net_open, hence the tests on each part. Both kinds of
// poller tie are undone first, while the descriptor is still open and the pointer in epoll still
// points at a live socket.
void os_net_close(OsNetSocket* s) {
    if (!s) return;
    if (s->added_to) os_net_poller_remove(s->added_to, s);
    if (s->poller) {
        ready_remove(s->poller, s);
        if (s->fd >= 0) epoll_ctl(s->poller->epoll, EPOLL_CTL_DEL, s->fd, nullptr);
        // Balanced with the increment in os_net_open, which happens after registration worked, so
        // a failed open does not lower the count wrongly.
        s->poller->opened--;
    }
    if (s->fd >= 0) close(s->fd);
    if (s->region) os_free(s->region, s->region_size);
    // The allocator is stored inside the block being freed last, so it is copied out first.
    Allocator a = s->allocator;
    allocator_delete(&a, s->results);
    allocator_delete(&a, s->messages);
    allocator_delete(&a, s->vectors);
    allocator_delete(&a, s->send_scratch);
    allocator_delete(&a, s);
}

namespace {

// Takes errno as an argument so the value is read before logging and closing can change it. The 0
// it returns is unused: callers write "open_fail(...), nullptr" to do both in one statement.
i32 open_fail(OsNetSocket* s, const char* step, int err) {
    QV_LOG_ERROR("os", "os_net: % failed (WSA %)", step, err);
    os_net_close(s);
    return 0;
}

void option_warn(int fd, int level, int name, int value, const char* label) {
    if (setsockopt(fd, level, name, &value, sizeof value) != 0)
        QV_LOG_WARN("os", "os_net: % failed (WSA %)", label, errno);
}

}  // namespace

// Opens and binds the socket, connects it if asked, then sets up the receive ring. Every failure
// past the first allocation goes through os_net_close, so nothing is left behind. Options that
// affect sharing the port are set before bind.
OsNetSocket* os_net_open(const OsNetSocketDesc* desc, Allocator* allocator) {
    if (!os_net_startup()) return nullptr;
    u32 buffer_size = desc->buffer_size ? desc->buffer_size : (u32)QV_MB(4);
    u32 max_datagram = desc->max_datagram ? desc->max_datagram : 1500;
    OsNetSocket* s = (OsNetSocket*)allocator_new(allocator, sizeof(OsNetSocket));
    if (!s) return nullptr;
    s->allocator = *allocator;
    // 0 is a valid descriptor, so -1 has to mark "none yet" for os_net_close.
    s->fd = -1;
    s->desc_flags = desc->flags;
    s->remote = desc->remote;
    s->max_datagram = max_datagram;
    // Also true when no local family is given, so such a socket speaks both IPv6 and, with
    // IPV6_V6ONLY off, IPv4.
    s->dual_stack = desc->local.family != OS_NET_FAMILY_IPV4;

    s->fd = socket(s->dual_stack ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (s->fd < 0) return open_fail(s, "socket", errno), nullptr;
    if (s->dual_stack) option_warn(s->fd, IPPROTO_IPV6, IPV6_V6ONLY, 0, "IPV6_V6ONLY");
    if (desc->flags & OS_NET_SOCK_RSS) {
        int cpu = desc->cpu;
        if (setsockopt(s->fd, SOL_SOCKET, SO_INCOMING_CPU, &cpu, sizeof cpu) != 0) {
            return open_fail(s, "SO_INCOMING_CPU", errno), nullptr;
        }
    }
    // A port is the socket's own, except for sockets that share it: RSS and per-peer sockets join
    // the port's SO_REUSEPORT group (connected members get their peer's datagrams first; the rest
    // go by the group's program, os_net_group_sockets, or by the kernel's hash).
    if (desc->flags & (OS_NET_SOCK_RSS | OS_NET_SOCK_PER_PEER)) {
        int on = 1;
        if (setsockopt(s->fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
            return open_fail(s, "SO_REUSEPORT", errno), nullptr;
        }
    }
    int size = (int)buffer_size;
    // The FORCE variant may exceed the system's limit but needs a privilege; without it the plain
    // option is used, which the kernel caps.
    if (setsockopt(s->fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
        setsockopt(s->fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    if (setsockopt(s->fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
        setsockopt(s->fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    int got = 0;
    socklen_t got_len = sizeof got;
    // The kernel reports twice the size it was given (it counts its bookkeeping).
    if (getsockopt(s->fd, SOL_SOCKET, SO_SNDBUF, &got, &got_len) == 0 && (u32)got / 2 < buffer_size / 2) {
        QV_LOG_WARN("os", "os_net: send buffer is % bytes, asked %", got / 2, buffer_size);
    }
    // Fragmentation is forbidden so that an oversized datagram fails with EMSGSIZE, counted in
    // tx_too_big, instead of being split. A dual-stack socket needs both options because it sends
    // both kinds of packet.
    option_warn(s->fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO, "IP_DONTFRAGMENT");
    if (s->dual_stack) option_warn(s->fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_DO, "IPV6_DONTFRAG");

    u8 sa[128];
    u32 sa_len = os_net_address_to_sockaddr(&desc->local, (i32)s->dual_stack, sa);
    if (sa_len == 0 || bind(s->fd, (sockaddr*)sa, sa_len) != 0) {
        QV_LOG_ERROR("os", "os_net: bind port % failed (WSA %)", desc->local.port, errno);
        os_net_close(s);
        return nullptr;
    }
    s->flags = OS_NET_FLAG_ALWAYS | ((desc->flags & OS_NET_SOCK_RSS) ? OS_NET_FLAG_RSS : 0);
    int segment = 0;
    socklen_t segment_len = sizeof segment;
    // Reading the option changes nothing; it just asks whether this kernel knows UDP segmentation
    // offload.
    if (getsockopt(s->fd, SOL_UDP, UDP_SEGMENT, &segment, &segment_len) == 0) s->flags |= OS_NET_FLAG_SEND_OFFLOAD;
    if (desc->flags & OS_NET_SOCK_GRO) {
        int on = 1;
        if (setsockopt(s->fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0) s->flags |= OS_NET_FLAG_RECV_COALESCE;
    }
    if (desc->flags & (OS_NET_SOCK_CONNECT | OS_NET_SOCK_PER_PEER)) {
        u32 remote_len = os_net_address_to_sockaddr(&desc->remote, (i32)s->dual_stack, sa);
        // A remote the socket's family cannot express never reaches connect, so errno would be
        // stale and EAFNOSUPPORT is reported in its place.
        if (remote_len == 0 || connect(s->fd, (sockaddr*)sa, remote_len) != 0) {
            return open_fail(s, "connect", remote_len ? errno : EAFNOSUPPORT), nullptr;
        }
    }

    s->slot_size = (s->flags & OS_NET_FLAG_RECV_COALESCE) ? GRO_SLOT : max_datagram;
    // Leaves 32 address and 64 control bytes after the data and rounds up to a multiple of 64. For
    // 1500 bytes: 1659 rounded down is 1600, just where the control bytes end (1536 + 64).
    s->slot_stride = (s->slot_size + 159) & ~63u;
    s->slot_count = buffer_size / s->slot_stride;
    // Coalescing slots have a stride of 65664, so a buffer of 4194304 bytes would give 63 of them;
    // the floor makes it 64.
    if (s->slot_count < 64) s->slot_count = 64;
    s->region_size = (u64)s->slot_stride * s->slot_count;
    s->region = (u8*)os_alloc(s->region_size);
    if (!s->region) return open_fail(s, "receive/send region", ENOMEM), nullptr;
    s->results = (SlotResult*)allocator_new(allocator, sizeof(SlotResult) * s->slot_count);
    s->messages = (mmsghdr*)allocator_new(allocator, sizeof(mmsghdr) * BATCH);
    s->vectors = (iovec*)allocator_new(allocator, sizeof(iovec) * BATCH);
    s->send_scratch = (u8*)allocator_new(allocator, (ADDRESS_FIELD + CONTROL_BYTES) * BATCH);
    if (!s->results || !s->messages || !s->vectors || !s->send_scratch) {
        return open_fail(s, "receive/send region", ENOMEM), nullptr;
    }
    // Joining the poller is the last step that can fail, so no event can arrive for a socket
    // without its ring.
    if (desc->poller) {
        if (!poller_register(desc->poller, s))
            return open_fail(s, "joining the poller's completion queue", errno), nullptr;
        s->poller = desc->poller;
        s->poller->opened++;
        s->watched = 1;
    }
    sockaddr_storage bound = {};
    socklen_t bound_len = sizeof bound;
    // Reads back the address in force, which matters when port 0 was asked for and the kernel
    // picked one.
    getsockname(s->fd, (sockaddr*)&bound, &bound_len);
    os_net_address_from_sockaddr(&bound, &s->local);
    s->link_ok.store(1);
    return s;
}

// Does not block. Returns how many entries of out were filled; 0 means nothing usable has arrived.
u32 os_net_recv(OsNetSocket* s, OsNetDatagram* out, u32 n) {
    u32 filled = 0;
    while (filled < n) {
        // The kernel is asked only when the ring is empty, so a burst costs one system call per
        // batch and not one per datagram.
        if (s->ring_fill == 0) fill_ring(s);
        if (s->ring_fill == 0) break;
        // A rejected datagram adds 0, so the same out entry is offered to the next one and the
        // results have no gaps.
        filled += (u32)recv_take(s, &out[filled]);
    }
    return filled;
}

namespace {

struct SendEntry {
    u32 datagram;
    u32 first_chunk;  // 1 when the chunk starts its datagram
    u32 offload;
};

// Sends the prepared batch. Returns how many entries went out or were dropped with an error
// counted; fewer than count when the socket's buffer is full.
u32 send_batch(OsNetSocket* s, const SendEntry* entries, u32 count) {
    u32 done = 0;
    bool retried = false;
    while (done < count) {
        // sendmmsg reports an error only when the first message of the call fails; a later failure
        // shows up as a short count. An errno therefore belongs to entries[done], and the next
        // round starts there.
        int r = sendmmsg(s->fd, s->messages + done, count - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r > 0) {
            done += (u32)r;
            retried = false;
            continue;
        }
        int err = r < 0 ? errno : EAGAIN;
        if (err == EINTR) continue;
        // The buffer is full, so this entry was not sent and is not counted as handled; the caller
        // can offer it again later.
        if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) break;
        // A connected socket reports an ICMP error of an earlier datagram on the next send; the
        // datagram at hand was not sent, so it gets one more try.
        if (err == ECONNREFUSED && !retried) {
            retried = true;
            continue;
        }
        retried = false;
        send_error(s, err, entries[done].offload != 0);
        // A failed entry is stepped over, so one bad destination does not hold up the rest of the
        // batch.
        done++;
    }
    return done;
}

// Where a call that stopped at this entry resumes: its datagram, or the next one when the
// datagram's first chunks went out already (it counts as handled; its rest is not sent).
u32 stop_index(const SendEntry& e) {
    return e.datagram + (e.first_chunk ? 0 : 1);
}

}  // namespace

// Returns the index at which the caller should resume, n when all were dealt with. Dealt with does
// not mean delivered: skipped addresses and counted errors are included. A smaller value means the
// socket's buffer was full.
u32 os_net_send(OsNetSocket* s, const OsNetDatagram* in, u32 n) {
    if (!s || n == 0) return 0;
    SendEntry entries[BATCH];
    u32 count = 0;
    for (u32 i = 0; i < n; i++) {
        const OsNetDatagram* d = &in[i];
        u8 name[128];
        u32 name_length = 0;
        if (!connected(s)) {
            name_length = os_net_address_to_sockaddr(&d->peer, (i32)s->dual_stack, name);
            if (name_length == 0) continue;  // not an address this socket can reach: skipped
        }
        u32 offset = 0;
        // The body runs once even for length 0, so an empty datagram is sent as one.
        do {
            u32 rest = d->length - offset;
            u32 seg = d->segment_size;
            u32 chunk = rest;
            bool offload = false;
            if (seg && seg < d->length) {
                if (s->flags & OS_NET_FLAG_SEND_OFFLOAD) {
                    // A single offloaded send is held to 64 segments and 65000 bytes, cut to whole
                    // segments. With seg 1200, 76800 is too much and 65000 - 200 gives 64800, or
                    // 54 segments; a short segment can then occur only at the very end.
                    u32 cap = 64 * seg;
                    if (cap >= 65000) cap = 65000 - 65000 % seg;
                    chunk = rest < cap ? rest : cap;
                    offload = chunk > seg;
                } else {
                    // Software segmentation: 3000 bytes with seg 1200 become three entries of
                    // 1200, 1200 and 600. The flag is read for each chunk, so a datagram can
                    // change over midway if offload is switched off.
                    chunk = rest < seg ? rest : seg;
                }
            }
            // Flushed only when another chunk needs the room. The headers point into vectors and
            // send_scratch at the same index, so nothing may be overwritten before send_batch is
            // through with it.
            if (count == BATCH) {
                u32 sent = send_batch(s, entries, count);
                if (sent < count) return stop_index(entries[sent]);
                count = 0;
            }
            u8* scratch = s->send_scratch + (ADDRESS_FIELD + CONTROL_BYTES) * count;
            msghdr* h = &s->messages[count].msg_hdr;
            *h = {};
            s->vectors[count] = {d->data + offset, chunk};
            h->msg_iov = &s->vectors[count];
            h->msg_iovlen = 1;
            if (name_length) {
                // name is a local of this loop pass while the header is used later by send_batch,
                // so the address is copied to storage that lives with the socket.
                memcpy(scratch, name, name_length);
                h->msg_name = scratch;
                h->msg_namelen = name_length;
            }
            if (offload) {
                u8* control = scratch + ADDRESS_FIELD;
                memset(control, 0, CONTROL_BYTES);
                h->msg_control = control;
                h->msg_controllen = CMSG_SPACE(sizeof(u16));
                cmsghdr* c = CMSG_FIRSTHDR(h);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(u16));
                u16 gso = (u16)seg;
                memcpy(CMSG_DATA(c), &gso, sizeof gso);
            }
            // The first-chunk mark lets stop_index choose: stopping at the first chunk of datagram
            // 5 returns 5, stopping at its second returns 6.
            entries[count++] = {i, offset == 0 ? 1u : 0u, offload ? 1u : 0u};
            offset += chunk;
        } while (offset < d->length);
    }
    if (count) {
        u32 sent = send_batch(s, entries, count);
        if (sent < count) return stop_index(entries[sent]);
    }
    return n;
}

OsNetStats os_net_stats(OsNetSocket* s) {
    return s ? s->stats : OsNetStats{};
}
u32 os_net_flags(OsNetSocket* s) {
    return s ? s->flags : 0;
}
OsNetAddress os_net_local_address(OsNetSocket* s) {
    return s ? s->local : OsNetAddress{};
}
i32 os_net_link_ok(OsNetSocket* s) {
    return s ? (i32)s->link_ok.load() : 0;
}
// The group's program (classic BPF, run by the kernel on the UDP payload of each datagram) returns
// the index of the socket in the group, which is the order the sockets were bound in. The byte it
// reads: byte 6 under a QUIC long header (first bit set: the destination connection id's first
// byte), else byte 1 (a short header's or a UDP carrier packet's connection id), modulo the count.
// Datagrams too short for their byte return an index past the group: the kernel then picks by its
// hash of the addresses.
i32 os_net_group_sockets(OsNetSocket** sockets, u32 count) {
    // The program divides by count, which must not be 0, and a single socket has nothing to share
    // out.
    if (count < 2 || count > 65535) return 0;
    for (u32 i = 0; i < count; i++) {
        // The RSS flag shows that os_net_open put the socket in its port's SO_REUSEPORT group.
        // That the array covers the whole group is not checked here and is up to the caller.
        if (!sockets[i] || !(sockets[i]->desc_flags & OS_NET_SOCK_RSS)) return 0;
    }
    // Jump offsets count from the next instruction; HASH is instruction 14, MOD 12, LONG 9.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0),             // 0: A = payload length
        BPF_STMT(BPF_MISC | BPF_TAX, 0),                   // 1: X = A
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 11, 0),     // 2: empty: HASH
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0),             // 3: A = byte 0
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x80, 4, 0),  // 4: long header: LONG
        BPF_STMT(BPF_MISC | BPF_TXA, 0),                   // 5: A = length
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 2, 0, 7),      // 6: shorter than 2: HASH
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 1),             // 7: A = byte 1
        BPF_STMT(BPF_JMP | BPF_JA, 3),                     // 8: MOD
        BPF_STMT(BPF_MISC | BPF_TXA, 0),                   // 9: LONG: A = length
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 7, 0, 3),      // 10: shorter than 7: HASH
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 6),             // 11: A = byte 6
        BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, count),        // 12: MOD: A = A mod count
        BPF_STMT(BPF_RET | BPF_A, 0),                      // 13: the socket at index A
        BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu),            // 14: HASH: past the group
    };
    sock_fprog program = {(unsigned short)(sizeof code / sizeof code[0]), code};
    // One socket's attachment serves the whole group it belongs to.
    if (setsockopt(sockets[0]->fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) != 0) {
        QV_LOG_ERROR("os", "os_net: steering a group of % sockets failed (errno %)", count, errno);
        return 0;
    }
    return 1;
}

// ---- Pollers ----

OsNetPoller* os_net_poller_create(Allocator* allocator) {
    if (!os_net_startup()) return nullptr;
    OsNetPoller* p = (OsNetPoller*)allocator_new(allocator, sizeof(OsNetPoller));
    if (!p) return nullptr;
    p->allocator = *allocator;
    p->epoll = epoll_create1(EPOLL_CLOEXEC);
    p->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev = {};
    ev.events = EPOLLIN;
    // A null payload marks the wake-up event; socket events carry their socket's pointer.
    ev.data.ptr = nullptr;
    if (p->epoll < 0 || p->wake < 0 || epoll_ctl(p->epoll, EPOLL_CTL_ADD, p->wake, &ev) != 0) {
        QV_LOG_ERROR("os", "os_net: poller creation failed (WSA %)", errno);
        if (p->epoll >= 0) close(p->epoll);
        if (p->wake >= 0) close(p->wake);
        allocator_delete(allocator, p);
        return nullptr;
    }
    return p;
}

void os_net_poller_destroy(OsNetPoller* p) {
    if (!p) return;
    QV_ASSERTF(p->opened == 0, "os_net_poller_destroy: a socket opened with this poller is still open");
    // Sockets added later may outlive the poller, so their links to it are cut; otherwise
    // os_net_close would follow a dangling added_to.
    for (u32 i = 0; i < p->added_count; i++) {
        p->added[i]->added_to = nullptr;
        p->added[i]->watched = 0;
        p->added[i]->on_ready = 0;
    }
    close(p->epoll);
    close(p->wake);
    Allocator a = p->allocator;
    allocator_delete(&a, p->ready);
    allocator_delete(&a, p);
}

// Returns 1 when the socket is watched, also if it already was. Datagrams already in its ring
// would cause no epoll event, so such a socket is put on the ready list straight away.
i32 os_net_poller_add(OsNetPoller* p, OsNetSocket* s) {
    if (s->poller) {
        if (s->poller != p) {
            QV_LOG_ERROR("os", "os_net: a socket opened with one poller cannot join another");
            return 0;
        }
        // A socket opened with this poller stays registered in epoll for life, so adding it after
        // a removal just turns watching on again.
        s->watched = 1;
        if (s->ring_fill) ready_push(p, s);
        return 1;
    }
    if (s->added_to == p) return 1;
    if (s->added_to || p->added_count >= QV_ARRAY_COUNT(p->added)) {
        QV_LOG_ERROR("os",
                     "os_net: a poller watches at most % sockets added after their open (open them with the poller)",
                     (u32)QV_ARRAY_COUNT(p->added));
        return 0;
    }
    if (!poller_register(p, s)) return 0;
    p->added[p->added_count++] = s;
    s->added_to = p;
    s->watched = 1;
    if (s->ring_fill) ready_push(p, s);
    return 1;
}

void os_net_poller_remove(OsNetPoller* p, OsNetSocket* s) {
    ready_remove(p, s);
    s->watched = 0;
    // Ends here for a socket opened with the poller: watching stops, but its registration is left
    // for os_net_close to undo.
    if (s->added_to != p) return;
    epoll_ctl(p->epoll, EPOLL_CTL_DEL, s->fd, nullptr);
    for (u32 i = 0; i < p->added_count; i++) {
        if (p->added[i] == s) {
            // The last entry fills the gap; the order of added carries no meaning.
            p->added[i] = p->added[--p->added_count];
            break;
        }
    }
    s->added_to = nullptr;
}

namespace {

// Takes in what has arrived on the sockets epoll reports and lists the ones with datagrams.
// Returns true when the wake-up event was among the events.
bool poller_drain(OsNetPoller* p, int timeout_ms, const timespec* timeout) {
    epoll_event events[64];
    int n =
        timeout ? epoll_pwait2(p->epoll, events, 64, timeout, nullptr) : epoll_wait(p->epoll, events, 64, timeout_ms);
    bool woken = false;
    for (int i = 0; i < n; i++) {
        OsNetSocket* s = (OsNetSocket*)events[i].data.ptr;
        if (!s) {
            u64 v;
            // Reading resets the eventfd. Left unread, it would stay readable and make each later
            // wait return at once. Several wakes before one read merge into a single event.
            ssize_t r = read(p->wake, &v, sizeof v);
            (void)r;
            woken = true;
            continue;
        }
        // Datagrams move into the ring here, so the caller's os_net_recv can often start without a
        // system call.
        fill_ring(s);
        if (s->ring_fill) ready_push(p, s);
    }
    // A wake-up counts in n as well, so the result is true after any event and false after a
    // timeout or an interrupted wait.
    return woken || n > 0;
}

// Drops sockets whose ring has been emptied since the last call, then hands out the rest in turn.
// With 5 ready and capacity 2, successive calls give entries 0 and 1, then 2 and 3, then 4 and 0.
u32 poller_collect(OsNetPoller* p, OsNetSocket** out, u32 capacity) {
    u32 kept = 0;
    for (u32 i = 0; i < p->ready_count; i++) {
        OsNetSocket* s = p->ready[i];
        if (s->watched && s->ring_fill) {
            p->ready[kept++] = s;
        } else {
            s->on_ready = 0;
        }
    }
    p->ready_count = kept;
    if (kept == 0) {
        p->round_robin = 0;
        return 0;
    }
    u32 start = p->round_robin % kept;
    u32 n = kept < capacity ? kept : capacity;
    for (u32 i = 0; i < n; i++) out[i] = p->ready[(start + i) % kept];
    p->round_robin = (start + n) % kept;
    return n;
}

}  // namespace

// Looks without waiting first, so sockets with datagrams still in their rings are returned at once
// even if epoll has nothing new. Can return 0 before the time is up, after os_net_poller_wake or
// an event that left no datagram.
u32 os_net_poller_wait(OsNetPoller* p, u64 timeout_us, OsNetSocket** out, u32 capacity) {
    poller_drain(p, 0, nullptr);
    u32 n = poller_collect(p, out, capacity);
    if (n || timeout_us == 0) return n;
    bool woke;
    // Timeouts beyond this bound are treated as waiting without end.
    if (timeout_us > 0xCCCCCCCCCCCCCCBull) {
        woke = poller_drain(p, -1, nullptr);
    } else {
        // Microseconds are split for epoll_pwait2, whose resolution is finer than a millisecond:
        // 1500000 becomes 1 s and 500000000 ns.
        timespec t = {(time_t)(timeout_us / 1000000), (long)(timeout_us % 1000000) * 1000};
        woke = poller_drain(p, 0, &t);
    }
    return woke ? poller_collect(p, out, capacity) : 0;
}

// The event stays pending until a wait reads it, so a wake sent just before os_net_poller_wait is
// not lost.
void os_net_poller_wake(OsNetPoller* p) {
    u64 one = 1;
    ssize_t r = write(p->wake, &one, sizeof one);
    (void)r;
}

// ---- Plain UDP sockets ----

struct OsUdpSocket {
    std::atomic<u32> in_use;
    int fd;
};

namespace {
// Handles point into this fixed table and nothing is allocated, so at most eight plain sockets are
// open at once.
OsUdpSocket g_udp[8];
}

OsUdpSocket* os_udp_open(const char* ipv4, u16 port, i32 broadcast) {
    if (!os_net_startup()) return nullptr;
    OsUdpSocket* slot = nullptr;
    for (OsUdpSocket& u : g_udp) {
        u32 expected = 0;
        // The exchange claims the slot in one step, so two threads opening at the same time cannot
        // get the same one. Each failure below has to give it back.
        if (u.in_use.compare_exchange_strong(expected, 1)) {
            slot = &u;
            break;
        }
    }
    if (!slot) {
        QV_LOG_ERROR("os", "os_udp_open: no free socket slots");
        return nullptr;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        slot->in_use.store(0);
        return nullptr;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (broadcast) setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // A null or empty text keeps the wildcard address set above.
    bool bad_text = ipv4 && *ipv4 && inet_pton(AF_INET, ipv4, &a.sin_addr) != 1;
    if (bad_text || bind(fd, (sockaddr*)&a, sizeof a) != 0) {
        // inet_pton does not set errno for malformed text, so EINVAL is reported for that case.
        QV_LOG_ERROR("os", "os_udp_open: bind % failed (%)", port, bad_text ? EINVAL : errno);
        close(fd);
        slot->in_use.store(0);
        return nullptr;
    }
    slot->fd = fd;
    return slot;
}

// Asks the kernel, so it gives the real number when os_udp_open was called with port 0. 0 means a
// closed slot or a failed query.
u16 os_udp_port(OsUdpSocket* slot) {
    if (!slot || !slot->in_use.load()) return 0;
    sockaddr_in a = {};
    socklen_t len = sizeof a;
    if (getsockname(slot->fd, (sockaddr*)&a, &len) != 0) return 0;
    return ntohs(a.sin_port);
}

u32 os_udp_recv(OsUdpSocket* slot, void* buffer, u32 size, char* sender, u32 sender_capacity) {
    if (!slot || !slot->in_use.load()) return 0;
    sockaddr_in from = {};
    ssize_t n;
    // A datagram larger than the buffer is dropped whole (MSG_TRUNC gives its real length), never
    // handed out cut as if it were all of it; the next one waiting is taken instead.
    do {
        socklen_t len = sizeof from;
        n = recvfrom(slot->fd, buffer, size, MSG_DONTWAIT | MSG_TRUNC, (sockaddr*)&from, &len);
    } while (n > 0 && (u64)n > size);
    // Nothing waiting, an error and an empty datagram all return 0 and cannot be told apart.
    if (n <= 0) return 0;
    if (sender && sender_capacity) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        u32 t = (u32)strlen(text);
        if (t > sender_capacity - 1) t = sender_capacity - 1;
        memcpy(sender, text, t);
        sender[t] = 0;
    }
    return (u32)n;
}

i32 os_udp_send(OsUdpSocket* slot, const char* ipv4, u16 port, const void* data, u32 length) {
    if (!slot || !slot->in_use.load()) return 0;
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    // A null destination means the limited broadcast address, which the kernel refuses unless the
    // socket was opened with broadcast set.
    if (inet_pton(AF_INET, ipv4 ? ipv4 : "255.255.255.255", &to.sin_addr) != 1) return 0;
    ssize_t n = sendto(slot->fd, data, length, MSG_NOSIGNAL, (sockaddr*)&to, sizeof to);
    return n == (ssize_t)length;
}

void os_udp_close(OsUdpSocket* slot) {
    if (!slot || !slot->in_use.load()) return;
    if (slot->fd >= 0) close(slot->fd);
    // The slot is released last. Once in_use is 0 another thread may claim it, and a later write
    // to fd would destroy the new owner's descriptor.
    slot->fd = -1;
    slot->in_use.exchange(0);
}
