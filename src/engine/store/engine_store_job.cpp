// engine_store_job.cpp: install jobs: each pack downloaded, read, checked against its SHA-512,
// extracted into the staging folder and its sizes confirmed; then the staged tree swapped in as
// the version folder or merged into it, receipts last.
#include <string.h>

#include "engine/store/internal/engine_store_internal.h"
#include "engine/store/self_update.h"
#include "lib/thread_context.h"
#include "os/os_beneath.h"
#include "os/os_env.h"
#include "os/os_file.h"
#include "os/os_folder.h"
#include "os/os_http.h"
#include "os/os_time.h"

enum : u64 {
    ES_HASH_SLICE = QV_MB(8),   // hashed per step
    ES_WRITE_SLICE = QV_MB(4),  // written per step (the step ends after the entry that reaches it)
    ES_CONFIRM_SLICE = 256,     // entries confirmed per step
    ES_ASIDE_TRIES = 1000,      // names tried for setting a previous install aside
};

enum {
    ES_STEP_PREFLIGHT = 0,
    ES_STEP_DOWNLOAD = 1,
    ES_STEP_READ = 2,
    ES_STEP_DIGEST = 3,
    ES_STEP_EXTRACT = 4,
    ES_STEP_CONFIRM = 5,
    ES_STEP_PLACE = 6,
    ES_STEP_DONE = 7,
    ES_STEP_STOPPED = 8,
};

// ---- Creation ----

EngineStoreJob* es_job_create(u32 kind, const char* root, const char* base_url, const QvReleaseComponent* components,
                              u32 count, const char* version, const TypeDesc* manifest_type) {
    Arena* arena = ARENA_CREATE(QV_MB(64), QV_MB(4));
    if (!arena) return nullptr;
    EngineStoreJob* job = (EngineStoreJob*)arena_push(arena, sizeof *job, 16, 1);
    job->kind = kind;
    job->arena = arena;
    arena_allocator(&job->allocator, arena);
    Allocator* a = &job->allocator;
    job->root = es_copy(a, root);
    job->base_url = es_copy(a, base_url);
    job->version = es_copy(a, version);
    job->manifest_type = manifest_type;
    engine_store_staging_cleanup(job->root);
    job->components = (EngineStoreJobComponent*)a->alloc(a->user, sizeof(EngineStoreJobComponent) * (count + 1), 16, 1);
    for (u32 i = 0; i < count; i++) {
        const QvReleaseComponent* c = &components[i];
        if (kind == ENGINE_STORE_JOB_SDK && !c->required) continue;
        EngineStoreJobComponent* j = &job->components[job->component_count++];
        j->name = es_copy(a, es_blob_string(&c->name).value);
        j->url = es_copy(a, es_blob_string(&c->url).value);
        j->sha512 = es_copy(a, es_blob_string(&c->sha512).value);
        j->size = c->size_bytes;
        job->total_bytes += c->size_bytes;
    }
    job->prefix = "qv-sdk/";
    job->staging = "";  // a template's is named once its request is checked
    // The version names its folder below the root and the job's staging folder: a plain name only,
    // and none of the root's own folders (a version swapped in as the trash would be deleted with it).
    if (!es_version_name(job->version)) {
        QV_LOG_ERROR("store", "engine_store: unsafe version folder name % — refusing to install", job->version);
        es_job_refuse(job, ENGINE_STORE_JOB_ERROR_OTHER);
        return job;
    }
    if (kind != ENGINE_STORE_JOB_TEMPLATE)
        es_job_stage(job, "install", kind == ENGINE_STORE_JOB_SDK ? "sdk" : "components");
    return job;
}

EngineStoreJob* engine_store_install_sdk(const char* root, const char* base_url, const QvReleaseComponent* components,
                                         u32 count, const char* version_dir) {
    return es_job_create(ENGINE_STORE_JOB_SDK, root, base_url, components, count, version_dir, nullptr);
}

EngineStoreJob* engine_store_add_components(const char* root, const char* base_url,
                                            const QvReleaseComponent* components, u32 count, const char* version_dir,
                                            const TypeDesc* manifest_type) {
    return es_job_create(ENGINE_STORE_JOB_COMPONENTS, root, base_url, components, count, version_dir, manifest_type);
}

