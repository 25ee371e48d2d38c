// The completion workers and their I/O slots, connection buffers, links and streams, and the
// steps every stream connection shares.

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include "os/internal/os_net_stream.h"
#include "os/internal/os_tls.h"
#include "os/os_log.h"
#include "os/os_memory.h"
#include "os/os_thread.h"

// ---- I/O slots ----
//
// Each registered descriptor has a slot with the operations waiting on it. Slots live in chunks
// that are never freed; closing a descriptor bumps its slot's generation, so an epoll event that
// was already taken for the old descriptor finds a different generation and is dropped.

namespace {

// A descriptor's state between post and completion. os_net_io_post appends an operation to one of
// the two lists, a worker takes it off once the system call went through, and os_net_io_close
// empties both. The lock guards every field but free_next, which belongs to g_io_lock because it
// is used only while the slot is free.
struct IoSlot {
    pthread_mutex_t lock;
    // High half of the handle. It starts at 1, grows on each close and skips 0 when it wraps.
    u32 generation;
    i32 fd;            // -1 while free
    OsNetOp* in_head;  // receive, accept, timer: wait for readability
    OsNetOp* in_tail;
    OsNetOp* out_head;  // send, connect: wait for writability
    OsNetOp* out_tail;
    u32 free_next;  // index + 1 of the next free slot, 0 at the end
};

constexpr u32 IO_CHUNK_SLOTS = 1024;
// 256 chunks of 1024 slots cap the table at 262144 descriptors open at once; past that
// os_net_io_open returns 0.
constexpr u32 IO_CHUNKS = 256;

// Atomic so that lookups need no g_io_lock: a chunk pointer is published once, after its slots are
// initialised, and then stays.
std::atomic<IoSlot*> g_io_chunks[IO_CHUNKS];
pthread_mutex_t g_io_lock = PTHREAD_MUTEX_INITIALIZER;  // free list and chunk growth
u32 g_io_free;                                          // index + 1 of the first free slot
u32 g_io_count;                                         // slots made so far

int g_epoll = -1;
int g_wake = -1;  // eventfd: completions queued without a socket event
// Guards the completions that did not come from a socket event, until a worker takes the whole
// list.
pthread_mutex_t g_done_lock = PTHREAD_MUTEX_INITIALIZER;
OsNetOp* g_done_head;
OsNetOp* g_done_tail;

std::atomic<u32> g_started;

IoSlot* io_slot_at(u32 index) {
    return &g_io_chunks[index / IO_CHUNK_SLOTS].load(std::memory_order_acquire)[index % IO_CHUNK_SLOTS];
}

// The slot of a handle, or null for 0 and indexes never made.
IoSlot* io_slot_of(OsNetIo io) {
    // The low half of the handle is index + 1, so a zero handle means no descriptor and needs no
    // separate flag.
    u32 index = (u32)io;
    if (index == 0 || (index - 1) / IO_CHUNK_SLOTS >= IO_CHUNKS) return nullptr;
    index--;
    IoSlot* chunk = g_io_chunks[index / IO_CHUNK_SLOTS].load(std::memory_order_acquire);
    if (!chunk) return nullptr;
    return &chunk[index % IO_CHUNK_SLOTS];
}

// Locks the slot of a live handle; null (nothing locked) when the handle is stale.
IoSlot* io_lock(OsNetIo io) {
    IoSlot* s = io_slot_of(io);
    if (!s) return nullptr;
    pthread_mutex_lock(&s->lock);
    // Both tests run under the lock, since another thread may close or reuse the slot between the
    // lookup and the lock. On success the caller must unlock.
    if (s->generation != (u32)(io >> 32) || s->fd < 0) {
        pthread_mutex_unlock(&s->lock);
        return nullptr;
    }
    return s;
}

// Appends in posting order. The tail is null exactly when the list is empty. The op's next field
// is overwritten, so an op may sit in one list at a time, and a caller walking a list must read
// next before pushing.
void op_list_push(OsNetOp** head, OsNetOp** tail, OsNetOp* op) {
    op->next = nullptr;
    if (*tail) {
        (*tail)->next = op;
    } else {
        *head = op;
    }
    *tail = op;
}

// Call with the slot locked. EPOLL_CTL_MOD replaces the whole mask, so it is rebuilt from both
// lists: with a receive and a send waiting, arming for the send alone would leave the receive
// without an event.
void io_arm(IoSlot* s, OsNetIo io) {
    u32 want = (s->in_head ? (u32)(EPOLLIN | EPOLLRDHUP) : 0u) | (s->out_head ? (u32)EPOLLOUT : 0u);
    if (!want) return;
    epoll_event ev = {};
    // One-shot delivery disarms the descriptor after an event, so io_ready has to arm it again for
    // whatever is still waiting. A descriptor that is already ready reports at once when armed.
    ev.events = want | EPOLLONESHOT;
    ev.data.u64 = io;
    epoll_ctl(g_epoll, EPOLL_CTL_MOD, s->fd, &ev);
}

// Tries the operation at the head of a list: 1 when it completed (result in the op), 0 when
// the descriptor is not ready for it after all.
i32 io_try(int fd, OsNetOp* op) {
    for (;;) {
        ssize_t n = 0;
        switch (op->type) {
            case OS_NET_OP_RECV:
                n = recv(fd, op->buffer, op->length, 0);
                break;
            case OS_NET_OP_SEND:
                // MSG_NOSIGNAL turns a send on a broken connection into EPIPE instead of a SIGPIPE
                // that could end the process.
                n = send(fd, op->buffer, op->length, MSG_NOSIGNAL);
                break;
            case OS_NET_OP_ACCEPT: {
                // The new descriptor is non-blocking from the start, as io_try needs. It travels
                // in op->accepted, and n becomes 0 so that its number is not reported as a byte
                // count.
                int a = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                op->accepted = a;
                n = a < 0 ? -1 : 0;
                break;
            }
            case OS_NET_OP_TIMER: {
                u64 expirations = 0;
                n = read(fd, &expirations, sizeof expirations);
                // A timer read returns the 8 bytes of the counter; they are not payload, so the op
                // completes with 0 bytes.
                if (n > 0) n = 0;
                break;
            }
            case OS_NET_OP_CONNECT: {
                int err = 0;
                socklen_t len = sizeof err;
                // Writability only says that the connect has ended. SO_ERROR tells how: 0 for
                // connected, otherwise the errno value that goes into the op.
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
                if (err == EINPROGRESS || err == EALREADY) return 0;
                op->error = err;
                op->bytes = 0;
                return 1;
            }
        }
        if (n >= 0) {
            op->error = 0;
            op->bytes = (u32)n;
            return 1;
        }
        if (errno == EINTR) continue;
        // Not ready: the op stays at the head of its list and waits for the next event. Any other
        // error completes it, with the errno value and 0 bytes.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        op->error = errno;
        op->bytes = 0;
        return 1;
    }
}

// Completes operations from the front until one is not ready, so later ones cannot overtake it.
// Finished ops move to the caller's list and are dispatched after the slot lock is released.
void io_run_list(int fd, OsNetOp** head, OsNetOp** tail, OsNetOp** done_head, OsNetOp** done_tail) {
    while (*head) {
        OsNetOp* op = *head;
        if (!io_try(fd, op)) break;
        *head = op->next;
        if (!*head) *tail = nullptr;
        op_list_push(done_head, done_tail, op);
    }
}

void io_ready(OsNetIo io, u32 events, OsNetOp** done_head, OsNetOp** done_tail) {
    IoSlot* s = io_lock(io);
    if (!s) return;
    // Errors and hang-ups wake both directions, because epoll reports them whatever was asked for,
    // and the system call in io_try then fetches the actual error or end of stream.
    if (events & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP))
        io_run_list(s->fd, &s->in_head, &s->in_tail, done_head, done_tail);
    if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) io_run_list(s->fd, &s->out_head, &s->out_tail, done_head, done_tail);
    // Whatever did not complete needs a new arm, since the event used up the one-shot. With both
    // lists empty the descriptor stays silent until the next post.
    io_arm(s, io);
    pthread_mutex_unlock(&s->lock);
}

