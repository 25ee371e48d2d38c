// Downloads of a build's files: eight slots, retries, lapsed links, cancelling and progress.
#include <string.h>

#include "engine/netcode/netcode_hex.h"
#include "launcher/la_patch.h"
#include "lib/fmt.h"
#include "lib/thread_context.h"
#include "os/os_file.h"
#include "os/os_http.h"

char* launcher_staged_path(LauncherState* ls, u32 entry, Allocator* allocator) {
    // The download names its own partial file ("<this>.part") while the body arrives.
    return (char*)string_fmt(allocator, "%/downloads/%", FMT_ARGS((const char*)ls->home, entry)).value;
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

void launcher_poll_downloads(LauncherState* ls) {
    for (DownloadSlot& slot : ls->download_slots) {
        if (ls->state != LAUNCHER_DOWNLOAD) return;
        if (slot.download) {
            u32 st = os_http_poll(slot.download);
            if (st == OS_HTTP_RUNNING) {
                slot.bytes_written = os_http_progress(slot.download).written;
                continue;
            }
            i32 status = st == OS_HTTP_DONE ? os_http_status(slot.download) : -1;
            u32 error = os_http_error(slot.download);
            os_http_release(slot.download);
            slot.download = nullptr;
            slot.bytes_written = 0;
            ManifestEntry* e = &ls->entries[slot.entry];
            if (status >= 200 && status <= 299) {
                e->file_state = FILE_STATE_FETCHED;
            } else if (status == 403 && ls->link_renewals < 3) {
                e->file_state = FILE_STATE_FETCH;
                ls->link_lapsed = 1;
                if (slot.entry < ls->next_download) ls->next_download = slot.entry;
            } else if (++e->retries >= 4) {
                TempAllocScope t;
                temp_alloc_scope_begin(&t, nullptr);
                launcher_stop(ls, string_fmt(&t.allocator, "The download stopped at % (http %, error %).",
                                             FMT_ARGS((const char*)e->path, status, error)));
                temp_alloc_scope_end(&t);
                return;
            } else {
                e->file_state = FILE_STATE_FETCH;
                if (slot.entry < ls->next_download) ls->next_download = slot.entry;
            }
        }
        if (!slot.download && !ls->link_lapsed && ls->state == LAUNCHER_DOWNLOAD) {
            u32 index;
            if (manifest_next_in_state(ls->entries, ls->entry_count, FILE_STATE_FETCH, &ls->next_download, &index)) {
                download_start(ls, &slot, index);
            }
        }
    }
}

void launcher_cancel_transfers(LauncherState* ls) {
    for (DownloadSlot& slot : ls->download_slots) {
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
