// Telemetry batches: the ".tlm" writer and reader, the spool and sent folders, the memory ring.
#include <stdlib.h>
#include <string.h>

#include "lib/byte_order.h"
#include "lib/diag/crash_report.h"
#include "lib/diag/internal/diag_claim.h"
#include "lib/diag/telemetry.h"
#include "lib/diag/telemetry_event.h"
#include "lib/diag/telemetry_id.h"
#include "lib/fmt.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_file.h"
#include "os/os_folder.h"
#include "os/os_log.h"
#include "os/os_time.h"

namespace {

const u32 RECORD_HEAD = 8;
const u64 TMP_STALE_MS = 600000;
const u64 BATCH_STALE_MS = 2592000000ull;

int compare_names(const void* a, const void* b) {
    return strcmp(*(char* const*)a, *(char* const*)b);
}

}  // namespace

// ---- Batches ----

i32 telemetry_batch_begin(TelemetryBatchWriter* w, u8* buffer, u32 capacity, u8 build_kind, u8 aux_kind, u64 machine_id,
                          u64 session_id, u64 engine_sha, u64 start_ms) {
    *w = TelemetryBatchWriter{buffer, capacity, 0, 0, 0};
    if (capacity < QV_TELEMETRY_HEADER_SIZE) {
        w->overflow = 1;
        return 0;
    }
    memset(buffer, 0, QV_TELEMETRY_HEADER_SIZE);
    memcpy(buffer, "QVTL", 4);
    store_le16(buffer + 4, 1);
    buffer[6] = build_kind;
    buffer[7] = aux_kind;
    store_le64(buffer + 16, machine_id);
    store_le64(buffer + 24, session_id);
    store_le64(buffer + 32, engine_sha);
    store_le64(buffer + 40, start_ms);
    w->length = QV_TELEMETRY_HEADER_SIZE;
    return 1;
}

i32 telemetry_batch_fits(const TelemetryBatchWriter* w, u32 length) {
    if (w->overflow || length > QV_TELEMETRY_MAX_PAYLOAD || w->count >= QV_TELEMETRY_MAX_EVENTS) return 0;
    u64 end = (u64)w->length + RECORD_HEAD + length;
    return end <= w->capacity && end <= QV_TELEMETRY_MAX_BATCH;
}

i32 telemetry_batch_append(TelemetryBatchWriter* w, u16 kind, u32 offset_ms, const void* payload, u32 length) {
    if (!telemetry_batch_fits(w, length)) {
        w->overflow = 1;
        return 0;
    }
    u8* p = w->buffer + w->length;
    store_le16(p, kind);
    store_le16(p + 2, (u16)length);
    store_le32(p + 4, offset_ms);
    if (length) memcpy(p + RECORD_HEAD, payload, length);
    w->length += RECORD_HEAD + length;
    w->count++;
    return 1;
}

u32 telemetry_batch_finish(TelemetryBatchWriter* w) {
    if (w->overflow) return 0;
    store_le16(w->buffer + 48, w->count);
    return w->length;
}

i32 telemetry_batch_parse(const void* data, u32 length, TelemetryBatchView* view) {
    const u8* b = (const u8*)data;
    if (!b || length < QV_TELEMETRY_HEADER_SIZE || length > QV_TELEMETRY_MAX_BATCH) return 0;
    if (memcmp(b, "QVTL", 4) != 0 || load_le16(b + 4) != 1) return 0;
    if (b[6] > 2 || b[7] > 5 || load_le16(b + 50) != 0) return 0;
    u32 count = load_le16(b + 48);
    if (count > QV_TELEMETRY_MAX_EVENTS) return 0;
    u32 pos = QV_TELEMETRY_HEADER_SIZE, records = 0;
    while (pos < length) {
        if (length - pos < RECORD_HEAD) return 0;
        u32 payload = load_le16(b + pos + 2);
        if (payload > QV_TELEMETRY_MAX_PAYLOAD || payload > length - pos - RECORD_HEAD) return 0;
        pos += RECORD_HEAD + payload;
        records++;
    }
    // The writer stores the count of the records it wrote: a batch holding another number was cut
    // short or altered.
    if (records != count) return 0;
    *view = TelemetryBatchView{};
    view->build_kind = b[6];
    view->aux_kind = b[7];
    view->reserved = load_le64(b + 8);
    view->machine_id = load_le64(b + 16);
    view->session_id = load_le64(b + 24);
    view->engine_sha = load_le64(b + 32);
    view->start_ms = load_le64(b + 40);
    view->event_count = count;
    view->records = b + QV_TELEMETRY_HEADER_SIZE;
    view->records_length = length - QV_TELEMETRY_HEADER_SIZE;
    return 1;
}

i32 telemetry_batch_next(const TelemetryBatchView* view, u32* position, TelemetryEventView* event) {
    u32 pos = *position;
    if (pos >= view->records_length || view->records_length - pos < RECORD_HEAD) return 0;
    const u8* p = view->records + pos;
    event->kind = load_le16(p);
    event->length = load_le16(p + 2);
    event->offset_ms = load_le32(p + 4);
    event->payload = p + RECORD_HEAD;
    if (event->length > view->records_length - pos - RECORD_HEAD) return 0;
    *position = pos + RECORD_HEAD + event->length;
    return 1;
}

// ---- Folders ----

