// engine_store_layout.cpp: the install root's records, the queries over installed versions and
// components, the settings file, folder names and the natural version order.
#include <string.h>

#include "engine/store/engine_store_template.h"
#include "engine/store/internal/engine_store_internal.h"
#include "engine/store/self_update.h"
#include "lib/data/qvtext.h"
#include "lib/data/reflect.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_file.h"
#include "os/os_folder.h"
#include "os/os_random.h"

// ---- Descriptors ----

template <typename T, u32 N>
static constexpr TypeDesc es_record_type(const char* name, const FieldDesc (&fields)[N]) {
    // The field count N comes from the array argument, so adding a row to a field table is enough;
    // nothing else has to be kept in step. The name is also hashed into the descriptor, so a
    // changed name changes the type's identity as well as its label.
    return TypeDesc{name, sizeof(T), alignof(T), N, 1, fields, type_name_hash64(name), nullptr};
}
static constexpr FieldDesc es_text(const char* name, u32 offset) {
    return field_desc(name, FIELD_TYPE_STRING, offset, 8);
}
// The offset is fixed at 0, so a record that starts its table with this needs its BlobAssetHeader
// as the first member. Types that only occur as array elements, such as QvRelease, have no header
// row.
static constexpr FieldDesc es_header() {
    return field_desc("header", FIELD_TYPE_BLOB_HEADER, 0, sizeof(BlobAssetHeader));
}

// Element type of the string arrays below. Its 8 bytes are the stride that es_blob_count uses,
// through sizeof(StringBlob), to turn an array's byte size into a count.
static const TypeDesc k_es_string = {"StringBlob", 8, 4, 0, 1, nullptr, type_name_hash64("StringBlob"), nullptr};

static const FieldDesc k_es_manifest_fields[] = {
    es_header(),
    es_text("version", offsetof(QvSdkManifest, version)),
    es_text("git_sha", offsetof(QvSdkManifest, git_sha)),
    es_text("built_at", offsetof(QvSdkManifest, built_at)),
    es_text("platform", offsetof(QvSdkManifest, platform)),
    es_text("mode", offsetof(QvSdkManifest, mode)),
};
// The name "installed_bytes" is also written as literal text by es_append_installed_bytes, which
// adds that line to a receipt after extraction. Renaming the field here means changing it there
// too, or the receipts it has touched no longer match this table.
static const FieldDesc k_es_receipt_fields[] = {
    es_header(),
    es_text("name", offsetof(QvComponentReceipt, name)),
    es_text("version", offsetof(QvComponentReceipt, version)),
    es_text("git_sha", offsetof(QvComponentReceipt, git_sha)),
    es_text("built_at", offsetof(QvComponentReceipt, built_at)),
    field_desc("files", FIELD_TYPE_ARRAY, offsetof(QvComponentReceipt, files), 16, &k_es_string, FIELD_TYPE_STRING),
    field_desc("prune_dirs", FIELD_TYPE_ARRAY, offsetof(QvComponentReceipt, prune_dirs), 16, &k_es_string,
               FIELD_TYPE_STRING),
    field_desc("installed_bytes", FIELD_TYPE_U64, offsetof(QvComponentReceipt, installed_bytes), 8),
};
// engine_store_hub_config_write fills these three texts from its own pair of arrays. A field added
// here has to be added there as well, because each write replaces the whole file.
static const FieldDesc k_es_hub_fields[] = {
    es_header(),
    es_text("default_version", offsetof(QvHubConfig, default_version)),
    es_text("last_seen_utc", offsetof(QvHubConfig, last_seen_utc)),
    es_text("install_choice", offsetof(QvHubConfig, install_choice)),
};
static const FieldDesc k_es_component_fields[] = {
    es_text("name", offsetof(QvReleaseComponent, name)),
    es_text("url", offsetof(QvReleaseComponent, url)),
    es_text("sha512", offsetof(QvReleaseComponent, sha512)),
    field_desc("size_bytes", FIELD_TYPE_U64, offsetof(QvReleaseComponent, size_bytes), 8),
    field_desc("required", FIELD_TYPE_B32, offsetof(QvReleaseComponent, required), 4),
};
static const TypeDesc k_es_component = es_record_type<QvReleaseComponent>("QvReleaseComponent", k_es_component_fields);
static const FieldDesc k_es_release_fields[] = {
    es_text("version", offsetof(QvRelease, version)),
    es_text("platform", offsetof(QvRelease, platform)),
    es_text("git_sha", offsetof(QvRelease, git_sha)),
    es_text("built_at", offsetof(QvRelease, built_at)),
    field_desc("components", FIELD_TYPE_ARRAY, offsetof(QvRelease, components), 16, &k_es_component, FIELD_TYPE_STRUCT),
};
static const TypeDesc k_es_release = es_record_type<QvRelease>("QvRelease", k_es_release_fields);
static const FieldDesc k_es_releases_fields[] = {
    es_header(),
    es_text("key_id", offsetof(QvReleasesManifest, key_id)),
    field_desc("releases", FIELD_TYPE_ARRAY, offsetof(QvReleasesManifest, releases), 16, &k_es_release,
               FIELD_TYPE_STRUCT),
};

