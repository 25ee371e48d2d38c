// engine_store_template.cpp: project templates: the name rule, the staging names, the template
// job's preflight and its putting into place, status and removal.
#include "engine/store/engine_store_template.h"

#include <string.h>

#include "engine/store/internal/engine_store_internal.h"
#include "lib/data/qvtext.h"
#include "lib/thread_context.h"
#include "os/os_file.h"
#include "os/os_folder.h"
#include "os/os_random.h"

// ---- Names ----

i32 engine_store_template_name_valid(const char* name) {
    // The name becomes one level of a path, so the allowed set has no slash, dot or colon. Null,
    // the empty string and a leading underscore fail before the loop.
    if (!name || !name[0] || name[0] == '_') return 0;
    u32 n = 0;
    for (; name[n]; n++) {
        char c = name[n];
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        // The index doubles as the length check: the 63rd character sits at index 62 and passes, a
        // 64th sits at index 63 and fails, so an overlong name is not read any further.
        if (!ok || n >= 63) return 0;
    }
    return 1;
}

// Only builds the text: it neither checks the name nor creates the folder. The install, status and
// removal paths test the name before they call it.
const char* engine_store_template_dir(Allocator* allocator, const char* root, const char* version, const char* name) {
    return ES_PATH(allocator, "%/%/templates/%", root, version, name);
}

const char* engine_store_staging_dir(Allocator* allocator, const char* root, const char* version, const char* purpose,
                                     const char* name) {
    u64 random = 0;
    // Callers must handle the null: es_job_stage turns it into a refused job,
    // engine_store_template_remove into result 3.
    if (!os_random_bytes(&random, sizeof random)) return nullptr;
    // 64 random bits give 16 hex digits, and the last byte holds the terminator. The random part
    // keeps two jobs for the same version, purpose and name out of each other's folder.
    char hex[17];
    es_hex64(random, hex);
    return ES_PATH(allocator, "%/" QV_ENGINE_STORE_STAGING "/%-%-%-%", root, version, purpose, name, (const char*)hex);
}

// Sets the job's staging folder or refuses the job. It returns nothing, so a caller learns of a
// failure from the job itself.
void es_job_stage(EngineStoreJob* job, const char* purpose, const char* name) {
    job->staging = engine_store_staging_dir(&job->allocator, job->root, job->version, purpose, name);
    if (job->staging) return;
    QV_LOG_ERROR("store", "engine_store: no OS randomness for a staging dir", 0);
    job->staging = "";
    es_job_refuse(job, ENGINE_STORE_JOB_ERROR_OTHER);
}

// ---- Install ----

void engine_store_template_request_from_entry(EngineStoreTemplateRequest* request, const QvTemplateEntry* entry) {
    // The request holds bare pointers, so the memory behind these texts must stay alive until
    // engine_store_install_template has copied them into the job.
    request->name = es_blob_string(&entry->name).value;
    request->engine_version = es_blob_string(&entry->engine_version).value;
    request->revision = entry->revision;
    request->url = es_blob_string(&entry->url).value;
    request->sha512 = es_blob_string(&entry->sha512).value;
    request->size = entry->size_bytes;
}

