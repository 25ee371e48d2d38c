// asset_cook_utils.cpp: the cook trees, source search, cooked path mapping and the write that
// keeps unchanged files.
#include "engine/assets/cook/asset_cook_utils.h"

#include <string.h>

#include "engine/assets/assets.h"
#include "lib/blob_asset.h"
#include "lib/fmt.h"
#include "os/os_assert.h"
#include "os/os_file.h"
#include "os/os_folder.h"
#include "os/os_log.h"

// Turns source names and paths into cooked ones in two directions. A name without an extension is
// joined to each root and probed on disk until a file turns up; a source path has its root
// stripped and is rebuilt under the tree's output folder. Both rest on cook_strip_prefix and
// cook_join_name, which add or remove exactly one '/'. Names out of record text have to pass
// cook_source_name_ok before they are joined. Results are built in the caller's allocator, and
// missed candidates stay there too.
static const char* const k_asset_roots[] = {"assets"};
static const char* const k_shader_roots[] = {"shaders"};

// The root arrays have static storage, so a copied layout stays valid after this call. Each count
// of 1 has to match the entries in its array. Returning out lets cook_default_tree use the call as
// an initializer.
CookLayout* cook_layout_default(CookLayout* out) {
    out->assets = CookRoots{1, k_asset_roots, "cooked"};
    out->shaders = CookRoots{1, k_shader_roots, "out/shader_cook_deps"};
    out->texture_outputs = 0;
    return out;
}

// Table order is search priority: within one root, "icon.png" is found before "icon.jpg".
static const char* const k_image_exts[] = {".png", ".jpg", ".jpeg", ".webp"};
static const char* const k_audio_exts[] = {".wav", ".flac", ".mp3"};
static const char* const k_video_exts[] = {".mp4"};
static const char* const k_model_exts[] = {".glb", ".vrm", ".gltf", ".fbx"};

const char* const* cook_source_exts(u32 kind, u32* out_count) {
    switch (kind) {
        case COOK_KIND_IMAGE:
            *out_count = QV_ARRAY_COUNT(k_image_exts);
            return k_image_exts;
        case COOK_KIND_AUDIO:
            *out_count = QV_ARRAY_COUNT(k_audio_exts);
            return k_audio_exts;
        case COOK_KIND_VIDEO:
            *out_count = QV_ARRAY_COUNT(k_video_exts);
            return k_video_exts;
        case COOK_KIND_MODEL:
            *out_count = QV_ARRAY_COUNT(k_model_exts);
            return k_model_exts;
        default:
            break;
    }
    QV_PANIC("cook_source_exts: bad kind %", kind);
}

// Returns the table's own entry, not the tail of the path: "ui/A.PNG" gives ".png". A null path
// gives null, but the kind is still checked first.
const char* cook_source_ext_of(u32 kind, const char* path) {
    u32 n = 0;
    const char* const* exts = cook_source_exts(kind, &n);
    for (u32 i = 0; i < n; i++)
        if (path && cstr_ends_with_nocase(path, exts[i])) return exts[i];
    return nullptr;
}

// ---- Path mapping ----

u32 cook_strip_prefix(String path, const char* root, String* out) {
    u32 n = cstr_len(root);
    // The length test comes first, so the compare and the '/' check stay inside the path. With
    // root "assets" (n = 6), "assets/a" has 8 bytes and yields "a"; "assets/" has 7 and is
    // refused, as is "assets_x/a" for its '_'.
    if (path.len <= n + 1 || memcmp(path.value, root, n) != 0 || path.value[n] != '/') return 0;
    *out = String{path.value + n + 1, path.len - n - 1};
    return 1;
}

// Root order decides when roots nest: the first listed match wins, even if a later root is longer.
// The view runs to the end of path and borrows its memory.
String cook_strip_root(const CookRoots* tree, const char* path) {
    String p = {path, cstr_len(path)};
    String rest;
    for (u32 i = 0; i < tree->root_count; i++)
        if (cook_strip_prefix(p, tree->roots[i], &rest)) return rest;
    if (cook_strip_prefix(p, tree->out_dir, &rest)) return rest;
    return p;
}

