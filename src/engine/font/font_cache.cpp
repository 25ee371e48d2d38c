// font_cache.cpp: the glyph cache files of a run-time font: page blobs named by their content
// hash, the index file, their all-or-nothing writes under the folder's lock, loading with every
// check, and purging a font's files.
#include <string.h>

#include "engine/font/font_runtime.h"
#include "engine/font/internal/font_internal.h"
#include "lib/checksum.h"
#include "lib/fmt.h"
#include "lib/thread_context.h"
#include "os/os_file.h"
#include "os/os_folder.h"
#include "os/os_log.h"

namespace {

// Keeps a font's glyph cache on disk as an index blob plus page blobs, and moves it in and out of
// a FontRuntime. Loading reads the index without the lock, checks it, reads the named pages, and
// fills the runtime only once these have passed. Writing goes page first, then index: a page write
// records its new file name in page_names, and the index write stores those names and copies them
// to committed_names. The two name lists decide which old page files may be deleted, so the index
// on disk keeps its pages until a new one replaces it.
const u32 PATH_BYTES = 640;

// The folder's lock: the launcher and the game may share a cache folder, so every writer (page,
// index, purge) holds it while it changes files. Its name is outside every font's pattern.
struct CacheLock {
    OsHandle handle;
    // Nonzero only when os_lock_file_wait returned OS_LOCK_OK; cache_unlock tests it so that a
    // lock that was not got is not released.
    u32 held;
};

CacheLock cache_lock(const FontRuntime* rt) {
    CacheLock l = {};
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    const char* path = font_cache_path(rt, "fonts.lock", &scope.allocator);
    l.held = os_lock_file_wait(path, &l.handle) == OS_LOCK_OK;
    temp_alloc_scope_end(&scope);
    return l;
}

void cache_unlock(CacheLock* l) {
    if (l->held) os_unlock_file(&l->handle);
    l->held = 0;
}

// The text need not end in a zero, since the length is given; anything past 63 bytes is cut to
// leave room for the terminator.
void set_name(String64Bytes* s, const char* text, u32 len) {
    if (len > 63) len = 63;
    memcpy(s->value, text, len);
    s->value[len] = 0;
    s->len = len;
}

bool same_name(const String64Bytes& a, const String64Bytes& b) {
    // Lengths are compared first, so memcmp runs only over bytes that both names have.
    return a.len == b.len && memcmp(a.value, b.value, a.len) == 0;
}

void delete_named(const FontRuntime* rt, const char* name, Allocator* a) {
    os_delete_file(font_cache_path(rt, name, a));
}

const char* index_path(const FontRuntime* rt, Allocator* a) {
    char name[80];
    fmt_buf(name, sizeof name, "%.qva", FMT_ARGS(rt->base_name));
    return font_cache_path(rt, name, a);
}

// Purge without taking the lock (the caller holds it).
void purge_locked(FontRuntime* rt, const BlobPtr* table, u32 count) {
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    Allocator* a = &scope.allocator;
    // A null table skips the loop, leaving the index file and the name scan below to do the work.
    for (u32 i = 0; table && i < count; i++) {
        // The record is used where it lies in the blob and not copied out, because its text is
        // found from the record itself.
        const StringBlob* s = (const StringBlob*)((const u8*)blob_rel_resolve(table) + 8 * (u64)i);
        if (s->len) delete_named(rt, blob_string_text(s), a);
    }
    os_delete_file(index_path(rt, a));
    OsPathList files = os_list_files(rt->cache_dir, nullptr, a);
    for (u32 i = 0; i < files.count; i++) {
        const char* slash = strrchr(files.paths[i], '/');
        const char* name = slash ? slash + 1 : files.paths[i];
        // The dot after the base name keeps other fonts apart: base "ui" matches "ui.qva" and
        // "ui.p000...", but not "ui2.qva". The dot is read only after base_len characters matched,
        // so a shorter name is never read past its end. Leftover .tmp files match too.
        if (!strncmp(name, rt->base_name, rt->base_len) && name[rt->base_len] == '.') os_delete_file(files.paths[i]);
    }
    temp_alloc_scope_end(&scope);
}

// ---- loading ----

struct LoadState {
    // root, glyphs and names point into these bytes, which live in the caller's temporary scope;
    // whatever the runtime keeps has to be copied out.
    const u8* bytes;
    u64 size;
    const UIFontBlobAsset* root;
    const MsdfGlyph* glyphs;
    u32 glyph_count;
    const StringBlob* names;
    u32 page_count;
    // Counted up by check_cells, which also proves that cells 0 to resident - 1 are the ones in
    // use.
    u32 resident;
    u64* textures;
    u8* partial_copy;
    // 0xFFFFFFFF when no page is partly filled, so the comparison with a page number never
    // matches.
    u32 partial_page;
};

// Returns null when the glyph table holds, else a short reason for the log. Codepoints must rise
// strictly, which also rules out duplicates, and each resident glyph needs a cell of its own on a
// page that has a file name.
const char* check_cells(LoadState* s, Allocator* a) {
    // The extra byte keeps the request above zero when the index has no pages.
    u8* taken = (u8*)a->alloc(a->user, (u64)s->page_count * FONT_CELLS_PER_PAGE + 1, 16, 1);
    for (u32 i = 0; i < s->glyph_count; i++) {
        MsdfGlyph g;
        memcpy(&g, s->glyphs + i, sizeof g);
        if (i > 0) {
            MsdfGlyph prev;
            memcpy(&prev, s->glyphs + i - 1, sizeof prev);
            if (g.codepoint <= prev.codepoint) return "glyph order";
        }
        if (!g.resident) continue;
        u32 cell = font_glyph_cell_of(&g, s->page_count);
        // The order of the tests matters: taken and names are indexed only after the cell was
        // found valid.
        if (cell == FONT_NO_CELL || taken[cell] || s->names[g.page].len == 0) return "glyph cell";
        taken[cell] = 1;
        s->resident++;
    }
    // With distinct cells counted in resident, a full run from 0 means no holes: cells 0, 1 and 3
    // give resident 3, and cell 2 is reported as a gap. Loading relies on this to set next_cell.
    for (u32 c = 0; c < s->resident; c++)
        if (!taken[c]) return "cell gap";
    return nullptr;
}

// Reads one page file; the page's pixels copied into a texture (and the partial page's copy).
bool load_page(FontRuntime* rt, LoadState* s, u32 p) {
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    const StringBlob* n = &s->names[p];
    const char* name = blob_string_text(n);
    // The file goes into this function's own scope, so page blobs do not pile up in memory while a
    // font with many pages loads.
    OsFileData file = os_read_file(font_cache_path(rt, name, &scope.allocator), &scope.allocator);
    const u8* px =
        file.data ? font_page_blob_pixels((const u8*)file.data, file.size, font_page_name_hash(name, n->len)) : nullptr;
    if (px) {
        const FontTextureOps* tex = font_texture_ops();
        // Without texture operations the page still counts as loaded and its texture entry stays
        // 0.
        if (tex) s->textures[p] = tex->make(px, FONT_PAGE_PX, FONT_PAGE_PX);
        if (p == s->partial_page) {
            // The copy has its own allocation because px dies with the scope; release_loaded frees
            // it if a later page fails.
            s->partial_copy = font_page_copy_alloc();
            memcpy(s->partial_copy, px, FONT_PAGE_BYTES);
        }
    }
    temp_alloc_scope_end(&scope);
    return px != nullptr;
}

// Undoes the pages loaded so far when one fails. Entries still 0 were never made and are skipped,
// which needs the textures array to start out zeroed.
void release_loaded(LoadState* s) {
    const FontTextureOps* tex = font_texture_ops();
    for (u32 p = 0; p < s->page_count; p++)
        if (s->textures[p] && tex) tex->destroy(s->textures[p]);
    if (s->partial_copy) font_page_copy_free(s->partial_copy);
    s->partial_copy = nullptr;
}

// One attempt; 1 loaded, 0 no index file, -1 refused (*reason set, *table_ok when the index
// passed its own check), -2 a page file was missing (it may have been replaced meanwhile).
i32 load_once(FontRuntime* rt, Allocator* a, const char** reason, OsFileData* out_file) {
    OsFileData file = os_read_file(index_path(rt, a), a);
    *out_file = file;
    // No index is the plain first-run case: it returns 0, and font_cache_load then purges nothing.
    if (!file.data) return 0;
    LoadState s = {};
    s.bytes = (const u8*)file.data;
    s.size = file.size;
    *reason = font_index_check(s.bytes, s.size);
    if (*reason) return -1;
    s.root = (const UIFontBlobAsset*)s.bytes;
    s.glyphs = (const MsdfGlyph*)blob_rel_resolve(&s.root->glyphs);
    s.glyph_count = s.root->glyphs.size / sizeof(MsdfGlyph);
    s.names = (const StringBlob*)blob_rel_resolve(&s.root->page_paths);
    s.page_count = s.root->page_paths.size / sizeof(StringBlob);
    *reason = check_cells(&s, a);
    if (*reason) return -1;
    // Cells fill in order, so at most one page is partly full. If a page held 100 cells, 250
    // resident glyphs would make page 2 partial with 50 used, while 200 would leave none, the next
    // glyph starting a new page. Only the partial page needs its pixels in memory, as more glyphs
    // will be drawn into it.
    s.partial_page = s.resident % FONT_CELLS_PER_PAGE ? s.resident / FONT_CELLS_PER_PAGE : 0xFFFFFFFFu;
    s.textures = (u64*)a->alloc(a->user, sizeof(u64) * s.page_count + 8, 16, 1);
    for (u32 p = 0; p < s.page_count; p++) {
        // A page without a name has no file and is passed over; check_cells has already refused
        // resident glyphs on such a page.
        if (!s.names[p].len || load_page(rt, &s, p)) continue;
        // Loading does not hold the folder's lock, so another process can replace the index and
        // delete its old pages between the two reads. A file that is gone is reported apart from
        // one that is present but bad.
        bool vanished = !os_file_exists(font_cache_path(rt, blob_string_text(&s.names[p]), a));
        release_loaded(&s);
        *reason = "page file";
        return vanished ? -2 : -1;
    }
    // Taken: the index copied into the runtime, the records' states, pages and names.
    void* index = rt->allocator.alloc(rt->allocator.user, s.size, 16, 0);
    // Array offsets in the blob are relative to their own fields, so one flat copy of the whole
    // index stays valid at its new address.
    memcpy(index, s.bytes, s.size);
    rt->index = (UIFontBlobAsset*)index;
    rt->index_size = (u32)s.size;
    rt->glyphs =
        (MsdfGlyph*)blob_ptr_get(&rt->index->glyphs, sizeof(MsdfGlyph), blob_type_hash("MsdfGlyph"), "MsdfGlyph");
    rt->record_count = s.glyph_count;
    rt->glyph_state = (u8*)rt->allocator.alloc(rt->allocator.user, s.glyph_count + 1, 16, 1);
    for (u32 i = 0; i < s.glyph_count; i++)
        rt->glyph_state[i] = rt->glyphs[i].resident ? FONT_GLYPH_DONE : FONT_GLYPH_NONE;
    // check_cells proved that the resident cells run from 0 without a gap, so their count is also
    // the first free cell.
    rt->next_cell = s.resident;
    font_runtime_alloc_work(rt);
    // The page arrays must exist before the loop below fills them.
    font_runtime_alloc_pages(rt, s.page_count);
    u32 named = 0;
    for (u32 p = 0; p < s.page_count; p++) {
        // From here the runtime owns the textures and the partial page's copy; release_loaded must
        // not run after this point.
        rt->page_textures[p] = s.textures[p];
        if (p == s.partial_page) rt->page_copies[p] = s.partial_copy;
        if (!s.names[p].len) continue;
        set_name(&rt->page_names[p], blob_string_text(&s.names[p]), s.names[p].len);
        // The names just loaded are the ones the index on disk holds, so both lists start out
        // equal.
        rt->committed_names[p] = rt->page_names[p];
        named++;
    }
    QV_LOG_INFO("font", "font runtime: loaded cache (% glyphs, % resident, % pages)", s.glyph_count, s.resident, named);
    return 1;
}

}  // namespace