void telemetry_dirs(Allocator* allocator, const char* root, char** spool, char** sent) {
    *spool = (char*)string_fmt(allocator, "%/telemetry/spool", FMT_ARGS(root)).value;
    *sent = (char*)string_fmt(allocator, "%/telemetry/sent", FMT_ARGS(root)).value;
}

i32 telemetry_default_dirs(Allocator* allocator, char** spool, char** sent) {
    char root[1024];
    if (!diag_data_dir(root, sizeof root)) return 0;
    telemetry_dirs(allocator, root, spool, sent);
    return 1;
}

char** telemetry_list_batches(const char* folder, Allocator* allocator, u32* out_count) {
    OsPathList list = os_list_files(folder, ".tlm", allocator);
    u32 count = 0;
    for (u32 i = 0; i < list.count; i++) {
        if (cstr_ends_with(list.paths[i], ".tlm")) list.paths[count++] = list.paths[i];
    }
    if (count > 1) qsort(list.paths, count, sizeof(char*), compare_names);
    *out_count = count;
    return list.paths;
}

void telemetry_prune_dir(const char* folder, u32 max_files, u64 max_bytes) {
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    u32 count = 0;
    char** files = telemetry_list_batches(folder, &scope.allocator, &count);
    u64 total = 0;
    u64* sizes = (u64*)arena_push(scope.arena, (u64)(count ? count : 1) * 8, 8, 1);
    for (u32 i = 0; i < count; i++) {
        sizes[i] = os_file_size(files[i]);
        total += sizes[i];
    }
    u32 left = count;
    for (u32 i = 0; i < count && (left > max_files || total > max_bytes); i++) {
        os_delete_file(files[i]);
        total -= sizes[i];
        left--;
    }
    temp_alloc_scope_end(&scope);
}

void telemetry_spool_batch(TelemetryClient* client, const u8* batch, u32 length) {
    if (client->memory_mode) {
        if (client->ring_count == QV_TELEMETRY_RING_SLOTS) {
            client->ring_head = (client->ring_head + 1) % QV_TELEMETRY_RING_SLOTS;
            client->ring_count--;
        }
        u32 slot = (client->ring_head + client->ring_count) % QV_TELEMETRY_RING_SLOTS;
        memcpy(client->ring[slot], batch, length);
        client->ring_length[slot] = length;
        client->ring_count++;
        return;
    }
    if (!client->spool_dir) return;
    u32 max_files = client->max_batches ? client->max_batches - 1 : 0;
    telemetry_prune_dir(client->spool_dir, max_files,
                        length < QV_TELEMETRY_SPOOL_MAX_BYTES ? QV_TELEMETRY_SPOOL_MAX_BYTES - length : 0);
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    u64 start_ms = load_le64(batch + 40);
    String name = string_fmt(
        &scope.allocator, "%/%%%-%.tlm",
        FMT_ARGS((const char*)client->spool_dir, fmt_arg_u64_width(start_ms, 13), (const char*)client->name_tag,
                 fmt_arg_hex(client->session_id, 16), fmt_arg_u64_width(client->sequence, 6)));
    client->sequence++;
    String tmp = string_fmt(&scope.allocator, "%.tmp", FMT_ARGS(name));
    if (!os_write_file(tmp.value, batch, length) || !os_rename_file(tmp.value, name.value)) {
        os_delete_file(tmp.value);
        QV_LOG_WARN("lib", "telemetry: could not spool a batch into %", (const char*)client->spool_dir);
    }
    temp_alloc_scope_end(&scope);
}

void telemetry_spool_recover(TelemetryClient* client) {
    if (!client->spool_dir) return;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    u64 now = os_unix_time_ms();
    OsPathList files = os_list_files(client->spool_dir, nullptr, &scope.allocator);
    for (u32 i = 0; i < files.count; i++) {
        const char* path = files.paths[i];
        const char* name = path_base_name(path);
        const char* claim = cstr_find(name, ".claim-");
        if (claim) {
            u64 claimed = dec_to_u64(claim + 7);
            if (!diag_claim_is_stale(claimed, now)) continue;
            String back = string_make(path, (u32)(claim - path));
            String batch = string_fmt(&scope.allocator, "%", FMT_ARGS(back));
            os_rename_file(path, batch.value);
            continue;
        }
        u64 limit = cstr_ends_with(name, ".tlm") ? BATCH_STALE_MS : cstr_ends_with(name, ".tmp") ? TMP_STALE_MS : 0;
        if (!limit) continue;
        u64 start = dec_to_u64(name);
        if (start > now) continue;
        if (now - start >= limit) os_delete_file(path);
    }
    temp_alloc_scope_end(&scope);
}

i32 telemetry_is_own_batch(const TelemetryClient* client, const char* path) {
    if (!client->name_tag) return 0;
    const char* name = path_base_name(path);
    u32 tag = cstr_len(client->name_tag);
    return cstr_len(name) > 13 + tag && memcmp(name + 13, client->name_tag, tag) == 0;
}

u32 telemetry_pending_count(TelemetryClient* client) {
    if (client->memory_mode) return client->ring_count;
    if (!client->spool_dir) return 0;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    u32 count = 0, own = 0;
    char** files = telemetry_list_batches(client->spool_dir, &scope.allocator, &count);
    for (u32 i = 0; i < count; i++) own += telemetry_is_own_batch(client, files[i]) ? 1 : 0;
    temp_alloc_scope_end(&scope);
    return own;
}