// ---- Stopping ----

static void es_job_release(EngineStoreJob* job) {
    es_transfer_release(&job->transfer);
    if (job->read) {
        os_read_release(job->read);
        job->read = nullptr;
    }
    if (job->component_arena) arena_destroy(job->component_arena);
    job->component_arena = nullptr;
    job->pack = nullptr;
    job->archive = ZipArchive{};
    job->scratch = nullptr;
}

static void es_job_stop(EngineStoreJob* job) {
    es_job_release(job);
    engine_store_move_to_trash(job->root, job->staging);
    job->step = ES_STEP_STOPPED;
    job->result = 2;
}

u32 es_job_fail(EngineStoreJob* job, u32 error, const char* message, const FmtArgs* args) {
    if (message) os_log(OS_LOG_ERROR, "store", message, args, __FILE__, __LINE__);
    if (!job->error) job->error = error;
    es_job_stop(job);
    return job->result;
}

u32 es_job_finish(EngineStoreJob* job) {
    job->step = ES_STEP_DONE;
    job->result = 1;
    return job->result;
}

u32 es_job_refuse(EngineStoreJob* job, u32 error) {
    job->error = error;
    job->step = ES_STEP_STOPPED;
    job->result = 2;
    return job->result;
}

void engine_store_job_cancel(EngineStoreJob* job) {
    if (!job || job->result) return;
    es_job_stop(job);
}

void engine_store_job_free(EngineStoreJob* job) {
    if (!job) return;
    es_job_release(job);
    arena_destroy(job->arena);
}

// ---- Queries ----

u32 engine_store_job_phase(const EngineStoreJob* job) {
    static const u32 phases[] = {0, 1, 2, 3, 4, 4, 5, 6, 7};
    return phases[job->step < 9 ? job->step : 8];
}

void engine_store_job_progress(const EngineStoreJob* job, u64* done, u64* total) {
    *total = job->total_bytes;
    *done = job->done_bytes;
    if (job->index >= job->component_count) return;
    if (job->step == ES_STEP_DOWNLOAD)
        *done += job->transfer.max_received > 0 ? (u64)job->transfer.max_received : 0;
    else if (job->step >= ES_STEP_READ && job->step <= ES_STEP_CONFIRM)
        *done += job->components[job->index].size;
}

u32 engine_store_job_error(const EngineStoreJob* job) {
    if (!job || job->result != 2) return 0;
    return job->error ? job->error : (u32)ENGINE_STORE_JOB_ERROR_OTHER;
}

i32 engine_store_record_installed_bytes(EngineStoreJob* job) {
    const EngineStoreJobComponent* c = &job->components[job->index];
    TempAllocScope scratch;
    temp_alloc_scope_begin(&scratch, nullptr);
    i32 ok = es_append_installed_bytes(ES_PATH(&scratch.allocator, "%/components/%.qvt", job->staging, c->name),
                                       job->extracted_bytes);
    temp_alloc_scope_end(&scratch);
    return ok;
}

// ---- Download ----

static u32 es_start_download(EngineStoreJob* job) {
    const EngineStoreJobComponent* c = &job->components[job->index];
    if (job->component_arena) arena_destroy(job->component_arena);
    job->component_arena = ARENA_CREATE(ENGINE_STORE_COMPONENT_ARENA, QV_MB(16));
    if (!job->component_arena)
        return ES_JOB_FAIL(job, 3, "engine_store: failed to allocate component arena for %", es_url_for_log(c->url));
    arena_allocator(&job->component_allocator, job->component_arena);
    Allocator* a = &job->component_allocator;
    bool absolute = strncmp(c->url, "http://", 7) == 0 || strncmp(c->url, "https://", 8) == 0;
    const char* address = absolute ? c->url : ES_PATH(a, "%/%", job->base_url, c->url);
    // The file name comes from the catalog's URL: it names a file in the staging folder and nothing else.
    String name = es_last_component(c->url);
    if (!self_update_name_is_safe(name.value, name.len))
        return ES_JOB_FAIL(job, 3, "engine_store: unsafe pack file name in % — refusing to download",
                           es_url_for_log(c->url));
    job->pack_path = ES_PATH(a, "%/%", job->staging, name);
    // What is there already came from an earlier pack of the job: the download would take its place.
    if (os_file_exists(job->pack_path) || os_is_symlink(job->pack_path))
        return ES_JOB_FAIL(job, 3, "engine_store: pack % would replace a file of the install — refusing to download",
                           name);
    if (!es_transfer_start(&job->transfer, address, job->pack_path, c->size))
        return ES_JOB_FAIL(job, 1, "engine_store: failed to start download for %", es_url_for_log(address));
    job->step = ES_STEP_DOWNLOAD;
    return 0;
}

