// asset_source_roots.cpp: how a requested path becomes the mapped path of an entry (the cooked or
// source folder, the catalog, the source-extension mappers), the catalog index, redirects, the
// source roots of the project, the safety test for paths that come from outside (a remote root, a
// blob's dependency list).
#include <string.h>

#include "engine/assets/internal/assets_internal.h"
#include "lib/checksum.h"
#include "lib/data/qvtext.h"
#include "lib/fmt.h"
#include "lib/string_builder.h"
#include "os/os_file.h"
#include "os/os_folder.h"
#include "os/os_log.h"

// Looks at the text alone and never asks the file system. A path passes when it is relative, split
// by '/', and has no part that is "." or "..": "ui/a.qva" passes, "ui/../a.qva" does not.
u32 asset_path_is_safe(const char* path) {
    if (!path || !path[0] || path[0] == '/') return 0;
    const char* part = path;
    for (const char* p = path;; p++) {
        // Unsigned, so that UTF-8 bytes from 0x80 up are not read as negative numbers and refused
        // as control characters.
        unsigned char c = (unsigned char)*p;
        // A backslash separates folders and a colon follows a drive letter on Windows, so either
        // could lead out of the folder the path is joined to.
        if (c == '\\' || (c != 0 && (c < 0x20 || c == 0x7f)) || c == ':') return 0;
        // The end of the text closes a part just as a slash does, so the last one is tested too
        // and "a/.." is refused.
        if (c == '/' || c == 0) {
            u64 n = (u64)(p - part);
            if (n == 0 && c == '/') return 0;  // "a//b"
            // Only the exact names are refused; "..a" and "..." are ordinary file names and pass.
            if ((n == 1 && part[0] == '.') || (n == 2 && part[0] == '.' && part[1] == '.')) return 0;
            if (c == 0) return 1;
            part = p + 1;
        }
    }
}

