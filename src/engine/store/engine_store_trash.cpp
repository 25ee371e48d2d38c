// engine_store_trash.cpp: moves into the install root's trash, the budgeted tree walk that deletes
// the trash and measures folders, stale staging cleanup, and removal of versions and components.
#include <string.h>

#include "engine/store/internal/engine_store_internal.h"
#include "lib/thread_context.h"
#include "os/os_file.h"
#include "os/os_folder.h"
#include "os/os_process.h"
#include "os/os_time.h"

// ---- Trash ----

const char* es_trash_name(Allocator* allocator, const char* root, const char* path) {
    return ES_PATH(allocator, "%/" QV_ENGINE_STORE_TRASH "/%.%.%", root, es_last_component(path), (u64)os_process_id(),
                   os_now_ns());
}

// A link counts as present even when what it points at is gone.
static bool es_present(const char* path) {
    return os_file_exists(path) || os_is_symlink(path);
}

i32 engine_store_move_to_trash(const char* root, const char* path) {
    if (!es_present(path)) return 1;
    TempAllocScope scratch;
    temp_alloc_scope_begin(&scratch, nullptr);
    Allocator* s = &scratch.allocator;
    const char* trash = ES_PATH(s, "%/" QV_ENGINE_STORE_TRASH, root);
    os_directory_create(trash);
    // A link in the trash's place would take the path out of the root, to wherever it leads.
    i32 moved = !os_is_symlink(trash) && os_rename_file(path, es_trash_name(s, root, path)) ? 1 : 0;
    if (!moved) QV_LOG_ERROR("store", "engine_store: could not move % to the trash (a file in it is open?)", path);
    temp_alloc_scope_end(&scratch);
    return moved;
}

u32 es_build_tool_in_use(const char* version_folder) {
    TempAllocScope scratch;
    temp_alloc_scope_begin(&scratch, nullptr);
    const char* tool = ES_PATH(&scratch.allocator, "%/" QV_ENGINE_STORE_BUILD_TOOL, version_folder);
    u32 in_use = os_file_exists(tool) && os_file_in_use(tool);
    temp_alloc_scope_end(&scratch);
    return in_use;
}

// ---- Tree walk ----

EngineStoreTreeWalk* engine_store_tree_walk_create(void) {
    Arena* arena = ARENA_CREATE(QV_KB(64), QV_KB(64));
    if (!arena) return nullptr;
    Arena* listings = ARENA_CREATE(QV_MB(64), QV_KB(64));
    if (!listings) {
        arena_destroy(arena);
        return nullptr;
    }
    arena_set_name(arena, "engine_store: tree walk");
    arena_set_name(listings, "engine_store: tree walk listings");
    EngineStoreTreeWalk* w = (EngineStoreTreeWalk*)arena_push(arena, sizeof *w, 16, 1);
    w->arena = arena;
    w->listings = listings;
    arena_allocator(&w->listings_allocator, listings);
    w->stack = (EngineStoreWalkFrame*)arena_push(arena, sizeof(EngineStoreWalkFrame) * ENGINE_STORE_TREE_DEPTH, 16, 1);
    return w;
}

void engine_store_tree_walk_destroy(EngineStoreTreeWalk* w) {
    if (!w) return;
    arena_destroy(w->listings);
    arena_destroy(w->arena);
}

static void es_walk_reset(EngineStoreTreeWalk* w) {
    w->root = nullptr;
    w->depth = 0;
    w->total = 0;
    arena_reset(w->listings);
}

static i32 es_walk_push(EngineStoreTreeWalk* w, const char* folder) {
    if (w->depth >= ENGINE_STORE_TREE_DEPTH) {
        QV_LOG_ERROR("store", "engine_store: % nests deeper than % directories; left in place", folder,
                     (u32)ENGINE_STORE_TREE_DEPTH);
        w->stack[w->depth - 1].kept = 1;
        return 0;
    }
    EngineStoreWalkFrame* f = &w->stack[w->depth];
    *f = EngineStoreWalkFrame{};
    f->mark = temp_scope_begin(w->listings);
    f->folder = folder;
    OsPathList files = os_list_files(folder, "", &w->listings_allocator);
    OsPathList dirs = os_list_dirs(folder, &w->listings_allocator);
    f->files = files.paths;
    f->file_count = files.count;
    f->dirs = dirs.paths;
    f->dir_count = dirs.count;
    w->depth++;
    return 1;
}