static const TypeDesc k_es_manifest = es_record_type<QvSdkManifest>("QvSdkManifest", k_es_manifest_fields);
static const TypeDesc k_es_receipt = es_record_type<QvComponentReceipt>("QvComponentReceipt", k_es_receipt_fields);
static const TypeDesc k_es_hub = es_record_type<QvHubConfig>("QvHubConfig", k_es_hub_fields);
static const TypeDesc k_es_releases = es_record_type<QvReleasesManifest>("QvReleasesManifest", k_es_releases_fields);

// Project templates.
static const FieldDesc k_es_template_receipt_fields[] = {
    es_header(),
    es_text("name", offsetof(QvTemplateReceipt, name)),
    es_text("engine_version", offsetof(QvTemplateReceipt, engine_version)),
    field_desc("revision", FIELD_TYPE_U32, offsetof(QvTemplateReceipt, revision), 4),
    es_text("sha512", offsetof(QvTemplateReceipt, sha512)),
};
// The offsets are taken from QvTemplateEntry even where the macro is used for the V2 and V3
// tables. Those structs therefore have to begin with the same members in the same layout; a member
// inserted before or among them in V2 or V3 would make the shared fields read and write the wrong
// bytes.
#define ES_TEMPLATE_ENTRY_FIELDS                                                                              \
    es_text("name", offsetof(QvTemplateEntry, name)), es_text("title", offsetof(QvTemplateEntry, title)),     \
        es_text("description", offsetof(QvTemplateEntry, description)),                                       \
        es_text("engine_version", offsetof(QvTemplateEntry, engine_version)),                                 \
        field_desc("revision", FIELD_TYPE_U32, offsetof(QvTemplateEntry, revision), 4),                       \
        field_desc("coming_soon", FIELD_TYPE_B32, offsetof(QvTemplateEntry, coming_soon), 4),                 \
        es_text("url", offsetof(QvTemplateEntry, url)), es_text("sha512", offsetof(QvTemplateEntry, sha512)), \
        field_desc("size_bytes", FIELD_TYPE_U64, offsetof(QvTemplateEntry, size_bytes), 8),                   \
        es_text("preview_url", offsetof(QvTemplateEntry, preview_url)),                                       \
        es_text("preview_sha512", offsetof(QvTemplateEntry, preview_sha512)),                                 \
        field_desc("preview_size_bytes", FIELD_TYPE_U64, offsetof(QvTemplateEntry, preview_size_bytes), 8)
static const FieldDesc k_es_template_entry_fields[] = {ES_TEMPLATE_ENTRY_FIELDS};
// Only the fields added after the shared ones take their offsets from the V2 struct itself.
static const FieldDesc k_es_template_entry2_fields[] = {
    ES_TEMPLATE_ENTRY_FIELDS,
    field_desc("xr", FIELD_TYPE_B32, offsetof(QvTemplateEntryV2, xr), 4),
    field_desc("platforms", FIELD_TYPE_ARRAY, offsetof(QvTemplateEntryV2, platforms), 16, &k_es_string,
               FIELD_TYPE_STRING),
};
static const FieldDesc k_es_template_entry3_fields[] = {
    ES_TEMPLATE_ENTRY_FIELDS,
    field_desc("xr", FIELD_TYPE_B32, offsetof(QvTemplateEntryV3, xr), 4),
    field_desc("platforms", FIELD_TYPE_ARRAY, offsetof(QvTemplateEntryV3, platforms), 16, &k_es_string,
               FIELD_TYPE_STRING),
    field_desc("multiplayer", FIELD_TYPE_B32, offsetof(QvTemplateEntryV3, multiplayer), 4),
};
static const TypeDesc k_es_template_receipt =
    es_record_type<QvTemplateReceipt>("QvTemplateReceipt", k_es_template_receipt_fields);
static const TypeDesc k_es_template_entry =
    es_record_type<QvTemplateEntry>("QvTemplateEntry", k_es_template_entry_fields);
static const TypeDesc k_es_template_entry2 =
    es_record_type<QvTemplateEntryV2>("QvTemplateEntryV2", k_es_template_entry2_fields);
