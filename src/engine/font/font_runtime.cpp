// font_runtime.cpp: making a run-time font from face bytes or a platform font (face check, code
// points, metrics, kerning, the in-memory index and the page arrays), its accessors and its end.
#include "engine/font/font_runtime.h"

#include <string.h>

#include "engine/font/internal/font_internal.h"
#include "lib/fmt.h"
#include "lib/thread_context.h"
#include "os/os_folder.h"
#include "os/os_font.h"
#include "os/os_log.h"
#include "os/os_time.h"

namespace {

// Memory from here lives until the runtime's arena is destroyed; nothing is freed singly. An empty
// request still asks for one byte.
void* rt_alloc(FontRuntime* rt, u64 bytes, u32 zero) {
    return rt->allocator.alloc(rt->allocator.user, bytes ? bytes : 1, 16, zero);
}

// ---- the sfnt face operations ----

u32 face_codepoints(FontRuntime* rt, u32* out, u32 capacity) {
    return otf_cmap_codepoints(&rt->face.cmap, &rt->face, out, capacity);
}

bool face_metrics(FontRuntime* rt, u32* units_per_em, OtfVerticalMetrics* out) {
    *units_per_em = rt->face.units_per_em;
    *out = otf_vertical_metrics(rt->face_data, rt->face_size, rt->face_offset);
    // Cannot fail, because check_face has already opened the face by the time runtime_init asks
    // for metrics.
    return true;
}

template <typename T>
T* copy_out(const T* from, u64 count, Allocator* alloc) {
    // The extra byte keeps the request above zero for an empty array, and the test below keeps a
    // null source away from memcpy.
    T* to = (T*)alloc->alloc(alloc->user, sizeof(T) * count + 1, 16, 0);
    if (count) memcpy(to, from, sizeof(T) * count);
    return to;
}

// Built in an arena of its own, so a face with huge kerning neither exhausts the caller's
// temporary arena nor the runtime's (the builder gives up on kerning when this one is full);
// only the result is copied out.
OtfKernTables face_kerning(FontRuntime* rt, const u32* glyph_ids, u32 count, Allocator* alloc) {
    Arena* arena = ARENA_CREATE(QV_MB(768), QV_MB(1));
    arena_set_name(arena, "font: kerning");
    Allocator scratch;
    arena_allocator(&scratch, arena);
    OtfKernTables built = otf_kern_build(rt->face_data, rt->face_size, rt->face_offset, glyph_ids, count, &scratch);
    // Takes over the counts; each array pointer is then replaced by a copy, since the originals go
    // with the arena.
    OtfKernTables k = built;
    k.left_class = copy_out(built.left_class, count, alloc);
    k.right_class = copy_out(built.right_class, count, alloc);
    // One entry more than there are classes: row c of the matrix runs from entry c up to entry c +
    // 1.
    k.row_offset = copy_out(built.row_offset, (u64)built.class1_count + 1, alloc);
    k.matrix = copy_out(built.matrix, built.matrix_count, alloc);
    k.exceptions = copy_out(built.exceptions, built.exception_count, alloc);
    arena_destroy(arena);
    return k;
}

// runtime_init reaches a face only through such a table, so sfnt bytes and platform outlines share
// one creation path.
const FontFaceOps SFNT_OPS = {face_codepoints, face_metrics, face_kerning};

// ---- the platform's outline queries (fonts delivered as outlines) ----

u32 os_codepoints(FontRuntime* rt, u32* out, u32 capacity) {
    return os_font_cmap_table(rt->owned_os_font, out, capacity);
}

bool os_metrics(FontRuntime* rt, u32* units_per_em, OtfVerticalMetrics* out) {
    return os_font_metrics(rt->owned_os_font, units_per_em, &out->ascent, &out->descent, &out->line_gap) != 0;
}

OtfKernTables os_kerning(FontRuntime* rt, const u32*, u32 count, Allocator* alloc) {
    OtfKernTables k = otf_kern_empty(count, alloc);
    u32 pairs = 0;
    os_font_kern_tables(rt->owned_os_font, &pairs);
    return k;
}

const FontFaceOps OS_OPS = {os_codepoints, os_metrics, os_kerning};

// The most commands one platform outline may have; a longer one makes os_load_shape fail.
constexpr u32 OS_OUTLINE_COMMANDS = 256;

// Records the platform's outline into a fixed list and builds the shape from that. An outline that
// overflowed the list is refused as a whole, so a cut-off contour never becomes a shape; an empty
// outline also returns 0.
i32 os_load_shape(void* user, i32 glyph, MsdfShape* shape, Allocator* alloc) {
    OutlineCommandList list = {};
    list.alloc = alloc;
    list.items = (OutlineCommand*)alloc->alloc(alloc->user, sizeof(OutlineCommand) * OS_OUTLINE_COMMANDS, 16, 0);
    list.capacity = OS_OUTLINE_COMMANDS;
    OtfOutlineSink sink = outline_recording_sink(&list);
    if (!os_font_glyph_outline((OsFont*)user, (u32)glyph, &sink) || list.overflow || list.count == 0) return 0;
    return msdf_shape_from_commands(shape, list.items, list.count, alloc);
}

u32 os_glyph_index(void* user, u32 code_point) {
    return os_font_glyph_index((OsFont*)user, code_point);
}

u32 os_glyph_advance(void* user, i32 glyph) {
    return os_font_glyph_advance((OsFont*)user, (u32)glyph);
}

// ---- creation ----

Arena* runtime_arena(u64 reserve) {
    Arena* a = ARENA_CREATE(reserve, QV_KB(64));
    arena_set_name(a, "font: runtime");
    return a;
}

// The runtime lies inside the arena it owns, so destroying the arena also ends rt. The struct
// starts zeroed, which runtime_fail relies on when it tests owned_os_font.
FontRuntime* runtime_in(Arena* arena) {
    FontRuntime* rt = (FontRuntime*)arena_push(arena, sizeof(FontRuntime), 16, 1);
    rt->arena = arena;
    arena_allocator(&rt->allocator, arena);
    return rt;
}

// Ends a half-made runtime together with the platform font it took over; the font is freed first
// because its pointer is stored in the arena.
void runtime_fail(FontRuntime* rt) {
    if (rt->owned_os_font) os_font_free(rt->owned_os_font);
    arena_destroy(rt->arena);
}

// Needs face_data and face_size to be set. The first test finds the face and its offset, the
// second opens it into rt->face and demands a cmap and outlines.
bool check_face(FontRuntime* rt, u32 face_index) {
    if (!otf_face_check(rt->face_data, rt->face_size, face_index, &rt->face_offset)) {
        QV_LOG_ERROR("font", "font runtime: face % of % bytes is not an sfnt font (or a table lies past the end)",
                     face_index, rt->face_size);
        return false;
    }
    TempAllocScope scratch;
    temp_alloc_scope_begin(&scratch, nullptr);
    bool opened = otf_face_open(&rt->face, rt->face_data, rt->face_size, face_index, &scratch.allocator);
    temp_alloc_scope_end(&scratch);
    if (!opened || !rt->face.cmap_ok || rt->face.outline_kind == OTF_OUTLINE_NONE) {
        QV_LOG_ERROR("font", "font runtime: face % has no usable head/hhea/maxp, cmap or outlines (glyf, CFF, CFF2)",
                     face_index);
        return false;
    }
    return true;
}

// The in-memory index: the layout of the cooked format with an empty page-name table.
void build_index(FontRuntime* rt, const u32* codepoints, const u32* glyph_ids, const OtfKernTables& kern,
                 f32 line_height, f32 ascender, f32 descender, u32 units_per_em, Arena* avoid) {
    u32 n = rt->record_count;
    // A size estimate from the counts: 100 records, 10 exceptions, 3 classes and 20 matrix entries
    // give 5200 + 120 + 12 + 80 + 4292 = 9704 bytes.
    u32 hint = n * 52 + kern.exception_count * 12 + kern.class1_count * 4 + kern.matrix_count * 4 + 4292;
    BlobBuilder b;
    // The arena to avoid is the caller's scratch arena, where the code points, glyph ids and
    // kerning tables still lie while they are read below.
    blob_builder_begin_avoiding(&b, avoid, hint);
    UIFontBlobAsset* root = (UIFontBlobAsset*)blob_builder_alloc(&b, sizeof(UIFontBlobAsset), 8);
    root->atlas = {(f32)MSDF_RANGE_PX, 0, (f32)MSDF_SIZE_PX, (f32)FONT_PAGE_PX, (f32)FONT_PAGE_PX};
    // The em size comes out as 1, for instance 2048 * (1 / 2048); the other metrics arrive already
    // scaled to ems.
    root->metrics = {(f32)(units_per_em * rt->unit_scale), line_height, ascender, descender, 0, 0};
    MsdfGlyph* g =
        (MsdfGlyph*)blob_builder_alloc_array(&b, &root->glyphs, sizeof(MsdfGlyph), 4, blob_type_hash("MsdfGlyph"), n);
    // Record i belongs to codepoints[i], glyph_ids[i] and both class arrays at i. The quads are
    // left alone here; place_record fills them once the glyph has a cell.
    for (u32 i = 0; i < n; i++) {
        g[i].codepoint = codepoints[i];
        // Font units become ems: an advance of 1024 at 2048 units per em is stored as 0.5.
        g[i].advance = (f32)(rt->source.glyph_advance(rt->source.user, (i32)glyph_ids[i]) * rt->unit_scale);
        g[i].kern_class1 = kern.left_class[i];
        g[i].kern_class2 = kern.right_class[i];
    }
    root->kern_scale = (f32)rt->unit_scale;
    root->kern_class1_count = kern.class1_count;
    root->kern_class2_count = kern.class2_count;
    // Even a font without kerning gets one row offset, as the index check expects the class count
    // plus one.
    u32* rows = (u32*)blob_builder_alloc_array(&b, &root->kern_row_offset, 4, 4, blob_type_hash("u32"),
                                               (u32)kern.class1_count + 1);
    memcpy(rows, kern.row_offset, 4 * ((u64)kern.class1_count + 1));
    void* m = blob_builder_alloc_array(&b, &root->kern_matrix, sizeof(MsdfKernMatrixEntry), 2,
                                       blob_type_hash("MsdfKernMatrixEntry"), kern.matrix_count);
    if (kern.matrix_count) memcpy(m, kern.matrix, sizeof(MsdfKernMatrixEntry) * kern.matrix_count);
    void* x = blob_builder_alloc_array(&b, &root->kern_exceptions, sizeof(MsdfKernException), 4,
                                       blob_type_hash("MsdfKernException"), kern.exception_count);
    if (kern.exception_count) memcpy(x, kern.exceptions, sizeof(MsdfKernException) * kern.exception_count);
    blob_builder_alloc_array(&b, &root->page_paths, sizeof(StringBlob), 4, blob_type_hash("StringBlob"), 0);
    blob_write_header(&root->header, &b, "UIFontBlobAsset");
    void* data = nullptr;
    blob_builder_finish(&b, &rt->allocator, &data, &rt->index_size);
    rt->index = (UIFontBlobAsset*)data;
    // Resolved from the finished blob and not taken from g, which points into the builder's
    // memory.
    rt->glyphs =
        (MsdfGlyph*)blob_ptr_get(&rt->index->glyphs, sizeof(MsdfGlyph), blob_type_hash("MsdfGlyph"), "MsdfGlyph");
}

// The common end of both creation paths. It either loads the index from the cache or builds it
// from the face, and if the metrics cannot be read it destroys rt, so the caller must not touch rt
// after a null result.
FontRuntime* runtime_init(FontRuntime* rt, const MsdfGlyphSource* source, const FontFaceOps* ops, const char* cache_dir,
                          u64 key) {
    rt->source = *source;
    // Holds font_runtime_has_pending at false until the first font_runtime_upload_pages clears it.
    rt->generating = 1;
    u32 units_per_em = 0;
    OtfVerticalMetrics vm = {};
    if (!ops->metrics(rt, &units_per_em, &vm)) {
        runtime_fail(rt);
        return nullptr;
    }
    // A face that reports zero units per em gets a scale of 1 in place of a division by zero.
    rt->unit_scale = units_per_em ? 1.0 / units_per_em : 1.0;
    if (cache_dir && cache_dir[0]) {
        os_directory_create(cache_dir);
        u32 len = (u32)strlen(cache_dir);
        rt->cache_dir = (char*)rt_alloc(rt, len + 1, 0);
        memcpy(rt->cache_dir, cache_dir, len + 1);
        // The key is part of the file names, so another key means other files. Key 42 gives
        // font_42, the beginning that font_page_name_ok asks for.
        rt->base_len = (u32)fmt_buf(rt->base_name, sizeof rt->base_name, "font_%", FMT_ARGS(key));
        // Stays on when the load below finds nothing, so that the glyphs generated from then on
        // are written out.
        rt->cache_on = 1;
        // A hit returns rt as it stands, so the load must have set up all that the code below
        // would: records, states, work buffers, pages and index.
        if (font_cache_load(rt)) {
            f64 us = rt->unit_scale;
            // The vertical metrics are taken from the face and replace those in the cached index.
            // Ascent 1900, descent -500 and gap 0 at 2000 units per em give a line height of 1.2.
            rt->index->metrics.line_height = (f32)((vm.ascent - vm.descent + vm.line_gap) * us);
            rt->index->metrics.ascender = (f32)(vm.ascent * us);
            rt->index->metrics.descender = (f32)(vm.descent * us);
            return rt;
        }
    }
    u64 start = os_now_ns();
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    Allocator* temp = &scope.allocator;
    u32* cps = (u32*)temp->alloc(temp->user, sizeof(u32) * FONT_MAX_CODEPOINTS, 16, 1);
    u32 n = ops->codepoints(rt, cps, FONT_MAX_CODEPOINTS);
    // Goes last, and font_runtime_find_glyph halves the range by code point, so the list must
    // ascend and the marker must sort after the rest. With the list already at its capacity no
    // marker is added.
    if (n < FONT_MAX_CODEPOINTS) cps[n++] = MSDF_MISSING_GLYPH;
    rt->record_count = n;
    rt->glyph_state = (u8*)rt_alloc(rt, n, 1);
    font_runtime_alloc_work(rt);
    u32* ids = (u32*)temp->alloc(temp->user, sizeof(u32) * n, 16, 0);
    // The marker has no cmap entry to look up and takes glyph 0, which sfnt fonts reserve for the
    // missing glyph.
    for (u32 i = 0; i < n; i++)
        ids[i] = cps[i] == MSDF_MISSING_GLYPH ? 0 : rt->source.glyph_index(rt->source.user, cps[i]);
    // The ids stand in record order, so the class arrays can be read by record index. The tables
    // live in the scratch scope and are copied by build_index before it ends.
    OtfKernTables kern = ops->kerning(rt, ids, n, temp);
    f64 us = rt->unit_scale;
    build_index(rt, cps, ids, kern, (f32)((vm.ascent - vm.descent + vm.line_gap) * us), (f32)(vm.ascent * us),
                (f32)(vm.descent * us), units_per_em, scope.arena);
    // Rounded up so that each record could have a cell: at 256 cells a page, 256 records need one
    // page and 257 need two.
    font_runtime_alloc_pages(rt, n / FONT_CELLS_PER_PAGE + (n % FONT_CELLS_PER_PAGE != 0));
    temp_alloc_scope_end(&scope);
    QV_LOG_INFO("font", "font runtime: % glyphs, % kern classes, % matrix, % exceptions (create % ms)",
                rt->record_count, kern.class1_count, kern.matrix_count, kern.exception_count,
                os_ns_to_ms(os_ns_elapsed(os_now_ns(), start)));
    return rt;
}

}  // namespace

