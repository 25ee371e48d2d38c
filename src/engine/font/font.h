// font.h: the font reader: sfnt faces held in memory (table directory, header tables, metrics,
// names, cmap lookups), TrueType glyph decoding, CFF and CFF2 charstrings, and the outline model
// (recorded sink commands, shapes of closed contours of line, quadratic and cubic edges, their
// preparation and the edge primitives), edge colouring, and the four-channel distance field of one glyph with its sign
// and error correction.
// Callers: the font runtime and the glyph generator; tests.
// Threads: a face is read-only once opened and may be read from any number of threads; every
// shape and command list belongs to the caller that built it.
// Every read is bounds-checked against the bytes given; failure is a false result, glyph 0 or
// "not found", never a log line. Faces point into the caller's bytes, which must outlive them.
// Per glyph work is capped (glyph records, points, charstring operators, calls and seac nesting,
// outline commands), so a crafted font fails the glyph rather than running long or growing
// without bound.
// Never: reads outside the font bytes; copies them; allocates outside the caller's allocator.
#pragma once

#include "lib/base.h"
#include "lib/memory.h"

// ---- sfnt tables ----

struct OtfTable {
    const u8* data;
    u32 length;
};

// One opened cmap subtable; `avail` (bytes from the subtable to the end of cmap) bounds every read.
struct OtfCmapSubtable {
    const u8* data;
    u64 avail;
    OtfTable arrays[4];
    u32 first_code;
    u32 range_first;
    u32 range_last;
    u16 format;
    u16 seg_count;
};

enum OtfOutlineKind : u32 {
    OTF_OUTLINE_NONE = 0,
    OTF_OUTLINE_GLYF = 1,
    OTF_OUTLINE_CFF = 2,
    OTF_OUTLINE_CFF2 = 3,
};

// ---- CFF and CFF2 tables ----

// One INDEX: element data (offset 1 addresses its first byte) and the offset array.
struct OtfCffIndex {
    const u8* data;
    u64 data_length;
    const u8* offsets;
    u64 offsets_length;  // offSize x (count + 1)
    u32 off_size;        // 1..4; an empty INDEX is all zero with offSize 1
};

enum OtfCffCharsetKind : u32 {
    OTF_CFF_CHARSET_ISOADOBE = 0,
    OTF_CFF_CHARSET_EXPERT = 1,
    OTF_CFF_CHARSET_EXPERT_SUBSET = 2,
    OTF_CFF_CHARSET_FORMAT0 = 3,
    OTF_CFF_CHARSET_FORMAT1 = 4,
    OTF_CFF_CHARSET_FORMAT2 = 5,
};

// What the CFF and CFF2 opens locate; glyphs are interpreted from it on demand.
struct OtfCff {
    OtfTable table;
    OtfCffIndex global_subrs;
    OtfCffIndex charstrings;
    u32 charset_kind;    // OtfCffCharsetKind
    OtfTable charset;    // custom charsets: the bytes after the format byte
    f32 font_matrix[6];  // a, b, c, d, e, f
    u32 transform;       // FontMatrix or unitsPerEm differ from 0.001 / 1000
    u16 units_per_em;
    u16 glyph_count;
    u32 cid;
    OtfCffIndex local_subrs;  // name-keyed CFF and CFF2
    OtfCffIndex fd_array;     // CID-keyed CFF
    u8 fd_select_format;      // 0 or 3
    OtfTable fd_select;       // the bytes after the format byte
    // CFF2 only.
    OtfTable var_store;         // after the store's 2-byte length, to the end of the table
    OtfTable var_data_offsets;  // 4 bytes per ItemVariationData
    u16 region_axis_count;
    OtfTable region_axes;  // 6 bytes per record
};

#define OTF_CMAP_CACHE 8u
// Encoding records a lookup opens past the cached subtables. Fonts have a few usable Unicode
// subtables; a table of thousands would otherwise cost thousands of opens a lookup.
#define OTF_CMAP_UNCACHED_RECORDS 56u
#define OTF_CMAP_NOT_FOUND 0x10000u