static const TypeDesc k_es_template_entry3 =
    es_record_type<QvTemplateEntryV3>("QvTemplateEntryV3", k_es_template_entry3_fields);
// The three catalog versions share one outer struct and differ only in the element type given
// here. Code that walks the templates has to step by the size of the entry version the catalog was
// cooked with, since the outer struct does not tell them apart.
static constexpr FieldDesc es_templates(const TypeDesc* entry) {
    return field_desc("templates", FIELD_TYPE_ARRAY, offsetof(QvTemplateCatalog, templates), 16, entry,
                      FIELD_TYPE_STRUCT);
}
static const FieldDesc k_es_template_catalog_fields[] = {
    es_header(), es_text("key_id", offsetof(QvTemplateCatalog, key_id)), es_templates(&k_es_template_entry)};
static const FieldDesc k_es_template_catalog2_fields[] = {
    es_header(), es_text("key_id", offsetof(QvTemplateCatalog, key_id)), es_templates(&k_es_template_entry2)};
static const FieldDesc k_es_template_catalog3_fields[] = {
    es_header(), es_text("key_id", offsetof(QvTemplateCatalog, key_id)), es_templates(&k_es_template_entry3)};
static const TypeDesc k_es_template_catalog =
    es_record_type<QvTemplateCatalog>("QvTemplateCatalog", k_es_template_catalog_fields);
// The C++ type is the same QvTemplateCatalog as in the first version; the name, and the hash made
// from it, is what separates the descriptors.
static const TypeDesc k_es_template_catalog2 =
    es_record_type<QvTemplateCatalog>("QvTemplateCatalogV2", k_es_template_catalog2_fields);
static const TypeDesc k_es_template_catalog3 =
    es_record_type<QvTemplateCatalog>("QvTemplateCatalogV3", k_es_template_catalog3_fields);

// Self update.
static const FieldDesc k_es_policy_fields[] = {
    es_header(),
    es_text("product", offsetof(QvUpdatePolicy, product)),
    es_text("min_version", offsetof(QvUpdatePolicy, min_version)),
};
static const FieldDesc k_es_staged_fields[] = {
    es_header(),
    es_text("version", offsetof(QvStagedUpdate, version)),
    es_text("sha512", offsetof(QvStagedUpdate, sha512)),
};
static const FieldDesc k_es_update_cache_fields[] = {
    es_header(),
    field_desc("checked_at_ms", FIELD_TYPE_U64, offsetof(QvCliUpdateCache, checked_at_ms), 8),
    es_text("latest_version", offsetof(QvCliUpdateCache, latest_version)),
    es_text("min_version", offsetof(QvCliUpdateCache, min_version)),
};
static const TypeDesc k_es_policy = es_record_type<QvUpdatePolicy>("QvUpdatePolicy", k_es_policy_fields);
static const TypeDesc k_es_staged = es_record_type<QvStagedUpdate>("QvStagedUpdate", k_es_staged_fields);
static const TypeDesc k_es_update_cache =
    es_record_type<QvCliUpdateCache>("QvCliUpdateCache", k_es_update_cache_fields);

// The list engine_store_type_descs hands out. A new record type needs its descriptor added here as
// well as defined above, since es_type finds types by name in the type table and asserts when one
// is absent.
static const TypeDesc* const k_es_types[] = {&k_es_manifest,          &k_es_receipt,          &k_es_hub,
                                             &k_es_releases,          &k_es_release,          &k_es_component,
                                             &k_es_template_receipt,  &k_es_template_entry,   &k_es_template_entry2,
                                             &k_es_template_entry3,   &k_es_template_catalog, &k_es_template_catalog2,
                                             &k_es_template_catalog3, &k_es_policy,           &k_es_staged,
                                             &k_es_update_cache};

const TypeDesc* const* engine_store_type_descs(u32* count) {
    *count = (u32)QV_ARRAY_COUNT(k_es_types);
    // Points at static storage: the caller neither frees it nor has to copy it.
    return k_es_types;
}

// ---- Shared helpers ----

const TypeDesc* es_type(const char* name, const TypeDesc* given) {
    // A descriptor passed by the caller wins and skips the table lookup, so callers may pass null
    // to mean the registered type of that name.
    if (given) return given;
    const TypeDesc* t = type_table_get(name);
    QV_ASSERTF(t, "% missing from type table", name);
    return t;
}