// Parallel arrays indexed by page and zeroed, where 0 means no texture yet and null means no CPU
// copy. The arrays go with the arena, but the textures and copies they refer to need releasing one
// by one.
void font_runtime_alloc_pages(FontRuntime* rt, u32 pages) {
    rt->page_count = pages;
    rt->page_textures = (u64*)rt_alloc(rt, sizeof(u64) * pages, 1);
    rt->page_copies = (u8**)rt_alloc(rt, sizeof(u8*) * pages, 1);
    rt->page_dirty = (i32*)rt_alloc(rt, sizeof(i32) * pages, 1);
    rt->page_names = (String64Bytes*)rt_alloc(rt, sizeof(String64Bytes) * pages, 1);
    rt->committed_names = (String64Bytes*)rt_alloc(rt, sizeof(String64Bytes) * pages, 1);
}

void font_runtime_alloc_work(FontRuntime* rt) {
    // Left uncleared, as only the first pending_count entries are ever read.
    rt->pending = (u32*)rt_alloc(rt, sizeof(u32) * FONT_MAX_PENDING, 0);
    rt->slots = (FontGlyphSlot*)rt_alloc(rt, sizeof(FontGlyphSlot) * FONT_BATCH_GLYPHS, 1);
}

// Mixes the face index into the key in FNV-1a steps, low byte first, wrapping at 64 bits. Face 0
// keeps the key unchanged; for face 1 the first step flips the lowest bit and multiplies, and the
// other three only multiply.
u64 font_cache_key_mix(u64 key, u32 face_index) {
    if (face_index == 0) return key;
    for (u32 i = 0; i < 4; i++) key = (key ^ ((face_index >> (8 * i)) & 0xFF)) * 0x100000001b3ull;
    return key;
}