struct OtfFace {
    const u8* data;
    u64 size;
    u16 units_per_em;
    u16 glyph_count;
    i16 ascender;
    i16 descender;
    i16 line_gap;
    u32 cmap_ok;
    OtfTable cmap;
    u16 cmap_record_count;
    u16 cmap_cached_count;
    OtfCmapSubtable cmap_cached[OTF_CMAP_CACHE];
    u16 cmap_resume;
    u32 has_hmtx;
    OtfTable hmtx_long;  // numberOfHMetrics records of 4 bytes
    OtfTable hmtx_lsb;   // 2 bytes per glyph past the long records
    u16 hmetric_count;
    u32 outline_kind;  // OtfOutlineKind
    OtfTable glyf;
    OtfTable loca;  // cut to the entries used
    u32 loca_long;
    OtfCff cff;  // CFF or CFF2 outlines
    u8 fvar_axis_count;
    u32 has_name;
    OtfTable name_records;
    OtfTable name_storage;
};

struct OtfVerticalMetrics {
    i32 ascent;
    i32 descent;
    i32 line_gap;
};

bool otf_face_check(const u8* bytes, u64 size, u32 face_index, u32* out_directory_offset);
bool otf_face_open(OtfFace* face, const u8* bytes, u64 size, u32 face_index, Allocator* scratch);
OtfTable otf_find_table(const u8* bytes, u64 size, u32 directory_offset, u32 tag);
u32 otf_table_offset(const u8* bytes, u64 size, u32 directory_offset, u32 tag);
u32 otf_face_count(const u8* bytes, u64 size);
u32 otf_face_offset(const u8* bytes, u64 size, u32 face_index);
u32 otf_glyph_index(const OtfFace* face, u32 code_point);
// Opens encoding record `index`: 0 stops a scan, 1 skip, 2 a usable Unicode subtable.
u32 otf_cmap_open(const OtfTable* cmap, u32 index, OtfCmapSubtable* out);
void otf_cmap_range(OtfCmapSubtable* sub);
// The glyph of one subtable, or OTF_CMAP_NOT_FOUND.
u32 otf_cmap_lookup(const OtfCmapSubtable* sub, u32 code_point);
u32 otf_cmap_codepoints(const OtfTable* cmap, const OtfFace* face, u32* out, u32 capacity);
bool otf_glyph_advance(const OtfFace* face, u32 glyph, u16* out_advance);
bool otf_glyph_lsb(const OtfFace* face, u32 glyph, i16* out_lsb);
OtfVerticalMetrics otf_vertical_metrics(const u8* bytes, u64 size, u32 directory_offset);
bool otf_name_find(const OtfFace* face, u16 platform, u16 encoding, u16 language, u16 name_id, OtfTable* out);

static inline u32 otf_tag(const char t[5]) {
    return (u32)(u8)t[0] << 24 | (u32)(u8)t[1] << 16 | (u32)(u8)t[2] << 8 | (u32)(u8)t[3];
}

// ---- decimal texts (CFF real operands) ----

// An unsigned integer of up to 64 limbs of 32 bits, least significant first; n limbs in use, the
// top one non-zero (0 has n = 0). Allocated zeroed from the caller's allocator.
#define OTF_BIG_LIMBS 64u
// Significant digits (leading zeros not counted) a text may have: every intermediate value of a
// conversion then stays far below the limbs.
#define OTF_DECIMAL_MAX_DIGITS 200u

struct OtfBig {
    u32 limbs[OTF_BIG_LIMBS];
    u32 n;
};

// "[+-]digits[.digits][(e|E)[+-]digits]" (a digit before or after the point) over exactly
// `length` bytes to the nearest binary64, ties to even; overflow gives infinity and underflow
// zero with the sign. False (nothing written) for any other text or too many digits.
bool otf_parse_double(const char* text, u32 length, u64* out_bits, Allocator* alloc);
void otf_big_mul_add(OtfBig* a, u32 m, u32 c);
void otf_big_mul_pow10(OtfBig* a, u32 e);
void otf_big_shl(OtfBig* a, u32 bits);
void otf_big_sub(OtfBig* a, const OtfBig* b);  // a >= b
i32 otf_big_cmp(const OtfBig* a, const OtfBig* b);
u32 otf_big_bits(const OtfBig* a);
void otf_big_trim(OtfBig* a);

// ---- outlines ----

