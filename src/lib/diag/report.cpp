// User reports: collecting, scrubbing, assembling, saving and uploading one report.
#include "lib/diag/report.h"

#include <string.h>

#include "lib/diag/crash_record.h"
#include "lib/diag/crash_report.h"
#include "lib/diag/crash_upload.h"
#include "lib/diag/path_scrub.h"
#include "lib/diag/symbol_upload.h"
#include "lib/fmt.h"
#include "lib/memory.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os_async_read.h"
#include "os/os_file.h"
#include "os/os_folder.h"
#include "os/os_http.h"
#include "os/os_log.h"
#include "os/os_random.h"
#include "os/os_time.h"

namespace {

// Gathers a user's description, logs, configuration, crash record and screenshot into one body,
// scrubbing the texts, writes it to the pending folder and, given a token, tries once to post it.
// report_begin copies the inputs into an arena owned by the Report and notes which files to
// attach. report_step then moves state from 0 to 3 through read_attachments, assemble and
// uploading, so a caller repeats it until it returns an outcome. The body is on disk before the
// upload starts, so a failed request leaves the report waiting in pending. The report client
// resends such files through the shared pieces.
const u32 TOKEN_LENGTH = 64;
// These three limits bound what is read from one file. With one configuration, three logs and one
// crash record that is at most 1 + 3 * 2 + 4 = 11 MiB of attachments.
const u32 CONFIG_LIMIT = 1048576;
const u32 LOG_LIMIT = 2097152;
const u32 CRASH_LIMIT = 4194304;
const u32 TIMEOUT_SECONDS = 10;

void finish(Report* r, u32 outcome) {
    r->outcome = outcome;
    r->state = 3;
}

// The 256 spare bytes leave room for the "attach" line, the line feed after the data and the
// closing "end". With 33,000,000 bytes written, an attachment of 500,000 still fits (33,500,256 is
// below 33,554,432) and one of 600,000 does not. The sum is 64 bits wide, so 32-bit lengths cannot
// wrap it.
bool fits(u64 so_far, u64 length) {
    return so_far + length + 256 < QV_REPORT_MAX_BODY;
}

// Handles one attachment at a time over several steps: one call starts the read, later calls poll
// it, and the call that sees it end scrubs the data and moves on. r->read tells the two phases
// apart, so it must be null again before the next attachment.
void read_attachments(Report* r) {
    while (r->next_attachment < r->attachment_count) {
        ReportAttachment* a = &r->attachments[r->next_attachment];
        if (!r->read) {
            // The read fills this buffer between steps, so it lies in the report's arena, which
            // lasts until report_free.
            a->data = (char*)arena_push(r->arena, a->length ? a->length : 1, 16, 0);
            r->read = os_start_read_file_range(a->path, a->offset, a->length, a->data);
            // A read that cannot start costs the report this one attachment; the next call goes on
            // with the one after it.
            if (!r->read) r->next_attachment++;
            return;
        }
        u32 state = os_read_poll(r->read);
        if (state == OS_READ_PENDING) return;
        u32 bytes = os_read_bytes(r->read);
        os_read_release(r->read);
        r->read = nullptr;
        // Stays 0 when the read failed or gave no bytes, and assemble then passes over the
        // attachment.
        a->data_length = 0;
        if (state == OS_READ_DONE && bytes > 0) {
            // A non-zero offset means the read began inside the file, probably mid-line, where a
            // cut path could no longer be recognised. The tail scrubber drops that first partial
            // line. This test comes first, so a crash record cut to its end takes this way too.
            if (a->offset != 0) {
                a->data_length = path_scrub_tail(a->data, bytes);
            } else if (cstr_eq(a->name, "crash")) {
                a->data_length = crash_record_scrub(a->data, bytes);
            } else {
                a->data_length = path_scrub(a->data, bytes);
            }
        }
        r->next_attachment++;
        return;
    }
    r->state = 1;
}

// Builds the body in a fixed order: header, crash id, description, attachments, screenshot, "end".
// It then saves the body and either finishes or starts the upload. The body stays in the report's
// arena because the upload reads it in later steps.
void assemble(Report* r) {
    u64 estimate = cstr_len(r->header) + cstr_len(r->description) + 4096 + r->screenshot_size;
    for (u32 i = 0; i < r->attachment_count; i++) estimate += r->attachments[i].data_length + 256;
    StringBuilder sb = sb_create(estimate < QV_REPORT_MAX_BODY ? estimate : QV_REPORT_MAX_BODY, r->allocator);
    sb_append_cstr(&sb, r->header);
    for (u32 i = 0; i < r->attachment_count; i++) {
        const ReportAttachment* a = &r->attachments[i];
        if (!cstr_eq(a->name, "crash") || a->data_length < 50) continue;
        // Looks for a line starting with "id ". With the line feed at k = 7, the id fills bytes 11
        // to 42 and must be followed by a line feed at 43 or by the end of the data.
        for (u32 k = 0; k + 4 <= a->data_length; k++) {
            if (a->data[k] != '\n' || memcmp(a->data + k + 1, "id ", 3) != 0) continue;
            // Only a record's own id (32 hex digits ending its line) goes into the header: other
            // bytes there could end the line and add header lines of their own.
            bool whole = k + 4 + 32 == a->data_length || (k + 4 + 32 < a->data_length && a->data[k + 36] == '\n');
            if (whole && debug_id_is_safe(a->data + k + 4, 32))
                sb_fmt(&sb, "crash_id %\n", FMT_ARGS(string_make(a->data + k + 4, 32)));
            // Only the first "id " line counts, even when it was turned down; later text in the
            // record cannot supply an id instead.
            break;
        }
    }
    report_write_attachment(&sb, "description", r->description, cstr_len(r->description));
    for (u32 i = 0; i < r->attachment_count; i++) {
        const ReportAttachment* a = &r->attachments[i];
        // One that does not fit is skipped alone, so a smaller one after it can still go in.
        if (a->data_length && fits(sb_len(&sb), a->data_length)) {
            report_write_attachment(&sb, a->name, a->data, a->data_length);
        }
    }
    // Comes last, so the screenshot gets only the room the texts have left.
    if (r->screenshot && fits(sb_len(&sb), r->screenshot_size)) {
        report_write_attachment(&sb, "screenshot.png", r->screenshot, r->screenshot_size);
    }
    sb_append_cstr(&sb, "end\n");
    r->body = sb.data;
    r->body_size = sb_len(&sb);

    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    // Written under another name and renamed once complete, so a half-written file never carries
    // the ".qvreport" ending the report client looks for.
    String tmp = string_fmt(&scope.allocator, "%.tmp", FMT_ARGS((const char*)r->path));
    bool saved = os_write_file(tmp.value, r->body, r->body_size) && os_rename_file(tmp.value, r->path);
    temp_alloc_scope_end(&scope);
    if (!saved) {
        QV_LOG_WARN("lib", "report: could not save % to %", (const char*)r->code, (const char*)r->pending_dir);
        return finish(r, REPORT_FAILED);
    }
    // No address was set because the token was absent or of the wrong length; the saved file is
    // then the whole result.
    if (!r->upload_url) return finish(r, REPORT_SAVED);
    report_upload_start(&r->upload, r->upload_url, r->authorization, r->body, r->body_size);
    r->state = 2;
}

// Until a request exists, each call digests one slice; after that, each call polls. Any answer but
// 200 or 201, and a request that cannot start, ends as REPORT_SAVED with the file still in
// pending.
void uploading(Report* r) {
    if (!r->upload.request) {
        if (report_upload_continue(&r->upload) < 0) finish(r, REPORT_SAVED);
        return;
    }
    i32 status;
    if (!report_http_poll(&r->upload.request, &status)) return;
    if (status == 200 || status == 201) {
        TempAllocScope scope;
        temp_alloc_scope_begin(&scope, nullptr);
        String name = string_fmt(&scope.allocator, "%.qvreport", FMT_ARGS((const char*)r->id));
        report_move_to_sent(&scope.allocator, r->path, r->sent_dir, name.value);
        temp_alloc_scope_end(&scope);
        return finish(r, REPORT_SENT);
    }
    finish(r, REPORT_SAVED);
}

}  // namespace