void done_queue_push(OsNetOp* op) {
    pthread_mutex_lock(&g_done_lock);
    op_list_push(&g_done_head, &g_done_tail, op);
    pthread_mutex_unlock(&g_done_lock);
    // The wake-up is written after the op is queued, so the woken worker finds it. The write can
    // fail with a full counter, but the eventfd is readable then anyway.
    u64 one = 1;
    ssize_t w = write(g_wake, &one, sizeof one);
    (void)w;
}

// Body of each worker thread. It gathers the finished operations of up to 64 events into one local
// list and then runs their handlers on this thread, in list order.
void net_worker(void*) {
    epoll_event events[64];
    for (;;) {
        int n = epoll_wait(g_epoll, events, 64, -1);
        if (n < 0) continue;  // EINTR
        OsNetOp* head = nullptr;
        OsNetOp* tail = nullptr;
        for (int i = 0; i < n; i++) {
            // Zero marks the eventfd. A slot handle cannot be 0, because its low half is at least
            // 1.
            if (events[i].data.u64 == 0) {
                u64 count = 0;
                // The counter is cleared before the queue is taken. In the other order, an op
                // pushed between the two steps would have its wake-up erased and could wait until
                // some later completion. Several workers may wake for one write; the late ones
                // find the queue empty.
                ssize_t r = read(g_wake, &count, sizeof count);
                (void)r;
                pthread_mutex_lock(&g_done_lock);
                OsNetOp* queued = g_done_head;
                g_done_head = g_done_tail = nullptr;
                pthread_mutex_unlock(&g_done_lock);
                while (queued) {
                    OsNetOp* next = queued->next;
                    op_list_push(&head, &tail, queued);
                    queued = next;
                }
            } else {
                io_ready(events[i].data.u64, events[i].events, &head, &tail);
            }
        }
        // Handlers run after the slot locks are left: they post again on the same descriptors.
        while (head) {
            // Read before the dispatch: the handler may post the same op again, which overwrites
            // next, or drop the last reference to the memory that holds it.
            OsNetOp* next = head->next;
            os_net_dispatch(head);
            head = next;
        }
    }
}

}  // namespace