// The path belongs to the given allocator and lasts only as long as it does.
const char* font_cache_path(const FontRuntime* rt, const char* name, Allocator* a) {
    char* path = (char*)a->alloc(a->user, PATH_BYTES, 1, 0);
    fmt_buf(path, PATH_BYTES, "%/%", FMT_ARGS(rt->cache_dir, name));
    return path;
}

u64 font_page_hash(const u8* pixels) {
    // The seed and secret are part of the file format: changing either makes existing page files
    // fail the comparison with their names.
    return wyhash(pixels, FONT_PAGE_BYTES, 0, wyhash_default_secret);
}

void font_page_file_name(const char* base_name, u32 page, u64 hash, String64Bytes* out) {
    char hex[17];
    // Highest four bits first, matching font_page_name_hash, which shifts left as it reads.
    for (u32 i = 0; i < 16; i++) hex[i] = "0123456789abcdef"[(hash >> (60 - 4 * i)) & 0xF];
    hex[16] = 0;
    char digits[16];
    u32 n = (u32)fmt_buf(digits, sizeof digits, "%", FMT_ARGS(page));
    char padded[16] = "000";
    // Pads to three digits: page 7 gives n = 1 and pad = 2, so "007"; page 1234 gets no padding.
    // The n + 1 bytes copied include the terminator.
    u32 pad = n < 3 ? 3 - n : 0;
    memcpy(padded + pad, digits, n + 1);
    out->len = (u32)fmt_buf(out->value, sizeof out->value, "%.p%.%.qva", FMT_ARGS(base_name, padded, hex));
}