static bool starts_with(const char* s, const char* prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

static bool ends_with(const char* s, const char* suffix) {
    u64 n = strlen(s), m = strlen(suffix);
    // The length test comes first because n - m is unsigned and would wrap for a text shorter than
    // the suffix.
    return n >= m && memcmp(s + n - m, suffix, m) == 0;
}

static char* format(Allocator* a, const char* pattern, const FmtArgs* args) {
    return (char*)string_fmt(a, pattern, args).value;
}

// ---- Source-extension mappers ----

static const char* strip_root(const char* path) {
    if (starts_with(path, "assets/")) return path + 7;
    if (starts_with(path, "cooked/")) return path + 7;
    return path;
}

// Directory (up to the last '/') and stem of a path, as views into it; dir is empty when the path
// has none.
static void dir_and_stem(const char* path, String* dir, String* stem) {
    // For "a/b/c.png" this gives dir "a/b" and stem "c". Neither view ends in a NUL, so both must
    // be used with their lengths.
    String p = {path, (u32)strlen(path)};
    // The length includes the closing slash, which is why one is taken off below.
    u32 at = string_path_dir_len(p);
    *dir = String{path, at ? at - 1 : 0};
    String name = string_path_filename(p);
    *stem = String{name.value, name.len - string_path_ext(p).len};
}

// "assets/ui/main.qvt" and "ui/main.qvt" both become "cooked/ui/main.qva".
static char* cook_text_asset_path(const char* path, Allocator* a) {
    const char* rest = strip_root(path);
    String replaced = string_replace_all(String{rest, (u32)strlen(rest)}, String{".qvt", 4}, String{".qva", 4}, a);
    if (!replaced.value) return nullptr;
    return format(a, "%/%", FMT_ARGS("cooked", replaced));
}

// A model is cooked into a folder of its own: "assets/props/crate.glb" becomes
// "cooked/props/crate/crate.qva". The extension is lost, so crate.fbx beside it maps to the same
// path.
static char* cook_model_asset_path(const char* path, Allocator* a) {
    String dir, stem;
    dir_and_stem(strip_root(path), &dir, &stem);
    if (dir.len) return format(a, "%/%/%/%.qva", FMT_ARGS("cooked", dir, stem, stem));
    return format(a, "%/%/%.qva", FMT_ARGS("cooked", stem, stem));
}

static char* cook_source_asset_path(const char* path, Allocator* a) {
    String dir, stem;
    dir_and_stem(strip_root(path), &dir, &stem);
    // A path without a folder needs its own pattern, or "logo.png" would become
    // "cooked//logo.qva", which matches no catalog path.
    if (dir.len) return format(a, "%/%/%.qva", FMT_ARGS("cooked", dir, stem));
    return format(a, "%/%.qva", FMT_ARGS("cooked", stem));
}

// A shader source stands for its variant without keywords, cooked under the Vulkan backend's word
// (the renderer names its variant files the same way).
static char* shader_source_asset_path(const char* path, Allocator* a) {
    // The folder is computed but not used: "shaders/post/blur.glsl" becomes
    // "cooked/shaders/blur_vulkan.qva", so the stem alone must tell shaders apart.
    String dir, stem;
    dir_and_stem(path, &dir, &stem);
    return format(a, "cooked/shaders/%_%.qva", FMT_ARGS(stem, "vulkan"));
}

void asset_register_builtin_extensions(AssetSystem* s) {
    static const struct {
        const char* extension;
        AssetPathMapper* mapper;
    } rows[] = {
        {".qvt", cook_text_asset_path},      {".glb", cook_model_asset_path},   {".vrm", cook_model_asset_path},
        {".gltf", cook_model_asset_path},    {".fbx", cook_model_asset_path},   {".png", cook_source_asset_path},
        {".jpg", cook_source_asset_path},    {".jpeg", cook_source_asset_path}, {".webp", cook_source_asset_path},
        {".wav", cook_source_asset_path},    {".flac", cook_source_asset_path}, {".mp3", cook_source_asset_path},
        {".hdr", cook_source_asset_path},    {".ttf", cook_source_asset_path},  {".otf", cook_source_asset_path},
        {".glsl", shader_source_asset_path},
    };
    for (const auto& row : rows) asset_register_source_extension(s, row.extension, row.mapper);
}

// The extension text is kept by pointer and must live as long as the system. Since the lookup
// returns the first match, a second row for the same extension has no effect. Growing may move the
// array, so a row pointer must not be kept across a registration.
void asset_register_source_extension(AssetSystem* s, const char* extension, AssetPathMapper* mapper) {
    if (s->extension_count + 1 > s->extension_capacity)
        s->extensions = (AssetSourceExtension*)array_grow(s->extensions, &s->extension_capacity, s->extension_count + 1,
                                                          sizeof(AssetSourceExtension), 0, &s->alloc, 0);
    s->extensions[s->extension_count++] = {extension, mapper};
}

// Extensions are compared byte for byte, dot included, so ".PNG" does not find the row of ".png".
const AssetSourceExtension* asset_find_source_extension(AssetSystem* s, const char* path) {
    String ext = string_path_ext(String{path, (u32)strlen(path)});
    if (!ext.value || ext.len == 0) return nullptr;
    for (u32 i = 0; i < s->extension_count; i++) {
        const char* e = s->extensions[i].extension;
        if (strlen(e) == ext.len && memcmp(e, ext.value, ext.len) == 0) return &s->extensions[i];
    }
    return nullptr;
}

// Passes null through, so the result of asset_map_path can be handed in untested. Without a
// matching row the same pointer comes back, not a copy.
char* asset_apply_source_extension(AssetSystem* s, const char* path, Allocator* a) {
    if (!path) return nullptr;
    const AssetSourceExtension* row = asset_find_source_extension(s, path);
    return row ? row->mapper(path, a) : (char*)path;
}

// ---- Mapping ----

char* asset_map_path(AssetSystem* s, const char* path, u32* deferred, Allocator* a) {
    // Cleared first, so the early returns below report a settled path; only a path that could be
    // either cooked or source sets it to 1.
    if (deferred) *deferred = 0;
    if (path[0] == '/' || path[0] == '\\') path++;
    // A shader source keeps its "shaders/" path here; its mapper later turns that into the cooked
    // variant.
    bool shader = starts_with(path, "shaders/") && ends_with(path, ".glsl");
    if (starts_with(path, "assets/")) {
        // With a remote root the cooked folder stands in for the source one: "assets/ui/a.qva"
        // becomes "cooked/ui/a.qva".
        if (s->remote_root) return format(a, "cooked/%", FMT_ARGS(path + 7));
        return asset_strdup(a, path);
    }
    if (starts_with(path, "cooked/") || shader) return asset_strdup(a, path);
    char* cooked = format(a, "cooked/%", FMT_ARGS(path));
    // Local files say nothing about a remote root, so the cooked path is final and neither the
    // catalog nor the disk is asked.
    if (!cooked || s->remote_root) return cooked;
    // The caller chose to put off the file checks: it gets the cooked guess and the flag that says
    // the source folder has not been tried.
    if (deferred) {
        *deferred = 1;
        return cooked;
    }
    // The catalog is asked first because a hit there saves a file system call.
    if (asset_catalog_contains(s, cooked) || os_file_exists(cooked)) return cooked;
    char* source = format(a, "assets/%", FMT_ARGS(path));
    // When neither file exists the cooked path is returned, so a later load fails under that name.
    return source && os_file_exists(source) ? source : cooked;
}

// Returns 0 when no path could be made; out then holds only part of a request and must not be
// used. The written path is kept by pointer, so it must live as long as the request does.
u32 asset_request_build(AssetSystem* s, const char* path, u32 raw, u32 deferred, const char* type_name, Allocator* a,
                        AssetRequest* out) {
    *out = {};
    out->written = path;
    out->raw = raw;
    out->type_hash = type_name ? blob_type_hash(type_name) : 0;
    if (raw) {
        // A raw request wants the file itself, so the extension mappers are left out: "ui/a.png"
        // stays a .png and does not become the cooked .qva.
        out->path = asset_map_path(s, path, deferred ? &out->deferred : nullptr, a);
    } else if (deferred) {
        out->path = asset_apply_source_extension(s, asset_map_path(s, path, &out->deferred, a), a);
    } else {
        char* chosen = nullptr;
        // Tries the mapped name against the catalog before any file check. Most of the cost of the
        // fallback below is file system calls, and a listed asset needs none.
        if (asset_catalog_indexed(s)) {
            // Passed only to make asset_map_path skip its file checks; the value it receives is
            // not read.
            u32 guessed = 0;
            char* guess = asset_apply_source_extension(s, asset_map_path(s, path, &guessed, a), a);
            if (!guess) return 0;
            if (asset_catalog_contains(s, guess)) chosen = guess;
        }
        out->path = chosen ? chosen : asset_apply_source_extension(s, asset_map_path(s, path, nullptr, a), a);
    }
    if (!out->path) return 0;
    // The id comes from the mapped path, not the written one, so "/cooked/ui/a.qva" and
    // "cooked/ui/a.qva" get the same id.
    out->id = fnv1a32_cstr(out->path);
    return 1;
}

// Applies the folder mapping only, so a source extension stays as written; asset_normalize_path
// applies the mappers too.
char* asset_resolve_path(AssetSystem* s, const char* path, Allocator* a) {
    if (!path || !a) return nullptr;
    return asset_map_path(s, path, nullptr, a);
}

char* asset_normalize_path(AssetSystem* s, const char* path) {
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    char* mapped =
        asset_apply_source_extension(s, asset_map_path(s, path, nullptr, &scope.allocator), &scope.allocator);
    // The mapped path lives in the temporary scope, so it is copied to the system's memory before
    // the scope ends.
    char* out = asset_sys_strdup(s, mapped);
    temp_alloc_scope_end(&scope);
    return out;
}

// ---- Catalog ----

static u32 catalog_hash(const char* path) {
    u32 h = fnv1a32_cstr(path);
    // A hash of 0 marks an empty slot in the table, so a path that hashes to 0 is stored and
    // looked up as 1.
    return h ? h : 1;
}

bool asset_catalog_indexed(AssetSystem* s) {
    // The acquire load pairs with the release store at the end of asset_catalog_index: a thread
    // that sees 1 also sees the tables written before it.
    return s && __atomic_load_n(&s->catalog_indexed, __ATOMIC_ACQUIRE) != 0;
}

bool asset_catalog_contains(AssetSystem* s, const char* path) {
    if (!asset_catalog_indexed(s)) return false;
    u32 h = catalog_hash(path);
    // Steps from slot to slot until an empty one. This ends because the table is built at least
    // twice as large as the number of entries.
    for (u32 i = h & s->catalog_mask; s->catalog_hashes[i]; i = (i + 1) & s->catalog_mask) {
        if (s->catalog_hashes[i] != h) continue;
        const AssetCatalogEntryBlob* entry = &s->catalog_entries[s->catalog_rows[i]];
        // Two paths can share a hash, so the text decides.
        if (strcmp(blob_string_text(&entry->path), path) == 0) return true;
    }
    return false;
}

// Every text of the catalog is checked once here, so that lookups can read them in place.
static const char* catalog_check(const AssetCatalogBlob* blob, u32 size, const AssetCatalogEntryBlob** out,
                                 u32* count) {
    const char* error = nullptr;
    *out = (const AssetCatalogEntryBlob*)asset_blob_array(blob, size, &blob->entries, sizeof(AssetCatalogEntryBlob),
                                                          "AssetCatalogEntryBlob", count, &error);
    // Both texts of an entry are checked; the first failure ends the loop and leaves its message
    // in error.
    for (u32 i = 0; !error && i < *count; i++) {
        u32 len;
        asset_blob_string(blob, size, &(*out)[i].path, &len, &error);
        if (!error) asset_blob_string(blob, size, &(*out)[i].source_path, &len, &error);
    }
    return error;
}

// Does nothing while the catalog's entry is still loading, so it can be called again until the
// index exists. Setting s->catalog to 0 is how it gives up for good, since the first test then
// returns at once.
void asset_catalog_index(AssetSystem* s) {
    if (s->catalog_indexed || !s->catalog) return;
    os_mutex_lock(s->lock);
    AssetEntry* e = asset_entry_locked(s, s->catalog);
    bool ready = e && e->state == ASSET_STATE_READY && e->blob;
    u32 size = ready ? e->size : 0;
    // The index reads its texts in place for the system's life, and the entry may be given new data
    // (its bytes then go back to the heap): the index keeps a copy of its own.
    AssetCatalogBlob* blob = ready ? (AssetCatalogBlob*)asset_heap_alloc(s, size ? size : 1) : nullptr;
    if (blob) memcpy(blob, e->blob, size);
    // No index for the system's life after a failed load, or without room for the copy.
    if ((e && e->state == ASSET_STATE_FAILED) || (ready && !blob)) s->catalog = 0;
    // The copy belongs to the index alone, so checking it and building the tables need no lock.
    os_mutex_unlock(s->lock);
    if (ready && !blob)
        QV_LOG_ERROR("assets", "catalog.qva: % do not fit the asset system heap; the catalog is not used",
                     fmt_arg_size(size));
    if (!blob) return;
    const AssetCatalogEntryBlob* entries = nullptr;
    u32 count = 0;
    if (const char* error = catalog_check(blob, size, &entries, &count)) {
        QV_LOG_ERROR("assets", "invalid asset: catalog.qva. %; the catalog is not used", error);
        asset_sys_free(s, blob);
        s->catalog = 0;
        return;
    }
    // The size is a power of two so that a mask can replace the modulo, and at least twice the
    // count so that probes meet an empty slot. 20 entries need 40 slots and get 64.
    u32 n = 16;
    while (n < 2 * count) n *= 2;
    // This table must start as zeros, since a zero hash is what marks a free slot.
    s->catalog_hashes = (u32*)asset_sys_alloc(s, n * sizeof(u32), 1);
    s->catalog_types = (u64*)asset_sys_alloc(s, n * sizeof(u64), 1);
    s->catalog_rows = (u32*)asset_sys_alloc(s, n * sizeof(u32), 1);
    s->catalog_mask = n - 1;
    for (u32 k = 0; k < count; k++) {
        u32 h = catalog_hash(blob_string_text(&entries[k].path));
        // Hashes, types and rows share one slot index; the row leads back to the entry. If a path
        // is listed twice, both are stored and a lookup finds the earlier entry.
        u32 i = h & s->catalog_mask;
        while (s->catalog_hashes[i]) i = (i + 1) & s->catalog_mask;
        s->catalog_hashes[i] = h;
        s->catalog_types[i] = entries[k].type_id;
        s->catalog_rows[i] = k;
    }
    // Loaded before the index is published, because asset_catalog_source_path reads the roots
    // without the lock once it sees the flag.
    s->roots = asset_source_roots_load("qvproject.qvt", &s->alloc);
    s->catalog_blob = blob;
    s->catalog_entries = entries;
    s->catalog_entry_count = count;
    // Must stay the last write: from here on other threads read the tables, entries and roots
    // without taking the lock.
    __atomic_store_n(&s->catalog_indexed, 1u, __ATOMIC_RELEASE);
}

// The first redirect for a cooked path wins: a repeated call returns the existing row and leaves
// its value and target unchanged. Rows are only appended here, so a returned index keeps its
// meaning.
u32 asset_add_redirect(AssetSystem* s, const char* cooked_path, u64 value, const char* target_path) {
    os_mutex_lock(s->lock);
    for (u32 i = 0; i < s->redirect_count; i++)
        if (strcmp(s->redirects[i].cooked_path, cooked_path) == 0) {
            os_mutex_unlock(s->lock);
            return i;
        }
    if (s->redirect_count + 1 > s->redirect_capacity)
        s->redirects = (AssetRedirect*)array_grow(s->redirects, &s->redirect_capacity, s->redirect_count + 1,
                                                  sizeof(AssetRedirect), 0, &s->alloc, 0);
    u32 row = s->redirect_count++;
    // Both texts are copied, so the caller may free its own after the call.
    s->redirects[row] = {asset_sys_strdup(s, cooked_path), value, asset_sys_strdup(s, target_path)};
    os_mutex_unlock(s->lock);
    return row;
}

// Redirects come before the catalog. The path is given without its "cooked/" folder, and
// "ui/main.qvt" is looked up as "cooked/ui/main.qva".
char* asset_catalog_source_path(AssetSystem* s, const char* path, Allocator* a) {
    if (!path || !path[0]) return nullptr;
    String replaced = string_replace_all(String{path, (u32)strlen(path)}, String{".qvt", 4}, String{".qva", 4}, a);
    char* cooked = format(a, "cooked/%", FMT_ARGS(replaced));
    char* found = nullptr;
    // Held while the target is copied, as asset_add_redirect may move the array when it grows.
    os_mutex_lock(s->lock);
    for (u32 i = 0; i < s->redirect_count && !found; i++)
        if (strcmp(s->redirects[i].cooked_path, cooked) == 0 && s->redirects[i].target[0])
            found = asset_strdup(a, s->redirects[i].target);
    os_mutex_unlock(s->lock);
    if (found || !asset_catalog_indexed(s)) return found;
    // A plain scan over the entries; the hash table is not used here, so the cost grows with the
    // catalog.
    for (u32 i = 0; i < s->catalog_entry_count; i++) {
        const AssetCatalogEntryBlob* entry = &s->catalog_entries[i];
        if (strcmp(blob_string_text(&entry->path), cooked) != 0) continue;
        const char* source = blob_string_text(&entry->source_path);
        // A source without '@' is already a usable path and is returned as it stands.
        if (source[0] != '@') return asset_strdup(a, source);
        const char* slash = strchr(source, '/');
        if (!slash) return nullptr;
        // The name keeps its '@'. With the root "@engine" at "../sdk", the source
        // "@engine/textures/a.png" has a name of 7 bytes and becomes "../sdk/textures/a.png".
        u64 name_len = (u64)(slash - source);
        for (u32 r = 0; r < s->roots.count; r++) {
            const AssetSourceRoot* root = &s->roots.items[r];
            if (strlen(root->name) == name_len && memcmp(root->name, source, name_len) == 0)
                return format(a, "%/%", FMT_ARGS(root->path, slash + 1));
        }
        // The entry was found but its root is not known, so there is no path to give and the scan
        // stops.
        return nullptr;
    }
    return nullptr;
}

// ---- Source roots ----

char* asset_path_trim(const char* path, Allocator* a) {
    // "../sdk//" becomes "../sdk". A path that is empty or made only of slashes gives null, which
    // the callers here treat as no folder.
    if (!path) return nullptr;
    u64 n = strlen(path);
    while (n && (path[n - 1] == '/' || path[n - 1] == '\\')) n--;
    if (!n) return nullptr;
    return (char*)string_dup(path, (u32)n, a).value;
}

// Turns "@name/rest" into a path under that root. A missing slash, an unknown name or null roots
// with an '@' path all give null, while a path without '@' is copied unchanged.
char* asset_source_root_resolve(const AssetSourceRoots* roots, const char* path, Allocator* a) {
    if (!path) return nullptr;
    if (path[0] != '@') return asset_strdup(a, path);
    const char* slash = strchr(path, '/');
    if (!slash) return nullptr;
    u64 n = (u64)(slash - path);
    for (u32 i = 0; roots && i < roots->count; i++)
        if (strlen(roots->items[i].name) == n && memcmp(roots->items[i].name, path, n) == 0)
            return format(a, "%/%", FMT_ARGS(roots->items[i].path, slash + 1));
    return nullptr;
}

// The reverse of asset_source_root_resolve. A path under no root comes back as a copy, with its
// backslashes turned into slashes.
char* asset_source_root_relative(const AssetSourceRoots* roots, const char* path, Allocator* a) {
    // Treats the two kinds of slash as equal, so "..\sdk\a.png" is still found under the root
    // "../sdk".
    auto same = [](char x, char y) { return x == y || ((x == '/' || x == '\\') && (y == '/' || y == '\\')); };
    const AssetSourceRoot* best = nullptr;
    u64 best_len = 0;
    for (u32 i = 0; roots && i < roots->count; i++) {
        const char* folder = roots->items[i].path;
        u64 n = strlen(folder);
        // The character after the folder must be a separator, or "../sdk2/a.png" would count as
        // lying under "../sdk".
        bool prefix = strlen(path) > n && (path[n] == '/' || path[n] == '\\');
        for (u64 k = 0; prefix && k < n; k++) prefix = same(folder[k], path[k]);
        // The longest folder wins, for roots inside roots: with "../sdk" and "../sdk/mods/ui", the
        // path "../sdk/mods/ui/x.png" belongs to the second (14 bytes against 6). On a tie the
        // earlier root stays.
        if (prefix && n > best_len) best = &roots->items[i], best_len = n;
    }
    char* out = best ? format(a, "%/%", FMT_ARGS(best->name, path + best_len + 1)) : asset_strdup(a, path);
    for (char* p = out; *p; p++)
        if (*p == '\\') *p = '/';
    return out;
}

// The typed-text project file and module files, read as blobs.
struct QvProjectConfig {
    BlobAssetHeader header;
    StringBlob engine;  // the engine's folder
    BlobPtr modules;    // StringBlob: module folders
};
// The parser fills the record through the offsets in the field table, so the layout is pinned
// here.
static_assert(sizeof(QvProjectConfig) == 80 && offsetof(QvProjectConfig, engine) == 56 &&
                  offsetof(QvProjectConfig, modules) == 64,
              "QvProjectConfig layout");
struct QvModuleConfig {
    BlobAssetHeader header;
    StringBlob name;
};
static_assert(sizeof(QvModuleConfig) == 64 && offsetof(QvModuleConfig, name) == 56, "QvModuleConfig layout");

static const TypeDesc k_string_blob = {"StringBlob", 8, 4, 0, 1, nullptr, type_name_hash64("StringBlob"), nullptr};
// Describes QvProjectConfig to the text parser. A new member needs a row here and a new field
// count in k_project_type.
static const FieldDesc k_project_fields[] = {
    field_desc("header", FIELD_TYPE_BLOB_HEADER, 0, sizeof(BlobAssetHeader), nullptr, FIELD_TYPE_OPAQUE),
    field_desc("engine", FIELD_TYPE_STRING, offsetof(QvProjectConfig, engine), 8, nullptr, FIELD_TYPE_OPAQUE),
    field_desc("modules", FIELD_TYPE_ARRAY, offsetof(QvProjectConfig, modules), 16, &k_string_blob, FIELD_TYPE_STRING),
};
// The header row is shared with the project, as both records start with the same header at offset
// 0.
static const FieldDesc k_module_fields[] = {
    k_project_fields[0],
    field_desc("name", FIELD_TYPE_STRING, offsetof(QvModuleConfig, name), 8, nullptr, FIELD_TYPE_OPAQUE),
};
static const TypeDesc k_project_type = {"QvProjectConfig",
                                        sizeof(QvProjectConfig),
                                        8,
                                        3,
                                        1,
                                        k_project_fields,
                                        type_name_hash64("QvProjectConfig"),
                                        nullptr};
static const TypeDesc k_module_type = {
    "QvModuleConfig", sizeof(QvModuleConfig), 8, 2, 1, k_module_fields, type_name_hash64("QvModuleConfig"), nullptr};

// The file cooked as `type`, or null when it is missing (*exists 0) or does not parse.
static void* read_config(const char* file, const TypeDesc* type, Allocator* a, u32* exists) {
    *exists = os_file_exists(file) && !os_is_directory(file);
    if (!*exists) return nullptr;
    OsFileData text = os_read_file(file, a);
    // No data with a size above 0 is a failed read. An empty file has size 0 and still goes to the
    // parser.
    if (!text.data && text.size) return nullptr;
    u32 size = 0;
    return qvtext_cook_blob(String{(const char*)text.data, text.size}, type, &size, a);
}

// Takes over name and path without copying them, so they must live as long as the list. The array
// is replaced by one a single entry longer on each call, which suits the few roots of a project.
static void root_add(AssetSourceRoots* roots, Allocator* a, char* name, char* path) {
    AssetSourceRoot* grown = (AssetSourceRoot*)a->alloc(a->user, (roots->count + 1) * sizeof(AssetSourceRoot), 16, 0);
    if (roots->count) memcpy(grown, roots->items, roots->count * sizeof(AssetSourceRoot));
    if (roots->items) a->free(a->user, roots->items);
    roots->items = grown;
    roots->items[roots->count++] = {name, path};
}

// The engine root comes first, then the modules in the order the project lists them. Lookups take
// the first name that matches, so this order decides between equal names. A missing project file
// is not logged, and the engine folder is still searched for.
AssetSourceRoots asset_source_roots_load(const char* project_file, Allocator* a) {
    AssetSourceRoots roots = {};
    u32 exists = 0;
    const QvProjectConfig* project = (const QvProjectConfig*)read_config(project_file, &k_project_type, a, &exists);
    if (exists && !project)
        QV_LOG_ERROR("assets",
                     "assets: % does not parse; catalog sources under the engine and modules will not resolve",
                     project_file);
    char* engine = project && project->engine.len ? asset_path_trim(blob_string_text(&project->engine), a) : nullptr;
    // Without an engine folder named by the project, the engine's own tree (a folder holding
    // "qvsdk.qvt") is looked for, unless this is the engine's own source tree.
    if (!engine && !os_is_directory("src/engine")) {
        // Only the folders directly under the current one are tried, and the first that holds the
        // file wins.
        OsPathList dirs = os_list_dirs(".", a);
        for (u32 i = 0; i < dirs.count && !engine; i++) {
            const char* dir = dirs.paths[i];
            // "./sdk" is kept as "sdk", because asset_source_root_relative compares folders as
            // text and would not match the longer spelling.
            if (starts_with(dir, "./")) dir += 2;
            if (os_file_exists(format(a, "%/qvsdk.qvt", FMT_ARGS(dir)))) engine = asset_path_trim(dir, a);
        }
    }
    // An engine folder of "." is the project's own folder, so its files need no root.
    if (engine && strcmp(engine, ".") != 0) root_add(&roots, a, asset_strdup(a, "@engine"), engine);
    u32 count = project ? blob_ptr_count(&project->modules) : 0;
    const StringBlob* modules = count ? (const StringBlob*)blob_rel_resolve(&project->modules) : nullptr;
    for (u32 i = 0; i < count; i++) {
        char* folder = modules[i].len ? asset_path_trim(blob_string_text(&modules[i]), a) : nullptr;
        // An empty folder text adds no root, and the modules after it are still read.
        if (!folder) continue;
        u32 found = 0;
        const QvModuleConfig* module =
            (const QvModuleConfig*)read_config(format(a, "%/module.qvt", FMT_ARGS(folder)), &k_module_type, a, &found);
        // A module file that is missing, broken or without a name is no error here: the folder's
        // last part is used, so "../modules/water" becomes "@module:water".
        const char* name = module && module->name.len ? blob_string_text(&module->name) : "";
        String last = string_path_filename(String{folder, (u32)strlen(folder)});
        char* root_name = name[0] ? format(a, "@module:%", FMT_ARGS(name)) : format(a, "@module:%", FMT_ARGS(last));
        root_add(&roots, a, root_name, folder);
    }
    return roots;
}
