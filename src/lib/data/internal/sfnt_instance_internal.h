// sfnt_instance_internal.h: what the variable-font instancer's sources share: the per-glyph
// records, gvar reading, the glyph encoder and the positioning and metrics adjustments.
// Callers: sfnt_instance.cpp, sfnt_instance_glyf.cpp and sfnt_instance_gpos.cpp only.
// Threads: the calling thread's scratch arena only.
// Never: reads outside the views given.
#pragma once

#include "lib/data/sfnt_instance.h"
#include "lib/sfnt_variation.h"

#define SFNT_ARG_WORDS 0x0001u
#define SFNT_ARGS_XY 0x0002u
#define SFNT_HAVE_SCALE 0x0008u
#define SFNT_MORE_COMPONENTS 0x0020u
#define SFNT_HAVE_XY_SCALE 0x0040u
#define SFNT_HAVE_2X2 0x0080u
#define SFNT_HAVE_INSTRUCTIONS 0x0100u
#define SFNT_SCALED_OFFSET 0x0800u

struct InstComponent {
    u16 flags;
    u16 glyph;
    i32 arg1, arg2;  // offsets (x, y) or point numbers
    f32 xx, xy, yx, yy;
};

struct InstGlyph {
    i16 contours;  // numberOfContours; 0 with no points for an empty glyph
    i16 source_bounds[4];
    u16* end_points;
    u8* flags;
    i32* x;  // new coordinates once varied
    i32* y;
    u32 points;
    InstComponent* components;
    u32 component_count;
    f32 pp1;  // new left phantom x
    i16 advance;
    i16 bounds[4];
    u32 bounds_done;
    u32 empty;
};

struct InstGvar {
    const u8* data;
    u32 length;
    u32 axis_count;
    u32 shared_count;
    u32 shared_at;
    u32 glyph_count;
    u32 long_offsets;
    u32 array_at;  // glyphVariationDataArrayOffset
};

// The most scratch glyph_parse and gvar_apply_glyph take for one glyph's bytes (0 for bytes they
// refuse or an empty glyph), its parsed records included.
u64 glyph_scratch_bound(const u8* p, u32 length);
// Parses one glyph's bytes (empty for a zero range); false for a malformed glyph.
bool glyph_parse(const u8* p, u32 length, InstGlyph* g, Arena* scratch);
// Adds the deltas of glyph `glyph` (P points plus 4 phantoms) at `coords` into dx, dy; false for
// malformed variation data.
bool gvar_apply_glyph(const InstGvar* gvar, u32 glyph, const InstGlyph* g, u32 point_count, const i32* coords, f32* dx,
                      f32* dy, Arena* scratch);
// The points and component placements all glyph_bounds calls of one font may visit together.
#define SFNT_BOUNDS_BUDGET (1ull << 26)
// Bounds of glyph g (components walked to a depth of 8, those placed by point matching laid onto
// their points), stored in the record once; the walk's points and placements come off *budget.
// 1 when done, -1 for a composite that contains itself, 0 when the budget ran out.
i32 glyph_bounds(InstGlyph* glyphs, u32 count, u32 g, u64* budget);
// Encodes glyph g into out (capacity bytes); the bytes written (a multiple of 4), or -1 when
// they do not fit.
i64 glyph_encode(const InstGlyph* g, u8* out, u64 capacity);
f64 round_half_away(f64 v);
// Rounded half away from zero, then clamped to the type.
i16 clamp_i16(f64 v);
i32 round_i32(f64 v);

// Adjusts the value records and anchors of a GPOS copy through GDEF's variation store.
void gpos_apply_lookups(u8* gpos, u32 length, const SfntItemStore* store, const i32* coords, u32 axis_count);
// Applies MVAR's records to the OS/2, hhea and post copies (null when absent).
void mvar_apply(const u8* mvar, u32 length, u8* os2, u32 os2_length, u8* hhea, u32 hhea_length, u8* post,
                u32 post_length, const i32* coords, u32 axis_count);