static u32 es_step_download(EngineStoreJob* job) {
    EngineStoreTransfer* t = &job->transfer;
    switch (es_transfer_step(t)) {
        case ES_TRANSFER_RUNNING:
            return 0;
        case ES_TRANSFER_STALLED:
            return ES_JOB_FAIL(job, 1, "engine_store: download stalled for %", job->pack_path);
        case ES_TRANSFER_BROKEN:
            return ES_JOB_FAIL(job, 1, "engine_store: download transport error for %", job->pack_path);
        case ES_TRANSFER_STATUS:
            return ES_JOB_FAIL(job, 1, "engine_store: download failed for % (status %)", job->pack_path, t->status);
        case ES_TRANSFER_OVERSIZE:
            return ES_JOB_FAIL(job, 1,
                               "engine_store: download of % brought % bytes, more than the % announced — cancelled",
                               job->pack_path, t->got, t->size);
        default:
            break;
    }
    job->read = os_start_read_file_v2(job->pack_path, &job->component_allocator);
    if (!job->read)
        return ES_JOB_FAIL(job, 3, "engine_store: failed to start reading downloaded pack %", job->pack_path);
    job->step = ES_STEP_READ;
    return 0;
}

static u32 es_step_read(EngineStoreJob* job) {
    u32 state = os_read_poll(job->read);
    if (state == OS_READ_PENDING) return 0;
    OsFileData data = {};
    u32 taken = state == OS_READ_DONE && os_read_take(job->read, &data);
    if (!taken) os_read_release(job->read);
    job->read = nullptr;
    if (!taken) return ES_JOB_FAIL(job, 3, "engine_store: failed to read downloaded pack %", job->pack_path);
    if (!data.data)
        return ES_JOB_FAIL(job, 3, "engine_store: allocation failure reading downloaded pack %", job->pack_path);
    job->pack = (const u8*)data.data;
    job->pack_len = data.size;
    // Its bytes are in memory: the file goes now, before an entry of the same name is extracted.
    os_delete_file(job->pack_path);
    sha512_init(&job->sha);
    job->hashed = 0;
    job->step = ES_STEP_DIGEST;
    return 0;
}

// ---- Digest and opening ----

static u32 es_open_pack(EngineStoreJob* job) {
    Allocator* a = &job->component_allocator;
    // Everything the pack needs beside its own bytes is measured before any of it is taken: a pack
    // the component arena cannot hold is refused whole instead of failing halfway.
    u64 open_bytes = zip_open_bytes(job->pack, job->pack_len);
    if (open_bytes > arena_remaining(job->component_arena))
        return ES_JOB_FAIL(job, 3,
                           "engine_store: pack % needs % bytes beside its own %, more than the % byte component arena",
                           job->pack_path, open_bytes, job->pack_len, (u64)ENGINE_STORE_COMPONENT_ARENA);
    if (!zip_open(job->pack, job->pack_len, &job->archive, a) || job->archive.entry_count > ENGINE_STORE_ENTRY_MAX)
        return ES_JOB_FAIL(job, 3, "engine_store: failed to open pack %", job->pack_path);
    u64 largest = 1;
    for (u32 i = 0; i < job->archive.entry_count; i++)
        if (job->archive.entries[i].size > largest) largest = job->archive.entries[i].size;
    if (largest + 16 > arena_remaining(job->component_arena))
        return ES_JOB_FAIL(job, 3,
                           "engine_store: pack % needs % bytes beside its own %, more than the % byte component arena",
                           job->pack_path, largest, job->pack_len, (u64)ENGINE_STORE_COMPONENT_ARENA);
    job->scratch = (u8*)a->alloc(a->user, largest, 16, 0);
    if (!job->scratch)
        return ES_JOB_FAIL(job, 3, "engine_store: failed to allocate extract scratch (% bytes) for %", largest,
                           job->pack_path);
    job->entry_index = 0;
    job->extracted_bytes = 0;
    job->step = ES_STEP_EXTRACT;
    return 0;
}