struct OtfOutlineSink {
    void (*move_to)(void* user, f32 x, f32 y);
    void (*line_to)(void* user, f32 x, f32 y);
    void (*quad_to)(void* user, f32 cx, f32 cy, f32 x, f32 y);
    void (*cubic_to)(void* user, f32 c1x, f32 c1y, f32 c2x, f32 c2y, f32 x, f32 y);
    void (*close)(void* user);
    void* user;
};

struct OtfOutlineBounds {
    i16 x_min;
    i16 y_min;
    i16 x_max;
    i16 y_max;
};

// ---- TrueType glyphs ----

#define OTF_GLYF_MAX_DEPTH 32u
#define OTF_GLYF_MAX_RECORDS 100000u
// Points decoded for one glyph across all its components: far above any real glyph, low enough
// that a composite repeating a large simple glyph cannot run for minutes.
#define OTF_GLYF_MAX_POINTS 1000000u

struct OtfGlyfBudget {
    u32 records;  // glyph records still allowed
    u32 points;   // points still allowed
};

struct OtfQuadPen {
    const OtfOutlineSink* sink;
    f32 a, b, c, d, e, f;
    u32 identity;
    f32 x_min, y_min, x_max, y_max;
    u32 started;
    u32 has_first_off;
    u32 has_pending;
    f32 start_x, start_y;
    f32 first_off_x, first_off_y;
    f32 pending_x, pending_y;
};

bool otf_glyf_glyph(const OtfFace* face, u32 glyph, const OtfOutlineSink* sink, OtfOutlineBounds* out_bounds);
bool otf_loca_range(const OtfFace* face, u32 glyph, OtfTable* out_bytes);
bool otf_glyf_decode(const OtfFace* face, OtfTable glyph_bytes, u32 depth, OtfGlyfBudget* budget, OtfQuadPen* pen);
bool otf_glyf_simple(const u8* bytes, u32 length, i32 contour_count, OtfGlyfBudget* budget, OtfQuadPen* pen);

// ---- CFF and CFF2 charstrings ----

// Work one glyph may do: operators executed (numbers not counted), subroutine calls (returns do
// not give any back), call nesting, and accented characters (seac) inside accented characters.
// A glyph past a cap fails like any decode error, so a crafted charstring cannot run for long.
#define OTF_CFF_MAX_OPERATORS 65536u
#define OTF_CFF_MAX_CALLS 4096u
#define OTF_CFF_MAX_DEPTH 10u
#define OTF_CFF_MAX_SEAC_NESTING 1u
#define OTF_CFF_STACK 48u
#define OTF_CFF2_STACK 513u

// The DICT reader: operands of the current operator are decoded into `operands` on demand.
struct OtfCffDict {
    const u8* bytes;
    const u8* end;
    const u8* cursor;
    const u8* operand_start;
    f64* operands;
    u32 capacity;  // 48 (CFF) or 513 (CFF2)
    u32 count;
    Allocator* alloc;  // scratch for real numbers
};

bool otf_cff_open(OtfCff* cff, const u8* table, u32 length, u16 units_per_em, Allocator* scratch);
bool otf_cff2_open(OtfCff* cff, const u8* table, u32 length, Allocator* scratch);
// One glyph into the sink (null: bounds only); the stack and scratch come from `alloc`.
bool otf_cff_glyph(const OtfCff* cff, u32 glyph, const OtfOutlineSink* sink, OtfOutlineBounds* out_bounds,
                   Allocator* alloc);
bool otf_cff2_glyph(const OtfCff* cff, u32 axis_count, u32 glyph, const OtfOutlineSink* sink,
                    OtfOutlineBounds* out_bounds, Allocator* alloc);