// Reads the 16 hex digits that stand before the four-character ending. In
// "ui.p003.00000000000000ff.qva", 28 characters long, it reads positions 8 to 23 and returns 255.
// A name that is too short or has another character there, capitals included, gives 0.
u64 font_page_name_hash(const char* name, u32 len) {
    if (len <= 20) return 0;
    u64 h = 0;
    for (u32 i = len - 20; i < len - 4; i++) {
        char c = name[i];
        u32 d = c >= '0' && c <= '9' ? (u32)(c - '0') : c >= 'a' && c <= 'f' ? (u32)(c - 'a' + 10) : 16;
        if (d == 16) return 0;
        h = h << 4 | d;
    }
    return h;
}

// The pixels of a page blob whose header and pixel array hold: the cache's own files carry its
// layout number and 1024 x 1024 pixels; a cooked page any layout number and the sides it names.
static const u8* page_pixels(const u8* file, u64 size, bool cache) {
    // The size is tested before the header is copied, so a short file is not read past its end.
    if (size < sizeof(UIFontPageBlobAsset)) return nullptr;
    UIFontPageBlobAsset root;
    memcpy(&root, file, sizeof root);
    const BlobAssetHeader& h = root.header;
    if (h.magic != QV_BLOB_ASSET_MAGIC || h.version != QV_BLOB_ASSET_VERSION ||
        (cache && h.layout_hash != FONT_PAGE_LAYOUT) || h.asset_type_hash != blob_type_hash("UIFontPageBlobAsset") ||
        h.asset_size != size)
        return nullptr;
    // The pixel offset counts from the address of the field itself, so it must be resolved in the
    // file and not through the local copy.
    const UIFontPageBlobAsset* in_file = (const UIFontPageBlobAsset*)file;
    // The cast makes the product 64 bits wide: 32768 x 32768 x 4 would wrap to 0 in 32 bits. A
    // size of zero is refused below.
    u64 bytes = cache ? FONT_PAGE_BYTES : (u64)root.width * root.height * 4;
    if (!font_blob_array_ok(file, size, &in_file->pixels, 1, blob_type_hash("u8")) || bytes == 0 ||
        root.pixels.size != bytes)
        return nullptr;
    return (const u8*)blob_rel_resolve(&in_file->pixels);
}

