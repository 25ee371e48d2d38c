// net_field_message.cpp: the bits of field messages: layout block, part headers, samples and deltas.
#include <string.h>

#include "engine/netcode/net_field.h"
#include "engine/netcode/net_time.h"

// Writes and reads the bits of field messages. Nothing in the stream labels its fields, so each
// reader must take them in its writer's order and widths. A message is opened with a header and an
// empty part count, parts are appended, and closing flushes the writer and fills in the count.
// Samples travel either whole, relative to a reference cell, or as corrections to what
// net_field_predict_cells extrapolates from a held sample. Cell and velocity differences wrap in
// 32 bits on both sides, so extreme values cancel out instead of overflowing.
static inline u32 net_field_low_mask(u32 bits) {
    // Shifting a 32-bit value by 32 is undefined, so full width is handled apart.
    return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
}

void net_field_write_f32(BitWriter* w, f32 v) {
    u32 u;
    // The bit pattern is copied, not converted, so the reader gets exactly the same float and
    // derives the same grid from it.
    memcpy(&u, &v, 4);
    bit_writer_write_u32(w, u, 32);
}

f32 net_field_read_f32(BitReader* r) {
    u32 u = bit_reader_read_u32(r, 32);
    f32 v;
    memcpy(&v, &u, 4);
    return v;
}

// Carries just what the reader needs to rebuild the grids; tolerances and reach stay behind. The
// shifts and cell widths have 5 bits each, so they hold 0 to 31. A change here needs the same
// change in net_field_read_layout_block.
void net_field_write_layout(BitWriter* w, const NetFieldLayout* l) {
    for (u32 a = 0; a < 3; a++) net_field_write_f32(w, l->min[a]);
    net_field_write_f32(w, l->fine_cell);
    net_field_write_f32(w, l->coarse_cell);
    net_field_write_f32(w, l->tile_size);
    bit_writer_write_u32(w, l->far_chains, 32);
    bit_writer_write_u32(w, l->fine_units, 32);
    bit_writer_write_u32(w, l->tiles_x, 16);
    bit_writer_write_u32(w, l->tiles_z, 16);
    bit_writer_write_u32(w, l->tile_period, 16);
    bit_writer_write_u32(w, l->far_period, 16);
    bit_writer_write_u32(w, l->fine.shift, 5);
    bit_writer_write_u32(w, l->coarse.shift, 5);
    bit_writer_write_u32(w, l->coarse_x_bits, 5);
    bit_writer_write_u32(w, l->coarse_z_bits, 5);
    bit_writer_write_u32(w, l->fine_bits, 5);
    bit_writer_write_u32(w, l->fine_margin, 16);
}

// Derived fields stay zero, and nothing is range-checked here. Both are the work of
// net_field_layout_complete, which has to run before the layout is used.
void net_field_read_layout_block(BitReader* r, NetFieldLayout* l) {
    memset(l, 0, sizeof *l);
    for (u32 a = 0; a < 3; a++) l->min[a] = net_field_read_f32(r);
    l->fine_cell = net_field_read_f32(r);
    l->coarse_cell = net_field_read_f32(r);
    l->tile_size = net_field_read_f32(r);
    l->far_chains = bit_reader_read_u32(r, 32);
    l->fine_units = bit_reader_read_u32(r, 32);
    l->tiles_x = bit_reader_read_u32(r, 16);
    l->tiles_z = bit_reader_read_u32(r, 16);
    l->tile_period = bit_reader_read_u32(r, 16);
    l->far_period = bit_reader_read_u32(r, 16);
    l->fine.shift = bit_reader_read_u32(r, 5);
    l->coarse.shift = bit_reader_read_u32(r, 5);
    l->coarse_x_bits = bit_reader_read_u32(r, 5);
    l->coarse_z_bits = bit_reader_read_u32(r, 5);
    l->fine_bits = bit_reader_read_u32(r, 5);
    l->fine_margin = bit_reader_read_u32(r, 16);
}