static u32 es_step_digest(EngineStoreJob* job) {
    u64 left = job->pack_len - job->hashed;
    u64 n = left < ES_HASH_SLICE ? left : ES_HASH_SLICE;
    sha512_update(&job->sha, job->pack + job->hashed, n);
    job->hashed += (u32)n;
    if (job->hashed < job->pack_len) return 0;
    u8 digest[64];
    char hex[129];
    sha512_final(&job->sha, digest);
    sha512_hex(digest, hex);
    const EngineStoreJobComponent* c = &job->components[job->index];
    if (!engine_store_text_equal_nocase(hex, 128, c->sha512, cstr_len(c->sha512)))
        return ES_JOB_FAIL(job, 2, "engine_store: sha512 mismatch for % — expected % got %", es_url_for_log(c->url),
                           c->sha512, (const char*)hex);
    return es_open_pack(job);
}

// ---- Extraction and confirmation ----

// The entry's path below the prefix (its stored bytes, a 0 byte included), or empty when the entry
// is not the job's.
static String es_entry_rest(const EngineStoreJob* job, const ZipEntry* e) {
    u32 prefix_len = cstr_len(job->prefix);
    if (e->name_length <= prefix_len || memcmp(e->name, job->prefix, prefix_len) != 0) return String{"", 0};
    return String{e->name + prefix_len, e->name_length - prefix_len};
}

static u32 es_step_extract(EngineStoreJob* job) {
    u64 written = 0;
    while (job->entry_index < job->archive.entry_count) {
        const ZipEntry* e = &job->archive.entries[job->entry_index];
        String rest = es_entry_rest(job, e);
        if (rest.len) {
            // A name that is not UTF-8 is passed over when its folder is listed: a merge would
            // leave its file behind, and the trash could never delete it.
            if (!engine_store_path_is_safe(rest.value, rest.len) || !os_utf8_valid(rest.value, rest.len))
                return ES_JOB_FAIL(job, 3, "engine_store: unsafe entry name % — refusing to extract", e->name);
            // A link would lead later writes, or the installed tree, outside the version folder.
            if ((e->mode & 0xF000u) == 0xA000u)
                return ES_JOB_FAIL(job, 3, "engine_store: entry % is a link — refusing to extract", e->name);
            if (e->is_dir) {
                if (!os_beneath_directory_create(job->staging, rest.value))
                    return ES_JOB_FAIL(job, 3, "engine_store: failed to write %/%", job->staging, rest);
            } else {
                if (!zip_entry_read(&job->archive, e, job->scratch)) return ES_JOB_FAIL(job, 3, nullptr, 0);
                // Written beneath the staging folder: no folder on the way may be a link.
                if (!os_beneath_write_file(job->staging, rest.value, job->scratch, e->size) ||
                    ((e->mode & 0111u) && !os_beneath_set_executable(job->staging, rest.value)))
                    return ES_JOB_FAIL(job, 3, "engine_store: failed to write %/%", job->staging, rest);
                job->extracted_bytes += e->size;
                written += e->size;
            }
        }
        job->entry_index++;
        if (written >= ES_WRITE_SLICE) return 0;
    }
    job->entry_index = 0;
    job->step = ES_STEP_CONFIRM;
    return 0;
}

static u32 es_step_place(EngineStoreJob* job);

