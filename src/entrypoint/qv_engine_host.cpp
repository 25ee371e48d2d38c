// The engine's host message operations: the one channel of the process, its creation lock, and its frame steps.
#include <string.h>

#include "app/app.h"
#include "engine/host/host.h"
#include "entrypoint/qv_engine.h"
#include "lib/lane_barrier.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

// The channel pointer and a sink attached before the channel exists, under one spin lock: a host
// may attach or deliver from its own thread while start-up creates the channel.
static u32 g_host_lock;
static HostChannel* g_host;
static HostSinkFn* g_host_sink;
static void* g_host_sink_user;

static void host_lock(void) {
    while (__atomic_exchange_n(&g_host_lock, 1u, __ATOMIC_ACQUIRE)) cpu_pause();
}

static void host_unlock(void) {
    __atomic_store_n(&g_host_lock, 0u, __ATOMIC_RELEASE);
}

static HostChannel* host_get(void) {
    host_lock();
    HostChannel* c = g_host;
    host_unlock();
    return c;
}

static HostChannel* host_need(const char* what) {
    HostChannel* c = host_get();
    if (!c) QV_LOG_ERROR("host", "host messages: % but the app declares no QV_HOST_MESSAGE", what);
    return c;
}

void qv_engine_host_create(void) {
    u32 count = 0;
    const QvHostMessageDecl* decls = qv_app_host_messages(&count);
    if (count == 0) return;
    HostChannelDesc desc = {};
    desc.outbound_bytes = qv_app_config.host_buffer_bytes;
    desc.schema_hash = qv_app_host_schema_hash();
    desc.decls = decls;
    desc.decl_count = count;
    host_lock();
    desc.sink = g_host_sink;
    desc.sink_user = g_host_sink_user;
    if (!g_host) g_host = host_channel_create(&desc);
    host_unlock();
}

static void deliver_to_app(const HostMessage* message, void* user) {
    qv_app_host_message((QvApp*)user, message);
}

void qv_engine_host_pump(QvApp* app) {
    if (HostChannel* c = host_get()) host_channel_pump(c, deliver_to_app, app);
}

void qv_engine_host_flush(void) {
    if (HostChannel* c = host_get()) host_channel_flush(c);
}

u32 qv_host_available(void) {
    return host_get() != nullptr;
}

u32 qv_host_send(u32 tag, const void* payload, u32 payload_size, const char* text, u32 request_id, u32 flags) {
    HostChannel* c = host_need("send");
    return c ? host_channel_send(c, tag, payload, payload_size, text, request_id, flags) : 0;
}

u32 qv_host_request(u32 tag, const void* payload, u32 payload_size, const char* text, f64 timeout_seconds) {
    HostChannel* c = host_need("request");
    return c ? host_channel_request(c, tag, payload, payload_size, text, timeout_seconds) : 0;
}

u32 qv_host_poll_reply(u32 request_id, HostMessage* out) {
    HostChannel* c = host_get();
    return c ? host_channel_poll_reply(c, request_id, out) : (u32)HOST_REPLY_FAILED;
}

u32 qv_host_reply_error(const HostMessage* message, const char* text) {
    HostChannel* c = host_need("send");
    return c ? host_channel_reply_error(c, message, text) : 0;
}

const HostMessage* qv_host_received(u32* count) {
    HostChannel* c = host_get();
    if (c) return host_channel_received(c, count);
    *count = 0;
    return nullptr;
}

u32 qv_host_deliver_batch(const void* bytes, u32 size) {
    HostChannel* c = host_get();
    if (!c) {
        QV_LOG_ERROR("host",
                     "host messages: a batch arrived with no channel (before qv_init, or the app declares no "
                     "QV_HOST_MESSAGE); it is refused");
        return 0;
    }
    return host_channel_deliver_batch(c, bytes, size);
}

void* qv_host_reserve_batch(u32 size) {
    HostChannel* c = host_need("the page sent a batch");
    if (!c) return nullptr;
    // The bytes are written after the call returns: only the thread that also pumps can be sure
    // that no pump and no other delivery moves them first.
    if (!is_main_thread()) {
        QV_LOG_ERROR("host",
                     "host messages: qv_host_reserve_batch is for the main thread; other threads deliver with "
                     "qv_host_deliver_batch");
        return nullptr;
    }
    return host_channel_reserve_batch(c, size);
}

void qv_host_set_sink(HostSinkFn* sink, void* user) {
    host_lock();
    g_host_sink = sink;
    g_host_sink_user = user;
    HostChannel* c = g_host;
    host_unlock();
    if (c) host_channel_set_sink(c, sink, user);
}