Arena* font_runtime_arena_create(void) {
    return runtime_arena(QV_MB(64));
}

FontRuntime* font_runtime_create(const u8* bytes, u32 size, u32 face_index, const char* cache_dir, u64 cache_key) {
    u32 offset = 0;
    // Tested on the caller's bytes first, so input that is no font costs neither an arena nor a
    // copy.
    if (!bytes || !otf_face_check(bytes, size, face_index, &offset)) {
        QV_LOG_ERROR("font", "font runtime: face % of % bytes is not an sfnt font (or a table lies past the end)",
                     face_index, size);
        return nullptr;
    }
    // The reserve grows with the font because the copy of its bytes lies in the same arena.
    FontRuntime* rt = runtime_in(runtime_arena((u64)size + QV_MB(64)));
    // The runtime reads the face long after this call, so it keeps its own copy and the caller may
    // release the bytes. check_face then runs on the copy, so that rt->face refers to it.
    u8* copy = (u8*)arena_push(rt->arena, size, 16, 0);
    memcpy(copy, bytes, size);
    rt->face_data = copy;
    rt->face_size = size;
    if (!check_face(rt, face_index)) {
        runtime_fail(rt);
        return nullptr;
    }
    MsdfGlyphSource source = msdf_face_source(&rt->face);
    // The face index goes into the key, so that faces of one collection do not share cache files.
    return runtime_init(rt, &source, &SFNT_OPS, cache_dir, font_cache_key_mix(cache_key, face_index));
}