// Reads a text record and cooks it into a blob of the given type. The status starts as unreadable,
// so each early return reports that: file absent, too large, or not read. Corrupt is reported only
// when the text was read but did not cook. The status pointer may be null, and the blob belongs to
// the given allocator.
const void* es_read_record(const char* path, const TypeDesc* type, Allocator* allocator, u32* status) {
    if (status) *status = ES_RECORD_UNREADABLE;
    OsFileInfo info = os_file_info(path);
    // The size is checked before reading so that an oversized file is never loaded, and again on
    // the bytes actually read, because the file can grow between the two calls.
    if (!info.exists || info.size > ENGINE_STORE_RECORD_MAX) return nullptr;
    // Read into the caller's allocator: the cook's builder rewinds the temporary arena it works on.
    OsFileData file = os_read_file(path, allocator);
    if (!file.ok || file.size > ENGINE_STORE_RECORD_MAX) return nullptr;
    u32 size = 0;
    const void* blob = qvtext_cook_blob(String{(const char*)file.data, file.size}, type, &size, allocator);
    if (status) *status = blob ? ES_RECORD_OK : ES_RECORD_CORRUPT;
    return blob;
}

// The result points into the blob and lives only as long as it does. An empty string yields ""
// instead of following the blob's offset, so callers can use the value as text without a null
// check.
String es_blob_string(const StringBlob* s) {
    if (!s->len) return String{"", 0};
    return String{blob_string_text(s), s->len};
}

// BlobPtr holds its size in bytes: 24 bytes of StringBlob at 8 each give 3 elements. A zero size
// or element size gives 0, which also avoids a division by zero.
u32 es_blob_count(const BlobPtr* p, u32 element_size) {
    return p->size && element_size ? p->size / element_size : 0;
}

// The offset is resolved through its own address, so p has to point at the field inside the blob
// and not at a copy of it. Null for an empty array.
const void* es_blob_first(const BlobPtr* p) {
    return p->size ? blob_rel_resolve(&p->offset) : nullptr;
}

// The result points into path, so subtracting path from it gives the length of the folder part,
// slash included. "a/b.qvt" gives "b.qvt", a path without a slash gives itself, and one ending in
// a slash gives an empty name.
String es_file_name(const char* path) {
    const char* slash = strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    return String{name, cstr_len(name)};
}

// Also drops a query, so "packs/core.zip?v=2" gives "core.zip". The text is not terminated at that
// point: only the length marks the end, and code that uses the bare value would see the query
// again.
String es_last_component(const char* path) {
    String name = es_file_name(path);
    u32 n = 0;
    while (n < name.len && name.value[n] != '?') n++;
    return String{name.value, n};
}

bool es_plain_name(const char* name) {
    return self_update_name_is_safe(name, name ? cstr_len(name) : 0);
}

// Beyond the plain name rule this keeps out the root's two own folders, which
// engine_store_list_versions passes over: a version installed under either name would never be
// listed.
bool es_version_name(const char* name) {
    return es_plain_name(name) && !cstr_eq(name, QV_ENGINE_STORE_STAGING) && !cstr_eq(name, QV_ENGINE_STORE_TRASH);
}

// Cuts at the first '?' or '#', so that whatever a query or fragment carries stays out of the log.
// Nothing is copied; the result points into url.
String es_url_for_log(const char* url) {
    if (!url) return String{"", 0};
    u32 n = 0;
    while (url[n] && url[n] != '?' && url[n] != '#') n++;
    return String{url, n};
}

// Never returns null: a failed format becomes an empty path, which is why the ES_PATH callers hand
// the result straight on without a check.
const char* es_path(Allocator* allocator, const char* pattern, const FmtArgs* args) {
    String s = string_fmt(allocator, pattern, args);
    return s.value ? s.value : "";
}

// Null is copied as an empty string, so the fields a job fills with this can be used without
// asking whether the caller gave a value.
const char* es_copy(Allocator* allocator, const char* text) {
    return string_dup_cstr(text ? text : "", allocator).value;
}

// ---- Path rules ----

i32 engine_store_path_is_safe(const char* path, u32 len) {
    // Accepts only a relative path. Empty input and a leading slash are refused here, the rest
    // byte by byte below. The length rules, not a terminator, because entry names and receipt
    // strings come with their own lengths.
    if (!path || !len || path[0] == '/') return 0;
    for (u32 i = 0; i < len; i++) {
        // Read as unsigned: with a signed char, the bytes of a non-ASCII UTF-8 name would be
        // negative and be refused as control bytes.
        u8 c = (u8)path[i];
        // Control bytes never name a file we write; a 0 would also cut the name short where it is
        // used as a terminated text, turning "..\0x" into "..".
        if (c < 32 || c == '\\' || c == ':') return 0;
        // Refuses ".." only as a whole component: the dot has to start the path or follow a slash,
        // and the pair has to end it or precede one. "a/../b" is refused at index 2, while "..a"
        // and "a.." pass.
        if ((i == 0 || path[i - 1] == '/') && c == '.' && i + 1 < len && path[i + 1] == '.' &&
            (i + 2 == len || path[i + 2] == '/'))
            return 0;
    }
    return 1;
}