// Drops the length, so callers treat the result as a C string; the strstr in cook_text_output_path
// depends on its ending NUL.
static char* cook_text(Allocator* allocator, const char* pattern, const FmtArgs* args) {
    return (char*)string_fmt(allocator, pattern, args).value;
}
#define COOK_TEXT(allocator, pattern, ...) cook_text((allocator), (pattern), FMT_ARGS(__VA_ARGS__))

// The folder part (after the root) and the file stem of a source path.
static void cook_dir_and_stem(const CookRoots* tree, const char* source_path, String* dir, String* stem) {
    // For "assets/ui/icon.big.png" the rest is "ui/icon.big.png" and slash stops at 3, giving dir
    // "ui". In the name, dot stops at 9, so only the last extension goes and the stem is
    // "icon.big". Both results are views into source_path.
    String rest = cook_strip_root(tree, source_path);
    u32 slash = rest.len;
    while (slash > 0 && rest.value[slash - 1] != '/') slash--;
    *dir = String{rest.value, slash ? slash - 1 : 0};
    String name = {rest.value + slash, rest.len - slash};
    u32 dot = name.len;
    while (dot > 0 && name.value[dot - 1] != '.') dot--;
    *stem = dot ? String{name.value, dot - 1} : name;
}

char* cook_output_path(const CookRoots* tree, const char* source_path, Allocator* allocator) {
    String dir, stem;
    cook_dir_and_stem(tree, source_path, &dir, &stem);
    // Without this branch a source directly under its root would get an empty component,
    // "cooked//a.qva". As the extension is dropped, "a.png" and "a.jpg" in one folder map to the
    // same cooked path.
    if (dir.len) return COOK_TEXT(allocator, "%/%/%.qva", tree->out_dir, dir, stem);
    return COOK_TEXT(allocator, "%/%.qva", tree->out_dir, stem);
}

char* cook_output_folder_path(const CookRoots* tree, const char* source_path, Allocator* allocator) {
    String dir, stem;
    cook_dir_and_stem(tree, source_path, &dir, &stem);
    if (dir.len) return COOK_TEXT(allocator, "%/%/%/%.qva", tree->out_dir, dir, stem, stem);
    return COOK_TEXT(allocator, "%/%/%.qva", tree->out_dir, stem, stem);
}

char* cook_text_output_path(const CookRoots* tree, const char* source_path, Allocator* allocator) {
    char* out = COOK_TEXT(allocator, "%/%", tree->out_dir, cook_strip_root(tree, source_path));
    // ".qvt" and ".qva" have the same length: the replacement is in place.
    for (char* at = out; (at = strstr(at, ".qvt")) != nullptr; at += 4) at[3] = 'a';
    return out;
}

static const CookRoots* cook_default_tree(void) {
    static CookLayout layout;
    // A local static is initialized once, on the first call, even when several threads arrive
    // together. After that the layout is only read.
    static const CookLayout* made = cook_layout_default(&layout);
    return &made->assets;
}

char* cook_default_output_path(const char* source_path, Allocator* allocator) {
    return cook_output_path(cook_default_tree(), source_path, allocator);
}
char* cook_default_output_folder_path(const char* source_path, Allocator* allocator) {
    return cook_output_folder_path(cook_default_tree(), source_path, allocator);
}
char* cook_default_text_output_path(const char* source_path, Allocator* allocator) {
    return cook_text_output_path(cook_default_tree(), source_path, allocator);
}

// Stripping out_dir as well makes this stable for cooked paths: "cooked/ui/a.qva" maps to itself.
char* cook_mirror_path(const CookRoots* tree, const char* path, Allocator* allocator) {
    return COOK_TEXT(allocator, "%/%", tree->out_dir, cook_strip_root(tree, path));
}

