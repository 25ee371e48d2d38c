// Downloads of a build's files: eight slots, the waits between attempts, the causes of failures in
// words, lapsed links, cancelling and progress.
#include <string.h>

#include "engine/netcode/netcode_hex.h"
#include "launcher/la_patch.h"
#include "lib/fmt.h"
#include "lib/thread_context.h"
#include "os/os_file.h"
#include "os/os_folder.h"
#include "os/os_http.h"
#include "os/os_time.h"

char* launcher_staged_path(LauncherState* ls, u32 entry, Allocator* allocator) {
    // The download names its own partial file ("<this>.part") while the body arrives.
    return (char*)string_fmt(allocator, "%/downloads/%", FMT_ARGS((const char*)ls->home, entry)).value;
}

void launcher_clear_downloads(LauncherState* ls) {
    TempAllocScope t;
    temp_alloc_scope_begin(&t, nullptr);
    // The tree goes without following a link in it: a link is removed as a link, the folder's own
    // name too, as is a file there. The folder is made again by the next download.
    const char* folder = string_fmt(&t.allocator, "%/downloads", FMT_ARGS((const char*)ls->home)).value;
    if (!os_directory_remove(folder, 0)) os_delete_file(folder);
    temp_alloc_scope_end(&t);
}

u32 manifest_next_in_state(const ManifestEntry* entries, u32 count, u32 file_state, u32* position, u32* out_index) {
    while (*position < count) {
        if (entries[*position].file_state == file_state) {
            *out_index = *position;
            return 1;
        }
        (*position)++;
    }
    return 0;
}

void download_start(LauncherState* ls, DownloadSlot* slot, u32 entry) {
    ManifestEntry* e = &ls->entries[entry];
    TempAllocScope t;
    temp_alloc_scope_begin(&t, nullptr);
    char hex[65];
    netcode_hex_encode(e->sha256, 32, hex, sizeof hex);
    // The file lands outside the game folder and is moved in only once its check has passed.
    const char* target = launcher_staged_path(ls, entry, &t.allocator);
    make_parent_folders(target, &t.allocator);
    os_delete_file(target);
    const char* url =
        string_fmt(&t.allocator, "%/files/%?%",
                   FMT_ARGS((const char*)ls->download_address, (const char*)hex, (const char*)ls->access_query))
            .value;
    OsHttpDownloadDesc desc = {};
    desc.url = url;
    desc.file_path = target;
    slot->download = os_http_download(&desc);
    slot->entry = entry;
    slot->bytes_written = 0;
    if (slot->download) {
        e->file_state = FILE_STATE_FETCHING;
    } else {
        e->file_state = FILE_STATE_FETCH;
        launcher_stop(ls,
                      string_fmt(&t.allocator, "The download of % could not start.", FMT_ARGS((const char*)e->path)));
    }
    temp_alloc_scope_end(&t);
}