const u8* font_page_blob_pixels(const u8* file, u64 size, u64 expected) {
    const u8* px = page_pixels(file, size, true);
    return px && font_page_hash(px) == expected ? px : nullptr;
}

const u8* font_cooked_page_pixels(const u8* file, u64 size) {
    return page_pixels(file, size, false);
}

// Readers see the old file or the complete new one, since the bytes go to a .tmp file beside the
// target that is then renamed over it. It takes no lock itself; both callers here hold it.
bool font_cache_write_file(const char* path, const void* bytes, u64 size) {
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    char* tmp = (char*)scope.allocator.alloc(scope.allocator.user, PATH_BYTES + 8, 1, 0);
    fmt_buf(tmp, PATH_BYTES + 8, "%.tmp", FMT_ARGS(path));
    bool ok = os_write_file(tmp, bytes, size) && os_rename_file(tmp, path);
    if (!ok) os_delete_file(tmp);
    temp_alloc_scope_end(&scope);
    return ok;
}

// Writes page p from its copy in memory, and returns false if there is no such page or no copy. On
// failure page_names and page_dirty stay as they were, so the page still counts as unsaved.
bool font_cache_write_page(FontRuntime* rt, u32 p) {
    if (p >= rt->page_count || !rt->page_copies[p]) return false;
    // The page blob is larger than a thread's temporary arena may be: it gets an arena of its own.
    u64 size = sizeof(UIFontPageBlobAsset) + FONT_PAGE_BYTES;
    // The 64 KB beyond the blob leave room for the path, which comes from the same arena.
    Arena* scratch = ARENA_CREATE(size + QV_KB(64), QV_MB(1));
    Allocator scratch_allocator;
    arena_allocator(&scratch_allocator, scratch);
    Allocator* a = &scratch_allocator;
    u8* blob = (u8*)a->alloc(a->user, size, 16, 1);
    UIFontPageBlobAsset* root = (UIFontPageBlobAsset*)blob;
    root->header.magic = QV_BLOB_ASSET_MAGIC;
    root->header.asset_size = size;
    root->header.asset_type_hash = blob_type_hash("UIFontPageBlobAsset");
    root->header.version = QV_BLOB_ASSET_VERSION;
    root->header.layout_hash = FONT_PAGE_LAYOUT;
    root->page_index = p;
    root->width = root->height = FONT_PAGE_PX;
    // The pixels follow the root directly; the offset is the distance from the pixels field to the
    // end of the root.
    root->pixels = {(i32)(sizeof(UIFontPageBlobAsset) - offsetof(UIFontPageBlobAsset, pixels)), FONT_PAGE_BYTES, 1,
                    blob_type_hash("u8")};
    memcpy(blob + sizeof(UIFontPageBlobAsset), rt->page_copies[p], FONT_PAGE_BYTES);
    String64Bytes name;
    font_page_file_name(rt->base_name, p, font_page_hash(rt->page_copies[p]), &name);
    const char* path = font_cache_path(rt, name.value, a);
    // Taken only once the blob is built and hashed, to keep other processes waiting no longer than
    // the file changes need.
    CacheLock lock = cache_lock(rt);
    bool ok = font_cache_write_file(path, blob, size);
    if (ok) {
        String64Bytes& prev = rt->page_names[p];
        // The file a page had before is deleted unless it is the one just written or the index on
        // disk still names it. With A committed, writing B keeps A; writing C before the next
        // index write deletes B and still keeps A.
        if (prev.len && !same_name(prev, name) && !same_name(prev, rt->committed_names[p]))
            delete_named(rt, prev.value, a);
        prev = name;
        rt->page_dirty[p] = 0;
    }
    cache_unlock(&lock);
    if (!ok) QV_LOG_WARN("font", "font cache: could not write % (kept in memory, retried at the next flush)", path);
    // The path lives in this arena, so the warning above has to come first.
    arena_destroy(scratch);
    return ok;
}