// Keeping the source extension gives "a.png" and "a.jpg" separate keys, although cook_output_path
// gives them one output.
char* cook_deps_path(const CookRoots* tree, const char* source_path, Allocator* allocator) {
    return COOK_TEXT(allocator, "%/cook_deps/%.d", tree->out_dir, cook_strip_root(tree, source_path));
}

u32 cook_source_name_ok(const char* name) {
    if (!name || !name[0]) return 0;
    const char* p = name[0] == '/' ? name + 1 : name;
    // OR with 0x20 folds 'C' to 'c'. The optional '/' was skipped before, so "/C:/x" is refused
    // like "C:/x". Reading p[1] is in range because p[0] is a letter there, not the end.
    if (((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z') && p[1] == ':') return 0;
    const char* part = p;
    for (const char* c = p;; c++) {
        u8 b = (u8)*c;
        // The final NUL closes a component just as '/' does, so the last one gets the same test. A
        // length of 0 catches "a//b", "a/" and a lone "/"; "..." has length 3 and passes.
        if (b == 0 || b == '/') {
            u32 n = (u32)(c - part);
            if (n == 0 || (n == 2 && part[0] == '.' && part[1] == '.')) return 0;
            if (b == 0) return 1;
            part = c + 1;
            continue;
        }
        // The u8 cast matters: with a signed char, UTF-8 bytes from 0x80 up would be negative and
        // fail as control bytes.
        if (b < 0x20 || b == 0x7F || b == '\\') return 0;
    }
}

char* cook_join_name(const char* root, const char* name, const char* ext, Allocator* allocator) {
    return COOK_TEXT(allocator, "%/%%", root, name[0] == '/' ? name + 1 : name, ext);
}

// ---- Source search ----

CookRootList cook_search_roots(const CookRoots* tree, u32 out_first, Allocator* allocator) {
    u32 n = tree->root_count + 1;
    const char** roots = (const char**)allocator->alloc(allocator->user, n * sizeof(char*), 8, 0);
    u32 at = 0;
    if (out_first) roots[at++] = tree->out_dir;
    for (u32 i = 0; i < tree->root_count; i++) roots[at++] = tree->roots[i];
    if (!out_first) roots[at++] = tree->out_dir;
    return CookRootList{n, roots};
}

char* cook_find_with_ext(const CookRootList* list, const char* name, const char* ext, Allocator* allocator) {
    for (u32 i = 0; i < list->root_count; i++) {
        char* path = cook_join_name(list->roots[i], name, ext, allocator);
        if (os_file_exists(path)) return path;
    }
    return nullptr;
}

// Both texts need at least n bytes. Only A to Z are folded, so other bytes have to match exactly.
static i32 cook_prefix_eq_nocase(const char* a, const char* b, u32 n) {
    for (u32 i = 0; i < n; i++) {
        u8 x = (u8)a[i], y = (u8)b[i];
        if (x >= 'A' && x <= 'Z') x += 32;
        if (y >= 'A' && y <= 'Z') y += 32;
        if (x != y) return 0;
    }
    return 1;
}

char* cook_find_source(const CookRootList* list, const char* name, u32 kind, Allocator* allocator) {
    u32 ext_count = 0;
    const char* const* exts = cook_source_exts(kind, &ext_count);
    // Root order outranks extension order: a ".jpg" in the first root beats a ".png" in the
    // second. All roots are tried exactly before case is ignored, so an exact name in the last
    // root beats a case variant in the first.
    for (u32 r = 0; r < list->root_count; r++)
        for (u32 e = 0; e < ext_count; e++) {
            char* path = cook_join_name(list->roots[r], name, exts[e], allocator);
            if (os_file_exists(path)) return path;
        }
    for (u32 r = 0; r < list->root_count; r++) {
        char* joined = cook_join_name(list->roots[r], name, "", allocator);
        char* slash = (char*)cstr_find_last_char(joined, '/');
        const char* folder = ".";
        const char* base = joined;
        if (slash) {
            *slash = 0;
            // When the only '/' is the first byte, cutting there leaves an empty text, so the
            // folder has to be named outright.
            folder = slash == joined ? "/" : joined;
            base = slash + 1;
        }
        u32 base_len = cstr_len(base);
        OsPathList files = os_list_files(folder, "", allocator);
        // Extensions are the outer loop so that table order, not listing order, picks among
        // several matches.
        for (u32 e = 0; e < ext_count; e++) {
            u32 ext_len = cstr_len(exts[e]);
            for (u32 f = 0; f < files.count; f++) {
                const char* file_name = path_base_name(files.paths[f]);
                // Equal length keeps the prefix compare in range and makes prefix and extension
                // cover the whole name. For base "Icon", "icon.PNG" has 4 + 4 bytes and matches;
                // "icon_old.png" is refused.
                if (cstr_len(file_name) == base_len + ext_len && cook_prefix_eq_nocase(file_name, base, base_len) &&
                    cstr_ends_with_nocase(file_name, exts[e]))
                    return files.paths[f];
            }
        }
    }
    return nullptr;
}

char* cook_find_image_source(const CookRoots* tree, const char* name, u32* fallback, Allocator* allocator) {
    // The one-entry list lives on the stack, which suffices because the search returns a path from
    // the allocator, never the list. The fallback flag is also 1 when the second search finds
    // nothing.
    const char* out_only[] = {tree->out_dir};
    CookRootList out_list = {1, out_only};
    char* found = cook_find_source(&out_list, name, COOK_KIND_IMAGE, allocator);
    *fallback = found ? 0u : 1u;
    if (found) return found;
    CookRootList roots = cook_root_list(tree);
    return cook_find_source(&roots, name, COOK_KIND_IMAGE, allocator);
}

// ---- Files ----

void cook_path_list_add(CookPathList* list, const char* path) {
    if (!list) return;
    if (list->count + 1 > list->capacity) {
        if (list->capacity_limit && list->count >= list->capacity_limit) {
            QV_LOG_WARN("assets", "cook: path list full at % entries; % is not listed", list->count, path);
            return;
        }
        // The result goes through a local first: if growing fails, the list keeps its old array
        // and entries. Only the pointer is stored below, so the path text has to outlive the list.
        void* grown = array_grow(list->paths, &list->capacity, list->count + 1, sizeof(char*), list->capacity_limit,
                                 list->allocator, 0);
        if (!grown) return;
        list->paths = (const char**)grown;
    }
    list->paths[list->count++] = path;
}

void cook_make_parent_dir(const char* path, Allocator* allocator) {
    const char* slash = cstr_find_last_char(path, '/');
    // A bare name has no folder to make, and for "/a" the parent is the filesystem root.
    if (!slash || slash == path) return;
    char* folder = cstr_dup_n(allocator, path, (u32)(slash - path));
    os_directory_create(folder);
}

u32 cook_write_if_changed(const char* path, const void* data, u64 size, Allocator* allocator) {
    OsFileData old = os_read_file(path, allocator);
    // Sizes are compared first so memcmp covers equal lengths, and empty data skips it. Leaving
    // the file alone keeps its write time, which cook_file_newer compares.
    if (old.ok && old.size == size && (size == 0 || memcmp(old.data, data, size) == 0)) return 1;
    // Written beside the old file and moved over it: a reader of the output (or a cook stopped
    // half way) sees the old file or the new one, never a part of either.
    return asset_write_file_atomic(path, data, size);
}

u32 cook_file_newer(const char* source, const char* target) {
    OsFileInfo s = os_file_info(source);
    if (!s.exists) return 0;
    OsFileInfo t = os_file_info(target);
    if (!t.exists) return 1;
    // Equal times count as up to date.
    return s.last_write_us > t.last_write_us ? 1u : 0u;
}