FontRuntime* font_runtime_create_bytes(const u8* bytes, u32 size) {
    return font_runtime_create(bytes, size, 0, nullptr, 0);
}

// Takes over both the font and the arena, also on failure, when runtime_fail releases them; the
// caller must not free either afterwards. A font that offers its bytes goes the sfnt way, any
// other is read through outline queries.
FontRuntime* font_runtime_create_os(OsFont* font, Arena* arena, const char* cache_dir, u64 cache_key) {
    if (!arena) arena = font_runtime_arena_create();
    FontRuntime* rt = runtime_in(arena);
    rt->owned_os_font = font;
    if (os_font_source(font) != OS_FONT_SOURCE_BYTES) {
        MsdfGlyphSource source = {os_load_shape, os_glyph_index, os_glyph_advance, font};
        return runtime_init(rt, &source, &OS_OPS, cache_dir, cache_key);
    }
    i32 size = 0, face_index = 0;
    // These bytes are used in place without a copy, so the platform font has to stay alive as long
    // as the runtime.
    rt->face_data = (const u8*)os_font_bytes(font, &size, &face_index);
    rt->face_size = (u32)size;
    if (!check_face(rt, (u32)face_index)) {
        runtime_fail(rt);
        return nullptr;
    }
    MsdfGlyphSource source = msdf_face_source(&rt->face);
    // The key is used as given, without the face index mixed in; a caller with several faces from
    // one file has to give each its own key.
    return runtime_init(rt, &source, &SFNT_OPS, cache_dir, cache_key);
}

