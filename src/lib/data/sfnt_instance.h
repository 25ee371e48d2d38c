// sfnt_instance.h: variable TrueType fonts made static: one face of a font with fvar axes and gvar
// variations is instanced at chosen axis values into a complete new sfnt file (outlines,
// advances, font-wide metrics and glyph positioning at that position; variation tables removed).
// Callers: font tooling and the engine's font code, any lane.
// Threads: no shared state; scratch comes from the calling thread's temporary arena (the second
// one when the caller's allocator works on the first), rewound before every return.
// Failures log "sfnt_instance: %" at ERROR in "lib" and return 0 with nothing allocated.
// Axis values outside an axis are clamped to it; tables whose offsets or counts run past the
// font are refused (core tables) or left out of the variation (avar, HVAR, MVAR, GDEF, GPOS).
// Never: reads outside the font bytes; writes outside the one output allocation; instances CFF2.
#pragma once

#include "lib/base.h"
#include "lib/memory.h"

struct SfntAxisValue {
    u32 tag;
    f32 value;  // in the axis's user units
};

// One face of the data: the offset of its table directory and its table count.
struct SfntFace {
    const u8* data;
    u32 length;
    u32 directory;
    u16 table_count;
};

struct FvarAxis {
    u32 tag;
    f32 minimum;
    f32 default_value;
    f32 maximum;
};

#define SFNT_MAX_AXES 16u

// 1 with the new font in *out (one allocation from `alloc`, alignment 16) and its size; 0 after
// logging why.
i32 sfnt_instance(const u8* bytes, u32 length, u32 face_index, const SfntAxisValue* values, u32 value_count,
                  Allocator* alloc, u8** out, u32* out_size);
// 1 and the axis's range when the face's fvar is readable and has the axis, else 0.
i32 sfnt_axis_info(const u8* bytes, u32 length, u32 face_index, u32 tag, f32* out_min, f32* out_default, f32* out_max);
// 1 when the face has an fvar table within the data.
i32 sfnt_is_variable(const u8* bytes, u32 length, u32 face_index);
// The OS/2 width class (1..9) nearest to a wdth percentage (ties to the lower class), and back
// (100 for a class outside 1..9).
u32 sfnt_width_class(f32 percent);
f32 sfnt_width_percent(u32 width_class);
// The sum of a table's big-endian 32-bit words modulo 2^32, the last word padded with zeros.
u32 sfnt_table_checksum(const u8* data, u32 length);

// Building blocks, exposed for tests.
bool sfnt_open_face(SfntFace* face, const u8* bytes, u32 length, u32 face_index);
// A table of the face: false when absent or running past the data.
bool sfnt_find_table(const SfntFace* face, u32 tag, const u8** out, u32* out_length);
// The axes of a readable fvar (at most SFNT_MAX_AXES): their count, 0 when malformed or absent.
u32 sfnt_read_fvar(const SfntFace* face, FvarAxis* axes);
// Normalized F2DOT14 coordinates for the requested values, avar applied when it fits.
void sfnt_normalize_axes(const SfntFace* face, const FvarAxis* axes, u32 axis_count, const SfntAxisValue* values,
                         u32 value_count, i32* out_coords);
