// Connection establishment for stream connections: name lookups on a small pool of threads,
// then connect attempts to up to 8 addresses, 250 ms apart, the first to connect winning.

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include "os/internal/os_net_stream.h"
#include "os/os_log.h"
#include "os/os_time.h"

// ---- Lookups on a small pool of threads ----
//
// Lookups block, so they run on up to 4 threads, made as the queue needs them and kept; one slow
// lookup does not hold up the others. A lookup cannot be interrupted: closing the connection
// sets stopped, and the finished lookup only frees its answer. A lookup that outlasts the
// connect timeout fails the connection then.

i32 (*os_net_lookup_hook)(const char* host, const char* service, addrinfo** result);

namespace {

void addresses_append(OsNetLink* link, const addrinfo* a) {
    if (!a || link->address_count >= 8) return;
    memcpy(link->addresses[link->address_count], a->ai_addr, a->ai_addrlen);
    link->address_lengths[link->address_count] = (u32)a->ai_addrlen;
    link->address_count++;
}

bool usable(const addrinfo* a) {
    return (a->ai_family == AF_INET || a->ai_family == AF_INET6) && a->ai_addrlen <= 128;
}

const addrinfo* nth_of_family(const addrinfo* list, int family, u32 k) {
    for (const addrinfo* a = list; a; a = a->ai_next) {
        if (usable(a) && a->ai_family == family && k-- == 0) return a;
    }
    return nullptr;
}

}  // namespace

// The first usable answer's family goes first, then the families alternate.
void os_net_addresses_interleave(OsNetLink* link, const addrinfo* answers) {
    const addrinfo* first = answers;
    while (first && !usable(first)) first = first->ai_next;
    if (!first) return;
    int f = first->ai_family;
    int g = f == AF_INET ? AF_INET6 : AF_INET;
    for (u32 k = 0; link->address_count < 8; k++) {
        const addrinfo* a = nth_of_family(answers, f, k);
        const addrinfo* b = nth_of_family(answers, g, k);
        if (!a && !b) break;
        addresses_append(link, a);
        addresses_append(link, b);
    }
}