// ---- Versions ----

static void es_copy_field(char* out, u32 capacity, String text) {
    // Text that does not fit is cut, never overrun: with a capacity of 8, a 10 byte text keeps 7
    // bytes and the terminator. The capacity has to be at least 1, since capacity - 1 would wrap
    // around at 0.
    u32 n = text.len < capacity - 1 ? text.len : capacity - 1;
    memcpy(out, text.value, n);
    out[n] = 0;
}

// Appends to whatever the list already holds, so the caller has to start it zeroed or with a valid
// array and capacity. Records are read into a scratch arena; the entries keep copies of their
// texts, so only the array itself comes from the caller's allocator.
i32 engine_store_list_versions(const char* root, EngineStoreVersionList* list, Allocator* allocator) {
    const TypeDesc* manifest_type = es_type("QvSdkManifest", nullptr);
    const TypeDesc* receipt_type = es_type("QvComponentReceipt", nullptr);
    Allocator scratch_allocator;
    Arena* scratch = es_scratch_begin(&scratch_allocator);
    Allocator* s = &scratch_allocator;
    OsPathList dirs = os_list_dirs(root, s);
    for (u32 i = 0; i < dirs.count; i++) {
        const char* folder = dirs.paths[i];
        String name = es_last_component(folder);
        // The lengths 8 and 6 are written by hand and have to follow the text of the two macros; a
        // renamed folder with a stale length would no longer be passed over.
        if (string_eq(name, string_make(QV_ENGINE_STORE_STAGING, 8)) ||
            string_eq(name, string_make(QV_ENGINE_STORE_TRASH, 6)))
            continue;
        u32 status = 0;
        const QvSdkManifest* m =
            (const QvSdkManifest*)es_read_record(ES_PATH(s, "%/qvsdk.qvt", folder), manifest_type, s, &status);
        // A folder without a usable manifest is logged and skipped, so one broken install does not
        // hide the others.
        if (!m) {
            if (status == ES_RECORD_CORRUPT)
                QV_LOG_WARN("store", "engine_store: % has a corrupt qvsdk.qvt — skipping", folder);
            else
                QV_LOG_WARN("store", "engine_store: % missing qvsdk.qvt — skipping", folder);
            continue;
        }
        // Capacity goes 8, 16, 32 and so on. The list's pointer and capacity change only after the
        // new array is allocated and filled, so when the allocation fails the entries gathered so
        // far are still valid and are what the caller gets.
        if (list->count == list->capacity) {
            u32 capacity = list->capacity ? list->capacity * 2 : 8;
            EngineStoreVersionInfo* items = (EngineStoreVersionInfo*)allocator->alloc(
                allocator->user, (u64)capacity * sizeof(EngineStoreVersionInfo), 16, 1);
            if (!items) break;
            if (list->count) memcpy(items, list->items, (u64)list->count * sizeof(EngineStoreVersionInfo));
            list->items = items;
            list->capacity = capacity;
        }
        EngineStoreVersionInfo* e = &list->items[list->count++];
        es_copy_field(e->version, sizeof e->version, es_blob_string(&m->version));
        es_copy_field(e->git_sha, sizeof e->git_sha, es_blob_string(&m->git_sha));
        es_copy_field(e->platform, sizeof e->platform, es_blob_string(&m->platform));
        String mode = es_blob_string(&m->mode);
        // A manifest without a mode counts as a precompiled install.
        es_copy_field(e->mode, sizeof e->mode, mode.len ? mode : string_make("precompiled", 11));
        e->installed_bytes = engine_store_installed_bytes(folder, receipt_type, s);
    }
    arena_destroy(scratch);
    return 1;
}

// "1.2.0" becomes "1.2.0-source" for a source build, and a version that already ends that way is
// not given a second suffix. Both branches return a new string from the allocator, so the result
// does not depend on the lifetime of version.
String engine_store_source_name(Allocator* allocator, const char* version, u32 source) {
    if (source && !cstr_ends_with(version, "-source")) return string_fmt(allocator, "%-source", FMT_ARGS(version));
    return string_dup_cstr(version, allocator);
}