i32 os_net_thread_start(void (*fn)(void*), void* arg, const char* name) {
    OsThread t = os_thread_create(fn, arg);
    if (!t) return 0;
    os_thread_set_name(t, name);
    os_thread_detach(t);
    return 1;
}

i32 os_net_startup(void) {
    // The fast path for calls after the first success. The check is repeated under the entity
    // lock, so two first callers cannot both create the descriptors and threads.
    if (g_started.load(std::memory_order_acquire)) return 1;
    os_entity_lock();
    if (!g_started.load(std::memory_order_relaxed)) {
        g_epoll = epoll_create1(EPOLL_CLOEXEC);
        g_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.u64 = 0;
        if (g_epoll >= 0 && g_wake >= 0 && epoll_ctl(g_epoll, EPOLL_CTL_ADD, g_wake, &ev) == 0) {
            long cpus = sysconf(_SC_NPROCESSORS_ONLN);
            // One worker per processor, between 1 and 4: 16 processors give 4 workers, and a
            // failed sysconf (-1) gives 1.
            int workers = cpus < 1 ? 1 : cpus > 4 ? 4 : (int)cpus;
            int started = 0;
            for (int i = 0; i < workers; i++) started += os_net_thread_start(net_worker, nullptr, "qv-net");
            // One running worker is enough to serve every descriptor, so a partial start counts as
            // success.
            if (started) g_started.store(1, std::memory_order_release);
        }
        // No worker is running on this path, so both descriptors can be closed without pulling
        // them from under a thread. g_started stays 0 and a later call tries again.
        if (!g_started.load(std::memory_order_relaxed)) {
            if (g_epoll >= 0) close(g_epoll);
            if (g_wake >= 0) close(g_wake);
            g_epoll = g_wake = -1;
        }
    }
    os_entity_unlock();
    return (i32)g_started.load(std::memory_order_acquire);
}

// Registers fd and returns its handle, or 0 on failure. On success the slot owns fd and
// os_net_io_close closes it; on failure it remains the caller's. The descriptor must be
// non-blocking, because io_try runs its system calls under the slot lock and relies on EAGAIN to
// stop.
OsNetIo os_net_io_open(int fd) {
    pthread_mutex_lock(&g_io_lock);
    u32 index = 0;
    if (g_io_free) {
        index = g_io_free - 1;
        g_io_free = io_slot_at(index)->free_next;
    } else {
        // The free list is empty and all made slots are in use: counts 0, 1024, 2048 and so on
        // need a new chunk first. The count grows only after the chunk is stored, so a failed
        // allocation leaves the table as it was.
        if (g_io_count % IO_CHUNK_SLOTS == 0) {
            u32 chunk = g_io_count / IO_CHUNK_SLOTS;
            IoSlot* slots = chunk < IO_CHUNKS ? (IoSlot*)os_alloc(sizeof(IoSlot) * IO_CHUNK_SLOTS) : nullptr;
            if (!slots) {
                pthread_mutex_unlock(&g_io_lock);
                return 0;
            }
            for (u32 i = 0; i < IO_CHUNK_SLOTS; i++) {
                pthread_mutex_init(&slots[i].lock, nullptr);
                slots[i].generation = 1;
                slots[i].fd = -1;
            }
            g_io_chunks[chunk].store(slots, std::memory_order_release);
        }
        index = g_io_count++;
    }
    pthread_mutex_unlock(&g_io_lock);

    IoSlot* s = io_slot_at(index);
    pthread_mutex_lock(&s->lock);
    // Generation 3 at index 5 gives 0x0000000300000006.
    OsNetIo io = ((u64)s->generation << 32) | (index + 1);
    s->fd = fd;
    s->in_head = s->in_tail = s->out_head = s->out_tail = nullptr;
    epoll_event ev = {};
    ev.events = EPOLLONESHOT;  // nothing armed until an operation is posted
    ev.data.u64 = io;
    int r = epoll_ctl(g_epoll, EPOLL_CTL_ADD, fd, &ev);
    // The handle was not handed out, so the generation can stay; fd at -1 is enough to mark the
    // slot free.
    if (r != 0) s->fd = -1;
    pthread_mutex_unlock(&s->lock);
    if (r != 0) {
        pthread_mutex_lock(&g_io_lock);
        s->free_next = g_io_free;
        g_io_free = index + 1;
        pthread_mutex_unlock(&g_io_lock);
        return 0;
    }
    return io;
}

