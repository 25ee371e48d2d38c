// Crash uploads: the per-frame step that sends one record, its session log and its symbol maps.
#include <string.h>

#include "lib/diag/crash_report.h"
#include "lib/diag/crash_upload.h"
#include "lib/diag/path_scrub.h"
#include "lib/diag/symbol_upload.h"
#include "lib/diag/telemetry.h"
#include "lib/diag/telemetry_event.h"
#include "lib/fmt.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_async_read.h"
#include "os/os_file.h"
#include "os/os_http.h"
#include "os/os_log.h"
#include "os/os_time.h"

namespace {

// Sends pending crash records one at a time through a state machine; crash_report_send_step runs
// one state handler per call, and reads and requests are polled rather than waited for. A record
// is claimed, read, scrubbed and uploaded, then its session log and symbol maps follow, and
// crash_record_stored reports it and files it as sent. What belongs to the current record lives in
// the work arena, which is reset when the next record starts. A handler that gives up on a claimed
// record must release or finish the claim before the queue moves on.
void skip(CrashUploader* u) {
    crash_next_record(u);
}

// Gives a record up for good: it leaves the pending folder under a rejected name, so later runs do
// not try it again.
void reject(CrashUploader* u) {
    u->rejected_count++;
    crash_record_finish(u, 0);
    crash_next_record(u);
}

void write_backoff(CrashUploader* u) {
    os_write_file(u->backoff_path, "", 0);
    // The file's time is the whole message. crash_report_init compares it with the same clock and
    // queues nothing while it is younger than QV_CRASH_BACKOFF_MS.
    os_set_file_time(u->backoff_path, os_unix_time_ms() * 1000);
}

// Ends the whole run rather than one record. The claim goes back first, so the record is pending
// again for a later run.
void stop(CrashUploader* u) {
    crash_claim_release(u);
    write_backoff(u);
    u->done = CRASH_UPLOAD_STOPPED;
}

// The id names the record in the service's addresses: 32 lower-case hex digits, as the crash
// writer draws them, and nothing that could reach another address.
bool record_id_ok(String id) {
    return id.len == 32 && debug_id_is_safe(id.value, id.len);
}

// A copy of a record's text field, terminated, in the allocator.
char* copy_field(Allocator* allocator, String s) {
    return (char*)string_fmt(allocator, "%", FMT_ARGS(s)).value;
}

// Rejected records count towards QV_CRASH_RUN_LIMIT just as sent ones do. Skipped ones do not, but
// they still move the index on, so the queue comes to an end either way.
void next_record_state(CrashUploader* u) {
    if (u->next_index >= u->queue_count || u->sent_count + u->rejected_count >= QV_CRASH_RUN_LIMIT) {
        u->state = CRASH_FINISHED;
        return;
    }
    const char* path = u->queue[u->next_index];
    OsFileInfo info = os_file_info(path);
    // The queue was listed at set-up, so by now the file may be gone or renamed by another
    // process. Neither is an error; the record is passed over.
    if (!info.exists || !crash_claim(u, path)) return skip(u);
    if (info.size == 0 || info.size > QV_CRASH_MAX_RECORD) {
        QV_LOG_WARN("lib", "crash: % is % bytes; not sent", path, info.size);
        return reject(u);
    }
    // Gives back the previous record's text, body, log and module list at once. u->record still
    // points into that memory until the next parse, so nothing may read it in between.
    arena_reset(u->work_arena);
    u->log_path = nullptr;
    u->log_length = 0;
    u->log_truncated = 0;
    u->read = os_start_read_file_v2(u->claim_path, u->work_allocator);
    if (!u->read) {
        crash_claim_release(u);
        return skip(u);
    }
    u->state = CRASH_READING_RECORD;
}

void reading_record_state(CrashUploader* u) {
    u32 state = os_read_poll(u->read);
    if (state == OS_READ_PENDING) return;
    OsFileData data = {};
    bool taken = state == OS_READ_DONE && os_read_take(u->read, &data);
    // A read whose data was not taken must be released here. The handle is cleared in both cases,
    // so that shutdown does not release it a second time.
    if (!taken) os_read_release(u->read);
    u->read = nullptr;
    if (!taken || !data.data) {
        crash_claim_release(u);
        return skip(u);
    }
    String text = string_make((const char*)data.data, data.size);
    bool ok = crash_record_parse(text, u->work_allocator, &u->record) && record_id_ok(u->record.id);
    if (ok) {
        // The log's path is copied from the unscrubbed record: scrubbing takes account names out
        // of paths, and the result might no longer name the file on disk.
        u->log_path = u->record.log_file.len ? copy_field(u->work_allocator, u->record.log_file) : nullptr;
        // Scrubbing rewrites the text in place and may shorten it, which would leave the fields of
        // the first parse pointing at moved text. So a copy is scrubbed and parsed again, and from
        // here on u->record points into u->body. The id is checked again too, because this second
        // one goes into the address.
        u->body = (char*)arena_push(u->work_arena, data.size + 1, 16, 0);
        memcpy(u->body, data.data, data.size);
        u->body_length = crash_record_scrub(u->body, data.size);
        ok = crash_record_parse(string_make(u->body, u->body_length), u->work_allocator, &u->record) &&
             record_id_ok(u->record.id);
    }
    if (!ok) {
        QV_LOG_WARN("lib", "crash: % is not a crash record; not sent", (const char*)u->original_path);
        return reject(u);
    }
    crash_upload_start(u, "", u->body, u->body_length);
    u->state = CRASH_SENDING_RECORD;
}

// A log that is not named, not allowed, missing or empty is no failure: the state is already
// CRASH_SENDING_LOG with a length of 0, which passes straight on to the symbol maps. Only a read
// that starts changes that state.
void start_log_read(CrashUploader* u) {
    u->log_length = 0;
    u->state = CRASH_SENDING_LOG;
    if (!u->log_path) return;
    if (!crash_log_path_allowed(u->log_path)) {
        QV_LOG_WARN("lib", "crash: the session log % of % is not a session log of this machine; not sent",
                    (const char*)u->log_path, u->record.id);
        return;
    }
    OsFileInfo info = os_file_info(u->log_path);
    if (!info.exists || info.size == 0) return;
    u64 limit = crash_log_limit(u->record.app_kind);
    u->log_truncated = info.size > limit ? 1 : 0;
    // Keeps the end of a long log, the part written last. With a limit of 1000 and a file of 2500
    // bytes, size is 1000 and the read begins at offset 1500.
    u32 size = (u32)(info.size > limit ? limit : info.size);
    u->log_data = (char*)arena_push(u->work_arena, size, 16, 0);
    u->read = os_start_read_file_range(u->log_path, info.size - size, size, u->log_data);
    if (u->read) u->state = CRASH_READING_LOG;
}

void sending_record_state(CrashUploader* u) {
    // While a suffix is pending, the body is still being digested and there is no request to poll.
    // If the request then cannot be started, only this record is put back and the run goes on with
    // the next.
    if (u->pending_suffix) {
        i32 started = crash_upload_continue(u);
        if (started < 0) {
            crash_claim_release(u);
            skip(u);
        }
        return;
    }
    i32 status;
    if (!crash_upload_poll(u, &status)) return;
    if (status < 0) return stop(u);
    // 409 is taken to mean that the store already holds this record. Its log is not sent again,
    // but its symbol maps and its telemetry event still go out. All three answers show that the
    // store can be reached, so the backoff file goes.
    if (status == 200 || status == 201 || status == 409) {
        os_delete_file(u->backoff_path);
        if (status != 409) {
            start_log_read(u);
        } else {
            u->log_length = 0;
            u->state = CRASH_SENDING_LOG;
        }
    } else if (status == 400 || status == 413) {
        QV_LOG_WARN("lib", "crash: the store refused % (HTTP %); kept in crashes/sent", u->record.id, status);
        // These two answers are about the record itself, so sending it again would not help, and
        // the queue goes on. Other statuses, such as 500, stop the run instead and leave the
        // record pending.
        reject(u);
    } else {
        stop(u);
    }
}

void reading_log_state(CrashUploader* u) {
    u32 state = os_read_poll(u->read);
    if (state == OS_READ_PENDING) return;
    // A failed read counts as 0 bytes, so the record goes on without its log.
    u32 bytes = state == OS_READ_DONE ? os_read_bytes(u->read) : 0;
    os_read_release(u->read);
    u->read = nullptr;
    u->log_length = 0;
    // A log cut at the front may begin in the middle of a line, so it goes through the tail form
    // of the scrub. The length is the one after scrubbing; if nothing is left, no upload is
    // started.
    if (bytes > 0)
        u->log_length = u->log_truncated ? path_scrub_tail(u->log_data, bytes) : path_scrub(u->log_data, bytes);
    u->state = CRASH_SENDING_LOG;
    if (u->log_length > 0) crash_upload_start(u, "/log", u->log_data, u->log_length);
}

// The record itself is stored by now, so a log that cannot be sent leaves a warning and nothing
// more. Without a log there is neither a suffix nor a request, and control falls through to the
// symbol maps in the same step.
void sending_log_state(CrashUploader* u) {
    i32 status = 0;
    if (u->pending_suffix) {
        if (crash_upload_continue(u) == 0) return;
        if (!u->request) status = 0;
    }
    if (u->request && !crash_upload_poll(u, &status)) return;
    if (u->log_length > 0 && status != 200 && status != 201) {
        QV_LOG_WARN("lib", "crash: the session log of % was not stored (HTTP %)", u->record.id, status);
    }
    // Null means there is nothing to wait for, so the record is finished in this step.
    u->symbols = crash_symbol_maps_start(u);
    if (u->symbols) {
        u->state = CRASH_SENDING_MAPS;
        return;
    }
    crash_record_stored(u);
    crash_next_record(u);
}

// A result of 0 means the upload is still under way. A failed map leaves a warning but does not
// hold the record back.
void sending_maps_state(CrashUploader* u) {
    u32 result = symbol_upload_step(u->symbols);
    if (result == 0) return;
    if (result == 2) QV_LOG_WARN("lib", "crash: the engine symbol map for % was not stored", u->record.id);
    // The count has to be read before the upload is freed below.
    u->maps_sent += symbol_upload_stats(u->symbols).uploaded;
    symbol_upload_free(u->symbols);
    u->symbols = nullptr;
    crash_record_stored(u);
    crash_next_record(u);
}

}  // namespace