// Builds a new index from the runtime's glyph records, the kerning data of the index in memory and
// the current page_names. A page must be written before the index that is to name it.
bool font_cache_write_index(FontRuntime* rt) {
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    Allocator* a = &scope.allocator;
    const UIFontBlobAsset* from = rt->index;
    u32 exceptions = blob_ptr_count(&from->kern_exceptions), matrix = blob_ptr_count(&from->kern_matrix);
    u32 rows = blob_ptr_count(&from->kern_row_offset);
    u32 names = 0;
    for (u32 p = 0; p < rt->page_count; p++) names += rt->page_names[p].len + 8;
    // Array sizes are counted in four-byte units and multiplied by 4, then the name bytes are
    // added: a name of 28 characters adds 36.
    u32 first = (exceptions * 3 + rt->record_count * 13 + matrix + rt->page_count * 2 + rows + 1072) * 4 + names;
    BlobBuilder b;
    blob_builder_begin_sized(&b, first);
    UIFontBlobAsset* root = (UIFontBlobAsset*)blob_builder_alloc(&b, sizeof(UIFontBlobAsset), 8);
    root->atlas = from->atlas;
    root->metrics = from->metrics;
    root->kern_scale = from->kern_scale;
    root->kern_class1_count = from->kern_class1_count;
    root->kern_class2_count = from->kern_class2_count;
    void* g = blob_builder_alloc_array(&b, &root->glyphs, sizeof(MsdfGlyph), 4, blob_type_hash("MsdfGlyph"),
                                       rt->record_count);
    memcpy(g, rt->glyphs, sizeof(MsdfGlyph) * (u64)rt->record_count);
    struct {
        const BlobPtr* from;
        BlobPtr* to;
        u32 size;
        const char* type;
    } arrays[] = {
        {&from->kern_row_offset, &root->kern_row_offset, 4, "u32"},
        {&from->kern_matrix, &root->kern_matrix, sizeof(MsdfKernMatrixEntry), "MsdfKernMatrixEntry"},
        {&from->kern_exceptions, &root->kern_exceptions, sizeof(MsdfKernException), "MsdfKernException"},
    };
    for (auto& arr : arrays) {
        u32 n = blob_ptr_count(arr.from), hash = blob_type_hash(arr.type);
        void* to = blob_builder_alloc_array(&b, arr.to, arr.size, 4, hash, n);
        // An empty array is skipped, as there is nothing to resolve or copy.
        if (n) memcpy(to, blob_ptr_get(arr.from, arr.size, hash, arr.type), (u64)arr.size * n);
    }
    StringBlob* paths = (StringBlob*)blob_builder_alloc_array(&b, &root->page_paths, sizeof(StringBlob), 4,
                                                              blob_type_hash("StringBlob"), rt->page_count);
    for (u32 p = 0; p < rt->page_count; p++)
        blob_builder_string(&b, &paths[p], rt->page_names[p].value, rt->page_names[p].len);
    blob_write_header(&root->header, &b, "UIFontBlobAsset");
    // Set after blob_write_header so that the header writer cannot replace it;
    // font_page_blob_pixels checks a different layout number for pages.
    root->header.layout_hash = FONT_INDEX_LAYOUT;
    void* data = nullptr;
    u32 size = 0;
    blob_builder_finish(&b, a, &data, &size);
    const char* path = index_path(rt, a);
    CacheLock lock = cache_lock(rt);
    bool ok = font_cache_write_file(path, data, size);
    if (ok) {
        // Old page files go only after the new index is in place, so a stop in between leaves
        // unused files, not an index without its pages. Continuing A, B, C from the page writes: A
        // is deleted here and C becomes the committed name. After a failed write nothing is
        // deleted.
        for (u32 p = 0; p < rt->page_count; p++) {
            String64Bytes& c = rt->committed_names[p];
            if (c.len && !same_name(c, rt->page_names[p])) delete_named(rt, c.value, a);
            c = rt->page_names[p];
        }
    }
    cache_unlock(&lock);
    if (!ok) QV_LOG_WARN("font", "font cache: could not write % (retried at the next flush)", path);
    temp_alloc_scope_end(&scope);
    return ok;
}

