// An application that declares host messages, run by the host channel's tests as a child process
// whose parent plays the host. The transport is this program's own: batches from the host arrive on
// standard input, each after its u32 length (a reader thread hands them to qv_host_deliver_batch);
// the sink writes each outbound batch to standard output the same way. At EOF the app quits.
// Messages: tag 2 "ping" (from the host, u64) is answered by tag 3 "pong" (u64, the value + 1); a
// ping sent as a request with the value 0 gets an error reply. In frame 3 the app asks two requests
// of tag 4 (5 bytes): the first waits 20 s for its reply (tag 5, u32), the second 0.1 s. Standard
// error gets one "host app: " line per finished request; log lines go there too.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "app/app.h"
#include "engine/host/host.h"
#include "lib/thread_context.h"

#define HOST_APP_MAX_BATCH (1u << 20)

const QvAppConfig qv_app_config = {
    .name = "qv host app",
    .temp_arena_reserve = (u32)QV_MB(4),
    .log_stderr = 1,
};

static const QvHostMessageDecl g_decls[] = {{2, 8, 1}, {3, 8, 0}, {4, 5, 0}, {5, 4, 1}};

struct HostAppState {
    u32 requests[2];
    u32 open;
};

static bool read_all(int fd, void* buffer, size_t size) {
    u8* p = (u8*)buffer;
    while (size) {
        ssize_t n = read(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= (size_t)n;
    }
    return true;
}

static void write_all(int fd, const void* bytes, size_t size) {
    const u8* p = (const u8*)bytes;
    while (size) {
        ssize_t n = write(fd, p, size);
        if (n <= 0) return;
        p += n;
        size -= (size_t)n;
    }
}

static void sink(const void* batch, u32 size, void*) {
    write_all(1, &size, 4);
    write_all(1, batch, size);
}

static void reader(void) {
    std::vector<u8> batch;
    for (;;) {
        u32 size = 0;
        if (!read_all(0, &size, 4)) break;
        if (size > HOST_APP_MAX_BATCH) {
            fprintf(stderr, "host app: a batch of %u bytes is past this transport's limit; the stream ends\n", size);
            break;
        }
        batch.resize(size);
        if (!read_all(0, batch.data(), size)) break;
        qv_host_deliver_batch(batch.data(), size);
    }
    qv_quit();
}

void qv_app_register_types(void) {}

const QvHostMessageDecl* qv_app_host_messages(u32* count) {
    *count = sizeof g_decls / sizeof g_decls[0];
    return g_decls;
}

u64 qv_app_host_schema_hash(void) {
    return 0x0123456789abcdefull;
}

u64 qv_app_state_size(void) {
    return sizeof(HostAppState);
}

void qv_app_init(QvApp*) {
    if (!is_main_thread()) return;
    qv_host_set_sink(sink, nullptr);
    std::thread(reader).detach();
}

void qv_app_host_message(QvApp*, const HostMessage* m) {
    if (m->tag != 2) return;
    u64 v;
    memcpy(&v, m->payload, 8);
    if (m->request_id && v == 0) {
        qv_host_reply_error(m, "zero is no answer");
        return;
    }
    v += 1;
    qv_host_send(3, &v, 8, nullptr, m->request_id, m->request_id ? HOST_FLAG_REPLY : 0);
}

void qv_app_frame(QvApp* app) {
    if (!is_main_thread()) return;
    HostAppState* s = (HostAppState*)app->state;
    if (app->frame == 3) {
        s->requests[0] = qv_host_request(4, "first", 5, nullptr, 20.0);
        s->requests[1] = qv_host_request(4, "later", 5, "soon", 0.1);
        s->open = 2;
        fprintf(stderr, "host app: asked %u and %u\n", s->requests[0], s->requests[1]);
    }
    for (u32 i = 0; i < 2 && s->open; i++) {
        if (!s->requests[i]) continue;
        HostMessage r = {};
        u32 state = qv_host_poll_reply(s->requests[i], &r);
        if (state == HOST_REPLY_WAITING) continue;
        u32 value = 0;
        if (r.payload_size == 4) memcpy(&value, r.payload, 4);
        fprintf(stderr, "host app: request %u state %u value %u text '%.*s'\n", s->requests[i], state, value,
                (int)r.text_size, r.text ? r.text : "");
        s->requests[i] = 0;
        s->open--;
    }
}