i32 engine_store_version_installed(const char* root, const char* dir, const TypeDesc* manifest_type,
                                   Allocator* allocator) {
    (void)allocator;  // scratch of its own: results cooked on a temporary arena could be rewound
    manifest_type = es_type("QvSdkManifest", manifest_type);
    Allocator scratch_allocator;
    Arena* scratch = es_scratch_begin(&scratch_allocator);
    Allocator* s = &scratch_allocator;
    // No status is asked for: an absent, oversized or corrupt manifest all mean the same here, not
    // installed.
    const QvSdkManifest* m =
        (const QvSdkManifest*)es_read_record(ES_PATH(s, "%/%/qvsdk.qvt", root, dir), manifest_type, s, nullptr);
    i32 installed = 0;
    if (m) {
        String mode = es_blob_string(&m->mode);
        u32 source = string_eq(mode, string_make("source", 6));
        const char* version = es_blob_string(&m->version).value;
        // The folder has to carry the name its own manifest implies. A manifest for "1.2.0" found
        // in "1.2.0.old" does not match, and es_aside_name relies on this to tell a set aside
        // install from a real version. The second test accepts a source version "1.2.0-source"
        // kept in "1.2.0-source-source", a name engine_store_install_dir_name can also return.
        installed = cstr_eq(engine_store_source_name(s, version, source).value, dir) ||
                    (source && cstr_eq(ES_PATH(s, "%-source", version), dir));
    }
    arena_destroy(scratch);
    return installed;
}

String engine_store_install_dir_name(Allocator* allocator, const char* root, const char* version, u32 source) {
    String name = engine_store_source_name(allocator, version, source);
    Allocator scratch_allocator;
    Arena* scratch = es_scratch_begin(&scratch_allocator);
    Allocator* s = &scratch_allocator;
    // The doubled suffix is chosen only when the normal folder is absent and the doubled one
    // exists. For "1.2.0" both paths are the same, so only a version that already ends in
    // "-source" can get it; a fresh install always gets the normal name.
    bool use_suffixed = !os_file_exists(ES_PATH(s, "%/%", root, name)) && source &&
                        os_file_exists(ES_PATH(s, "%/%-source", root, version));
    arena_destroy(scratch);
    return use_suffixed ? string_fmt(allocator, "%-source", FMT_ARGS(version)) : name;
}

u64 engine_store_installed_bytes(const char* version_folder, const TypeDesc* receipt_type, Allocator* allocator) {
    (void)allocator;
    // Without a receipt type nothing can be read, so the size is reported as unknown, which is 0.
    if (!receipt_type) return 0;
    Allocator scratch_allocator;
    Arena* scratch = es_scratch_begin(&scratch_allocator);
    Allocator* s = &scratch_allocator;
    OsPathList files = os_list_files(ES_PATH(s, "%/components", version_folder), ".qvt", s);
    u64 total = 0;
    for (u32 i = 0; i < files.count; i++) {
        const QvComponentReceipt* r =
            (const QvComponentReceipt*)es_read_record(files.paths[i], receipt_type, s, nullptr);
        // One receipt that is unreadable or has no recorded size makes the whole total 0. Sizes of
        // 100, none and 50 give 0 and not 150: a caller sees "unknown" instead of a figure that is
        // too small.
        if (!r || !r->installed_bytes) {
            total = 0;
            break;
        }
        total += r->installed_bytes;
    }
    arena_destroy(scratch);
    return total;
}

// ---- Components ----

u32 engine_store_list_components(const char* root, const char* dir, EngineStoreComponentInfo* out, u32 capacity,
                                 u32* missing) {
    const TypeDesc* receipt_type = es_type("QvComponentReceipt", nullptr);
    Allocator scratch_allocator;
    Arena* scratch = es_scratch_begin(&scratch_allocator);
    Allocator* s = &scratch_allocator;
    const char* folder = ES_PATH(s, "%/%/components", root, dir);
    u32 written = 0;
    // Lets the caller tell an install without a components folder from one whose folder holds no
    // readable receipts; both return 0 entries.
    u32 absent = !os_is_directory(folder);
    if (missing) *missing = absent;
    OsPathList files = absent ? OsPathList{} : os_list_files(folder, ".qvt", s);
    // Skipped receipts take no slot, since written moves only for a record that was read. The loop
    // ends when out is full, so a return value equal to capacity can mean there were more.
    for (u32 i = 0; i < files.count && written < capacity; i++) {
        u32 status = 0;
        const QvComponentReceipt* r =
            (const QvComponentReceipt*)es_read_record(files.paths[i], receipt_type, s, &status);
        if (!r) {
            if (status == ES_RECORD_CORRUPT)
                QV_LOG_WARN("store", "engine_store: % has a corrupt component receipt", files.paths[i]);
            else
                QV_LOG_WARN("store", "engine_store: failed to read component receipt %", files.paths[i]);
            continue;
        }
        EngineStoreComponentInfo* e = &out[written++];
        *e = EngineStoreComponentInfo{};
        es_copy_field(e->name, sizeof e->name, es_blob_string(&r->name));
        es_copy_field(e->git_sha, sizeof e->git_sha, es_blob_string(&r->git_sha));
        es_copy_field(e->built_at, sizeof e->built_at, es_blob_string(&r->built_at));
        u32 count = es_blob_count(&r->files, sizeof(StringBlob));
        e->file_count = count;
        e->installed_bytes = r->installed_bytes;
        // Receipts without a recorded size are measured from the files they list. Files that no
        // longer exist add nothing, so this is the size on disk now, not the size at install.
        if (!e->installed_bytes) {
            const StringBlob* paths = (const StringBlob*)es_blob_first(&r->files);
            for (u32 k = 0; k < count; k++) {
                String p = es_blob_string(&paths[k]);
                // A receipt is outside data: a path that could leave the version folder is not measured.
                if (!engine_store_path_is_safe(p.value, p.len)) continue;
                OsFileInfo info = os_file_info(ES_PATH(s, "%/%/%", root, dir, p));
                if (info.exists) e->installed_bytes += info.size;
            }
        }
    }
    arena_destroy(scratch);
    return written;
}