// ---- Shared pieces ----

u64 report_file_time_ms(const char* path) {
    return file_time_ms(path);
}

// Reads eight digits of id and needs 13 bytes at out: 12 characters and the terminator. An id
// starting "3fa9c07e" gives "OR-3FA9-C07E".
u32 report_code_format(const char* id, char* out) {
    char digits[8];
    for (u32 i = 0; i < 8; i++) {
        char c = id[i];
        digits[i] = (c >= 'a' && c <= 'f') ? (char)(c - 32) : c;
    }
    return (u32)fmt_buf(out, 13, "OR-%-%", FMT_ARGS(string_make(digits, 4), string_make(digits + 4, 4)));
}

// The base path may lie in the local buffer, so both results are formatted into the allocator,
// which must outlive their use. False when there is no base folder or either folder cannot be
// made.
bool report_dirs(Allocator* allocator, const char* root, char** pending, char** sent) {
    char data[1024];
    const char* base = diag_dir_or_data(root, data, sizeof data);
    if (!base) return false;
    *pending = (char*)string_fmt(allocator, "%/reports/pending", FMT_ARGS(base)).value;
    *sent = (char*)string_fmt(allocator, "%/reports/sent", FMT_ARGS(base)).value;
    return os_directory_create(*pending) && os_directory_create(*sent);
}