// INDEX reading at *cursor (u16 counts for CFF, u32 for CFF2); `read` checks and fills the view,
// skip mode only moves the cursor past the data.
bool otf_cff_index_read(const u8* table, u64 length, u64* cursor, bool cff2, bool read, OtfCffIndex* out);
u32 otf_cff_index_count(const OtfCffIndex* index);
bool otf_cff_index_get(const OtfCffIndex* index, u32 i, OtfTable* out);
void otf_cff_dict_init(OtfCffDict* dict, const u8* bytes, u64 length, f64* operands, u32 capacity, Allocator* alloc);
// The next operator (1200 + x for 12 x), -1 at the end of the data, -2 for 12 as the last byte.
i32 otf_cff_dict_next(OtfCffDict* dict);
bool otf_cff_dict_operands(OtfCffDict* dict);
bool otf_cff_real(const u8** cursor, const u8* end, f64* out, Allocator* alloc);
// The glyph of a Standard Encoding code for seac, through the font's charset; false when none.
bool otf_cff_seac_glyph(const OtfCff* cff, u32 code, u32* out_glyph);
// The local subroutines of a CID-keyed glyph through FDSelect and its font DICT.
bool otf_cff_cid_subrs(const OtfCff* cff, u32 glyph, OtfCffIndex* out, Allocator* alloc);
// Subroutine bias for a subroutine count.
u32 otf_cff_bias(u32 count);

// ---- outline model ----

#define MSDF_MISSING_GLYPH 0x110000u
// Commands recorded for one glyph; a glyph that needs more fails like any decode error.
#define OUTLINE_MAX_COMMANDS (1u << 20)

enum OutlineCommandType : i32 {
    OUTLINE_MOVE = 0,
    OUTLINE_LINE = 1,
    OUTLINE_QUAD = 2,
    OUTLINE_CUBIC = 3,
};

struct OutlineCommand {
    i32 type;
    f64 c1x, c1y;
    f64 c2x, c2y;
    f64 x, y;
};

struct OutlineCommandList {
    OutlineCommand* items;
    u32 count;
    u32 capacity;
    Allocator* alloc;
    u32 overflow;  // set when the command cap was reached; the recording is then unusable
};

enum MsdfEdgeColor : i32 {
    MSDF_BLACK = 0,
    MSDF_RED = 1,
    MSDF_GREEN = 2,
    MSDF_YELLOW = 3,
    MSDF_BLUE = 4,
    MSDF_MAGENTA = 5,
    MSDF_CYAN = 6,
    MSDF_WHITE = 7,
};

struct MsdfVec2 {
    f64 x, y;
};

struct MsdfEdge {
    i32 kind;  // 1 line, 2 quadratic, 3 cubic, 0 empty
    i32 color;
    MsdfVec2 p[4];
};

struct MsdfContour {
    MsdfEdge* edges;
    u32 count;
    u32 cap;
};

struct MsdfShape {
    MsdfContour* contours;
    u32 contour_count;
    u32 contour_cap;
};

struct MsdfBox {
    f64 left, bottom, right, top;
};

struct MsdfGlyphWork {
    u32 code_point;
    f64 advance;
    MsdfShape shape;
    f64 left, bottom, right, top;
    f64 scale;
    i32 width, height;
    f64 pixels_per_unit;
    f64 translate_x, translate_y;
    f64 range_lower, range_upper;
    f64 border;
    i32 has_outline;
};

struct MsdfGlyphSource {
    i32 (*load_shape)(void* user, i32 glyph, MsdfShape* shape, Allocator* alloc);
    u32 (*glyph_index)(void* user, u32 code_point);
    u32 (*glyph_advance)(void* user, i32 glyph);
    void* user;
};

struct MsdfSignedDistance {
    f64 distance;
    f64 dot;
};

// The recording sink appends to `list` (its `user`).
OtfOutlineSink outline_recording_sink(OutlineCommandList* list);
// `scratch` holds the stacks of CFF and CFF2 glyphs (it may be null for TrueType faces, whose
// glyphs need none; CFF glyphs then fail).
i32 otf_glyph_outline(const OtfFace* face, u32 glyph, const OtfOutlineSink* sink, OtfOutlineBounds* bounds,
                      Allocator* scratch);
i32 msdf_glyph_load_shape(const OtfFace* face, i32 glyph, MsdfShape* shape, Allocator* alloc);
i32 msdf_shape_from_commands(MsdfShape* shape, const OutlineCommand* commands, u32 count, Allocator* alloc);
i32 msdf_missing_glyph_box(MsdfShape* shape, f64 advance, f64 scale, Allocator* alloc);
i32 msdf_glyph_shape(MsdfGlyphWork* work, const MsdfGlyphSource* source, u32 code_point, f64 scale, Allocator* alloc);
// The glyph source over an sfnt face (`user` is the OtfFace).
MsdfGlyphSource msdf_face_source(const OtfFace* face);
void msdf_shape_normalize(MsdfShape* shape, Allocator* alloc);
MsdfBox msdf_shape_bounds(const MsdfShape* shape);
i32 msdf_contour_winding(const MsdfContour* contour);
void msdf_contour_reverse(MsdfContour* contour);