i32 es_append_installed_bytes(const char* receipt_path, u64 bytes) {
    // A pack that brought no receipt has nothing to record, and that is not an error at this
    // point: es_merge checks later that every component's receipt is there.
    if (!os_file_exists(receipt_path)) return 1;
    Allocator scratch_allocator;
    Arena* scratch = es_scratch_begin(&scratch_allocator);
    Allocator* s = &scratch_allocator;
    // An oversized receipt is not read at all; the empty result then fails the ok test below and
    // is reported like a failed read.
    OsFileData old =
        os_file_size(receipt_path) <= ENGINE_STORE_RECORD_MAX ? os_read_file(receipt_path, s) : OsFileData{};
    i32 ok = 0;
    if (old.ok) {
        String text = {(const char*)old.data, old.size};
        // Without a line end after the old text, the new field would run on from the receipt's
        // last line instead of starting its own.
        bool ends_with_line = text.len && text.value[text.len - 1] == '\n';
        // The leading "%%" is two placeholders, not an escaped percent sign as in printf: the old
        // text goes into the first and the missing line end, or nothing, into the second.
        String out = string_fmt(s, "%%installed_bytes %\n", FMT_ARGS(text, ends_with_line ? "" : "\n", bytes));
        ok = os_write_file(receipt_path, out.value, out.len) ? 1 : 0;
    }
    if (!ok) QV_LOG_ERROR("store", "engine_store: could not record the installed size in %", receipt_path);
    arena_destroy(scratch);
    return ok;
}

// ---- Settings file ----

i32 engine_store_hub_config_read(const char* path, const QvHubConfig** out, Allocator* allocator) {
    *out = nullptr;
    u32 status = 0;
    const QvHubConfig* c =
        (const QvHubConfig*)es_read_record(path, es_type("QvHubConfig", nullptr), allocator, &status);
    if (!c) {
        // Only a file that was read but did not parse is logged. An absent settings file returns 0
        // quietly, and out stays null in both cases.
        if (status == ES_RECORD_CORRUPT) QV_LOG_ERROR("store", "engine_store: failed to parse %", path);
        return 0;
    }
    *out = c;
    return 1;
}