// Only notes what to read; the reading happens in report_step. A null path, a missing or empty
// file and a full table are passed over silently, since a report is worth filing without them.
void report_attach_file(Report* r, const char* name, const char* path, u32 limit) {
    if (!path || r->attachment_count >= QV_REPORT_MAX_ATTACHMENTS) return;
    OsFileInfo info = os_file_info(path);
    if (!info.exists || info.size == 0) return;
    ReportAttachment* a = &r->attachments[r->attachment_count++];
    a->name = text_dup(r->allocator, name);
    a->path = text_dup(r->allocator, path);
    a->length = (u32)(info.size < limit ? info.size : limit);
    // Keeps the end of a long file, where the latest log lines are. A log of 5,000,000 bytes with
    // a limit of 2,097,152 is read from offset 2,902,848.
    a->offset = info.size - a->length;
}

// Keeps the three newest session logs across all folders together, sorted newest first, then
// attaches them in that order. Null or missing folders are skipped.
void report_attach_session_logs(Report* r, const char* const* folders, u32 count) {
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, r->arena);
    const char* newest[3] = {};
    u64 times[3] = {};
    u32 kept = 0;
    for (u32 f = 0; f < count; f++) {
        if (!folders[f] || !os_file_exists(folders[f])) continue;
        OsPathList logs = os_list_files(folders[f], ".log", &scope.allocator);
        for (u32 i = 0; i < logs.count; i++) {
            const char* name = path_base_name(logs.paths[i]);
            if (cstr_len(name) <= 7 || memcmp(name, "session_", 8) != 0) continue;
            u64 t = report_file_time_ms(logs.paths[i]);
            // Finds the place by walking up past older entries. With times 30, 20, 10 and a new
            // 25, at becomes 1, the 20 moves down, the 10 drops out and 30, 25, 20 remain. On
            // equal times the log found first stays ahead.
            u32 at = kept;
            while (at > 0 && times[at - 1] < t) at--;
            if (at >= 3) continue;
            for (u32 k = (kept < 3 ? kept : 2); k > at; k--) {
                newest[k] = newest[k - 1];
                times[k] = times[k - 1];
            }
            newest[at] = logs.paths[i];
            times[at] = t;
            if (kept < 3) kept++;
        }
    }
    for (u32 i = 0; i < kept; i++) {
        String name = string_fmt(&scope.allocator, "log:%", FMT_ARGS(path_base_name(newest[i])));
        report_attach_file(r, name.value, newest[i], LOG_LIMIT);
    }
    temp_alloc_scope_end(&scope);
}

// The length in the first line counts only the data, not the line feed after it, so the data may
// hold any bytes, even a line reading "end". "hello" as description becomes "attach description
// 5", then "hello" on its own line.
void report_write_attachment(StringBuilder* sb, const char* name, const void* bytes, u32 length) {
    sb_fmt(sb, "attach % %\n", FMT_ARGS(name, length));
    sb_append(sb, bytes, length);
    sb_append_char(sb, '\n');
}

void report_sha512_hex(const void* body, u64 length, char digest_hex[129]) {
    u8 digest[64];
    sha512(body, length, digest);
    sha512_hex(digest, digest_hex);
}

// Clears the whole upload first: a null request is how both callers know that digesting is still
// going on. The url and authorization are kept as pointers and must outlive the upload.
void report_upload_start(ReportUpload* up, const char* url, const char* authorization, const void* body, u64 length) {
    *up = ReportUpload{};
    diag_upload_begin(&up->body, body, length);
    up->url = url;
    up->authorization = authorization;
}

i32 report_upload_continue(ReportUpload* up) {
    if (!diag_upload_digest(&up->body, QV_REPORT_DIGEST_SLICE)) return 0;
    up->request = diag_upload_send(&up->body, OS_HTTP_POST, up->url, up->authorization, nullptr,
                                   "application/octet-stream", TIMEOUT_SECONDS);
    return up->request ? 1 : -1;
}

bool report_http_poll(OsHttpRequest** request, i32* status) {
    return diag_request_poll(request, status);
}