const char* launcher_http_cause(i32 status, u32 error, u32 detail) {
    switch (detail) {
        case OS_HTTP_DETAIL_CERT_NAME:
            return "The site's certificate is for another name.";
        case OS_HTTP_DETAIL_CERT_EXPIRED:
            return "The site's certificate has expired, or this PC's clock is wrong.";
        case OS_HTTP_DETAIL_CERT_NOT_YET_VALID:
            return "The site's certificate is not valid yet: check this PC's clock.";
        case OS_HTTP_DETAIL_CERT_UNTRUSTED:
            return "No authority this PC trusts vouches for the site's certificate.";
        case OS_HTTP_DETAIL_CERT_REFUSED:
            return "The site's certificate was refused.";
        case OS_HTTP_DETAIL_HTTPS_TO_HTTP:
            return "The site sent it on to a plain http address, which this launcher refuses.";
        case OS_HTTP_DETAIL_DISK_FULL:
            return "No space is left on the disk.";
        default:
            break;
    }
    if (status >= 0) {
        if (status >= 200 && status <= 299) return "";
        if (status == 404) return "The server has no such file.";
        if (status == 401 || status == 403) return "The server refused access to it.";
        if (status >= 500) return "The server had an error.";
        return "The server gave an answer this launcher does not take.";
    }
    switch (error) {
        case OS_HTTP_ERROR_NONE:
            return "";
        case OS_HTTP_ERROR_RESOLVE:
            return "The site's name could not be looked up.";
        case OS_HTTP_ERROR_TLS:
            return "A secure connection to the site could not be made.";
        case OS_HTTP_ERROR_TIMEOUT:
            return "The server stopped answering.";
        case OS_HTTP_ERROR_CONNECT:
            return "The server did not take the connection.";
        case OS_HTTP_ERROR_CANCELLED:
            return "It was cancelled.";
        case OS_HTTP_ERROR_REDIRECTS:
            return "The site sent it on too many times.";
        case OS_HTTP_ERROR_TOO_LARGE:
            return "The answer was too large.";
        case OS_HTTP_ERROR_FILE:
            return "The file could not be written to the disk.";
        default:
            return "The connection broke.";
    }
}

// Failures that no later attempt mends: the site's certificate or a redirect out of https.
static bool refused_for_good(u32 detail) {
    return detail >= OS_HTTP_DETAIL_CERT_NAME && detail <= OS_HTTP_DETAIL_HTTPS_TO_HTTP;
}

static u64 launcher_clock_ns(const LauncherState* ls) {
    return ls->options.clock_ns ? ls->options.clock_ns() : os_now_ns();
}

// The wait before attempt retries + 1 of a file: 1, 2 and 4 seconds, so a site that restarts has
// time to come back.
static u32 retry_delay_s(u32 retries) {
    return 1u << (retries - 1);
}

// A download that ended without its file: the slot waits and tries again, or the launcher stops.
static void download_failed(LauncherState* ls, DownloadSlot* slot, i32 status, u32 error, u32 detail) {
    ManifestEntry* e = &ls->entries[slot->entry];
    const char* cause = launcher_http_cause(status, error, detail);
    TempAllocScope t;
    temp_alloc_scope_begin(&t, nullptr);
    if (++e->retries >= 4 || refused_for_good(detail)) {
        launcher_stop(ls, string_fmt(&t.allocator, "The download stopped at % (http %, error %). %",
                                     FMT_ARGS((const char*)e->path, status, error, cause)));
    } else {
        u32 delay = retry_delay_s(e->retries);
        launcher_log(ls, string_fmt(&t.allocator,
                                    "the download of % failed (http %, error %). % Trying again in % s, attempt % of 4",
                                    FMT_ARGS((const char*)e->path, status, error, cause, delay, e->retries + 1)));
        // The entry stays with this slot while it waits, so no other slot starts it early.
        e->file_state = FILE_STATE_FETCHING;
        slot->waiting = 1;
        slot->retrying = 1;
        slot->retry_at_ns = launcher_clock_ns(ls) + (u64)delay * 1000000000ull;
        slot->failed_status = status;
        slot->failed_error = error;
        slot->failed_detail = detail;
    }
    temp_alloc_scope_end(&t);
}

