// font_runtime.h: run-time fonts. A FontRuntime turns one face (sfnt bytes, one face of a
// collection, or a font the platform supplies) into distance-field glyphs on demand: it owns a
// private arena, the face, an in-memory font index in the cooked `UIFontBlobAsset` layout whose
// glyph records the UI reads in place, the queue of glyphs waiting, 64 work slots, and the glyph
// pages (1024 x 1024 RGBA8 textures cut into 256 cells of 64 x 64 pixels). This header also owns
// the font index format itself and its checker.
// Callers: the UI's fonts and text measurement; tests and benchmarks.
// Threads: creation, queueing, upload, flush and destruction run on the main lane;
// font_runtime_generate runs on every lane of the current lane scope, which meet at barriers
// inside it. Nothing is locked: the barriers order all access.
// Page textures go through the table installed with font_texture_ops_set (the GPU backend's, or a
// test's); without one a page has no texture, as without a GPU device.
// Never: grows the glyph set after creation; generates a glyph twice; reads a face outside its
// bytes; writes a page outside its cell; logs from the index checker.
#pragma once

#include <stddef.h>

#include "engine/font/font.h"
#include "lib/blob_asset.h"
#include "lib/string_builder.h"

struct OsFont;

// ---- the font index (a relocatable blob; every integer little-endian) ----

#define FONT_INDEX_LAYOUT 4u  // layout_hash of index files; the in-memory index leaves it 0
#define FONT_CELL_PX 64u
#define FONT_PAGE_PX 1024u
#define FONT_PAGE_BYTES (FONT_PAGE_PX * FONT_PAGE_PX * 4u)
#define FONT_CELLS_PER_PAGE 256u
#define FONT_NO_CELL 0xFFFFFFFFu
#define FONT_NO_GLYPH 0xFFFFFFFFu

struct MsdfAtlas {
    f32 range_px;      // 12: distance range in pixels at the generation scale
    f32 range_middle;  // 0
    f32 size_px;       // 32: pixels per em when the glyph fits its cell
    f32 width;         // page width in pixels
    f32 height;
};
static_assert(sizeof(MsdfAtlas) == 20, "MsdfAtlas layout");

// Line metrics in ems.
struct MsdfMetrics {
    f32 em_size;
    f32 line_height;
    f32 ascender;
    f32 descender;  // negative below the baseline
    f32 underline_y;
    f32 underline_thickness;
};
static_assert(sizeof(MsdfMetrics) == 24, "MsdfMetrics layout");

// One glyph slot. Quads run from the centre of the bitmap's first texel to that of its last.
struct MsdfGlyph {
    u32 codepoint;  // MSDF_MISSING_GLYPH for the missing-glyph slot, always last when present
    f32 advance;    // ems
    u32 resident;   // 1 when the glyph has a bitmap in a page cell
    u32 page;
    f32 em_left, em_bottom, em_right, em_top;  // relative to the pen on the baseline
    f32 px_left, px_bottom, px_right, px_top;  // page pixels, rows from the first row of page data
    u16 kern_class1;
    u16 kern_class2;
};
static_assert(sizeof(MsdfGlyph) == 52, "MsdfGlyph layout");
static_assert(offsetof(MsdfGlyph, em_left) == 16 && offsetof(MsdfGlyph, px_left) == 32 &&
                  offsetof(MsdfGlyph, kern_class1) == 48 && offsetof(MsdfGlyph, kern_class2) == 50,
              "MsdfGlyph layout");

struct MsdfKernMatrixEntry {
    u16 class2;
    i16 value;  // font units
};
static_assert(sizeof(MsdfKernMatrixEntry) == 4, "MsdfKernMatrixEntry layout");

struct MsdfKernException {
    u32 left;  // glyph record indices
    u32 right;
    i16 value;  // font units
    u16 zero;
};
static_assert(sizeof(MsdfKernException) == 12 && offsetof(MsdfKernException, value) == 8, "MsdfKernException layout");

