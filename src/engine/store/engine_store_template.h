// engine_store_template.h: project templates of an installed engine version: the template
// catalogs' records, the receipt a template install leaves, and the install (a job of kind
// ENGINE_STORE_JOB_TEMPLATE, stepped with the job calls of engine_store.h), status and removal of
// "<root>/<version>/templates/<name>".
// Callers: the engine's command-line tool, one template at a time.
// Threads: keeps no global state; a job is stepped by one thread at a time, the free functions run
// on any thread.
// Errors: results are the numbers each function names; log lines carry the tag "store".
// Never: overwrites a template folder that exists, removes a template it did not install (one
// without download.qvt), or leaves a partial template folder (all work happens in a staging
// folder until one rename).
#pragma once

#include "engine/store/engine_store.h"

#define QV_TEMPLATE_PROJECT_FILE "qvproject.qvt"
#define QV_TEMPLATE_RECEIPT_FILE "download.qvt"

// ---- Records (blob records of the type table) ----

struct QvTemplateReceipt {
    BlobAssetHeader header;
    StringBlob name;
    StringBlob engine_version;
    u32 revision;
    StringBlob sha512;  // as the catalog wrote it, letter case kept
};
static_assert(offsetof(QvTemplateReceipt, name) == 56 && offsetof(QvTemplateReceipt, revision) == 72 &&
                  offsetof(QvTemplateReceipt, sha512) == 76,
              "QvTemplateReceipt layout");

// The first twelve fields are laid out alike in all three entry layouts, so a pointer to any of
// them reads as a QvTemplateEntry.
struct QvTemplateEntry {
    StringBlob name;
    StringBlob title;
    StringBlob description;
    StringBlob engine_version;
    u32 revision;
    u32 coming_soon;
    StringBlob url;
    StringBlob sha512;
    u64 size_bytes;
    StringBlob preview_url;
    StringBlob preview_sha512;
    u64 preview_size_bytes;
};
static_assert(sizeof(QvTemplateEntry) == 88 && offsetof(QvTemplateEntry, revision) == 32 &&
                  offsetof(QvTemplateEntry, url) == 40 && offsetof(QvTemplateEntry, size_bytes) == 56 &&
                  offsetof(QvTemplateEntry, preview_size_bytes) == 80,
              "QvTemplateEntry layout");

struct QvTemplateEntryV2 {
    QvTemplateEntry base;
    u32 xr;
    BlobPtr platforms;  // StringBlob names of the store's platforms
};
static_assert(sizeof(QvTemplateEntryV2) == 112 && offsetof(QvTemplateEntryV2, platforms) == 92,
              "QvTemplateEntryV2 layout");

struct QvTemplateEntryV3 {
    QvTemplateEntry base;
    u32 xr;
    BlobPtr platforms;
    u32 multiplayer;
};
static_assert(sizeof(QvTemplateEntryV3) == 112 && offsetof(QvTemplateEntryV3, multiplayer) == 108,
              "QvTemplateEntryV3 layout");

// QvTemplateCatalog, QvTemplateCatalogV2 and QvTemplateCatalogV3 share this layout; their
// templates arrays hold entries of the matching layout.
struct QvTemplateCatalog {
    BlobAssetHeader header;
    StringBlob key_id;
    BlobPtr templates;
};

// What a template install starts from. Texts are copied by the install.
struct EngineStoreTemplateRequest {
    const char* root;     // install root
    const char* version;  // version folder under the root
    const char* name;
    const char* engine_version;
    u32 revision;
    const char* sha512;
    u64 size;
    const char* url;
    const char* base_url;           // may be null
    const TypeDesc* manifest_type;  // QvSdkManifest; null: the registered one
    const TypeDesc* receipt_type;   // QvTemplateReceipt; null: the registered one
};

enum {
    ENGINE_STORE_TEMPLATE_ABSENT = 0,     // no qvproject.qvt there (or an invalid name)
    ENGINE_STORE_TEMPLATE_BY_HAND = 1,    // qvproject.qvt without download.qvt
    ENGINE_STORE_TEMPLATE_INSTALLED = 2,  // put there by the installer
};

// 1 to 63 characters of A-Z, a-z, 0-9, '_' and '-', not starting with '_'; 0 for null.
i32 engine_store_template_name_valid(const char* name);
// "<root>/<version>/templates/<name>".
const char* engine_store_template_dir(Allocator* allocator, const char* root, const char* version, const char* name);
// "<root>/.staging/<version>-<purpose>-<name>-<16 hex digits of OS randomness>", or null without
// random bytes.
const char* engine_store_staging_dir(Allocator* allocator, const char* root, const char* version, const char* purpose,
                                     const char* name);

// Copies name, engine version, revision, URL, SHA-512 and size from an entry of any layout; the
// caller fills root, version, base URL and the record types.
void engine_store_template_request_from_entry(EngineStoreTemplateRequest* request, const QvTemplateEntry* entry);
// A job of kind ENGINE_STORE_JOB_TEMPLATE; one that cannot start comes back stopped (result 2).
// Null only when its memory cannot be had.
EngineStoreJob* engine_store_install_template(const EngineStoreTemplateRequest* request);
u32 engine_store_template_status(const char* root, const char* version, const char* name);
// 0 removed (moved to the trash), 1 nothing to remove, 2 refused (not installed by the installer),
// 3 it could not be moved away.
u32 engine_store_template_remove(const char* root, const char* version, const char* name);
