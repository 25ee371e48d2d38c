// Telemetry sending: claiming spooled batches, posting them, the back-off, cancelling and draining.
#include <string.h>

#include "lib/diag/diag_upload.h"
#include "lib/diag/telemetry.h"
#include "lib/diag/telemetry_event.h"
#include "lib/fmt.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_file.h"
#include "os/os_http.h"
#include "os/os_time.h"

namespace {

const u32 IDLE_LOOK_AGAIN_MS = 30000;
const u32 BACKOFF_DOUBLING_LIMIT_MS = 900000;
const u32 BACKOFF_MAX_MS = 1800000;
const u32 TIMEOUT_SECONDS = 10;

void clear_claim(TelemetryClient* c) {
    c->claim = nullptr;
}

}  // namespace

void telemetry_set_wait(TelemetryClient* client, u32 ms) {
    client->wait_base_ns = os_now_ns();
    client->wait_ms = ms;
}

i32 telemetry_claim_next(TelemetryClient* c) {
    if (c->memory_mode) {
        if (c->ring_count == 0) return 0;
        u32 slot = c->ring_head;
        memcpy(c->body, c->ring[slot], c->ring_length[slot]);
        c->body_length = c->ring_length[slot];
        c->ring_head = (c->ring_head + 1) % QV_TELEMETRY_RING_SLOTS;
        c->ring_count--;
        return 1;
    }
    if (!c->spool_dir) return 0;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    u32 count = 0;
    char** files = telemetry_list_batches(c->spool_dir, &scope.allocator, &count);
    i32 claimed = 0;
    for (u32 i = 0; i < count && !claimed; i++) {
        if (!telemetry_is_own_batch(c, files[i])) continue;
        String name = string_fmt(&scope.allocator, "%.claim-%",
                                 FMT_ARGS((const char*)files[i], fmt_arg_u64_width(os_unix_time_ms(), 13)));
        if (name.len >= QV_TELEMETRY_NAME_SIZE || !os_rename_file(files[i], name.value)) continue;
        u64 size = os_file_size(name.value);
        // A read shorter than the size leaves the rest of the body from the batch before: not a batch.
        if (size < 1 || size > QV_TELEMETRY_MAX_BATCH ||
            os_read_file_range(name.value, 0, (u32)size, c->body) != size) {
            os_delete_file(name.value);
            continue;
        }
        TelemetryBatchView view;
        if (!telemetry_batch_parse(c->body, (u32)size, &view)) {
            os_delete_file(name.value);
            continue;
        }
        c->body_length = (u32)size;
        cstr_copy(c->claim_buffer, name.value, QV_TELEMETRY_NAME_SIZE);
        cstr_copy(c->batch_name, files[i], QV_TELEMETRY_NAME_SIZE);
        c->claim = c->claim_buffer;
        claimed = 1;
    }
    temp_alloc_scope_end(&scope);
    return claimed;
}

i32 telemetry_classify_result(u32 state, i32 status) {
    if (state != OS_HTTP_DONE) return TELEMETRY_RETRY;
    if (status >= 200 && status <= 299) return TELEMETRY_ACCEPTED;
    if (status >= 400 && status <= 499 && status != 408 && status != 429) return TELEMETRY_REFUSED;
    return TELEMETRY_RETRY;
}

void telemetry_ring_requeue(TelemetryClient* c) {
    if (c->ring_count >= QV_TELEMETRY_RING_SLOTS) return;
    c->ring_head = (c->ring_head + QV_TELEMETRY_RING_SLOTS - 1) % QV_TELEMETRY_RING_SLOTS;
    memcpy(c->ring[c->ring_head], c->body, c->body_length);
    c->ring_length[c->ring_head] = c->body_length;
    c->ring_count++;
}

void telemetry_send_done(TelemetryClient* c, i32 result_class, i32 status) {
    c->last_status = status;
    if (c->memory_mode) {
        if (result_class == TELEMETRY_RETRY) telemetry_ring_requeue(c);
    } else if (c->claim) {
        if (result_class == TELEMETRY_ACCEPTED) {
            TempAllocScope scope;
            temp_alloc_scope_begin(&scope, nullptr);
            String to =
                string_fmt(&scope.allocator, "%/%", FMT_ARGS((const char*)c->sent_dir, path_base_name(c->batch_name)));
            if (!os_rename_file(c->claim, to.value)) os_delete_file(c->claim);
            temp_alloc_scope_end(&scope);
            telemetry_prune_dir(c->sent_dir, QV_TELEMETRY_SENT_MAX_FILES, QV_TELEMETRY_SENT_MAX_BYTES);
        } else if (result_class == TELEMETRY_REFUSED) {
            os_delete_file(c->claim);
        } else {
            os_rename_file(c->claim, c->batch_name);
        }
    }
    clear_claim(c);
    if (result_class != TELEMETRY_RETRY) {
        c->backoff_ms = QV_TELEMETRY_BACKOFF_START_MS;
        telemetry_set_wait(c, 0);
        return;
    }
    telemetry_set_wait(c, c->backoff_ms);
    c->backoff_ms = c->backoff_ms < BACKOFF_DOUBLING_LIMIT_MS ? c->backoff_ms * 2 : BACKOFF_MAX_MS;
    if (c->draining) c->gave_up = 1;
}

void telemetry_cancel_send(TelemetryClient* c) {
    diag_request_cancel(&c->request);
    if (c->claim) {
        os_rename_file(c->claim, c->batch_name);
        clear_claim(c);
    }
}

void telemetry_send_step(TelemetryClient* c) {
    if (c->request) {
        u32 state = os_http_poll(c->request);
        if (state == OS_HTTP_RUNNING) return;
        i32 status = state == OS_HTTP_DONE ? os_http_status(c->request) : -1;
        os_http_release(c->request);
        c->request = nullptr;
        i32 result = telemetry_classify_result(state, status);
        telemetry_send_done(c, result, status);
        if (result == TELEMETRY_RETRY) return;
    }
    if (ms_since(c->wait_base_ns) < (f64)c->wait_ms) return;
    if (!telemetry_claim_next(c)) {
        telemetry_set_wait(c, IDLE_LOOK_AGAIN_MS);
        return;
    }
    const OsHttpHeader headers[] = {{"Authorization", c->authorization}, {"Content-Type", "application/octet-stream"}};
    c->request = diag_request_start(OS_HTTP_POST, c->events_url, headers, 2, c->body, c->body_length, TIMEOUT_SECONDS);
    if (!c->request) telemetry_send_done(c, TELEMETRY_RETRY, -1);
}

void telemetry_drain_begin(TelemetryClient* c) {
    if (!c->enabled) return;
    telemetry_flush(c);
    c->draining = 1;
    c->gave_up = 0;
    if (!c->request) telemetry_set_wait(c, 0);
}

i32 telemetry_drain_poll(TelemetryClient* c) {
    if (!c->enabled) return TELEMETRY_DRAIN_DONE;
    telemetry_pump(c);
    if (c->gave_up) {
        c->draining = 0;
        return TELEMETRY_DRAIN_STOPPED;
    }
    if (c->request) return TELEMETRY_DRAIN_SENDING;
    if (telemetry_pending_count(c) == 0) {
        c->draining = 0;
        return TELEMETRY_DRAIN_DONE;
    }
    if (ms_since(c->wait_base_ns) >= (f64)c->wait_ms) return TELEMETRY_DRAIN_SENDING;
    c->draining = 0;
    return TELEMETRY_DRAIN_STOPPED;
}

i32 telemetry_last_status(const TelemetryClient* client) {
    return client->last_status;
}