void font_runtime_destroy(FontRuntime* rt) {
    if (!rt) return;
    // Must come first, while the page copies and the cache directory name still exist. The arena
    // goes last, because rt itself lies in it.
    font_runtime_flush(rt);
    const FontTextureOps* tex = font_texture_ops();
    for (u32 p = 0; p < rt->page_count; p++) {
        if (rt->page_textures[p] && tex) tex->destroy(rt->page_textures[p]);
        if (rt->page_copies[p]) font_page_copy_free(rt->page_copies[p]);
    }
    if (rt->owned_os_font) os_font_free(rt->owned_os_font);
    arena_destroy(rt->arena);
}

const UIFontBlobAsset* font_runtime_index(const FontRuntime* rt) {
    return rt->index;
}

// A binary search over ascending code points, with hi exclusive. Among 32, 65, 66, 97 a search for
// 97 tries index 2, moves lo to 3 and finds it there. An absent code point gives FONT_NO_GLYPH,
// not the record of the missing-glyph marker.
u32 font_runtime_find_glyph(const FontRuntime* rt, u32 code_point) {
    u32 lo = 0, hi = rt->record_count;
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        u32 cp = rt->glyphs[mid].codepoint;
        if (cp == code_point) return mid;
        if (cp < code_point)
            lo = mid + 1;
        else
            hi = mid;
    }
    return FONT_NO_GLYPH;
}

