// Symbol upload: ask the store, read, hash in slices and upload each missing file.
#include "lib/diag/symbol_upload.h"

#include <string.h>

#include "lib/fmt.h"
#include "lib/memory.h"
#include "lib/string_builder.h"
#include "os/os_async_read.h"
#include "os/os_file.h"
#include "os/os_http.h"
#include "os/os_log.h"

namespace {

// Works through a list of files as a state machine that the caller drives with repeated
// symbol_upload_step calls. An item goes from CHECK through ASKING (a HEAD request), READING and
// HASHING to SENDING (a PUT), and leaves that path early when the store already has it or a stage
// fails. Either way next_item moves the index on, so one bad file does not stop the rest. Copied
// strings live in the long-lived arena, while addresses and the file read use file_arena, which is
// reset between files.
const u32 TOKEN_LENGTH = 64;

// Bytes outside this set, '/' included, are escaped by symbol_upload_url, so a name cannot add
// path segments to the address.
bool unreserved(u8 c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

void next_item(SymbolUpload* u) {
    u->index++;
    u->state = SYMBOL_UPLOAD_CHECK;
}

void start_question(SymbolUpload* u, const SymbolUploadItem* item) {
    char* url = symbol_upload_url(u->file_allocator, u->service_base, item->build_id, item->name);
    const OsHttpHeader headers[] = {{"Authorization", u->authorization}};
    u->request = url ? diag_request_start(OS_HTTP_HEAD, url, headers, 1, nullptr, 0, 0) : nullptr;
    if (!u->request) {
        symbol_upload_fail(u, "could not start the request");
        // symbol_upload_fail has already moved index and state to the next item; going on to set
        // ASKING would leave the next item polling a request that does not exist.
        return;
    }
    u->state = SYMBOL_UPLOAD_ASKING;
}

}  // namespace

// Upper-case digits are refused, not folded. A null text is tested before the length, and an empty
// one fails the lower bound.
i32 debug_id_is_safe(const char* text, u32 length) {
    if (!text || length < 32 || length > 64) return 0;
    for (u32 i = 0; i < length; i++) {
        char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
    }
    return 1;
}

char* symbol_upload_strdup(SymbolUpload* u, const char* text) {
    return (char*)string_fmt(u->allocator, "%", FMT_ARGS(text ? text : "")).value;
}

char* symbol_upload_url(Allocator* allocator, const char* base, const char* build_id, const char* name) {
    // The build id goes into the address unescaped, so this check has to come before any
    // formatting.
    if (!debug_id_is_safe(build_id, cstr_len(build_id))) return nullptr;
    StringBuilder sb = sb_create(256, allocator);
    sb_fmt(&sb, "%/v1/symbols/%/", FMT_ARGS(base, build_id));
    // Reading the name as unsigned bytes keeps the HEX index within 0 to 15 for bytes above 127
    // too.
    for (const u8* p = (const u8*)name; *p; p++) {
        if (unreserved(*p)) {
            sb_append_char(&sb, (char)*p);
        } else {
            static const char HEX[] = "0123456789ABCDEF";
            // The high half of the byte comes first: a space is 0x20, giving '%', HEX[2], HEX[0],
            // so "a b" becomes "a%20b". There is no terminator, hence the explicit length of 3.
            char escaped[3] = {'%', HEX[*p >> 4], HEX[*p & 15]};
            sb_append(&sb, escaped, 3);
        }
    }
    return sb.data;
}

SymbolUpload* symbol_upload_begin(const SymbolUploadDesc* desc) {
    // A null here means there is nothing to run; symbol_upload_step answers 1 for it and the other
    // entry points that take the result accept it as well.
    if (!desc || desc->item_count == 0 || !desc->token || cstr_len(desc->token) != TOKEN_LENGTH) return nullptr;
    Arena* arena = arena_create(QV_MB(1), QV_KB(64), __FILE__, __LINE__);
    // The state machine relies on index, state, request, read and stats starting at zero, as they
    // are not set below; state 0 is SYMBOL_UPLOAD_CHECK.
    SymbolUpload* u = (SymbolUpload*)arena_push(arena, sizeof(SymbolUpload), 16, 1);
    u->arena = arena;
    u->allocator = (Allocator*)arena_push(arena, sizeof(Allocator), 16, 1);
    arena_allocator(u->allocator, arena);
    u->service_base = symbol_upload_strdup(u, desc->service_base);
    u->authorization = (char*)string_fmt(u->allocator, "Bearer %", FMT_ARGS(desc->token)).value;
    u->items = (SymbolUploadItem*)arena_push(arena, sizeof(SymbolUploadItem) * desc->item_count, 16, 1);
    // The strings are copied, so the description and its items may go away once this returns. A
    // null string becomes "", which for a build id is later refused by the length check.
    for (u32 i = 0; i < desc->item_count; i++) {
        const SymbolUploadItem& in = desc->items[i];
        u->items[i] = {symbol_upload_strdup(u, in.path), symbol_upload_strdup(u, in.build_id),
                       symbol_upload_strdup(u, in.name), symbol_upload_strdup(u, in.kind)};
    }
    u->item_count = desc->item_count;
    u->hash_slice = desc->hash_slice ? desc->hash_slice : QV_SYMBOL_HASH_SLICE;
    u->file_arena = arena_create(QV_GB(1), QV_MB(1), __FILE__, __LINE__);
    // The allocator record sits in the long-lived arena although it serves file_arena, so
    // resetting file_arena does not destroy it.
    u->file_allocator = (Allocator*)arena_push(arena, sizeof(Allocator), 16, 1);
    arena_allocator(u->file_allocator, u->file_arena);
    return u;
}

void symbol_upload_fail(SymbolUpload* u, const char* reason) {
    // The item must be looked up before next_item changes the index. Callers have to leave the
    // stage after this call without setting a state of their own.
    const SymbolUploadItem* item = &u->items[u->index];
    QV_LOG_WARN("lib", "symbols: % (%) not stored: %", (const char*)item->name, (const char*)item->build_id, reason);
    u->stats.failed++;
    next_item(u);
}

bool symbol_upload_poll(SymbolUpload* u, i32* status) {
    return diag_request_poll(&u->request, status);
}

u32 symbol_upload_step(SymbolUpload* u) {
    if (!u) return 1;
    char reason[96];
    switch (u->state) {
        case SYMBOL_UPLOAD_CHECK: {
            // Reached one step after the last item ended: a single file already stored returns 0
            // for its CHECK and ASKING steps, and the third step returns 1.
            if (u->index >= u->item_count) {
                u->state = SYMBOL_UPLOAD_FINISHED;
                break;
            }
            // Frees what the previous item left behind; no request or read of that item is still
            // running at this point.
            arena_reset(u->file_arena);
            const SymbolUploadItem* item = &u->items[u->index];
            OsFileInfo info = os_file_info(item->path);
            if (!info.exists || info.size == 0) {
                symbol_upload_fail(u, "the file is missing");
            } else if (info.size > QV_SYMBOL_MAX_FILE) {
                fmt_buf(reason, sizeof reason, "% bytes is over the % byte limit",
                        FMT_ARGS(info.size, QV_SYMBOL_MAX_FILE));
                symbol_upload_fail(u, reason);
            } else if (!debug_id_is_safe(item->build_id, cstr_len(item->build_id))) {
                symbol_upload_fail(u, "the build id is not 32 to 64 lower-case hex digits");
            } else {
                start_question(u, item);
            }
            return 0;
        }
        case SYMBOL_UPLOAD_ASKING: {
            i32 status;
            if (!symbol_upload_poll(u, &status)) return 0;
            // 200 means the store has the file and 404 that it lacks it. Any other status,
            // including -1 for no answer, fails the item without a retry.
            if (status == 200) {
                u->stats.already_stored++;
                next_item(u);
            } else if (status == 404) {
                // The HEAD address is no longer needed, because the poll that returned the status
                // released the request.
                arena_reset(u->file_arena);
                u->read = os_start_read_file_v2(u->items[u->index].path, u->file_allocator);
                if (!u->read) {
                    symbol_upload_fail(u, "could not read the file");
                } else {
                    u->state = SYMBOL_UPLOAD_READING;
                }
            } else {
                fmt_buf(reason, sizeof reason, "the store answered %", FMT_ARGS(status));
                symbol_upload_fail(u, reason);
            }
            return 0;
        }
        case SYMBOL_UPLOAD_READING: {
            u32 state = os_read_poll(u->read);
            if (state == OS_READ_PENDING) return 0;
            OsFileData data = {};
            bool taken = state == OS_READ_DONE && os_read_take(u->read, &data);
            // The handle is released here when nothing was taken from it, and the field is cleared
            // in both cases so that symbol_upload_free does not release it a second time.
            if (!taken) os_read_release(u->read);
            u->read = nullptr;
            // The size is tested again because the file may have changed since the CHECK stage
            // looked at it.
            if (!taken || data.size == 0 || data.size > QV_SYMBOL_MAX_FILE) {
                symbol_upload_fail(u, "could not read the file");
                return 0;
            }
            diag_upload_begin(&u->file, data.data, data.size);
            u->state = SYMBOL_UPLOAD_HASHING;
            return 0;
        }
        case SYMBOL_UPLOAD_HASHING: {
            // Stays in this state until the digest is complete, working through at most one slice
            // per step so a large file does not hold up a frame.
            if (!diag_upload_digest(&u->file, u->hash_slice)) return 0;
            const SymbolUploadItem* item = &u->items[u->index];
            char* url = symbol_upload_url(u->file_allocator, u->service_base, item->build_id, item->name);
            const OsHttpHeader kind = {"X-Symbol-Kind", item->kind};
            u->request =
                diag_upload_send(&u->file, OS_HTTP_PUT, url, u->authorization, &kind, "application/octet-stream", 0);
            if (!u->request) {
                symbol_upload_fail(u, "could not start the upload");
            } else {
                u->state = SYMBOL_UPLOAD_SENDING;
            }
            return 0;
        }
        case SYMBOL_UPLOAD_SENDING: {
            i32 status;
            if (!symbol_upload_poll(u, &status)) return 0;
            if (status == 201 || status == 200) {
                // 201 counts as a new upload along with its bytes; 200 counts as already stored
                // and adds no bytes.
                if (status == 201) {
                    u->stats.uploaded++;
                    u->stats.bytes_uploaded += u->file.length;
                } else {
                    u->stats.already_stored++;
                }
                u->file.body = nullptr;
                next_item(u);
            } else {
                fmt_buf(reason, sizeof reason, "the upload answered %", FMT_ARGS(status));
                symbol_upload_fail(u, reason);
            }
            return 0;
        }
        default:
            break;
    }
    // Reached once the state is FINISHED, so further calls keep giving the same result.
    return u->stats.failed ? 2 : 1;
}

void symbol_upload_free(SymbolUpload* u) {
    if (!u) return;
    // The request and the read go first because they may still use memory of file_arena; the arena
    // holding the upload record itself goes last.
    diag_request_cancel(&u->request);
    if (u->read) os_read_release(u->read);
    arena_destroy(u->file_arena);
    arena_destroy(u->arena);
}

SymbolUploadStats symbol_upload_stats(const SymbolUpload* u) {
    return u ? u->stats : SymbolUploadStats{};
}

const char* symbol_upload_hash(const SymbolUpload* u) {
    // The pointer refers into the upload record, so it must not be used after symbol_upload_free.
    return u ? u->file.digest_hex : "";
}