static void net_field_pad(BitWriter* w) {
    // 13 bits written need 3 more. The outer mask turns the 8 of an already aligned writer into 0.
    u32 n = (8 - (bit_writer_bits(w) & 7)) & 7;
    if (n) bit_writer_write_u32(w, 0, n);
}

// The chain is written as a difference from the previous part's, so parts must be read in the
// order written and previous_chain must start equal on both sides. The closing pad puts the
// payload on a byte boundary.
void net_field_write_part_header(BitWriter* w, const NetFieldPartHeader* h, u32* previous_chain) {
    bit_writer_write_u32(w, h->kind, 2);
    // Tick parts belong to no chain and leave previous_chain as it was.
    if (h->kind != NET_FIELD_PART_TICKS) {
        net_write_delta_v1(w, *previous_chain, h->chain);
        *previous_chain = h->chain;
    }
    net_write_v1(w, h->age);
    if (h->kind == NET_FIELD_PART_DELTA) net_write_v1(w, h->base_age);
    bit_writer_write_u32(w, h->fragmented ? 1 : 0, 1);
    if (h->fragmented) {
        net_write_v1(w, h->index);
        net_write_v1(w, h->count);
        net_write_v1(w, h->total_bits);
    }
    net_write_v1(w, h->bits);
    net_field_pad(w);
}

void net_field_read_part_header(BitReader* r, NetFieldPartHeader* h, u32* previous_chain) {
    memset(h, 0, sizeof *h);
    h->kind = bit_reader_read_u32(r, 2);
    // For other kinds the chain stays 0 and previous_chain is untouched.
    if (h->kind == NET_FIELD_PART_DELTA || h->kind == NET_FIELD_PART_FULL) {
        h->chain = *previous_chain + (u32)unzigzag32(net_value_read_v1(r));
        *previous_chain = h->chain;
    }
    h->age = net_value_read_v1(r);
    if (h->kind == NET_FIELD_PART_DELTA) h->base_age = net_value_read_v1(r);
    h->fragmented = bit_reader_read_u32(r, 1);
    if (h->fragmented) {
        h->index = net_value_read_v1(r);
        h->count = net_value_read_v1(r);
        h->total_bits = net_value_read_v1(r);
    }
    h->bits = net_value_read_v1(r);
    // Skips the same padding the writer added, so the reader stands at the payload's first byte.
    bit_reader_skip(r, (8 - (bit_reader_bits_read(r) & 7)) & 7);
}

// Without code tables, or for a class beyond them, the result is null and is passed on as such.
// Writer and reader need the same class for a value, or the bits after it are misread.
const NetCodeClass* net_field_class(const NetCodes* codes, u32 cls) {
    return codes && cls < NET_CODES_FIELD_SLOTS ? codes->global_slots2[cls] : nullptr;
}

static void net_field_put(BitWriter* w, const NetCodes* codes, u32 cls, i32 v) {
    net_write_signed(w, net_field_class(codes, cls), v);
}

static i32 net_field_get(BitReader* r, const NetCodes* codes, u32 cls) {
    return unzigzag32(net_value_read(r, net_field_class(codes, cls)));
}

// x and z go out as fixed-width offsets from ref, y as a signed difference. With ref -33, cell 5
// is written as 38. Offsets outside 0 to 2^bits - 1 are cut off, so callers clamp the cell or
// check the window first.
void net_field_write_cells(BitWriter* w, const NetCodes* codes, const NetFieldSample* s, const i32 ref[3], u32 bx,
                           u32 bz) {
    bit_writer_write_u32(w, ((u32)s->cell[0] - (u32)ref[0]) & net_field_low_mask(bx), bx);
    bit_writer_write_u32(w, ((u32)s->cell[2] - (u32)ref[2]) & net_field_low_mask(bz), bz);
    net_field_put(w, codes, NET_FIELD_CLASS_CELL_Y, (i32)((u32)s->cell[1] - (u32)ref[1]));
}