// Removes files only; the runtime's glyphs, page_names and committed_names are left alone. With a
// null index the count is ignored and files are found by name alone.
void font_cache_purge(FontRuntime* rt, const u8* index, u32 count) {
    CacheLock lock = cache_lock(rt);
    const BlobPtr* table = index ? &((const UIFontBlobAsset*)index)->page_paths : nullptr;
    purge_locked(rt, table, count);
    cache_unlock(&lock);
}

// Returns true only when the cache was taken over. On false the runtime is unchanged, because
// load_once writes to it only after the last page has loaded.
bool font_cache_load(FontRuntime* rt) {
    for (u32 attempt = 0;; attempt++) {
        TempAllocScope scope;
        temp_alloc_scope_begin(&scope, nullptr);
        const char* reason = nullptr;
        OsFileData file = {};
        i32 r = load_once(rt, &scope.allocator, &reason, &file);
        // A page that vanished may belong to an index another process has just replaced: one
        // more look at the folder before giving up on it.
        if (r == -2 && attempt == 0) {
            temp_alloc_scope_end(&scope);
            continue;
        }
        // A page missing on the second attempt lands here as well, so the loop runs at most twice.
        if (r < 0) {
            QV_LOG_WARN("font", "font cache: discarding % (%), rebuilding", index_path(rt, &scope.allocator), reason);
            // The refusal may have come from the index check itself, so it is run again: the page
            // table is read for the purge only if the index passes.
            bool table = font_index_check((const u8*)file.data, file.size) == nullptr;
            font_cache_purge(rt, table ? (const u8*)file.data : nullptr,
                             table ? blob_ptr_count(&((const UIFontBlobAsset*)file.data)->page_paths) : 0);
        }
        temp_alloc_scope_end(&scope);
        return r == 1;
    }
}