struct UIFontBlobAsset {
    BlobAssetHeader header;
    MsdfAtlas atlas;
    MsdfMetrics metrics;
    BlobPtr glyphs;  // MsdfGlyph, ascending codepoint
    f32 kern_scale;  // 1 / unitsPerEm: kerning values to ems
    u16 kern_class1_count;
    u16 kern_class2_count;
    BlobPtr kern_row_offset;  // u32, kern_class1_count + 1 entries
    BlobPtr kern_matrix;      // MsdfKernMatrixEntry
    BlobPtr kern_exceptions;  // MsdfKernException, ascending (left, right)
    BlobPtr page_paths;       // StringBlob per page
    u32 pad;
};
static_assert(sizeof(UIFontBlobAsset) == 192, "UIFontBlobAsset layout");
static_assert(offsetof(UIFontBlobAsset, atlas) == 56 && offsetof(UIFontBlobAsset, metrics) == 76 &&
                  offsetof(UIFontBlobAsset, glyphs) == 100 && offsetof(UIFontBlobAsset, kern_scale) == 116 &&
                  offsetof(UIFontBlobAsset, kern_class1_count) == 120 &&
                  offsetof(UIFontBlobAsset, kern_row_offset) == 124 && offsetof(UIFontBlobAsset, kern_matrix) == 140 &&
                  offsetof(UIFontBlobAsset, kern_exceptions) == 156 && offsetof(UIFontBlobAsset, page_paths) == 172,
              "UIFontBlobAsset layout");

// Null when the index file may be used, else the reason ("index truncated", "index header",
// "index array bounds", "index array alignment", "atlas size", "kerning rows", "page count",
// "page name").
const char* font_index_check(const u8* bytes, u64 size);
// The same for a cooked font index asset, read in place by the UI: any layout number, pages as
// many as the cook made (every resident glyph's page among them), page names any asset path
// inside the file; the reasons are the same texts.
const char* font_cooked_index_check(const u8* bytes, u64 size);
bool font_blob_array_ok(const u8* start, u64 size, const BlobPtr* field, u32 type_size, u32 typehash);
bool font_blob_string_ok(const u8* start, u64 size, const StringBlob* field);
// Empty, or a name of the cache's own pattern ("font_<key>.p<page>.<16 hex digits>.qva"), so a
// tampered index can never name a file outside its folder.
bool font_page_name_ok(const char* name, u32 len);
// The cell a resident record lies in (page x 256 + cell), or FONT_NO_CELL.
u32 font_glyph_cell_of(const MsdfGlyph* glyph, u32 page_count);

// ---- glyph page blobs and the cache files ----

#define FONT_PAGE_LAYOUT 4u  // layout_hash of page blobs

// One glyph page: the root, then its 1024 x 1024 RGBA8 pixels (rows bottom first) at byte 88.
struct UIFontPageBlobAsset {
    BlobAssetHeader header;
    u32 page_index;
    u32 width;
    u32 height;
    u32 glyph_count;  // 0 as the run-time cache writes it
    BlobPtr pixels;   // u8
};
static_assert(sizeof(UIFontPageBlobAsset) == 88, "UIFontPageBlobAsset layout");
static_assert(offsetof(UIFontPageBlobAsset, page_index) == 56 && offsetof(UIFontPageBlobAsset, width) == 60 &&
                  offsetof(UIFontPageBlobAsset, height) == 64 && offsetof(UIFontPageBlobAsset, glyph_count) == 68 &&
                  offsetof(UIFontPageBlobAsset, pixels) == 72,
              "UIFontPageBlobAsset layout");

// wyhash of a page's 4,194,304 pixel bytes (the cache's content hash in page file names).
u64 font_page_hash(const u8* pixels);
// "<base>.p<page, 3+ digits>.<hash, 16 lowercase hex>.qva"
void font_page_file_name(const char* base_name, u32 page, u64 hash, String64Bytes* out);
// The 16 hex digits before the last 4 characters; 0 for a name of 20 characters or fewer or a
// digit outside 0-9, a-f.
u64 font_page_name_hash(const char* name, u32 len);
// The pixels inside a page file, or null unless its header, pixel array and hash all hold.
const u8* font_page_blob_pixels(const u8* file, u64 size, u64 expected_hash);
// The pixels inside a cooked page blob, or null unless its header holds (any layout number) and
// its pixel array lies inside the file and holds exactly width x height RGBA8 pixels.
const u8* font_cooked_page_pixels(const u8* file, u64 size);

struct FontRuntime;
// The path of a file in the runtime's cache folder, from `alloc` (640 bytes).
const char* font_cache_path(const FontRuntime* rt, const char* name, Allocator* alloc);
// Writes "<path>.tmp" then moves it over the path; on failure the ".tmp" file is removed.
bool font_cache_write_file(const char* path, const void* bytes, u64 size);
// The cache files of one runtime (main lane). Writers hold the cache folder's lock ("fonts.lock")
// while they change files, so processes sharing the folder never interleave their writes.
bool font_cache_write_page(FontRuntime* rt, u32 page);
bool font_cache_write_index(FontRuntime* rt);
// Deletes the font's files: the pages the index names (its bytes, or null), the index, and
// every other file starting with the base name and ".".
void font_cache_purge(FontRuntime* rt, const u8* index, u32 count);
// Sets the runtime up from its cache files; false (files purged when they were refused) when the
// caller must build from the face.
bool font_cache_load(FontRuntime* rt);