void net_field_write_velocity(BitWriter* w, const NetCodes* codes, const NetFieldSample* s, u32 part_tick) {
    net_field_put(w, codes, NET_FIELD_CLASS_VEL_X, s->velocity[0]);
    net_field_put(w, codes, NET_FIELD_CLASS_VEL_Z, s->velocity[2]);
    // Vertical speed costs a single bit while it is zero.
    bit_writer_write_u32(w, s->velocity[1] != 0, 1);
    if (s->velocity[1]) net_field_put(w, codes, NET_FIELD_CLASS_VEL_Y, s->velocity[1]);
    // A still sample stands in the same place whatever its age, so the age is left out. The reader
    // repeats the test on the velocity it has decoded, which is why the velocity comes first.
    if (!net_field_sample_still(s))
        net_write_value(w, net_field_class(codes, NET_FIELD_CLASS_AGE), (u32)net_tick_distance(part_tick, s->tick));
}

void net_field_write_sample(BitWriter* w, const NetCodes* codes, const NetFieldSample* s, u32 part_tick,
                            const i32 ref[3], u32 bx, u32 bz) {
    net_field_write_cells(w, codes, s, ref, bx, bz);
    net_field_write_velocity(w, codes, s, part_tick);
}

NetFieldSample net_field_read_sample(BitReader* r, const NetCodes* codes, u32 part_tick, const i32 ref[3], u32 bx,
                                     u32 bz) {
    NetFieldSample s;
    // The width is capped at 32 because that is the most a single read can return.
    s.cell[0] = (i32)((u32)ref[0] + bit_reader_read_u32(r, bx > 32 ? 32 : bx));
    s.cell[2] = (i32)((u32)ref[2] + bit_reader_read_u32(r, bz > 32 ? 32 : bz));
    s.cell[1] = (i32)((u32)ref[1] + (u32)net_field_get(r, codes, NET_FIELD_CLASS_CELL_Y));
    s.velocity[0] = net_field_get(r, codes, NET_FIELD_CLASS_VEL_X);
    s.velocity[2] = net_field_get(r, codes, NET_FIELD_CLASS_VEL_Z);
    s.velocity[1] = bit_reader_read_u32(r, 1) ? net_field_get(r, codes, NET_FIELD_CLASS_VEL_Y) : 0;
    // A still sample takes the part's tick, which may be later than the tick the sender holds for
    // it; its position is not affected.
    s.tick = part_tick;
    if (!net_field_sample_still(&s))
        s.tick = net_tick_sub(part_tick, net_value_read(r, net_field_class(codes, NET_FIELD_CLASS_AGE)));
    return s;
}

// Writes the error of the extrapolation, which is small when the motion held. From cell 100 with
// velocity 512 and shift 8, 10 ticks predict cell 120, so an actual 121 writes 1. No tick is
// written: next->tick must be the part's tick.
void net_field_write_sample_delta(BitWriter* w, const NetCodes* codes, const NetFieldSample* prev,
                                  const NetFieldSample* next, u32 shift) {
    i32 p[3];
    net_field_predict_cells(prev, next->tick, shift, p);
    auto d = [](i32 a, i32 b) { return (i32)((u32)a - (u32)b); };
    net_field_put(w, codes, NET_FIELD_CLASS_FIX_X, d(next->cell[0], p[0]));
    net_field_put(w, codes, NET_FIELD_CLASS_FIX_Z, d(next->cell[2], p[2]));
    net_field_put(w, codes, NET_FIELD_CLASS_DVEL_X, d(next->velocity[0], prev->velocity[0]));
    net_field_put(w, codes, NET_FIELD_CLASS_DVEL_Z, d(next->velocity[2], prev->velocity[2]));
    i32 fy = d(next->cell[1], p[1]), vy = d(next->velocity[1], prev->velocity[1]);
    // One bit covers both vertical values in the common case that neither needs a correction.
    bit_writer_write_u32(w, fy || vy, 1);
    if (fy || vy) {
        net_field_put(w, codes, NET_FIELD_CLASS_FIX_Y, fy);
        net_field_put(w, codes, NET_FIELD_CLASS_DVEL_Y, vy);
    }
}

