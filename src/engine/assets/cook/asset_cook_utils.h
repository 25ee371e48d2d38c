// asset_cook_utils: the path rules every cooker shares. The layout of a project's cook trees
// (source roots and output folder), the source extensions of each cook kind, the search that turns
// an extensionless source name into a file, the mapping from a source path to its cooked path and
// its stamp key, the list in which a cooker reports what it read and wrote, and the write that
// leaves a cooked file alone when its bytes did not change.
// Callers: the cookers (audio, material, terrain, texture, scene), the cook cache, cook tools.
// Threads: no shared state; any lane, each with its own Allocator and its own CookPathList.
// Never: frees a string (every text comes from the caller's allocator), keeps state between calls,
// or lets a source name taken from record text climb out of a tree (cook_source_name_ok).
#pragma once

#include "lib/base.h"
#include "lib/memory.h"
#include "lib/string_builder.h"

enum CookKind {
    COOK_KIND_IMAGE = 0,
    COOK_KIND_AUDIO = 1,
    COOK_KIND_VIDEO = 2,
    COOK_KIND_MODEL = 3,
};

// A list of source roots: folders without a trailing separator, searched in order.
struct CookRootList {
    u32 root_count;
    const char* const* roots;
};

// One cook tree; its first two members on their own are its root list.
struct CookRoots {
    u32 root_count;
    const char* const* roots;
    const char* out_dir;  // the folder the tree cooks into
};

// Texture forms of CookLayout.texture_outputs (0 means all three).
#define COOK_TEXTURE_OUTPUT_BC 1u
#define COOK_TEXTURE_OUTPUT_ETC 2u
#define COOK_TEXTURE_OUTPUT_ASTC 4u

// The project's two cook trees, in this order, and the texture forms the texture cook writes.
struct CookLayout {
    CookRoots assets;   // "assets" -> "cooked"
    CookRoots shaders;  // "shaders" -> "out/shader_cook_deps"
    u32 texture_outputs;
};

// Paths a cooker read or wrote. Holds pointers; the strings belong to the caller's allocator.
// A list at its capacity limit keeps the paths it has and drops later ones (a WARN line each).
struct CookPathList {
    u32 capacity;
    u32 count;
    u32 capacity_limit;  // 0: none
    const char** paths;
    Allocator* allocator;
};

CookLayout* cook_layout_default(CookLayout* out);
static inline CookRootList cook_root_list(const CookRoots* tree) {
    return CookRootList{tree->root_count, tree->roots};
}

// The extensions of a kind in the order they are tried; a kind outside 0 to 3 asserts.
const char* const* cook_source_exts(u32 kind, u32* out_count);
// The first extension of the kind the path ends with (ASCII case ignored), else null.
const char* cook_source_ext_of(u32 kind, const char* path);

// ---- Path mapping (results from the allocator; the strip operations return views) ----

// The path after the first root (or else out_dir) it starts with followed by '/' and something
// more; otherwise the path unchanged. Case matters.
String cook_strip_root(const CookRoots* tree, const char* path);
// 1 and the rest in out when the path is longer than root + 1, starts with it and has '/' next.
u32 cook_strip_prefix(String path, const char* root, String* out);
// out_dir/<dir>/<stem>.qva: the cooked path of an image, audio, video or model source.
char* cook_output_path(const CookRoots* tree, const char* source_path, Allocator* allocator);
// out_dir/<dir>/<stem>/<stem>.qva: a folder per source.
char* cook_output_folder_path(const CookRoots* tree, const char* source_path, Allocator* allocator);
// out_dir/<path after the root> with every ".qvt" replaced by ".qva".
char* cook_text_output_path(const CookRoots* tree, const char* source_path, Allocator* allocator);
char* cook_default_output_path(const char* source_path, Allocator* allocator);
char* cook_default_output_folder_path(const char* source_path, Allocator* allocator);
char* cook_default_text_output_path(const char* source_path, Allocator* allocator);
// out_dir/<path after the root>, name and extension kept.
char* cook_mirror_path(const CookRoots* tree, const char* path, Allocator* allocator);
// out_dir/cook_deps/<path after the root>.d: the stamp key of a source (no file is written there).
char* cook_deps_path(const CookRoots* tree, const char* source_path, Allocator* allocator);

// 1 when a source name from record text stays below whatever root it is joined to: not empty, no
// byte below 0x20 or 0x7F, no '\', no drive prefix, no empty or ".." component (one leading '/'
// is the convention and allowed). Names that fail must not become paths.
u32 cook_source_name_ok(const char* name);
// root + "/" + name (its one leading '/' dropped) + ext: a name cook_source_name_ok accepted stays
// below root whether it starts with '/' or not ("assets" and "_x/a" is "assets/_x/a", not a folder
// "assets_x" beside the root).
char* cook_join_name(const char* root, const char* name, const char* ext, Allocator* allocator);

// ---- Source search ----

// root_count + 1 roots: out_dir first when out_first is non-zero, else last.
CookRootList cook_search_roots(const CookRoots* tree, u32 out_first, Allocator* allocator);
// The first root where the name and ext joined to it (cook_join_name) exist, else null.
char* cook_find_with_ext(const CookRootList* list, const char* name, const char* ext, Allocator* allocator);
// An exact pass over roots and extensions, then a pass ignoring ASCII case over each root's
// folder listing; null when nothing matches.
char* cook_find_source(const CookRootList* list, const char* name, u32 kind, Allocator* allocator);
// The image source under out_dir alone; when none (*fallback = 1), under the tree's roots.
char* cook_find_image_source(const CookRoots* tree, const char* name, u32* fallback, Allocator* allocator);

// ---- Files ----

// Appends the path; nothing for a null list.
void cook_path_list_add(CookPathList* list, const char* path);
void cook_make_parent_dir(const char* path, Allocator* allocator);
// Leaves a file whose bytes already equal data untouched (its time stays); otherwise makes the
// parent folder and writes the whole file through a temporary of this writer (process and thread)
// moved over the path. A failed write is the platform's log line and 0 (the old file stays).
u32 cook_write_if_changed(const char* path, const void* data, u64 size, Allocator* allocator);
// 0 without the source; 1 without the target; else 1 when the source is newer than the target.
u32 cook_file_newer(const char* source, const char* target);