EngineStoreJob* engine_store_install_template(const EngineStoreTemplateRequest* request) {
    // The job is created with an empty component list, count 0; the template is then filled in by
    // hand as its single component.
    QvReleaseComponent none = {};
    EngineStoreJob* job = es_job_create(ENGINE_STORE_JOB_TEMPLATE, request->root, request->base_url, &none, 0,
                                        request->version, request->manifest_type);
    if (!job) return nullptr;
    Allocator* a = &job->allocator;
    // One copy of the name serves the component, the prefix and the folder path, and it lives as
    // long as the job's allocator.
    const char* name = es_copy(a, request->name);
    job->components[0] =
        EngineStoreJobComponent{name, es_copy(a, request->url), es_copy(a, request->sha512), request->size};
    job->component_count = 1;
    job->total_bytes = request->size;
    job->template_engine_version = es_copy(a, request->engine_version);
    job->template_revision = request->revision;
    job->receipt_type = request->receipt_type;
    // Only entries below a top folder named like the template are its own; that level is cut off.
    job->prefix = ES_PATH(a, "%/", name);
    // Checked after the job exists, so that a bad request comes back as a refused job and not as
    // null. The return below leaves before the template and staging folders are derived from a
    // name that failed.
    if (!engine_store_template_name_valid(request->name) || !job->components[0].url[0] ||
        !job->components[0].sha512[0] || !job->template_engine_version[0]) {
        QV_LOG_ERROR("store", "engine_store: template '%' has nothing to download", name);
        es_job_refuse(job, ENGINE_STORE_JOB_ERROR_OTHER);
        return job;
    }
    job->template_dir = engine_store_template_dir(a, job->root, job->version, name);
    // This may refuse the job too, when no random bytes are to be had; the job is returned either
    // way.
    es_job_stage(job, "template", name);
    return job;
}

// Returns 0 when the job may go on to its download; otherwise the job has been refused or finished
// here and that call's result is passed on.
u32 es_template_preflight(EngineStoreJob* job) {
    const char* name = job->components[0].name;
    // Tested before the template folder, so a missing engine version is an error even where a
    // folder of that name already exists.
    if (!engine_store_version_installed(job->root, job->version, job->manifest_type, &job->allocator)) {
        QV_LOG_ERROR("store", "engine_store: template % needs engine % installed at %", name, job->version, job->root);
        return es_job_refuse(job, ENGINE_STORE_JOB_ERROR_OTHER);
    }
    // A template folder that is there, by hand or by an earlier install, is never overwritten.
    if (os_file_exists(job->template_dir) || os_is_symlink(job->template_dir)) return es_job_finish(job);
    return 0;
}

// Writes the receipt as typed text into the staging folder; 1 or 0 (logged).
static i32 es_template_write_receipt(EngineStoreJob* job, const char* path) {
    const TypeDesc* type = es_type("QvTemplateReceipt", job->receipt_type);
    // The builder rewinds the lane's temporary arena when it ends: blob and text get an arena of their own.
    Allocator s;
    Arena* own = es_scratch_begin(&s);
    BlobBuilder b;
    blob_builder_begin(&b);
    QvTemplateReceipt* r = (QvTemplateReceipt*)blob_builder_alloc(&b, sizeof *r, 8);
    const EngineStoreJobComponent* c = &job->components[0];
    blob_builder_string(&b, &r->name, c->name, cstr_len(c->name));
    blob_builder_string(&b, &r->engine_version, job->template_engine_version, cstr_len(job->template_engine_version));
    blob_builder_string(&b, &r->sha512, c->sha512, cstr_len(c->sha512));
    r->revision = job->template_revision;
    blob_write_header(&r->header, &b, "QvTemplateReceipt");
    void* blob = nullptr;
    u32 size = 0;
    blob_builder_finish(&b, &s, &blob, &size);
    StringBuilder sb = sb_create(1024, &s);
    // The order matters: the file is written only once the blob exists and has been turned into
    // text, so a failure in either leaves no receipt file behind.
    i32 ok = blob && qvtext_write(&sb, type, blob, 1) && os_write_file(path, sb_cstr(&sb), sb_len(&sb));
    if (!ok) QV_LOG_ERROR("store", "engine_store: failed to write %", path);
    // Frees blob and text together, which is why it comes after the write and the log line.
    arena_destroy(own);
    return ok;
}