MsdfVec2 msdf_edge_point(const MsdfEdge* edge, f64 t);
MsdfVec2 msdf_edge_direction(const MsdfEdge* edge, f64 t);
void msdf_edge_bound(const MsdfEdge* edge, MsdfBox* box);
void msdf_edge_split_thirds(const MsdfEdge* edge, MsdfEdge* a, MsdfEdge* b, MsdfEdge* c);
void msdf_edge_reverse(MsdfEdge* edge);
i32 msdf_convergent_ordering(const MsdfEdge* a, const MsdfEdge* b);
// Reduces degenerate curves in place: the points and the order (1..3, 0 for a point).
void msdf_simplify_degenerate(MsdfVec2* points, i32* order);

// ---- edge colouring ----

struct MsdfCorner {
    i32 edge_index;  // the edge that starts at the corner
    f64 spline_length;
    i32 minor;
    i32 color;
};

// Recolours every edge so that the edges meeting at a corner never share all their channels;
// contours of one or two edges with a single corner are split (their edge arrays may be replaced).
void msdf_edge_coloring(MsdfShape* shape, f64 angle_threshold, u64 seed, Allocator* alloc);
i32 msdf_is_corner(MsdfVec2 a, MsdfVec2 b, f64 cross_threshold);
u32 msdf_seed_extract2(u64* seed);
u32 msdf_seed_extract3(u64* seed);
i32 msdf_color_init(u64* seed);
i32 msdf_color_switch(i32 color, u64* seed, i32 banned);
f64 msdf_edge_length_estimate(const MsdfEdge* edge);
i32 msdf_trichotomy(i32 i, i32 n);

// ---- distance primitives ----

MsdfSignedDistance msdf_edge_signed_distance(const MsdfEdge* edge, MsdfVec2 point, f64* out_param);
// A nearer than B: smaller absolute distance, ties by the smaller dot.
bool msdf_distance_less(MsdfSignedDistance a, MsdfSignedDistance b);
i32 msdf_solve_quadratic(f64 roots[2], f64 a, f64 b, f64 c);
i32 msdf_solve_cubic(f64 roots[3], f64 a, f64 b, f64 c, f64 d);
i32 msdf_solve_cubic_normed(f64 roots[3], f64 a, f64 b, f64 c);

// ---- distance-field generation ----

// Edge and pixel work allowed for one glyph: edges x pixels of its frame. A real glyph at full
// cell size needs well under a million; a crafted one beyond the cap fails like a decode error.
#define MSDF_MAX_EDGE_PIXELS (1u << 24)
#define MSDF_CELL_PX 64
#define MSDF_SIZE_PX 32.0
#define MSDF_RANGE_PX 12.0

// Float pixels, `channels` per pixel; row 0 holds the lowest pixel centres.
struct MsdfBitmap {
    f32* pixels;
    i32 width, height, channels;
};

struct MsdfChannelSelector {
    MsdfSignedDistance min_true;
    f64 min_negative;  // nearest negative perpendicular distance
    f64 min_positive;  // nearest positive perpendicular distance
    const MsdfEdge* near_edge;
    f64 near_param;
};

struct MsdfMultiSelector {
    MsdfVec2 point;
    MsdfChannelSelector channel[3];  // red, green, blue
};

// What the last evaluation of one edge found, so later pixels can skip it.
struct MsdfEdgeCache {
    MsdfVec2 point;
    f64 abs_distance;
    f64 start_domain, end_domain;
    f64 start_perp, end_perp;
};

struct MsdfIntersection {
    f64 x;
    i32 direction;  // +1 upward, -1 downward; the running winding once sorted
};

struct MsdfScanline {
    MsdfIntersection* items;
    u32 count;
    u32 cap;
};