// The kind must match exactly; an empty or unknown kind gets the general limit.
u32 crash_log_limit(String app_kind) {
    return text_equals_cstr(app_kind, "game_publish") ? QV_CRASH_LOG_LIMIT_PUBLISH : QV_CRASH_LOG_LIMIT;
}

// Touches only the index and the state. A claim still held must be released or finished by the
// caller, or the next claim overwrites its paths.
void crash_next_record(CrashUploader* u) {
    u->next_index++;
    u->state = CRASH_NEXT_RECORD;
}

void crash_digest_hex(CrashUploader* u, const void* body, u32 length) {
    u8 digest[64];
    sha512(body, length, digest);
    sha512_hex(digest, u->upload.digest_hex);
}

// Sends nothing yet: crash_upload_continue makes the request once the digest is complete. A
// non-null suffix is the sign of a pending upload, so the record's own upload must pass a text
// too, not null. Both callers keep the body in the work arena, which is not reset before the
// record is done with.
void crash_upload_start(CrashUploader* u, const char* suffix, const void* body, u32 length) {
    u->pending_suffix = suffix;
    diag_upload_begin(&u->upload, body, length);
}

// Gives 0 while the body is still being digested, one slice per call to keep each step short, then
// 1 when the request has started or -1 when it could not. The suffix is cleared in both of the
// last cases, so a failed start is not tried again.
i32 crash_upload_continue(CrashUploader* u) {
    if (!diag_upload_digest(&u->upload, QV_CRASH_DIGEST_SLICE)) return 0;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    // The id goes into the address without escaping, which relies on record_id_ok having passed
    // before the upload was started.
    String url = string_fmt(&scope.allocator, "%/v1/crashes/%%",
                            FMT_ARGS((const char*)u->base_url, u->record.id, u->pending_suffix));
    u->request =
        diag_upload_send(&u->upload, OS_HTTP_PUT, url.value, u->authorization, nullptr, "text/plain; charset=utf-8", 0);
    temp_alloc_scope_end(&scope);
    u->pending_suffix = nullptr;
    return u->request ? 1 : -1;
}