static bool es_out_of_time(u64 start_ns, f64 budget_ms) {
    return os_ns_to_ms(os_ns_elapsed(os_now_ns(), start_ns)) >= budget_ms;
}

i32 engine_store_tree_walk_step(EngineStoreTreeWalk* w, const char* root, u32 delete_files, u64 start_ns,
                                f64 budget_ms) {
    if (!w->root || strcmp(w->root, root) != 0 || w->deleting != (delete_files ? 1u : 0u)) {
        es_walk_reset(w);
        w->root = es_copy(&w->listings_allocator, root);
        w->deleting = delete_files ? 1 : 0;
        if (!es_walk_push(w, w->root)) {
            es_walk_reset(w);
            return 1;
        }
    }
    while (w->depth) {
        if (es_out_of_time(start_ns, budget_ms)) return 0;
        EngineStoreWalkFrame* f = &w->stack[w->depth - 1];
        if (f->next_file < f->file_count) {
            const char* file = f->files[f->next_file++];
            if (w->deleting) {
                // A link among the files is unlinked itself, never what it points at.
                if (!os_delete_file(file)) {
                    QV_LOG_WARN("store", "engine_store: could not delete % from the trash", file);
                    f->kept = 1;
                }
            } else if (!os_is_symlink(file)) {
                OsFileInfo info = os_file_info(file);
                if (info.exists) w->total += info.size;
            }
        } else if (f->next_dir < f->dir_count) {
            const char* dir = f->dirs[f->next_dir++];
            if (os_is_symlink(dir)) {
                if (w->deleting && !os_symlink_remove(dir)) {
                    QV_LOG_WARN("store", "engine_store: could not delete % from the trash", dir);
                    f->kept = 1;
                }
            } else {
                es_walk_push(w, dir);
            }
        } else {
            // A folder whose content stays was reported where it stayed: its ancestors, which
            // cannot go either, add no line each (a tree too deep would log every level).
            bool removed = !w->deleting || os_directory_remove_empty(f->folder);
            if (!removed && !f->kept)
                QV_LOG_WARN("store", "engine_store: could not delete % from the trash", f->folder);
            w->depth--;
            if (!removed && w->depth) w->stack[w->depth - 1].kept = 1;
            // The root's own text lives below the first frame's mark: it stays.
            temp_scope_end(f->mark);
        }
    }
    return 1;
}

i32 engine_store_tree_measure(EngineStoreTreeWalk* w, const char* path, f64 budget_ms, u64* out_bytes) {
    if (!engine_store_tree_walk_step(w, path, 0, os_now_ns(), budget_ms)) return 0;
    *out_bytes = w->total;
    es_walk_reset(w);
    return 1;
}

i32 engine_store_trash_empty(EngineStoreTreeWalk* w, const char* root, f64 budget_ms) {
    u64 start = os_now_ns();
    TempAllocScope scratch;
    temp_alloc_scope_begin(&scratch, nullptr);
    Allocator* s = &scratch.allocator;
    const char* trash = ES_PATH(s, "%/" QV_ENGINE_STORE_TRASH, root);
    // A link in the trash's place could lead to any folder: nothing behind it is the store's to delete.
    if (os_is_symlink(trash)) {
        QV_LOG_WARN("store", "engine_store: % is a link, not a folder — left as it is", trash);
        temp_alloc_scope_end(&scratch);
        return 0;
    }
    // Each entry is walked at most once a call: one that outlives its walk (a folder that cannot be
    // emptied, a tree too deep) stays for a later call, and the entries after it still go.
    const char* resumed = nullptr;
    bool in_time = true;
    if (w->root && w->deleting) {
        resumed = es_copy(s, w->root);
        in_time = engine_store_tree_walk_step(w, w->root, 1, start, budget_ms);
        if (in_time) es_walk_reset(w);
    }
    in_time = in_time && !es_out_of_time(start, budget_ms);
    OsPathList dirs = {};
    if (in_time) {
        OsPathList files = os_list_files(trash, "", s);
        for (u32 i = 0; i < files.count; i++) os_delete_file(files.paths[i]);
        dirs = os_list_dirs(trash, s);
    }
    for (u32 i = 0; in_time && i < dirs.count; i++) {
        const char* entry = dirs.paths[i];
        if (resumed && strcmp(entry, resumed) == 0) continue;
        if (es_out_of_time(start, budget_ms)) {
            in_time = false;
        } else if (os_is_symlink(entry)) {
            os_symlink_remove(entry);
        } else if (!engine_store_tree_walk_step(w, entry, 1, start, budget_ms)) {
            in_time = false;
        } else {
            es_walk_reset(w);
        }
    }
    i32 result = !in_time || os_list_dirs(trash, s).count ? 1 : 0;
    temp_alloc_scope_end(&scratch);
    return result;
}