// Queues the op and arms its descriptor; the system call itself is left to a worker. A return of 1
// promises one completion, which may run before this function returns, so references must be taken
// beforehand. After 0 no completion comes and the caller must undo them.
i32 os_net_io_post(OsNetIo io, OsNetOp* op) {
    IoSlot* s = io_lock(io);
    if (!s) return 0;
    op->error = 0;
    op->bytes = 0;
    if (op->type == OS_NET_OP_SEND || op->type == OS_NET_OP_CONNECT) {
        op_list_push(&s->out_head, &s->out_tail, op);
    } else {
        op_list_push(&s->in_head, &s->in_tail, op);
    }
    io_arm(s, io);
    pthread_mutex_unlock(&s->lock);
    return 1;
}

// Finishes an op with a given result and no system call. The handler runs later on a worker, so
// this may be called with stream or link locks held. The op must not be waiting in a slot, as the
// queue reuses its next field.
void os_net_io_complete(OsNetOp* op, i32 error, u32 bytes) {
    op->error = error;
    op->bytes = bytes;
    done_queue_push(op);
}

// Closes the descriptor and retires the handle. A second call with the same handle fails in
// io_lock and does nothing, so the descriptor number is not closed twice.
void os_net_io_close(OsNetIo io) {
    IoSlot* s = io_lock(io);
    if (!s) return;
    epoll_ctl(g_epoll, EPOLL_CTL_DEL, s->fd, nullptr);
    close(s->fd);
    s->fd = -1;
    s->generation++;
    // Zero is skipped so that the high half of a handle is nonzero in every generation.
    if (s->generation == 0) s->generation = 1;
    // The lists are detached under the lock, so no worker can complete the same operations while
    // they are being aborted below.
    OsNetOp* lists[2] = {s->in_head, s->out_head};
    s->in_head = s->in_tail = s->out_head = s->out_tail = nullptr;
    pthread_mutex_unlock(&s->lock);
    // Every operation that was waiting gets its completion, so the references it holds go.
    for (OsNetOp* op : lists) {
        while (op) {
            OsNetOp* next = op->next;
            if (op->type == OS_NET_OP_ACCEPT) op->accepted = -1;
            os_net_io_complete(op, OS_NET_ABORTED, 0);
            op = next;
        }
    }
    pthread_mutex_lock(&g_io_lock);
    s->free_next = g_io_free;
    // Cutting the handle to 32 bits leaves index + 1, the form the free list uses. The slot is
    // offered for reuse only now, after its old operations have been taken off.
    g_io_free = (u32)io;
    pthread_mutex_unlock(&g_io_lock);
}

// Ends the sending direction only: the peer reads end of stream while receives here go on.
i32 os_net_io_shutdown_send(OsNetIo io) {
    IoSlot* s = io_lock(io);
    if (!s) return 0;
    int r = shutdown(s->fd, SHUT_WR);
    pthread_mutex_unlock(&s->lock);
    return r == 0;
}

u32 os_net_io_unread(OsNetIo io) {
    IoSlot* s = io_lock(io);
    if (!s) return 0;
    int n = 0;
    if (ioctl(s->fd, FIONREAD, &n) != 0) n = 0;
    pthread_mutex_unlock(&s->lock);
    return n > 0 ? (u32)n : 0;
}

// A snapshot: once the lock is released, a worker may complete the op or another thread may post
// one.
u32 os_net_io_waiting(OsNetIo io) {
    IoSlot* s = io_lock(io);
    if (!s) return 0;
    u32 waiting = s->in_head || s->out_head;
    pthread_mutex_unlock(&s->lock);
    return waiting;
}