i32 crash_upload_poll(CrashUploader* u, i32* status) {
    return diag_request_poll(&u->request, status) ? 1 : 0;
}

SymbolUpload* crash_symbol_maps_start(CrashUploader* u) {
    // The record is outside data and may list hundreds of thousands of modules: room is taken only
    // for those that can have a map, and a map's path is kept only when the map exists, so that
    // the work arena still holds what the record's two parses left in it.
    u32 capacity = 1;
    // Counting starts from 1, so the array is never empty. Repeated ids are counted as well, which
    // makes this an upper bound for the entries written below.
    for (u32 m = 0; m < u->record.module_count; m++) {
        String id = u->record.modules[m].debug_id;
        capacity += debug_id_is_safe(id.value, id.len) ? 1 : 0;
    }
    SymbolUploadItem* items = (SymbolUploadItem*)arena_push(u->work_arena, sizeof(SymbolUploadItem) * capacity, 16, 1);
    u32 count = 0;
    for (u32 m = 0; m < u->record.module_count; m++) {
        String id = u->record.modules[m].debug_id;
        if (!debug_id_is_safe(id.value, id.len)) continue;
        bool seen = false;
        // Several modules can carry the same debug id; comparing with the entries kept so far
        // stops one map from being sent twice.
        for (u32 k = 0; k < count && !seen; k++) seen = text_equals_cstr(id, items[k].build_id);
        if (seen) continue;
        TempAllocScope scope;
        temp_alloc_scope_begin(&scope, nullptr);
        String path = string_fmt(&scope.allocator, "%/%.map", FMT_ARGS((const char*)u->symbols_dir, id));
        if (os_file_exists(path.value)) {
            // Both texts are copied into the work arena because the upload goes on over later
            // steps, long after this scope's memory is given back.
            items[count++] = {copy_field(u->work_allocator, path), copy_field(u->work_allocator, id), "engine.map",
                              "map"};
        }
        temp_alloc_scope_end(&scope);
    }
    if (count == 0) return nullptr;
    QV_LOG_INFO("lib", "crash: sending % engine symbol map(s) for %", count, u->record.id);
    SymbolUploadDesc desc = {u->base_url, u->token, items, count, 0};
    return symbol_upload_begin(&desc);
}