// ---- Staging cleanup ----

// Whether the folder, a file in it or anything below (links left out) changed at or after cutoff.
static bool es_recent(const char* folder, u64 cutoff_us, u32 depth, Allocator* s) {
    if (os_file_info(folder).last_write_us >= cutoff_us) return true;
    if (depth >= ENGINE_STORE_TREE_DEPTH) return false;
    TempScope listing = temp_scope_begin(allocator_arena(s));
    bool recent = false;
    OsPathList files = os_list_files(folder, "", s);
    for (u32 i = 0; i < files.count && !recent; i++)
        recent = !os_is_symlink(files.paths[i]) && os_file_info(files.paths[i]).last_write_us >= cutoff_us;
    OsPathList dirs = recent ? OsPathList{} : os_list_dirs(folder, s);
    for (u32 i = 0; i < dirs.count && !recent; i++)
        recent = !os_is_symlink(dirs.paths[i]) && es_recent(dirs.paths[i], cutoff_us, depth + 1, s);
    temp_scope_end(listing);
    return recent;
}

void engine_store_staging_cleanup(const char* root) {
    u64 cutoff_us = (os_unix_time_ms() - ENGINE_STORE_STALE_STAGING_MS) * 1000;
    TempAllocScope scratch;
    temp_alloc_scope_begin(&scratch, nullptr);
    Allocator* s = &scratch.allocator;
    const char* staging = ES_PATH(s, "%/" QV_ENGINE_STORE_STAGING, root);
    // A link in its place leads to folders that are not the store's: none of them goes to the trash.
    OsPathList dirs = os_is_symlink(staging) ? OsPathList{} : os_list_dirs(staging, s);
    for (u32 i = 0; i < dirs.count; i++) {
        if (os_is_symlink(dirs.paths[i]) || es_recent(dirs.paths[i], cutoff_us, 1, s)) continue;
        QV_LOG_INFO("store", "engine_store: removing stale staging folder %", dirs.paths[i]);
        engine_store_move_to_trash(root, dirs.paths[i]);
    }
    temp_alloc_scope_end(&scratch);
}

// ---- Removal ----

// Version folders and component receipts are named by plain names: any other spelling ("1.2/",
// "./core", "../x") could reach the version in use, "core", or a folder outside the root. The
// staging folder and the trash are no versions: removing the staging folder would take the
// folders of running jobs with it.
u32 engine_store_remove_version(const char* root, const char* version_dir, const char* version_in_use) {
    if (version_in_use && version_in_use[0] && strcmp(version_dir, version_in_use) == 0) return 1;
    if (!es_version_name(version_dir)) return 3;
    TempAllocScope scratch;
    temp_alloc_scope_begin(&scratch, nullptr);
    const char* folder = ES_PATH(&scratch.allocator, "%/%", root, version_dir);
    u32 result = !es_present(folder)                        ? 3
                 : es_build_tool_in_use(folder)             ? 2
                 : engine_store_move_to_trash(root, folder) ? 0
                                                            : 2;
    temp_alloc_scope_end(&scratch);
    return result;
}

// Whether a folder on the way from base to base/rel (rel itself excluded) is a link: removing
// through it would reach outside the version folder.
static bool es_through_link(const char* base, String rel, Allocator* s) {
    for (u32 i = 0; i < rel.len; i++)
        if (rel.value[i] == '/' && os_is_symlink(ES_PATH(s, "%/%", base, String{rel.value, i}))) return true;
    return false;
}

// Removes empty folders from folder upward, stopping below the version folder.
static void es_prune_upward(const char* version_folder, const char* folder, Allocator* s) {
    u32 base_len = cstr_len(version_folder);
    String at = string_make(folder, cstr_len(folder));
    while (at.len > base_len + 1 && memcmp(at.value, version_folder, base_len) == 0 && at.value[base_len] == '/') {
        const char* path = string_dup(at.value, at.len, s).value;
        if (!os_directory_remove_empty(path)) return;
        while (at.len > base_len && at.value[at.len - 1] != '/') at.len--;
        at.len--;  // the '/' before the removed folder's name
    }
}