// Red, green, blue and alpha distances of one point.
struct MsdfDistance4 {
    f64 v[4];
};

// 1 unless the glyph does not fit its cell (0); `*out` gets width x height x 4 bytes, bottom row
// first, or stays null for a glyph without outline or pixels.
i32 msdf_glyph_generate(const MsdfGlyphSource* source, u32 code_point, f64 scale, MsdfGlyphWork* work, u8** out,
                        Allocator* alloc);
i32 msdf_glyph_fit(MsdfGlyphWork* work, f64 start_pixel_size);
void msdf_frame(MsdfGlyphWork* work, f64 pixels_per_em, f64 range_px);
// The field of `shape` into `bitmap` (4 channels): pixel centres map to font units through
// scale and translate; distances map lower..upper to 0..1. Signs and artefacts are corrected.
void msdf_generate_mtsdf(MsdfBitmap* bitmap, const MsdfShape* shape, f64 scale, MsdfVec2 translate, f64 lower,
                         f64 upper, Allocator* alloc);
void msdf_selector_init(MsdfMultiSelector* s, MsdfVec2 point);
void msdf_selector_reset(MsdfMultiSelector* s, MsdfVec2 point);
bool msdf_edge_relevant(const MsdfEdgeCache* cache, const MsdfChannelSelector* k, MsdfVec2 p);
void msdf_selector_add_edge(MsdfMultiSelector* s, MsdfEdgeCache* cache, const MsdfEdge* prev, const MsdfEdge* edge,
                            const MsdfEdge* next);
f64 msdf_channel_distance(const MsdfChannelSelector* k, MsdfVec2 p);
MsdfDistance4 msdf_selector_distance(const MsdfMultiSelector* s);
void msdf_selector_merge(MsdfMultiSelector* a, const MsdfMultiSelector* b);
MsdfDistance4 msdf_combine_contours(const MsdfMultiSelector* selectors, const i32* windings, u32 count, MsdfVec2 p);
void msdf_scanline(const MsdfShape* shape, f64 y, MsdfScanline* sl);
// Up to three crossings of the horizontal line at y: x and direction; returns their count.
i32 msdf_edge_scanline(const MsdfEdge* edge, f64 y, f64 xs[3], i32 dirs[3]);
i32 msdf_scanline_filled(const MsdfScanline* sl, f64 x);
void msdf_sign_correction(MsdfBitmap* bitmap, const MsdfShape* shape, f64 scale, MsdfVec2 translate, f64 lower,
                          f64 upper, Allocator* alloc);
u8 msdf_float_to_byte(f32 v);
f32 msdf_median(f32 a, f32 b, f32 c);

// ---- error correction ----

#define MSDF_PROTECTED 1u
#define MSDF_ERROR 2u

// Flattens texels whose channels would make false edges when interpolated; alpha is kept.
// `k` is the change of a channel value per font unit of distance.
void msdf_error_correction(MsdfBitmap* field, const MsdfShape* shape, f64 s, MsdfVec2 translate, f64 k,
                           Allocator* alloc);
void msdf_protect_corners(u8* stencil, const MsdfShape* shape, i32 width, i32 height, f64 s, MsdfVec2 translate);
void msdf_protect_edges(u8* stencil, const f32* field, i32 width, i32 height, i32 channels, f64 s, f64 k);
void msdf_find_errors(u8* stencil, const f32* field, i32 width, i32 height, i32 channels, f64 s, f64 k);
void msdf_apply_errors(const u8* stencil, f32* field, i32 width, i32 height, i32 channels);
u32 msdf_edge_between_texels(const f32* a, const f32* b);
void msdf_protect_extreme_channels(u8* stencil, const f32* texel, f32 median, u32 mask);
bool msdf_has_linear_artifact(f64 span, bool is_protected, f32 am, const f32* a, const f32* b);
bool msdf_has_diagonal_artifact(f64 span, bool is_protected, f32 am, const f32* a, const f32* b, const f32* c,
                                const f32* d);
i32 msdf_artifact_range_test(f64 at, f64 bt, f64 xt, f32 am, f32 bm, f32 xm, f64 span, bool is_protected);
f32 msdf_interpolated_median(const f32* a, const f32* b, f64 t);