void font_runtime_glyph_cell_rect(const FontRuntime* rt, u32 glyph, f32 out[4]) {
    out[0] = out[1] = out[2] = out[3] = 0;
    if (glyph >= rt->record_count || !rt->glyphs[glyph].resident) return;
    // Dividing and cutting off the fraction finds the cell's corner: with 64-pixel cells a px_left
    // of 68.5 gives 1, so the cell spans 64 to 128. The order is left, bottom, right, top, and a
    // glyph that is not resident leaves four zeros.
    out[0] = (f32)((u32)(rt->glyphs[glyph].px_left / FONT_CELL_PX) * FONT_CELL_PX);
    out[1] = (f32)((u32)(rt->glyphs[glyph].px_bottom / FONT_CELL_PX) * FONT_CELL_PX);
    out[2] = out[0] + FONT_CELL_PX;
    out[3] = out[1] + FONT_CELL_PX;
}

// False while a batch is under way, even with more requests queued, so a caller does not start
// another one before the upload.
bool font_runtime_has_pending(const FontRuntime* rt) {
    return rt->pending_count > 0 && rt->generating == 0;
}

u64 font_runtime_memory_bytes(const FontRuntime* rt) {
    // What the arena has handed out so far; the page copies lie outside it and are added one by
    // one.
    u64 bytes = arena_reserved(rt->arena) - arena_remaining(rt->arena);
    for (u32 p = 0; p < rt->page_count; p++)
        if (rt->page_copies[p]) bytes += FONT_PAGE_BYTES;
    // Counted only for bytes held by the platform font, since the copy made by font_runtime_create
    // is already in the arena's figure.
    if (rt->owned_os_font && os_font_source(rt->owned_os_font) == OS_FONT_SOURCE_BYTES) bytes += rt->face_size;
    return bytes;
}