i32 engine_store_hub_config_write(const char* path, const EngineStoreHubConfigValues* values) {
    const TypeDesc* type = es_type("QvHubConfig", nullptr);
    // The builder works on the lane's temporary arena and rewinds it when it ends, so the blob and
    // the text live in an arena of their own.
    Arena* own = ARENA_CREATE(QV_MB(4), QV_KB(64));
    if (!own) return 0;
    Allocator s;
    arena_allocator(&s, own);
    BlobBuilder b;
    blob_builder_begin(&b);
    // Allocated before the strings so that the record is the root of the blob, with its header at
    // offset 0 as the descriptor says.
    QvHubConfig* c = (QvHubConfig*)blob_builder_alloc(&b, sizeof *c, 8);
    // The two arrays are paired by index, so their order has to stay the same. A null value is
    // stored as empty, not left as it was in the file: a caller that changes one setting has to
    // pass the others along too.
    const char* texts[3] = {values->default_version, values->last_seen_utc, values->install_choice};
    StringBlob* fields[3] = {&c->default_version, &c->last_seen_utc, &c->install_choice};
    for (u32 i = 0; i < 3; i++) {
        const char* t = texts[i] ? texts[i] : "";
        blob_builder_string(&b, fields[i], t, cstr_len(t));
    }
    blob_write_header(&c->header, &b, "QvHubConfig");
    void* blob = nullptr;
    u32 size = 0;
    blob_builder_finish(&b, &s, &blob, &size);
    StringBuilder sb = sb_create(4096, &s);
    i32 ok = blob && qvtext_write(&sb, type, blob, 1);
    // Keeps the trailing slash: "cfg/hub.qvt" gives "cfg/", and the call below drops the slash to
    // create "cfg". A length of 0 (a bare file name) or 1 (the root) leaves no folder to create.
    String parent = {path, (u32)(es_last_component(path).value - path)};
    if (parent.len > 1) os_directory_create(string_dup_prefix(parent, parent.len - 1, &s).value);
    // Written beside the file and moved over it: a write cut short (a full disk, a killed
    // process) leaves the settings as they were, never a part of the new ones.
    u64 random = 0;
    // The random suffix keeps two processes that save at once from writing into the same temporary
    // file. If no random bytes are to be had, ok drops to 0 and nothing is written.
    ok = ok && os_random_bytes(&random, sizeof random);
    // Sixteen hex digits for the 64 bits, and the terminator.
    char name[17];
    es_hex64(random, name);
    const char* temp = ES_PATH(&s, "%.tmp-%", path, (const char*)name);
    // The && order matters: the rename runs only after the whole text was written. The temporary
    // file shares the folder of the real one, so the rename stays on one volume.
    ok = ok && os_write_file(temp, sb_cstr(&sb), sb_len(&sb)) && os_rename_file(temp, path);
    if (!ok) {
        os_delete_file(temp);
        QV_LOG_ERROR("store", "engine_store: failed to write %", path);
    }
    // The blob, the text and the temporary path all live in this arena, so it goes only after the
    // last use of temp in the failure branch.
    arena_destroy(own);
    return ok ? 1 : 0;
}

// ---- Version order ----

static bool es_digit(u8 c) {
    return c >= '0' && c <= '9';
}

// Natural order: runs of digits compare as numbers, other bytes by value. Returns 1, -1 or 0, and
// 0 means equal in order, not identical text: "1.01" and "1.1" compare equal.
i32 engine_store_version_compare(const char* a, const char* b) {
    const u8* x = (const u8*)a;
    const u8* y = (const u8*)b;
    u64 i = 0, j = 0;
    while (x[i] && y[j]) {
        // Digit runs are compared as text without being converted, so a run of any length cannot
        // overflow. Leading zeros are dropped first, but the last digit is kept so that "0" and
        // "000" are still one digit long.
        if (es_digit(x[i]) && es_digit(y[j])) {
            u64 ie = i, je = j;
            while (es_digit(x[ie])) ie++;
            while (es_digit(y[je])) je++;
            while (ie - i > 1 && x[i] == '0') i++;
            while (je - j > 1 && y[j] == '0') j++;
            // With the zeros gone the longer run is the larger number: in "1.10" against "1.9" the
            // runs are 2 and 1 digits long, so the first is newer, though a byte comparison would
            // say otherwise.
            if (ie - i != je - j) return ie - i > je - j ? 1 : -1;
            // For runs of equal length the first differing digit decides. When there is none, both
            // indices end just past their runs and the outer loop goes on from there.
            for (; i < ie; i++, j++)
                if (x[i] != y[j]) return x[i] > y[j] ? 1 : -1;
            continue;
        }
        if (x[i] != y[j]) return x[i] > y[j] ? 1 : -1;
        i++;
        j++;
    }
    // One text is a prefix of the other and the longer one sorts later: "1.2.1" after "1.2", and
    // likewise "1.2.0-source" after "1.2.0".
    if (x[i]) return 1;
    if (y[j]) return -1;
    return 0;
}

i32 engine_store_text_equal_nocase(const char* a, u32 a_len, const char* b, u32 b_len) {
    // Lengths first, so a digest cut short in the catalog can never match as a prefix of the
    // computed one.
    if (a_len != b_len) return 0;
    for (u32 i = 0; i < a_len; i++) {
        u8 p = (u8)a[i], q = (u8)b[i];
        // Folds ASCII letters only, 'A' (65) to 'a' (97), whatever the locale. That is enough for
        // hex digests, which a catalog may write in either case.
        if (p >= 'A' && p <= 'Z') p = (u8)(p + 32);
        if (q >= 'A' && q <= 'Z') q = (u8)(q + 32);
        if (p != q) return 0;
    }
    return 1;
}