u32 engine_store_remove_component(const char* root, const char* version_dir, const char* component) {
    if (strcmp(component, "core") == 0) return 2;
    if (!es_version_name(version_dir) || !es_plain_name(component)) return 1;
    Allocator scratch_allocator;
    Arena* scratch = es_scratch_begin(&scratch_allocator);
    Allocator* s = &scratch_allocator;
    const char* folder = ES_PATH(s, "%/%", root, version_dir);
    const char* receipt_path = ES_PATH(s, "%/components/%.qvt", folder, component);
    u32 status = 0;
    const QvComponentReceipt* r = nullptr;
    u32 result = 0;
    if (!engine_store_version_installed(root, version_dir, nullptr, s)) {
        result = 1;
    } else if (!(r = (const QvComponentReceipt*)es_read_record(receipt_path, es_type("QvComponentReceipt", nullptr), s,
                                                               &status))) {
        if (status == ES_RECORD_CORRUPT)
            QV_LOG_ERROR("store", "engine_store: % has a corrupt component receipt", receipt_path);
        result = 1;
    }
    u32 file_count = r ? es_blob_count(&r->files, sizeof(StringBlob)) : 0;
    u32 prune_count = r ? es_blob_count(&r->prune_dirs, sizeof(StringBlob)) : 0;
    const StringBlob* files = r ? (const StringBlob*)es_blob_first(&r->files) : nullptr;
    const StringBlob* prunes = r ? (const StringBlob*)es_blob_first(&r->prune_dirs) : nullptr;
    if (!result && !file_count) result = 3;
    if (!result && es_build_tool_in_use(folder)) result = 4;
    for (u32 i = 0; !result && i < file_count; i++) {
        String p = es_blob_string(&files[i]);
        if (engine_store_path_is_safe(p.value, p.len)) continue;
        QV_LOG_ERROR("store", "engine_store: component % receipt lists unsafe path % — refusing to remove anything",
                     component, p);
        result = 5;
    }
    for (u32 i = 0; !result && i < prune_count; i++) {
        String p = es_blob_string(&prunes[i]);
        if (engine_store_path_is_safe(p.value, p.len)) continue;
        QV_LOG_ERROR("store",
                     "engine_store: component % receipt lists unsafe prune_dir % — refusing to remove anything",
                     component, p);
        result = 5;
    }
    if (result) {
        arena_destroy(scratch);
        return result;
    }
    const char** parents = (const char**)s->alloc(s->user, sizeof(char*) * ((u64)file_count + prune_count), 8, 1);
    u32 parent_count = 0;
    bool incomplete = false;
    for (u32 i = 0; i < file_count; i++) {
        String rel = es_blob_string(&files[i]);
        const char* path = ES_PATH(s, "%/%", folder, rel);
        bool gone = !es_present(path);
        if (!gone) {
            gone = !es_through_link(folder, rel, s) && os_delete_file(path);
            if (!gone) {
                QV_LOG_ERROR("store", "engine_store: failed to remove file % (check permissions)", path);
                incomplete = true;
            }
        }
        if (gone && es_last_component(path).value - path > (i64)cstr_len(folder) + 1)
            parents[parent_count++] = string_dup(path, (u32)(es_last_component(path).value - path - 1), s).value;
    }
    for (u32 i = 0; i < prune_count; i++) {
        String rel = es_blob_string(&prunes[i]);
        const char* path = ES_PATH(s, "%/%", folder, rel);
        if (es_through_link(folder, rel, s) || !engine_store_move_to_trash(root, path)) {
            incomplete = true;
            continue;
        }
        if (es_last_component(path).value - path > (i64)cstr_len(folder) + 1)
            parents[parent_count++] = string_dup(path, (u32)(es_last_component(path).value - path - 1), s).value;
    }
    if (!incomplete) {
        for (u32 i = 0; i < parent_count; i++) es_prune_upward(folder, parents[i], s);
        incomplete = !os_delete_file(receipt_path);
    }
    if (incomplete) {
        QV_LOG_ERROR("store",
                     "engine_store: % component removal from % incomplete — fix permissions and re-run; component "
                     "still marked installed",
                     component, version_dir);
        result = 5;
    }
    arena_destroy(scratch);
    return result;
}