NetFieldSample net_field_read_sample_delta(BitReader* r, const NetCodes* codes, const NetFieldSample* prev,
                                           u32 part_tick, u32 shift) {
    i32 p[3];
    // Predicts from the same held sample, tick and shift as the writer; a difference in any of
    // them would shift the result without an error.
    net_field_predict_cells(prev, part_tick, shift, p);
    auto add = [](i32 a, i32 b) { return (i32)((u32)a + (u32)b); };
    NetFieldSample s;
    s.cell[0] = add(p[0], net_field_get(r, codes, NET_FIELD_CLASS_FIX_X));
    s.cell[2] = add(p[2], net_field_get(r, codes, NET_FIELD_CLASS_FIX_Z));
    s.velocity[0] = add(prev->velocity[0], net_field_get(r, codes, NET_FIELD_CLASS_DVEL_X));
    s.velocity[2] = add(prev->velocity[2], net_field_get(r, codes, NET_FIELD_CLASS_DVEL_Z));
    // Without a vertical correction, the predicted height and the old vertical speed stand.
    s.cell[1] = p[1];
    s.velocity[1] = prev->velocity[1];
    if (bit_reader_read_u32(r, 1)) {
        s.cell[1] = add(p[1], net_field_get(r, codes, NET_FIELD_CLASS_FIX_Y));
        s.velocity[1] = add(prev->velocity[1], net_field_get(r, codes, NET_FIELD_CLASS_DVEL_Y));
    }
    s.tick = part_tick;
    return s;
}

// Tiles are numbered along z first: with tiles_z 4, tile 6 is column 1, row 2. With 512 units and
// a margin of 33, its origin is cell 479 in x and 991 in z. The margin puts tile 0 at -33, reached
// by unsigned wrap and the cast. A zero tiles_z is taken as 1 to avoid dividing by zero.
void net_field_tile_origin(const NetFieldLayout* l, u32 tile, i32 out[3]) {
    u32 tz = l->tiles_z ? l->tiles_z : 1;
    u32 ix = tile / tz, iz = tile % tz;
    out[0] = (i32)(l->fine_units * ix - l->fine_margin);
    out[1] = 0;
    out[2] = (i32)(l->fine_units * iz - l->fine_margin);
}

// ---- Messages ----

u32 net_field_message_open(BitWriter* w, u32 sequence, u32 tick, const NetFieldLayout* layout) {
    bit_writer_write_u32(w, 6, 8);
    bit_writer_write_u32(w, sequence, 32);
    bit_writer_write_u32(w, tick, 32);
    bit_writer_write_u32(w, layout != nullptr, 1);
    if (layout) net_field_write_layout(w, layout);
    net_field_pad(w);
    // The padding makes this division exact. The returned byte offset is where
    // net_field_message_close later writes the part count.
    u32 at = bit_writer_bits(w) / 8;
    bit_writer_write_u32(w, 0, 16);
    return at;
}

// h->bits must be the payload's size in bits, since it decides how many bytes are copied.
void net_field_message_part(BitWriter* w, const NetFieldPartHeader* h, u32* previous_chain, const u8* payload) {
    net_field_write_part_header(w, h, previous_chain);
    bit_writer_write_bytes(w, payload, (h->bits + 7) / 8);
}

u32 net_field_message_close(BitWriter* w, u8* buffer, u32 count_offset, u32 parts) {
    // Flushing comes first so that the zero count has reached the buffer before it is overwritten;
    // a later flush could put the zeros back. A flush result of 0 ends the message without
    // touching the buffer.
    u32 n = bit_writer_flush(w);
    if (!n) return 0;
    // The count is stored low byte first: 300 parts give 44, then 1.
    buffer[count_offset] = (u8)parts;
    buffer[count_offset + 1] = (u8)(parts >> 8);
    return n;
}