static u32 es_step_confirm(EngineStoreJob* job) {
    for (u32 n = 0; n < ES_CONFIRM_SLICE && job->entry_index < job->archive.entry_count; n++) {
        const ZipEntry* e = &job->archive.entries[job->entry_index++];
        String rest = es_entry_rest(job, e);
        if (!rest.len || e->is_dir) continue;
        OsFileInfo info = os_beneath_info(job->staging, rest.value);
        if (!info.exists || info.size != e->size)
            return ES_JOB_FAIL(job, 3, "engine_store: %/% is % after extraction, the pack says % bytes", job->staging,
                               rest, info.exists ? "the wrong size" : "missing", e->size);
    }
    if (job->entry_index < job->archive.entry_count) return 0;
    if (job->kind != ENGINE_STORE_JOB_TEMPLATE && !engine_store_record_installed_bytes(job))
        return ES_JOB_FAIL(job, 3, nullptr, 0);
    job->done_bytes += job->components[job->index].size;
    arena_destroy(job->component_arena);
    job->component_arena = nullptr;
    job->pack = nullptr;
    job->archive = ZipArchive{};
    job->scratch = nullptr;
    job->index++;
    if (job->index < job->component_count) return es_start_download(job);
    job->step = ES_STEP_PLACE;
    return 0;
}

// ---- Putting into place ----

// The name the version's previous install is set aside under: "<version>.old", or when a version
// of that name is installed, the first of "<version>.old.1", ".2", ... that is no installed version
// either. Whatever else is there is a previous install a killed job left behind. Null when none of
// ES_ASIDE_TRIES names is free.
static const char* es_aside_name(const EngineStoreJob* job, Allocator* s) {
    for (u32 i = 0; i < ES_ASIDE_TRIES; i++) {
        const char* name = i ? ES_PATH(s, "%.old.%", job->version, i) : ES_PATH(s, "%.old", job->version);
        if (!engine_store_version_installed(job->root, name, job->manifest_type, s))
            return ES_PATH(s, "%/%", job->root, name);
    }
    return nullptr;
}

static u32 es_swap(EngineStoreJob* job, Allocator* s) {
    if (!os_file_exists(ES_PATH(s, "%/qvsdk.qvt", job->staging)))
        return ES_JOB_FAIL(job, 3, "engine_store: install produced no qvsdk.qvt (empty/bad pack) at %", job->staging);
    // The extracted files go to disk before the rename makes them the install: after a power cut
    // the version's name must not hold files the system never wrote.
    if (!os_sync_file_system(job->staging))
        return ES_JOB_FAIL(job, 3, "engine_store: the staged install at % could not be written to disk", job->staging);
    const char* target = ES_PATH(s, "%/%", job->root, job->version);
    const char* aside = es_aside_name(job, s);
    if (!aside) return ES_JOB_FAIL(job, 3, "engine_store: no free name to set the existing install at % aside", target);
    bool set_aside = false, swapped = false;
    if (os_file_exists(target)) {
        if (!engine_store_move_to_trash(job->root, aside)) return ES_JOB_FAIL(job, 3, nullptr, 0);
        // The new install and the previous one swap names in one step where the volume can, so that
        // a job killed at any point leaves a whole install under the version's name; the previous
        // one then moves aside (killed before that, it stays in staging, whose leftovers never
        // become part of an install).
        swapped = os_exchange_paths(job->staging, target) != 0;
        if (swapped)
            os_rename_file(job->staging, aside);
        else if (!os_rename_file(target, aside))
            return ES_JOB_FAIL(job, 3, "engine_store: could not move existing install aside at %; leaving it untouched",
                               target);
        set_aside = !swapped;
    }
    if (!swapped && !os_rename_file(job->staging, target)) {
        QV_LOG_ERROR("store", "engine_store: failed to move staged install into place at %", target);
        if (set_aside) os_rename_file(aside, target);
        return ES_JOB_FAIL(job, 3, nullptr, 0);
    }
    // Also when nothing was set aside now: a job killed between its two renames left the previous
    // install there, beside a version folder it no longer belongs to.
    engine_store_move_to_trash(job->root, aside);
    return es_job_finish(job);
}