void report_move_to_sent(Allocator* allocator, const char* path, const char* sent_dir, const char* name) {
    String to = string_fmt(allocator, "%/%", FMT_ARGS(sent_dir, name));
    os_delete_file(to.value);
    // If the move fails the file is deleted instead; left where it was, a report already dealt
    // with could be sent again.
    if (!os_rename_file(path, to.value)) os_delete_file(path);
    diag_keep_newest(sent_dir, QV_REPORT_SENT_KEEP, allocator);
}

// ---- Reports ----

Report* report_begin(const ReportDesc* desc) {
    if (!desc || !desc->description || !desc->description[0]) return nullptr;
    // Room for every input twice (copies and the assembled body) besides the attachments.
    u32 screenshot = desc->screenshot ? desc->screenshot_size : 0;
    u64 texts = cstr_len(desc->description) + (desc->extra_header ? cstr_len(desc->extra_header) : 0) +
                (desc->extra_header2 ? cstr_len(desc->extra_header2) : 0);
    u64 reserve = QV_MB(128) + 4 * texts + (u64)screenshot;
    Arena* arena = arena_create(reserve, QV_MB(1), __FILE__, __LINE__);
    Report* r = (Report*)arena_push(arena, sizeof(Report), 16, 1);
    r->arena = arena;
    r->allocator = (Allocator*)arena_push(arena, sizeof(Allocator), 16, 1);
    arena_allocator(r->allocator, arena);
    u8 random[16];
    if (!os_random_bytes(random, sizeof random) ||
        !report_dirs(r->allocator, desc->root, &r->pending_dir, &r->sent_dir)) {
        // The caller still gets a report: report_step returns the failure at once, and report_free
        // is needed as usual.
        finish(r, REPORT_FAILED);
        return r;
    }
    hex_from_bytes(random, 16, r->id);
    report_code_format(r->id, r->code);
    // The scrubber works in place, so it gets a copy and the caller's text stays as it was.
    r->description = path_scrub_cstr(text_dup(r->allocator, desc->description));
    StringBuilder header = sb_create(512, r->allocator);
    sb_fmt(&header, "qvreport 1\nid %\ntime_ms %\nsource %\n",
           FMT_ARGS((const char*)r->id, os_unix_time_ms(), desc->source ? desc->source : "cli"));
    if (desc->extra_header) sb_append_cstr(&header, desc->extra_header);
    if (desc->extra_header2) sb_append_cstr(&header, desc->extra_header2);
    // Scrubbed only after the extra lines are in, so they are covered as well.
    r->header = path_scrub_cstr(header.data);
    report_attach_file(r, "project_config", desc->project_config_path, CONFIG_LIMIT);
    report_attach_session_logs(r, desc->log_dirs, desc->log_dirs ? desc->log_dir_count : 0);
    report_attach_file(r, "crash", desc->crash_path, CRASH_LIMIT);
    if (screenshot && screenshot + 256 >= QV_REPORT_MAX_BODY) {
        QV_LOG_WARN("lib", "report: the screenshot of % bytes cannot fit a report; left out", screenshot);
    } else if (screenshot) {
        // Copied because assemble runs in a later step, when the caller's picture may be gone.
        r->screenshot = (u8*)arena_push(arena, screenshot, 16, 0);
        memcpy(r->screenshot, desc->screenshot, screenshot);
        r->screenshot_size = screenshot;
    }
    r->path = (char*)string_fmt(r->allocator, "%/%.qvreport", FMT_ARGS((const char*)r->pending_dir, (const char*)r->id))
                  .value;
    if (desc->token && cstr_len(desc->token) == TOKEN_LENGTH) {
        const char* base = desc->service_base ? desc->service_base : diag_default_base_url();
        r->upload_url = (char*)string_fmt(r->allocator, "%/v1/reports", FMT_ARGS(base)).value;
        r->authorization = (char*)string_fmt(r->allocator, "Bearer %", FMT_ARGS(desc->token)).value;
    }
    return r;
}

// Reading returns 0 even when it has just ended, so assembling waits for the next call. Once
// finished, every further call returns the same outcome.
u32 report_step(Report* r) {
    if (!r) return REPORT_FAILED;
    switch (r->state) {
        case 0:
            read_attachments(r);
            return 0;
        case 1:
            assemble(r);
            break;
        case 2:
            uploading(r);
            break;
        default:
            break;
    }
    return r->state == 3 ? r->outcome : 0;
}

void report_free(Report* r) {
    if (!r) return;
    // The request and the read go before the arena, which holds the body being sent and the buffer
    // being filled.
    diag_request_cancel(&r->upload.request);
    if (r->read) os_read_release(r->read);
    arena_destroy(r->arena);
}

const char* report_id(const Report* r) {
    return r ? r->id : "";
}

const char* report_code(const Report* r) {
    return r ? r->code : "";
}