// ---- kerning tables of one face (per glyph record) ----

struct OtfKernTables {
    u16* left_class;  // per glyph record, 0 none
    u16* right_class;
    u16 class1_count;  // class 0 included; 0 without a matrix
    u16 class2_count;
    u32* row_offset;  // class1_count + 1 entries (one 0 without a matrix)
    MsdfKernMatrixEntry* matrix;
    u32 matrix_count;
    MsdfKernException* exceptions;
    u32 exception_count;
};

// Slots (glyph records) are packed as (left slot << 21 | right slot), so a face may show at most
// this many; collection keeps at most OTF_KERN_MAX_PAIRS glyph pairs, and each expanded slot-pair
// list at most OTF_KERN_MAX_EXPANDED records. A face over a limit gets no kerning at all (empty
// tables), never a partial set that would kern some pairs and zero others.
#define OTF_KERN_MAX_SLOTS 0x200000u
#define OTF_KERN_MAX_PAIRS 0x200000u
#define OTF_KERN_MAX_EXPANDED 0x400000u
// PairPos records, coverage entries, subtable references and class cells visited while
// collecting (a class subtable's preparation included, once however often it is referred to):
// past it the face gets no kerning.
#define OTF_KERN_MAX_VISITS 0x4000000u

// The whole font file (offsets are from its first byte); reads past `size` give 0.
struct OtfView {
    const u8* data;
    u64 size;
};

// A 16-byte sort record: a key and an adjustment in font units.
struct OtfKernRecord {
    u64 key;
    i32 value;
    u32 pad;
};
static_assert(sizeof(OtfKernRecord) == 16, "OtfKernRecord layout");

struct OtfKernPairs {
    OtfKernRecord* pairs;  // after collection: key (left glyph << 16 | right glyph), summed value
    u32 count;
    u32 capacity;  // starts at 4096, doubles
    Allocator* alloc;
    i32* first_slot;  // per face glyph, -1 none
    i32* next_slot;   // per slot, -1 end (highest slot first)
    u32 glyph_count;
    u32 matrix_offset;  // the chosen class-matrix subtable, 0 none
    u32 matrix_cells;   // its non-zero cells
    u32 visits;
    u32 failed;  // a limit was reached or scratch ran out: no kerning
};

// Scratch and result arrays come from `alloc`; a face whose kerning would not fit in what the
// allocator has left gets empty tables (its remaining() is consulted when set).
OtfKernTables otf_kern_build(const u8* data, u64 size, u32 face_offset, const u32* slot_glyphs, u32 slot_count,
                             Allocator* alloc);
// No classes, no entries, no exceptions: a face without kerning.
OtfKernTables otf_kern_empty(u32 slot_count, Allocator* alloc);
OtfKernPairs otf_kern_pairs(OtfView face, u32 face_offset, const u32* slot_glyphs, u32 slot_count, Allocator* alloc);
void otf_gpos_pair_subtable(OtfView face, u32 subtable, u32 lookup_ordinal, u32 subtable_ordinal, const i32* first_slot,
                            u32 glyph_count, const u16* used, u32 used_count, Allocator* alloc, OtfKernPairs* pairs);
u32 otf_class_def(OtfView face, u32 offset, u32 glyph);
i32 otf_coverage_index(OtfView face, u32 offset, u32 glyph);
u32 otf_pair_class_count(OtfView face, u32 subtable);
MsdfKernException otf_kern_exception(u64 key, i32 value);
// Stable LSD radix sort by the leading key, 8 bits a pass (6 passes for 48-bit keys, 8 for 64);
// false (records untouched) when the scratch array cannot be had.
bool otf_radix_sort(OtfKernRecord* records, u32 count, u32 key_bits, Allocator* alloc);

// ---- the runtime ----

#define FONT_MAX_CODEPOINTS 0x20000u
#define FONT_MAX_PENDING 4096u
#define FONT_BATCH_GLYPHS 64u
#define FONT_IDLE_FLUSH 60u

enum FontGlyphState : u8 {
    FONT_GLYPH_NONE = 0,
    FONT_GLYPH_QUEUED = 1,
    FONT_GLYPH_DONE = 2,
};