// Checks the unpacked project, adds the receipt, then renames. The receipt must go in before the
// rename: a stop between the two in the other order would leave a template that reads as made by
// hand, which engine_store_template_remove refuses with 2.
u32 es_template_place(EngineStoreJob* job) {
    const char* name = job->components[0].name;
    TempAllocScope scratch;
    temp_alloc_scope_begin(&scratch, nullptr);
    Allocator* s = &scratch.allocator;
    u32 r = 0;
    if (!os_file_exists(ES_PATH(s, "%/" QV_TEMPLATE_PROJECT_FILE, job->staging))) {
        r = ES_JOB_FAIL(job, ENGINE_STORE_JOB_ERROR_OTHER,
                        "engine_store: template % produced no qvproject.qvt (bad pack)", name);
    } else if (!es_template_write_receipt(job, ES_PATH(s, "%/" QV_TEMPLATE_RECEIPT_FILE, job->staging))) {
        // No message is passed because es_template_write_receipt has already logged the failure.
        r = ES_JOB_FAIL(job, ENGINE_STORE_JOB_ERROR_OTHER, nullptr, 0);
    } else {
        // The rename needs this parent folder. The result is not tested here; if the folder is
        // missing, the rename fails and reports it.
        os_directory_create(ES_PATH(s, "%/%/templates", job->root, job->version));
        if (os_rename_file(job->staging, job->template_dir)) {
            r = es_job_finish(job);
        } else if (os_file_exists(job->template_dir)) {
            // Another install finished first: its template stands, ours goes.
            engine_store_move_to_trash(job->root, job->staging);
            // Losing the race still counts as success, since a template of that name is now in
            // place.
            r = es_job_finish(job);
        } else {
            r = ES_JOB_FAIL(job, ENGINE_STORE_JOB_ERROR_OTHER,
                            "engine_store: failed to move template % into place at %", name, job->template_dir);
        }
    }
    temp_alloc_scope_end(&scratch);
    return r;
}

// ---- Status and removal ----

u32 engine_store_template_status(const char* root, const char* version, const char* name) {
    // The version names a folder below the root: any other spelling could reach a folder outside it.
    if (!engine_store_template_name_valid(name) || !es_version_name(version)) return ENGINE_STORE_TEMPLATE_ABSENT;
    TempAllocScope scratch;
    temp_alloc_scope_begin(&scratch, nullptr);
    Allocator* s = &scratch.allocator;
    const char* folder = engine_store_template_dir(s, root, version, name);
    // The project file decides first: a folder holding only download.qvt is absent, one with only
    // qvproject.qvt is by hand, and one with both is installed.
    u32 status = !os_file_exists(ES_PATH(s, "%/" QV_TEMPLATE_PROJECT_FILE, folder))  ? ENGINE_STORE_TEMPLATE_ABSENT
                 : os_file_exists(ES_PATH(s, "%/" QV_TEMPLATE_RECEIPT_FILE, folder)) ? ENGINE_STORE_TEMPLATE_INSTALLED
                                                                                     : ENGINE_STORE_TEMPLATE_BY_HAND;
    temp_alloc_scope_end(&scratch);
    return status;
}

u32 engine_store_template_remove(const char* root, const char* version, const char* name) {
    // Also validates name and version, so the paths below are built only from accepted ones. An
    // invalid name such as "_x" reads as absent and gives 1.
    u32 status = engine_store_template_status(root, version, name);
    if (status == ENGINE_STORE_TEMPLATE_ABSENT) return 1;
    if (status == ENGINE_STORE_TEMPLATE_BY_HAND) return 2;
    TempAllocScope scratch;
    temp_alloc_scope_begin(&scratch, nullptr);
    Allocator* s = &scratch.allocator;
    const char* folder = engine_store_template_dir(s, root, version, name);
    const char* staging = engine_store_staging_dir(s, root, version, "remove", name);
    os_directory_create(ES_PATH(s, "%/" QV_ENGINE_STORE_STAGING, root));
    u32 result = 3;
    // The rename takes the template out of its place in one step, so from here on it counts as
    // removed whatever happens to the trash move. A null staging path skips the rename and keeps
    // result 3.
    if (staging && os_rename_file(folder, staging)) {
        // Left in ".staging" when this move fails: the stale staging cleanup takes it later.
        engine_store_move_to_trash(root, staging);
        result = 0;
    } else {
        QV_LOG_ERROR("store", "engine_store: could not remove template % (in use?)", folder);
    }
    temp_alloc_scope_end(&scratch);
    return result;
}