namespace {

constexpr u32 LOOKUP_THREADS = 4;

pthread_mutex_t g_lookup_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_lookup_cond = PTHREAD_COND_INITIALIZER;
OsNetLookup* g_lookup_head;
OsNetLookup* g_lookup_tail;
u32 g_lookup_threads;
u32 g_lookup_idle;
u32 g_lookup_queued;

void attempt_next(OsNetLink* link);
bool exhaustion_test(OsNetLink* link);
void deliver_verdict(OsEntity* entity, OsNetLink* link);

void lookup_done(OsEntity* entity, int error, addrinfo* result) {
    OsNetConnection* c = os_net_connection(entity);
    OsNetStream* stream = &c->stream;
    c->lookup.in_progress.store(0);
    if (stream->stopped.load()) {
        if (result) freeaddrinfo(result);
        os_net_entity_drop(entity);
        return;
    }
    if (error != 0 || !result) {
        if (result) freeaddrinfo(result);
        os_net_owner_fail(entity, 1);
        os_net_entity_drop(entity);
        return;
    }
    OsNetLink* link = stream->link.load();
    bool in_flight = false;
    if (link) {
        link->owner = entity;
        link->retransmit_limit = c->lookup.connect_timeout;
        os_net_addresses_interleave(link, result);
        if (link->address_count > 1 && !link->timer) {
            int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
            OsNetIo t = tfd >= 0 ? os_net_io_open(tfd) : 0;
            if (!t) {
                int err = errno;
                if (tfd >= 0) close(tfd);
                QV_LOG_WARN("os",
                            "os net: no threadpool timer (error %): the addresses of % are tried one after another",
                            err, stream->host);
            }
            link->timer = t;
        }
        pthread_mutex_lock(&link->lock);
        attempt_next(link);
        in_flight = link->in_flight > 0;
        if (!in_flight) link->finished = 1;
        pthread_mutex_unlock(&link->lock);
    }
    freeaddrinfo(result);
    if (!in_flight) {
        os_net_owner_fail(entity, 4);
        stream->stopped.store(1);
    }
    os_net_entity_drop(entity);
}

// Answers a lookup within its connect timeout: 0 and the answers, or a getaddrinfo error.
// getaddrinfo cannot be interrupted, so the lookup runs as an asynchronous request (getaddrinfo_a)
// that this thread waits for until the deadline. A request still running then is reported as
// failed at once (`reported`), and the thread waits for it only to free its answers; the entity
// may be gone by then, so the request works on copies of the name and the service.
//
// The wait polls the request rather than calling gai_suspend: a gai_suspend that returns early
// (a handled signal, such as the CPU profiler's samples, or its own timeout) just as the request
// ends can leave its entry, on its own stack, in the request's waiting list, and the resolver's
// thread then writes through it (seen as crashes and endless loops in glibc's __gai_notify).
int lookup_resolve(OsEntity* entity, addrinfo** result, bool* reported) {
    OsNetConnection* c = os_net_connection(entity);
    char host[sizeof c->lookup.host];
    char service[sizeof c->lookup.service];
    memcpy(host, c->lookup.host, sizeof host);
    memcpy(service, c->lookup.service, sizeof service);
    host[sizeof host - 1] = 0;
    service[sizeof service - 1] = 0;
    if (os_net_lookup_hook) return os_net_lookup_hook(host, service, result);
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    gaicb request = {};
    request.ar_name = host;
    request.ar_service = service;
    request.ar_request = &hints;
    gaicb* list[1] = {&request};
    int r = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
    if (r != 0) return r;
    u32 seconds = c->lookup.connect_timeout ? c->lookup.connect_timeout : OS_NET_LOOKUP_TIMEOUT_DEFAULT;
    u64 deadline = os_now_ns() + (u64)seconds * 1000000000ull;
    // 50 us at first, doubling to 5 ms: a lookup answered from the hosts file or a cache ends
    // within the first pauses, one that goes to a name server costs a few wake-ups.
    u64 pause_us = 50;
    while ((r = gai_error(&request)) == EAI_INPROGRESS) {
        u64 now = os_now_ns();
        if (now >= deadline) break;
        u64 left_us = (deadline - now + 999) / 1000;
        os_sleep_us(pause_us < left_us ? pause_us : left_us);
        pause_us = pause_us * 2 < 5000 ? pause_us * 2 : 5000;
    }
    if (r == EAI_INPROGRESS) {
        lookup_done(entity, EAI_AGAIN, nullptr);
        *reported = true;
    }
    // glibc lists a request until its thread has dequeued it, a moment after it ends (and one
    // past the deadline until it ends): this frame, which holds the request, ends only once
    // gai_cancel finds it gone. A request still queued is cancelled here.
    while (gai_cancel(&request) == EAI_NOTCANCELED) os_sleep_us(1000);
    r = gai_error(&request);
    if (*reported) {
        if (r == 0 && request.ar_result) freeaddrinfo(request.ar_result);
        return EAI_AGAIN;
    }
    if (r == 0) *result = request.ar_result;
    return r;
}

void lookup_run(OsEntity* entity) {
    OsNetConnection* c = os_net_connection(entity);
    if (c->stream.stopped.load()) {
        c->lookup.in_progress.store(0);
        os_net_entity_drop(entity);
        return;
    }
    addrinfo* result = nullptr;
    bool reported = false;
    int r = lookup_resolve(entity, &result, &reported);
    if (!reported) lookup_done(entity, r, r == 0 ? result : nullptr);
}

void lookup_thread(void*) {
    for (;;) {
        pthread_mutex_lock(&g_lookup_lock);
        g_lookup_idle++;
        while (!g_lookup_head) pthread_cond_wait(&g_lookup_cond, &g_lookup_lock);
        g_lookup_idle--;
        OsNetLookup* job = g_lookup_head;
        g_lookup_head = job->next;
        if (!g_lookup_head) g_lookup_tail = nullptr;
        g_lookup_queued--;
        pthread_mutex_unlock(&g_lookup_lock);
        lookup_run(job->owner);
    }
}

void close_attempt(OsNetLink* link, OsNetAttempt* a) {
    if (a->socket) os_net_io_close(a->socket);
    a->socket = 0;
    (void)link;
}

// Starts the next address that can be started (link lock held), and arms the timer that
// starts the one after it 250 ms later.
void attempt_next(OsNetLink* link) {
    OsEntity* owner = link->owner;
    while (link->next_address < link->address_count) {
        u32 index = link->next_address++;
        const struct sockaddr* sa = (const struct sockaddr*)link->addresses[index];
        int fd = socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
        if (fd < 0) {
            link->last_error = errno;
            continue;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (link->retransmit_limit) {
            unsigned int ms = link->retransmit_limit * 1000u;
            setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
        }
        OsNetIo io = os_net_io_open(fd);
        if (!io) {
            link->last_error = errno;
            close(fd);
            continue;
        }
        OsNetAttempt* a = &link->attempts[index];
        a->slot.op = {};
        a->slot.op.type = OS_NET_OP_CONNECT;
        a->slot.op.key = owner;
        a->slot.link = link;
        a->socket = io;
        os_net_entity_acquire(owner);
        os_net_link_acquire(link);
        int r = connect(fd, sa, link->address_lengths[index]);
        int err = r == 0 ? 0 : errno;
        if (r == 0) {
            os_net_io_complete(&a->slot.op, 0, 0);
            link->in_flight++;
            break;
        }
        if (err == EINPROGRESS && os_net_io_post(io, &a->slot.op)) {
            link->in_flight++;
            break;
        }
        link->last_error = err;
        os_net_link_release(link);
        os_net_entity_drop(owner);
        close_attempt(link, a);
    }
    if (link->next_address < link->address_count && link->timer && !link->timer_armed) {
        os_net_entity_acquire(owner);
        os_net_link_acquire(link);
        link->timer_armed = 1;
        link->timer_slot.op.key = owner;
        itimerspec due = {};
        due.it_value.tv_nsec = 250 * 1000 * 1000;
        bool armed = os_net_io_post(link->timer, &link->timer_slot.op);
        if (armed) {
            // The time is set after posting, so that the expiry always finds the operation waiting.
            armed = os_net_io_timer_set(link->timer, &due);
        }
        if (!armed) {
            link->timer_armed = 0;
            os_net_link_release(link);
            os_net_entity_drop(owner);
        }
    }
}

bool exhaustion_test(OsNetLink* link) {
    if (link->winner < 0 && link->in_flight == 0 && link->next_address >= link->address_count && !link->finished) {
        link->finished = 1;
        return true;
    }
    return false;
}

void deliver_verdict(OsEntity* entity, OsNetLink* link) {
    os_net_owner_fail(entity, link->last_error == ETIMEDOUT ? 3 : 4);
}

}  // namespace

i32 os_net_lookup_queue(OsEntity* entity) {
    OsNetConnection* c = os_net_connection(entity);
    pthread_mutex_lock(&g_lookup_lock);
    if (g_lookup_idle <= g_lookup_queued && g_lookup_threads < LOOKUP_THREADS) {
        if (os_net_thread_start(lookup_thread, nullptr, "qv-lookup")) g_lookup_threads++;
    }
    if (g_lookup_threads == 0) {
        pthread_mutex_unlock(&g_lookup_lock);
        return 0;
    }
    os_net_entity_acquire(entity);
    c->lookup.in_progress.store(1);
    c->lookup.owner = entity;
    c->lookup.next = nullptr;
    if (g_lookup_tail) {
        g_lookup_tail->next = &c->lookup;
    } else {
        g_lookup_head = &c->lookup;
    }
    g_lookup_tail = &c->lookup;
    g_lookup_queued++;
    pthread_cond_signal(&g_lookup_cond);
    pthread_mutex_unlock(&g_lookup_lock);
    return 1;
}

void os_net_attempt_timer(OsNetLink* link) {
    OsEntity* owner = link->owner;
    OsNetStream* stream = &os_net_connection(owner)->stream;
    bool report = false;
    pthread_mutex_lock(&link->lock);
    link->timer_armed = 0;
    if (link->winner < 0 && !stream->stopped.load() && stream->link.load() == link) {
        attempt_next(link);
        report = exhaustion_test(link);
    }
    pthread_mutex_unlock(&link->lock);
    if (report) deliver_verdict(owner, link);
    os_net_link_release(link);
    os_net_entity_drop(owner);
}

i32 os_net_attempt_done(OsEntity* entity, OsNetLink* link, OsNetIoSlot* slot, i32 error) {
    OsNetStream* stream = &os_net_connection(entity)->stream;
    bool stopped = stream->stopped.load();
    OsNetAttempt* a = (OsNetAttempt*)slot;
    i32 index = (i32)(a - link->attempts);
    pthread_mutex_lock(&link->lock);
    link->in_flight--;
    OsNetIo io = a->socket;
    a->socket = 0;
    if (error == 0 && !stopped && link->winner < 0 && io) {
        link->winner = index;
        pthread_mutex_unlock(&link->lock);
        os_net_link_close_attempts(link);
        stream->socket.store(io);
        if (stream->stopped.load()) {
            OsNetIo back = stream->socket.exchange(0);
            if (back) os_net_io_close(back);
            return 0;
        }
        return 1;
    }
    if (io) os_net_io_close(io);
    if (error != 0 && error != OS_NET_ABORTED) link->last_error = error;
    if (stopped || link->winner >= 0) {
        pthread_mutex_unlock(&link->lock);
        return 0;
    }
    attempt_next(link);
    bool report = exhaustion_test(link);
    pthread_mutex_unlock(&link->lock);
    if (report) deliver_verdict(entity, link);
    return 0;
}