struct FontGlyphSlot {
    u32 glyph;  // glyph record index
    u32 has_bitmap;
    MsdfGlyphWork work;  // the frame after generation (its shape pointed at scratch now gone)
    i32 has_outline;
    u8 pixels[FONT_CELL_PX * FONT_CELL_PX * 4];  // rows of width x 4 bytes, packed
};

struct FontRuntime;

// The face-level operations behind a runtime (sfnt bytes, or a platform's outline queries).
struct FontFaceOps {
    u32 (*codepoints)(FontRuntime* rt, u32* out, u32 capacity);
    bool (*metrics)(FontRuntime* rt, u32* units_per_em, OtfVerticalMetrics* out);
    OtfKernTables (*kerning)(FontRuntime* rt, const u32* glyph_ids, u32 count, Allocator* alloc);
};

// What the GPU backend offers for page textures; handles are 0 for none.
struct FontTextureOps {
    u64 (*make)(const u8* pixels, u32 width, u32 height);  // RGBA8, linear; pixels may be null
    void (*update)(u64 texture, u32 x, u32 y, u32 width, u32 height, const u8* pixels);
    void (*destroy)(u64 texture);
};

struct FontRuntime {
    Arena* arena;
    Allocator allocator;
    const u8* face_data;
    u32 face_size;
    u32 face_offset;
    OtfFace face;
    OsFont* owned_os_font;
    MsdfGlyphSource source;
    f64 unit_scale;
    UIFontBlobAsset* index;
    MsdfGlyph* glyphs;
    u32 record_count;
    u8* glyph_state;  // FontGlyphState per record
    u32* pending;
    u32 pending_count;
    FontGlyphSlot* slots;
    u32 slot_count;
    u32 slots_to_generate;
    i32 slots_ready;
    u64* page_textures;
    u32 page_count;
    u32 next_cell;
    i32 generating;
    i32 cache_on;
    char* cache_dir;
    u32 base_len;
    char base_name[64];
    u32 index_size;
    u8** page_copies;
    i32* page_dirty;
    String64Bytes* page_names;
    String64Bytes* committed_names;
    i32 cache_dirty;
    u32 idle_uploads;
};

// Installs the page texture operations (null: none). Main thread, before runtimes exist.
void font_texture_ops_set(const FontTextureOps* ops);

// 64 MiB reserved, 64 KiB commit step, named "font: runtime".
Arena* font_runtime_arena_create(void);
// The bytes are copied. Null (with an ERROR line) for bytes that are not a usable face.
FontRuntime* font_runtime_create(const u8* bytes, u32 size, u32 face_index, const char* cache_dir, u64 cache_key);
FontRuntime* font_runtime_create_bytes(const u8* bytes, u32 size);
// Takes the OS font and the arena (null: one is made), also on failure.
FontRuntime* font_runtime_create_os(OsFont* font, Arena* arena, const char* cache_dir, u64 cache_key);
void font_runtime_destroy(FontRuntime* rt);

const UIFontBlobAsset* font_runtime_index(const FontRuntime* rt);
u32 font_runtime_find_glyph(const FontRuntime* rt, u32 code_point);
// x0, y0, x1, y1 of a resident glyph's cell in page pixels; zeros otherwise.
void font_runtime_glyph_cell_rect(const FontRuntime* rt, u32 glyph, f32 out[4]);
bool font_runtime_has_pending(const FontRuntime* rt);
u64 font_runtime_memory_bytes(const FontRuntime* rt);
u64 font_cache_key_mix(u64 key, u32 face_index);

// ---- generation and pages (main lane unless said otherwise) ----

void font_runtime_request_glyph(FontRuntime* rt, u32 glyph);
// Every lane of the current scope, for the same runtimes in the same order.
void font_runtime_generate(FontRuntime* rt);
// The same on the calling thread alone, without barriers.
void font_runtime_generate_here(FontRuntime* rt);
// After font_runtime_generate returned on all lanes: places the batch; returns glyphs placed.
u32 font_runtime_upload_pages(FontRuntime* rt);
u64 font_runtime_page_texture(const FontRuntime* rt, u32 page);
void font_runtime_flush(FontRuntime* rt);
u32 font_runtime_take_batch(FontRuntime* rt);
void font_runtime_generate_slot(FontRuntime* rt, u32 slot);
// A cell's origin in page pixels (x, and y counted from the first row of page data).
void font_cell_origin(u32 cell, u32* page, u32* x, u32* y);