i32 os_net_io_timer_set(OsNetIo io, const itimerspec* due) {
    IoSlot* s = io_lock(io);
    if (!s) return 0;
    // Flags of 0 make the due time relative to now, and a zero it_value disarms the timer.
    timerfd_settime(s->fd, 0, due, nullptr);
    pthread_mutex_unlock(&s->lock);
    return 1;
}

i32 os_net_io_peer_name(OsNetIo io, void* sockaddr, u32* length) {
    IoSlot* s = io_lock(io);
    if (!s) return 0;
    // length is the buffer size on entry and the address size on return. For a stale handle it is
    // left unchanged.
    socklen_t len = *length;
    int r = getpeername(s->fd, (struct sockaddr*)sockaddr, &len);
    pthread_mutex_unlock(&s->lock);
    *length = len;
    return r == 0;
}

i32 os_net_io_setsockopt(OsNetIo io, i32 level, i32 name, const void* value, u32 length) {
    IoSlot* s = io_lock(io);
    if (!s) return 0;
    int r = setsockopt(s->fd, level, name, value, length);
    pthread_mutex_unlock(&s->lock);
    return r == 0;
}

i32 os_net_io_getsockopt_int(OsNetIo io, i32 level, i32 name, i32* value) {
    IoSlot* s = io_lock(io);
    if (!s) return 0;
    // If the system call fails, *value becomes 0; for a stale handle it is not written at all.
    int v = 0;
    socklen_t len = sizeof v;
    int r = getsockopt(s->fd, level, name, &v, &len);
    pthread_mutex_unlock(&s->lock);
    *value = v;
    return r == 0;
}

// ---- Buffers ----

i32 os_buffer_commit(u8* buffer, u64 reserved, u64* committed, u64 needed) {
    // Grows in 1 MB steps, the last one cut to what is reserved: with 2.5 MB reserved and 2 MB
    // committed, the step is 0.5 MB. A need beyond the reservation ends in step 0 and fails. Steps
    // already made stay counted in *committed.
    while (*committed < needed) {
        u64 step = QV_MB(1);
        if (reserved - *committed < step) step = reserved - *committed;
        if (step == 0) return 0;
        if (!os_commit(buffer + *committed, step)) {
            QV_LOG_ERROR("os", "VirtualAlloc (commit) failed. Size: %, Error: %", step, errno);
            return 0;
        }
        *committed += step;
    }
    return 1;
}

// Moves the unread bytes to the front. It must not run while a receive is outstanding: that
// receive writes at the old end of the data, and its completion adds to the length stored here.
void os_net_drop_read(u8* buffer, std::atomic<u32>* length, u32* read_position) {
    if (*read_position == 0) return;
    u32 rest = length->load(std::memory_order_acquire) - *read_position;
    memmove(buffer, buffer + *read_position, rest);
    length->store(rest, std::memory_order_release);
    *read_position = 0;
}

void os_net_compact_recv(u8* buffer, std::atomic<u32>* length, u32* read_position) {
    u32 rest = length->load(std::memory_order_acquire) - *read_position;
    // Moves only when at least as much was read as is left, which keeps copying in proportion to
    // the data. Of 10 bytes, 4 read leaves 6 and nothing moves; 5 read leaves 5 and they move.
    if (*read_position >= rest) os_net_drop_read(buffer, length, read_position);
}

// Call between sends only, since an outstanding one points into the buffer. With 100 bytes and 30
// sent, the remaining 70 stay put; at 60 sent, the last 40 move to the front. When all are sent,
// both counters return to 0.
void os_net_compact_send(u8* buffer, u32* length, u32* sent) {
    u32 rest = *length - *sent;
    if (*sent < rest) return;
    memmove(buffer, buffer + *sent, rest);
    *length = rest;
    *sent = 0;
}

// ---- Owners by kind ----

OsNetConnection* os_net_connection(OsEntity* entity) {
    switch (entity->kind) {
        case OS_ENTITY_HTTP_REQUEST:
        case OS_ENTITY_WEBSOCKET:
        case OS_ENTITY_TCP_CLIENT:
        case OS_ENTITY_TCP_ACCEPTED:
            return os_entity_payload<OsNetConnection>(entity);
        default:
            return nullptr;
    }
}

void os_net_owner_fail(OsEntity* entity, u32 code) {
    // The error code is handed over before the flag is set with release order, so a thread that
    // sees the flag with acquire order also sees the code.
    if (entity->kind == OS_ENTITY_HTTP_REQUEST) os_http_on_net_fail(entity, code);  // keeps it as its error code
    os_net_connection(entity)->stream.failed.store(1, std::memory_order_release);
}