void launcher_poll_downloads(LauncherState* ls) {
    for (DownloadSlot& slot : ls->download_slots) {
        if (ls->state != LAUNCHER_DOWNLOAD) return;
        if (slot.download) {
            u32 st = os_http_poll(slot.download);
            bool too_long = false;
            if (st == OS_HTTP_RUNNING) {
                OsHttpProgress progress = os_http_progress(slot.download);
                slot.bytes_written = progress.written;
                // A site that sends more than the build lists for the file, or says it will, would
                // fill the disk before the check could refuse the file: the download ends there.
                u64 listed = ls->entries[slot.entry].size;
                too_long = (u64)progress.written > listed || (progress.total >= 0 && (u64)progress.total > listed);
                if (!too_long) continue;
            }
            i32 status = st == OS_HTTP_DONE ? os_http_status(slot.download) : -1;
            u32 error = too_long ? (u32)OS_HTTP_ERROR_TOO_LARGE : os_http_error(slot.download);
            u32 detail = too_long ? (u32)OS_HTTP_DETAIL_NONE : os_http_detail(slot.download);
            // A cancel removes the partial file now; a release alone leaves it to the connection's
            // end, which may come after the launcher has stopped. A body that ended since the poll
            // has been moved to its place: that goes too.
            if (too_long) os_http_cancel(slot.download);
            os_http_release(slot.download);
            if (too_long) {
                TempAllocScope t;
                temp_alloc_scope_begin(&t, nullptr);
                os_delete_file(launcher_staged_path(ls, slot.entry, &t.allocator));
                temp_alloc_scope_end(&t);
            }
            slot.download = nullptr;
            slot.bytes_written = 0;
            ManifestEntry* e = &ls->entries[slot.entry];
            if (status >= 200 && status <= 299) {
                e->file_state = FILE_STATE_FETCHED;
                slot.retrying = 0;
            } else if (status == 403 && ls->link_renewals < 3) {
                e->file_state = FILE_STATE_FETCH;
                ls->link_lapsed = 1;
                slot.retrying = 0;
                if (slot.entry < ls->next_download) ls->next_download = slot.entry;
            } else {
                download_failed(ls, &slot, status, error, detail);
                if (ls->state != LAUNCHER_DOWNLOAD) return;
            }
        }
        if (slot.waiting) {
            // The query may have lapsed meanwhile: the next attempt waits for fresh links too.
            if (ls->link_lapsed || launcher_clock_ns(ls) < slot.retry_at_ns) continue;
            slot.waiting = 0;
            download_start(ls, &slot, slot.entry);
            continue;
        }
        if (!slot.download && !ls->link_lapsed && ls->state == LAUNCHER_DOWNLOAD) {
            u32 index;
            if (manifest_next_in_state(ls->entries, ls->entry_count, FILE_STATE_FETCH, &ls->next_download, &index)) {
                download_start(ls, &slot, index);
            }
        }
    }
}

u32 launcher_retry_note(const LauncherState* ls, char* out, u32 capacity) {
    for (const DownloadSlot& slot : ls->download_slots) {
        if (!slot.retrying || slot.entry >= ls->entry_count) continue;
        const ManifestEntry* e = &ls->entries[slot.entry];
        return (u32)fmt_buf(out, capacity, "% Trying % again, attempt % of 4.",
                            FMT_ARGS(launcher_http_cause(slot.failed_status, slot.failed_error, slot.failed_detail),
                                     (const char*)e->path, e->retries + 1));
    }
    if (capacity) out[0] = 0;
    return 0;
}

void launcher_cancel_transfers(LauncherState* ls) {
    for (DownloadSlot& slot : ls->download_slots) {
        slot.waiting = 0;
        slot.retrying = 0;
        if (!slot.download) continue;
        os_http_cancel(slot.download);
        os_http_release(slot.download);
        slot.download = nullptr;
    }
    if (ls->manifest_request) {
        os_http_release(ls->manifest_request);
        ls->manifest_request = nullptr;
    }
}

u64 launcher_progress_bytes(const LauncherState* ls) {
    u64 sum = ls->verified_bytes;
    for (const DownloadSlot& slot : ls->download_slots) {
        if (slot.download && slot.bytes_written > 0) sum += (u64)slot.bytes_written;
    }
    for (u32 i = 0; i < ls->entry_count; i++) {
        u32 st = ls->entries[i].file_state;
        if (st == FILE_STATE_FETCHED || st == FILE_STATE_VERIFYING) sum += ls->entries[i].size;
    }
    return sum < ls->bytes_to_fetch ? sum : ls->bytes_to_fetch;
}