// Does nothing without a telemetry client. The record's fields are slices with no terminator, so
// the id and the version are copied into terminated texts for the event.
void crash_telemetry_event(CrashUploader* u) {
    if (!u->telemetry) return;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, u->work_arena);
    String top;
    TelemetryCrashEvent e = {};
    e.signature = crash_stack_summary(&u->record, &scope.allocator, &top);
    e.app_kind = app_kind_from_name(u->record.app_kind.value, u->record.app_kind.len);
    e.signal = (u32)u->record.signal;
    e.fault_addr = u->record.fault_addr;
    // Held at the largest 32-bit value rather than cut to its low bits: 5000000000 ms, about 58
    // days, becomes 4294967295 and not 705032704.
    e.uptime_ms = u->record.uptime_ms > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)u->record.uptime_ms;
    e.project_hash = u->record.project_hash;
    e.crash_id = copy_field(&scope.allocator, u->record.id);
    e.top_frame = top.value;
    e.app_version = copy_field(&scope.allocator, u->record.app_version);
    u8* payload = (u8*)arena_push(scope.arena, QV_TELEMETRY_MAX_PAYLOAD, 16, 0);
    u16 length = telemetry_encode_crash(payload, QV_TELEMETRY_MAX_PAYLOAD, &e);
    if (length) {
        telemetry_event(u->telemetry, TELEMETRY_EVENT_CRASH, payload, length);
        // The record goes to "sent" next and is never delivered again: its event is stored now, not
        // when the batch ages out, or a run that crashes again within that time loses it. A client
        // in memory keeps nothing past the process, so there the batch stays open for more events.
        if (telemetry_spool_dir(u->telemetry)) telemetry_flush(u->telemetry);
    }
    temp_alloc_scope_end(&scope);
}

// Runs once the store has the record, whatever became of its log and maps. The event is built from
// the record in memory, so moving the file does not affect it.
void crash_record_stored(CrashUploader* u) {
    crash_telemetry_event(u);
    u->sent_count++;
    crash_record_finish(u, 1);
}

// Meant to be called again and again until the result is no longer CRASH_UPLOAD_WORKING. After
// that the result stays the same and no further work is done.
u32 crash_report_send_step(CrashUploader* u) {
    if (!u) return CRASH_UPLOAD_DONE;
    if (u->done) return u->done;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    switch (u->state) {
        case CRASH_NEXT_RECORD:
            next_record_state(u);
            break;
        case CRASH_READING_RECORD:
            reading_record_state(u);
            break;
        case CRASH_SENDING_RECORD:
            sending_record_state(u);
            break;
        case CRASH_READING_LOG:
            reading_log_state(u);
            break;
        case CRASH_SENDING_LOG:
            sending_log_state(u);
            break;
        case CRASH_SENDING_MAPS:
            sending_maps_state(u);
            break;
        default:
            break;
    }
    temp_alloc_scope_end(&scope);
    // Running out of records only sets the state, and here that becomes the result. A run ended by
    // stop has set done already, and that value is kept.
    if (u->state == CRASH_FINISHED && u->done == CRASH_UPLOAD_WORKING) u->done = CRASH_UPLOAD_DONE;
    return u->done;
}