static bool es_merge_file(const char* source, const char* destination_root, String rel, Allocator* s) {
    const char* destination = ES_PATH(s, "%/%", destination_root, rel);
    String parent = {destination, (u32)(es_file_name(destination).value - destination - 1)};
    const char* parent_path = string_dup(parent.value, parent.len, s).value;
    if (os_file_exists(parent_path) && !os_is_directory(parent_path)) {
        QV_LOG_ERROR(
            "store",
            "engine_store: cannot create directory % — a file already occupies that path (corrupted install state)",
            parent_path);
        return false;
    }
    // Moved in beneath the version folder: a link there is never followed out of it.
    if (os_beneath_move_in(source, destination_root, string_dup(rel.value, rel.len, s).value)) return true;
    if (os_is_directory(destination))
        QV_LOG_ERROR("store", "engine_store: cannot merge file % over existing directory % (corrupted install state)",
                     source, destination);
    else
        QV_LOG_ERROR("store", "engine_store: failed to merge % -> %", source, destination);
    return false;
}

// Files first, then sub-folders, stopping at the first failure. rel is the folder below both roots.
static bool es_merge_folder(const char* staging, const char* destination_root, String rel, u32 depth, Allocator* s) {
    if (depth >= ENGINE_STORE_TREE_DEPTH) {
        QV_LOG_ERROR("store", "engine_store: failed to merge %/% -> %/%", staging, rel, destination_root, rel);
        return false;
    }
    const char* folder = ES_PATH(s, "%/%", staging, rel);
    OsPathList files = os_list_files(folder, "", s);
    for (u32 i = 0; i < files.count; i++)
        if (!es_merge_file(files.paths[i], destination_root,
                           string_fmt(s, "%/%", FMT_ARGS(rel, es_file_name(files.paths[i]))), s))
            return false;
    OsPathList dirs = os_list_dirs(folder, s);
    for (u32 i = 0; i < dirs.count; i++)
        if (!es_merge_folder(staging, destination_root,
                             string_fmt(s, "%/%", FMT_ARGS(rel, es_file_name(dirs.paths[i]))), depth + 1, s))
            return false;
    return true;
}

static u32 es_merge(EngineStoreJob* job, Allocator* s) {
    for (u32 i = 0; i < job->component_count; i++) {
        const char* receipt = ES_PATH(s, "%/components/%.qvt", job->staging, job->components[i].name);
        if (!os_file_exists(receipt))
            return ES_JOB_FAIL(job, 3, "engine_store: staged component % missing its receipt %",
                               job->components[i].name, receipt);
    }
    const char* target = ES_PATH(s, "%/%", job->root, job->version);
    OsPathList files = os_list_files(job->staging, "", s);
    for (u32 i = 0; i < files.count; i++)
        if (!es_merge_file(files.paths[i], target, es_file_name(files.paths[i]), s))
            return ES_JOB_FAIL(job, 3, nullptr, 0);
    OsPathList dirs = os_list_dirs(job->staging, s);
    // Receipts arrive last: a component is listed only once all its files are in place.
    for (u32 pass = 0; pass < 2; pass++)
        for (u32 i = 0; i < dirs.count; i++) {
            String name = es_file_name(dirs.paths[i]);
            if (string_eq(name, string_make("components", 10)) != (pass == 1)) continue;
            if (!es_merge_folder(job->staging, target, name, 1, s)) return ES_JOB_FAIL(job, 3, nullptr, 0);
        }
    engine_store_move_to_trash(job->root, job->staging);
    return es_job_finish(job);
}

static u32 es_step_place(EngineStoreJob* job) {
    Allocator scratch_allocator;
    Arena* scratch = es_scratch_begin(&scratch_allocator);
    u32 r = job->kind == ENGINE_STORE_JOB_SDK        ? es_swap(job, &scratch_allocator)
            : job->kind == ENGINE_STORE_JOB_TEMPLATE ? es_template_place(job)
                                                     : es_merge(job, &scratch_allocator);
    arena_destroy(scratch);
    return r;
}

// ---- Preflight and the step ----