void os_net_entity_acquire(OsEntity* entity) {
    os_net_connection(entity)->stream.references.fetch_add(1, std::memory_order_relaxed);
}

void os_net_entity_drop(OsEntity* entity) {
    // fetch_sub returns the count before the drop, so 1 means that this was the last reference and
    // the payload is released by kind.
    if (os_net_connection(entity)->stream.references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    switch (entity->kind) {
        case OS_ENTITY_TCP_CLIENT:
        case OS_ENTITY_TCP_ACCEPTED:
            os_tcp_release(entity);
            break;
        case OS_ENTITY_HTTP_REQUEST:
            os_http_free((OsHttpRequest*)entity->payload);
            break;
        case OS_ENTITY_WEBSOCKET:
            os_ws_free((OsWebSocket*)entity->payload);
            break;
        default:
            break;
    }
}

// Runs the handler for one finished operation, then gives back the link and owner references that
// its post took. Timer ops go to the attempt code and return early, and listeners have their own
// drop.
void os_net_dispatch(OsNetOp* op) {
    OsEntity* e = op->key;
    if (op->type == OS_NET_OP_TIMER) {
        os_net_attempt_timer(((OsNetIoSlot*)op)->link);
        return;
    }
    if (e->kind == OS_ENTITY_TCP_LISTENER) {
        os_tcp_listener_event(e, op);
        os_tcp_listener_drop(e);
        return;
    }
    void (*on_io)(OsEntity*, OsNetLink*, OsNetOp*) = nullptr;
    switch (e->kind) {
        case OS_ENTITY_TCP_CLIENT:
        case OS_ENTITY_TCP_ACCEPTED:
            on_io = os_tcp_on_io;
            break;
        case OS_ENTITY_HTTP_REQUEST:
            on_io = os_http_on_io;
            break;
        case OS_ENTITY_WEBSOCKET:
            on_io = os_ws_on_io;
            break;
        default:
            return;
    }
    // An operation of a link the stream has since replaced (a redirect, a retry) only lets go
    // of what it held.
    OsNetLink* link = ((OsNetIoSlot*)op)->link;
    if (os_net_connection(e)->stream.link.load() == link) on_io(e, link, op);
    os_net_link_release(link);
    os_net_entity_drop(e);
}

// ---- Links and streams ----

OsNetLink* os_net_link_create(u64 reserve) {
    OsNetLink* link = (OsNetLink*)os_alloc(sizeof(OsNetLink));
    if (!link) return nullptr;
    link->recv = (u8*)os_reserve(reserve);
    link->send = (u8*)os_reserve(OS_NET_BUFFER_DEFAULT);
    if (!link->recv || !link->send) {
        if (link->recv) os_free(link->recv, reserve);
        if (link->send) os_free(link->send, OS_NET_BUFFER_DEFAULT);
        os_free(link, sizeof(OsNetLink));
        return nullptr;
    }
    link->recv_reserved = reserve;
    link->send_reserved = OS_NET_BUFFER_DEFAULT;
    link->recv_slot.link = link;
    link->recv_slot.op.type = OS_NET_OP_RECV;
    link->send_slot.link = link;
    link->send_slot.op.type = OS_NET_OP_SEND;
    link->timer_slot.link = link;
    link->timer_slot.op.type = OS_NET_OP_TIMER;
    pthread_mutex_init(&link->lock, nullptr);
    link->winner = -1;
    // The creator's reference, which os_net_stream_init and os_net_stream_relink hand to
    // stream->link. Each posted receive or send adds its own.
    link->references.store(1, std::memory_order_relaxed);
    return link;
}

void os_net_link_acquire(OsNetLink* link) {
    link->references.fetch_add(1, std::memory_order_relaxed);
}

// Accepts null. The last release frees the buffers, which is why an operation that uses them holds
// a reference until it has been dispatched.
void os_net_link_release(OsNetLink* link) {
    if (!link || link->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    os_net_io_close(link->timer);
    os_tls_session_free(link->tls);
    os_free(link->recv, link->recv_reserved);
    os_free(link->send, link->send_reserved);
    pthread_mutex_destroy(&link->lock);
    os_free(link, sizeof(OsNetLink));
}

// Closes the sockets of all connection attempts and clears them, so a repeated call finds nothing
// to close. Their waiting operations complete later on a worker, not inside this lock.
void os_net_link_close_attempts(OsNetLink* link) {
    pthread_mutex_lock(&link->lock);
    for (OsNetAttempt& a : link->attempts) {
        if (a.socket) os_net_io_close(a.socket);
        a.socket = 0;
    }
    pthread_mutex_unlock(&link->lock);
}

i32 os_net_stream_init(OsNetStream* stream) {
    stream->socket.store(0);
    pthread_mutex_init(&stream->lock, nullptr);
    OsNetLink* link = os_net_link_create(stream->buffer_size ? stream->buffer_size : OS_NET_BUFFER_DEFAULT);
    stream->link.store(link);
    return link != nullptr;
}

void os_net_stream_close(OsNetStream* stream) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // The exchange gives the handle to one caller only, so concurrent closes do not both act on
    // it. The link stays with the stream; os_net_stream_teardown lets go of it.
    OsNetIo io = stream->socket.exchange(0);
    if (io) os_net_io_close(io);
    pthread_mutex_lock(&stream->lock);
    OsNetLink* link = stream->link.load();
    if (link) os_net_link_close_attempts(link);
    pthread_mutex_unlock(&stream->lock);
}

// Gives the stream a new link and drops the old one, for a fresh connection with empty buffers.
// The new link is made first, so a failed allocation leaves the stream unchanged.
OsNetLink* os_net_stream_relink(OsNetStream* stream) {
    OsNetLink* link = os_net_link_create(stream->buffer_size ? stream->buffer_size : OS_NET_BUFFER_DEFAULT);
    if (!link) return nullptr;
    pthread_mutex_lock(&stream->lock);
    OsNetIo io = stream->socket.exchange(0);
    if (io) os_net_io_close(io);
    // From here on, os_net_dispatch sees a different link for the old operations and only releases
    // what they held.
    OsNetLink* old = stream->link.exchange(link);
    stream->failed.store(0);
    stream->stopped.store(0);
    pthread_mutex_unlock(&stream->lock);
    if (old) {
        os_net_link_close_attempts(old);
        os_net_link_release(old);
    }
    return link;
}

void os_net_stream_teardown(OsNetStream* stream) {
    OsNetIo io = stream->socket.exchange(0);
    if (io) os_net_io_close(io);
    OsNetLink* link = stream->link.exchange(nullptr);
    if (link) os_net_link_release(link);
}

i32 os_net_link_recv_size(OsNetStream* stream, OsNetLink* link, u32 size) {
    // Summed in 64 bits, because two 32-bit values can pass 4 GB and wrap to a small number that
    // would slip through the check.
    u64 needed = (u64)link->received.load(std::memory_order_acquire) + size;
    if (link->recv_reserved < needed ||
        !os_buffer_commit(link->recv, link->recv_reserved, &link->recv_committed, needed)) {
        stream->failed.store(1);
        return 0;
    }
    OsNetOp* op = &link->recv_slot.op;
    op->key = link->owner;
    op->buffer = link->recv + link->received.load(std::memory_order_acquire);
    op->length = size;
    // Both references belong to the posted operation and are returned by os_net_dispatch. They
    // come before the post because a worker may finish the op at once; a failed post has no
    // dispatch, so they are returned here.
    os_net_entity_acquire(link->owner);
    os_net_link_acquire(link);
    if (!os_net_io_post(stream->socket.load(), op)) {
        os_net_link_release(link);
        os_net_entity_drop(link->owner);
        stream->failed.store(1);
        return 0;
    }
    return 1;
}

i32 os_net_link_recv(OsNetStream* stream, OsNetLink* link) {
    return os_net_link_recv_size(stream, link, (u32)OS_NET_IO_CHUNK);
}

// Call with stream->lock held and sending set. A link has one send op, so only one send may be
// outstanding; what exceeds a chunk is posted by os_net_stream_on_send.
i32 os_net_link_send_post(OsNetStream* stream, OsNetLink* link) {
    OsNetOp* op = &link->send_slot.op;
    u32 n = link->send_length - link->sent;
    op->key = link->owner;
    op->buffer = link->send + link->sent;
    op->length = n < OS_NET_IO_CHUNK ? n : (u32)OS_NET_IO_CHUNK;
    os_net_entity_acquire(link->owner);
    os_net_link_acquire(link);
    if (!os_net_io_post(stream->socket.load(), op)) {
        os_net_link_release(link);
        os_net_entity_drop(link->owner);
        return 0;
    }
    return 1;
}

// Copies the bytes behind those already queued, so the caller may reuse its buffer at once. A
// return of 1 means queued, not sent.
i32 os_net_link_send(OsNetStream* stream, OsNetLink* link, const void* bytes, u32 n) {
    pthread_mutex_lock(&stream->lock);
    i32 ok = 0;
    u64 end = (u64)link->send_length + n;
    if (end <= link->send_reserved && os_buffer_commit(link->send, link->send_reserved, &link->send_committed, end)) {
        memcpy(link->send + link->send_length, bytes, n);
        link->send_length = (u32)end;
        ok = 1;
        // Only the first bytes on an idle link start a send. While one is running, its completion
        // picks up what was appended, which keeps the bytes in order.
        if (!link->sending) {
            link->sending = 1;
            ok = os_net_link_send_post(stream, link);
            if (!ok) link->sending = 0;
        }
    }
    pthread_mutex_unlock(&stream->lock);
    if (!ok) stream->failed.store(1);
    return ok;
}

// ---- The steps of a stream connection ----

u32 os_net_stream_on_connect(OsEntity* owner, OsNetLink* link, OsNetIoSlot* slot, i32 error) {
    if (!os_net_attempt_done(owner, link, slot, error)) return OS_NET_CONNECT_LOST;
    OsNetStream* stream = &os_net_connection(owner)->stream;
    if (!stream->tls) return OS_NET_CONNECT_PLAIN;
    os_tls_client_start(stream, link);
    return OS_NET_CONNECT_TLS;
}

u32 os_net_stream_on_receive(OsNetStream* stream, OsNetLink* link, OsNetOp* op, u32* handshake_finished) {
    if (handshake_finished) *handshake_finished = 0;
    if (stream->stopped.load()) return OS_NET_RECEIVED_STOPPED;
    if (op->error) return OS_NET_RECEIVED_ERROR;
    // Zero bytes is the peer's end of stream. Under TLS a proper end is announced inside the
    // encrypted stream and shows as OS_TLS_PEER_CLOSED, so a bare end may have cut data off and is
    // reported apart.
    if (op->bytes == 0) return stream->tls ? OS_NET_RECEIVED_CUT : OS_NET_RECEIVED_END;
    // Counted before the TLS step, which gets only the link and must find the new bytes there.
    link->received.fetch_add(op->bytes, std::memory_order_acq_rel);
    if (!stream->tls) return OS_NET_RECEIVED_DATA;
    i32 verdict = os_tls_link_step(link);
    if (verdict == OS_TLS_FAILED) return OS_NET_RECEIVED_TLS_FAILED;
    if (handshake_finished) *handshake_finished = verdict == OS_TLS_HANDSHAKE_FINISHED;
    return verdict == OS_TLS_PEER_CLOSED ? OS_NET_RECEIVED_END : OS_NET_RECEIVED_DATA;
}

u32 os_net_stream_on_send(OsNetStream* stream, OsNetLink* link, OsNetOp* op) {
    pthread_mutex_lock(&stream->lock);
    u32 result = OS_NET_SENT_STOPPED;
    bool shut = false;
    if (stream->stopped.load()) {
        result = OS_NET_SENT_STOPPED;
    } else if (op->error) {
        result = OS_NET_SENT_FAILED;
    } else {
        link->sent += op->bytes;
        os_net_compact_send(link->send, &link->send_length, &link->sent);
        // A send may take only part: of 100 bytes with 30 accepted, 70 are posted again. Bytes
        // appended in the meantime are covered too, since send_length is read under the lock.
        if (link->sent < link->send_length) {
            result = os_net_link_send_post(stream, link) ? OS_NET_SENT_MORE : OS_NET_SENT_FAILED;
        } else {
            // Cleared under the same lock that os_net_link_send takes, so bytes added after this
            // point start a new send.
            link->sending = 0;
            shut = link->shutdown_after_send;
            result = OS_NET_SENT_ALL;
        }
    }
    pthread_mutex_unlock(&stream->lock);
    if (shut) os_net_io_shutdown_send(stream->socket.load());
    return result;
}

i32 os_net_stream_send(OsNetStream* stream, OsNetLink* link, const void* bytes, u32 n) {
    return stream->tls ? os_tls_link_send(stream, link, bytes, n) : os_net_link_send(stream, link, bytes, n);
}

u32 os_net_stream_send_pending(OsNetStream* stream) {
    pthread_mutex_lock(&stream->lock);
    OsNetLink* link = stream->link.load();
    u32 n = link ? link->send_length - link->sent : 0;
    pthread_mutex_unlock(&stream->lock);
    return n;
}

// Ends the sending direction once the queue is empty. The flag is set and sending read under one
// lock: either the link is idle and the shutdown happens here, or the last send completion sees
// the flag and does it.
void os_net_stream_shutdown_after_send(OsNetStream* stream, OsNetLink* link) {
    pthread_mutex_lock(&stream->lock);
    link->shutdown_after_send = 1;
    u32 sending = link->sending;
    pthread_mutex_unlock(&stream->lock);
    if (!sending) os_net_io_shutdown_send(stream->socket.load());
}