static u32 es_step_preflight(EngineStoreJob* job) {
    if (job->kind == ENGINE_STORE_JOB_COMPONENTS &&
        !engine_store_version_installed(job->root, job->version, job->manifest_type, &job->allocator)) {
        QV_LOG_ERROR("store", "engine_store: component add requires an existing base install of % at %", job->version,
                     job->root);
        return es_job_refuse(job, 3);
    }
    if (job->kind == ENGINE_STORE_JOB_TEMPLATE) {
        u32 r = es_template_preflight(job);
        if (r) return r;
    }
    for (u32 i = 0; i < job->component_count; i++) {
        const EngineStoreJobComponent* c = &job->components[i];
        // The name comes from the catalog and names the component's receipt in the staging folder.
        if (!es_plain_name(c->name))
            return ES_JOB_FAIL(job, 3, "engine_store: unsafe component name % — refusing to install", c->name);
        // Each name is one receipt: a second pack of the same name would replace the first's
        // receipt and leave the first's files installed with nothing that lists them.
        for (u32 k = 0; k < i; k++)
            if (cstr_eq(job->components[k].name, c->name))
                return ES_JOB_FAIL(job, 3, "engine_store: component % is listed twice — refusing to install", c->name);
        if (c->size >= ENGINE_STORE_PACK_LIMIT)
            return ES_JOB_FAIL(job, 3,
                               "engine_store: component % is % bytes, at or over the % byte limit a single pack can be "
                               "verified in memory — split it into more components",
                               es_url_for_log(c->url), c->size, (u64)ENGINE_STORE_PACK_LIMIT);
    }
    os_directory_create(job->root);
    u64 free_bytes = 0;
    if (!os_disk_free(job->root, &free_bytes) || free_bytes < job->total_bytes + ENGINE_STORE_DISK_SLACK)
        return ES_JOB_FAIL(job, 3, "engine_store: insufficient disk space at % (needed % + % slack)", job->root,
                           job->total_bytes, (u64)ENGINE_STORE_DISK_SLACK);
    os_directory_create(job->staging);
    if (!job->component_count) {
        job->step = ES_STEP_PLACE;
        return 0;
    }
    job->index = 0;
    return es_start_download(job);
}

u32 engine_store_job_step(EngineStoreJob* job) {
    if (!job) return 2;
    if (job->result) return job->result;
    switch (job->step) {
        case ES_STEP_PREFLIGHT:
            return es_step_preflight(job);
        case ES_STEP_DOWNLOAD:
            return es_step_download(job);
        case ES_STEP_READ:
            return es_step_read(job);
        case ES_STEP_DIGEST:
            return es_step_digest(job);
        case ES_STEP_EXTRACT:
            return es_step_extract(job);
        case ES_STEP_CONFIRM:
            return es_step_confirm(job);
        case ES_STEP_PLACE:
            return es_step_place(job);
        default:
            return job->result;
    }
}

EngineStoreJob* es_job_from_bytes(const char* root, const char* version, const void* pack, u32 length) {
    u8 digest[64];
    char hex[129];
    sha512(pack, length, digest);
    sha512_hex(digest, hex);
    QvReleaseComponent none = {};
    EngineStoreJob* job = es_job_create(ENGINE_STORE_JOB_SDK, root, "", &none, 0, version, nullptr);
    if (!job || job->result) return job;
    Allocator* a = &job->allocator;
    job->components[0] = EngineStoreJobComponent{"core", "core.zip", es_copy(a, hex), length};
    job->component_count = 1;
    job->total_bytes = length;
    os_directory_create(job->staging);
    job->component_arena = ARENA_CREATE(ENGINE_STORE_COMPONENT_ARENA, QV_MB(16));
    if (!job->component_arena) {
        engine_store_job_free(job);
        return nullptr;
    }
    arena_allocator(&job->component_allocator, job->component_arena);
    u8* bytes = (u8*)arena_push(job->component_arena, length ? length : 1, 16, 0);
    if (length) memcpy(bytes, pack, length);
    job->pack = bytes;
    job->pack_len = length;
    job->pack_path = ES_PATH(a, "%/core.zip", job->staging);
    sha512_init(&job->sha);
    job->step = ES_STEP_DIGEST;
    return job;
}
