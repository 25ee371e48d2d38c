// The splat import pipeline end to end: real PLY and SPZ files in a temporary folder, stepped over
// real lanes, with the decode cache in the user folder.
#include "engine/rendering/splat_import.h"

#include <gtest/gtest.h>
#include <math.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "engine/rendering/splat_test_util.h"
#include "os/os_file.h"
#include "support/test_log_capture.h"

namespace {

using splat_test::ImportResult;
using splat_test::run_import;
using splat_test::SplatDir;

// The path is copied into a std::string before the arena behind its allocator is destroyed, so the
// result outlives the arena.
std::string cache_file(const std::string& source) {
    Arena* arena = ARENA_CREATE(QV_MB(1), 0);
    Allocator a;
    arena_allocator(&a, arena);
    std::string out = splat_cache_path(source.c_str(), &a);
    arena_destroy(arena);
    return out;
}

// A file that cannot be opened reads as an empty string, just like an empty file, so callers must
// compare the size or contents to notice it.
std::string read_all(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

// Code 0 gives lo and the all-ones code gives hi; with 11 bits, 2047 decodes to hi. When lo equals
// hi, any code gives that one value. bits must stay below 32 for the shift to be defined.
f32 decode_unorm(u32 q, u32 bits, f32 lo, f32 hi) {
    return lo + (f32)q / (f32)((1u << bits) - 1) * (hi - lo);
}

TEST(SplatImport, ply_packs_every_splat_within_its_quantisation_bounds) {
    SplatDir dir;
    // The 15 rest values lie between the 9 that degree 1 needs and the 24 of degree 2, so the
    // import settles on degree 1 and uses the first nine.
    auto splats = splat_test::make_cloud(5000, 21, 15);
    std::string path = dir.file("room.ply");
    splat_test::write_bytes(path, splat_test::ply_bytes(splats, 15));
    ImportResult r = run_import(path, SPLAT_SRC_PLY, 3);
    ASSERT_EQ(r.result, 1u);
    ASSERT_EQ(r.count, 5000u);
    EXPECT_EQ(r.sh_degree, 1u);
    SplatPayloadLayout l = splat_payload_layout(5000, 1);
    ASSERT_EQ(r.payload.size(), l.payload_size);
    // The payload opens with one LOD range per block. Block 1 starts at record 4096, which is
    // chunk 4096 / 256 = 16, and counts 5000 - 4096 = 904 real splats, without the filler.
    const SplatLodRange* ranges = (const SplatLodRange*)r.payload.data();
    EXPECT_EQ(ranges[1].record_base, 4096u);
    EXPECT_EQ(ranges[1].chunk_base, 16u);
    EXPECT_EQ(ranges[1].count, 904u);
    const SplatChunkHeader* chunks = (const SplatChunkHeader*)(r.payload.data() + l.chunk_offset);
    const SplatPackedRecord* records = (const SplatPackedRecord*)(r.payload.data() + l.record_offset);
    const u8* sh = (const u8*)r.payload.data() + l.sh_offset;
    f32 sign[45];
    splat_sh_sign_table_init(sign, r.sh_degree);
    // The loop runs to the padded count, 20 chunks or 5120 records, so the 120 filler records are
    // checked too.
    for (u32 i = 0; i < l.padded_count; i++) {
        const SplatChunkHeader& h = chunks[i / 256];
        // order maps an output position to its source index. Filler positions from 5000 on are
        // compared with the last real splat, whose geometry they repeat.
        const splat_test::Splat& s = splats[r.order[i < 5000 ? i : 4999]];
        const SplatPackedRecord& rec = records[i];
        // The import negates y and z, so the expected position is the source turned half a circle
        // about the x axis.
        f32 want[3] = {s.pos[0], -s.pos[1], -s.pos[2]};
        // x and y share one word, x in the low half. z takes the low half of the next word and
        // opacity its high half.
        u32 q[3] = {rec.packed_pos_xy & 0xFFFF, rec.packed_pos_xy >> 16, rec.packed_pos_z_alpha & 0xFFFF};
        for (u32 k = 0; k < 3; k++) {
            ASSERT_GE(want[k], h.pos_min[k]);
            ASSERT_LE(want[k], h.pos_max[k]);
            // The tolerance is one full step of the chunk's range on that axis, plus a little for
            // float error in decoding.
            ASSERT_NEAR(decode_unorm(q[k], 16, h.pos_min[k], h.pos_max[k]), want[k],
                        (h.pos_max[k] - h.pos_min[k]) / 65535.0f + 1e-5f);
        }
        // The log-scales are packed into one 32-bit word as 11, 10 and 11 bits, starting at bits
        // 0, 11 and 21. The y axis therefore has the coarser step, which is why the tolerance
        // below depends on the axis.
        u32 sq[3] = {rec.packed_scale & 0x7FF, (rec.packed_scale >> 11) & 0x3FF, rec.packed_scale >> 21};
        u32 sbits[3] = {11, 10, 11};
        for (u32 k = 0; k < 3; k++)
            ASSERT_NEAR(decode_unorm(sq[k], sbits[k], h.log_scale_min[k], h.log_scale_max[k]), s.scale[k],
                        (h.log_scale_max[k] - h.log_scale_min[k]) / (f32)((1u << sbits[k]) - 1) + 1e-5f);
        // The source stores opacity as a logit, so the packed value is compared with its sigmoid.
        // Filler must be exactly 0: it repeats real geometry and would otherwise draw the last
        // splat again.
        f32 opacity = (f32)(rec.packed_pos_z_alpha >> 16) / 65535.0f;
        if (i < 5000)
            ASSERT_NEAR(opacity, 1.0f / (1.0f + expf(-s.opacity)), 1.0f / 65535.0f);
        else
            ASSERT_EQ(opacity, 0.0f) << "filler records are transparent";
        // 0.2820948 is the constant spherical harmonic basis value; multiplying by it and adding
        // 0.5 turns the first DC coefficient into a base colour.
        f32 colour = s.dc[0] * 0.2820948f + 0.5f;
        ASSERT_EQ(rec.packed_dc_rg & 0xFFFF, splat_half(colour));
        // An SH record is 48 bytes at any degree above 0. Degree 1 fills nine of them and the rest
        // hold 128, the code for zero.
        for (u32 c = 0; c < 48; c++) ASSERT_EQ(sh[(u64)i * 48 + c], c < 9 ? splat_sh_byte(s.rest[c] * sign[c]) : 128);
    }
}

// A file's f_rest values hold each colour channel's coefficients in turn, (degree + 1)^2 - 1 of
// them. Imported with y and z negated, a coefficient changes sign when its basis function is odd in
// y and z together: the same for every channel, whatever the degree's stride.
TEST(SplatImport, sh_coefficients_take_their_basis_sign_in_every_channel_of_every_degree) {
    // Basis functions past the constant term, in the stored order: y, z, x, xy, yz, 3zz-1, xz,
    // xx-yy, y(3xx-yy), xyz, y(5zz-1), z(5zz-3), x(5zz-1), z(xx-yy), x(xx-3yy).
    static const bool flipped[15] = {true, true,  false, true, false, false, true, false,
                                     true, false, true,  true, false, true,  false};
    struct Case {
        u32 rest_count;
        u32 degree;
    } cases[] = {{9, 1}, {24, 2}, {45, 3}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.degree);
        SplatDir dir;
        auto splats = splat_test::make_cloud(40, 5, k.rest_count);
        // With every coefficient at 0.5, the sign is all that can differ between used bytes, so a
        // mismatch points straight at the sign table.
        for (splat_test::Splat& s : splats) s.rest.assign(k.rest_count, 0.5f);
        std::string path = dir.file("sh.ply");
        splat_test::write_bytes(path, splat_test::ply_bytes(splats, k.rest_count));
        ImportResult r = run_import(path, SPLAT_SRC_PLY, 2);
        ASSERT_EQ(r.result, 1u);
        ASSERT_EQ(r.sh_degree, k.degree);
        SplatPayloadLayout l = splat_payload_layout(40, k.degree);
        ASSERT_EQ(r.payload.size(), l.payload_size);
        const u8* sh = (const u8*)r.payload.data() + l.sh_offset;
        // This is the length of one channel's run: 3, 8 or 15. Taking b modulo it finds the basis
        // function in any channel; at degree 2, byte 9 is the second coefficient of the second
        // channel, z, which flips.
        const u32 per_channel = k.rest_count / 3;
        for (u32 i = 0; i < 40; i++)
            for (u32 b = 0; b < SPLAT_SH_RECORD_SIZE; b++) {
                u8 want = b >= k.rest_count ? 128 : splat_sh_byte(flipped[b % per_channel] ? -0.5f : 0.5f);
                ASSERT_EQ(sh[(u64)i * SPLAT_SH_RECORD_SIZE + b], want) << "splat " << i << " byte " << b;
            }
    }
}

// Chunk ranges are the scale for all 256 records in a chunk, so one infinity let into a range
// would ruin the decoding of its neighbours. Four splats are damaged, covering both signs in
// position and in log-scale.
TEST(SplatImport, an_infinite_value_leaves_the_rest_of_its_chunk_decodable) {
    SplatDir dir;
    auto splats = splat_test::make_cloud(600, 13);
    struct Bad {
        u32 splat;
        u32 field;  // 0 position, 1 log-scale
        u32 axis;
        f32 value;
    } bad[] = {{3, 0, 0, INFINITY}, {40, 0, 1, -INFINITY}, {77, 1, 2, INFINITY}, {300, 1, 0, -INFINITY}};
    // The field number picks the array and the axis picks the element, so each entry damages a
    // single component and leaves the splat's other values finite.
    for (const Bad& b : bad) (b.field ? splats[b.splat].scale : splats[b.splat].pos)[b.axis] = b.value;
    std::string path = dir.file("inf.ply");
    splat_test::write_bytes(path, splat_test::ply_bytes(splats, 0));
    ImportResult r = run_import(path, SPLAT_SRC_PLY, 2);
    ASSERT_EQ(r.result, 1u);
    SplatPayloadLayout l = splat_payload_layout(600, 0);
    const SplatChunkHeader* chunks = (const SplatChunkHeader*)(r.payload.data() + l.chunk_offset);
    const SplatPackedRecord* records = (const SplatPackedRecord*)(r.payload.data() + l.record_offset);
    // Every finite splat decodes to itself through its chunk's ranges, as a reader of the record does.
    u32 checked = 0;
    for (u32 i = 0; i < 600; i++) {
        // Sorting moves splats between chunks, so the damaged ones are recognised through their
        // source index, not by their place in the payload.
        const splat_test::Splat& s = splats[r.order[i]];
        bool finite = true;
        for (u32 k = 0; k < 3; k++) finite = finite && isfinite(s.pos[k]) && isfinite(s.scale[k]);
        // The damaged splats themselves have no meaningful decoded value, so only their neighbours
        // are compared.
        if (!finite) continue;
        const SplatChunkHeader& h = chunks[i / 256];
        const SplatPackedRecord& rec = records[i];
        f32 want[3] = {s.pos[0], -s.pos[1], -s.pos[2]};
        u32 q[3] = {rec.packed_pos_xy & 0xFFFF, rec.packed_pos_xy >> 16, rec.packed_pos_z_alpha & 0xFFFF};
        u32 sq[3] = {rec.packed_scale & 0x7FF, (rec.packed_scale >> 11) & 0x3FF, rec.packed_scale >> 21};
        const u32 sbits[3] = {11, 10, 11};
        for (u32 k = 0; k < 3; k++) {
            // The bound is a fixed number here, not one taken from the header: a tolerance built
            // from an infinite range would accept anything.
            ASSERT_NEAR(decode_unorm(q[k], 16, h.pos_min[k], h.pos_max[k]), want[k], 1e-3f) << "record " << i;
            ASSERT_NEAR(decode_unorm(sq[k], sbits[k], h.log_scale_min[k], h.log_scale_max[k]), s.scale[k], 1e-2f)
                << "record " << i;
        }
        checked++;
    }
    // 600 splats less the four damaged ones. The count guards against the loop passing because it
    // skipped too much.
    EXPECT_EQ(checked, 596u);
}

TEST(SplatImport, infinite_splats_stay_out_of_the_scene_bounds_and_orientation) {
    SplatDir dir;
    auto splats = splat_test::make_cloud(6000, 31, 0, 2500);
    // The box starts inverted, so the first value on each axis replaces both ends. It is gathered
    // before any splat is damaged.
    f32 lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (const splat_test::Splat& s : splats)
        for (u32 k = 0; k < 3; k++) {
            // k is 0 for x, which keeps its sign; y and z are negated to match the imported axes.
            f32 v = k ? -s.pos[k] : s.pos[k];
            lo[k] = fminf(lo[k], v), hi[k] = fmaxf(hi[k], v);
        }
    // Far above the floor (stored y is negated) and far to one side.
    splats[10].pos[1] = -INFINITY;
    // This splat is infinite in x but has an ordinary y of -1, so its position is only partly
    // unusable.
    splats[4000].pos[0] = INFINITY;
    splats[4000].pos[1] = -1.0f;
    std::string path = dir.file("inf_scene.ply");
    splat_test::write_bytes(path, splat_test::ply_bytes(splats, 0));
    ImportResult r = run_import(path, SPLAT_SRC_PLY, 3);
    ASSERT_EQ(r.result, 1u);
    for (u32 k = 0; k < 3; k++) {
        // The bounds are held inside the undamaged box instead of equal to it, because the two
        // damaged splats may have set one of its sides.
        EXPECT_GE(r.bounds_min[k], lo[k]) << k;
        EXPECT_LE(r.bounds_max[k], hi[k]) << k;
        // A lower limit on the extent rules out bounds that pass the two checks above by being
        // collapsed or empty.
        EXPECT_GT(r.bounds_max[k] - r.bounds_min[k], 5.0f) << k;
    }
    const SplatOrientation& o = r.orientation;
    // The absolute value accepts either direction along y; what matters is that the infinite
    // splats did not tilt the plane.
    EXPECT_NEAR(fabsf(o.up[1]), 1.0f, 1e-3f);
    EXPECT_GT(o.confidence, 0.3f);
    EXPECT_GT(o.spread, 0.0f);
    EXPECT_EQ(o.forward_valid, 1u);
}

// With one splat the chunk's minimum and maximum coincide, so position and scale ranges have no
// width and their codes must be 0, not the result of a division by zero.
TEST(SplatImport, one_splat_fills_its_chunk_with_transparent_copies) {
    SplatDir dir;
    auto splats = splat_test::make_cloud(1, 3);
    std::string path = dir.file("one.ply");
    splat_test::write_bytes(path, splat_test::ply_bytes(splats, 0));
    ImportResult r = run_import(path, SPLAT_SRC_PLY, 2);
    ASSERT_EQ(r.result, 1u);
    SplatPayloadLayout l = splat_payload_layout(1, 0);
    const SplatPackedRecord* rec = (const SplatPackedRecord*)(r.payload.data() + l.record_offset);
    for (u32 i = 0; i < 256; i++) {
        EXPECT_EQ(rec[i].packed_pos_xy, 0u);
        EXPECT_EQ(rec[i].packed_pos_z_alpha & 0xFFFF, 0u);
        EXPECT_EQ(rec[i].packed_scale, 0u);
        EXPECT_EQ(rec[i].packed_rotation, rec[0].packed_rotation);
        if (i) {
            // Here the whole word is zero, so the opacity in the high half is zero as well. Record
            // 0 is left out because it is the real splat and must stay visible.
            EXPECT_EQ(rec[i].packed_pos_z_alpha, 0u);
        }
    }
    EXPECT_NE(rec[0].packed_pos_z_alpha >> 16, 0u);
    EXPECT_EQ(r.orientation.confidence, 0.0f) << "fewer than 64 splats leave the orientation zero";
}

// Splitting the work over lanes must not alter a single byte. 40000 splats span ten blocks, which
// gives eight lanes real work to share.
TEST(SplatImport, lanes_do_not_change_payload_order_or_orientation) {
    SplatDir dir;
    auto splats = splat_test::make_cloud(40000, 9, 24, 15000);
    // Two splats at one quantised position keep their source order.
    splats[7] = splats[5];
    std::string ply = dir.file("floor.ply");
    splat_test::write_bytes(ply, splat_test::ply_bytes(splats, 24));
    ImportResult one = run_import(ply, SPLAT_SRC_PLY, 1);
    ASSERT_EQ(one.result, 1u);
    ::unlink(cache_file(ply).c_str());
    // The cache from the first run was just removed; otherwise this run would stream that result
    // back and the comparison would prove nothing. The loaded_from_cache check confirms that it
    // decoded.
    ImportResult eight = run_import(ply, SPLAT_SRC_PLY, 8);
    ASSERT_EQ(eight.result, 1u);
    EXPECT_EQ(eight.loaded_from_cache, 0u);
    EXPECT_TRUE(one.payload == eight.payload);
    EXPECT_TRUE(one.decoded == eight.decoded);
    EXPECT_EQ(one.order, eight.order);
    // Comparing the raw bytes demands identical floats, so even a different order of summation
    // between lanes would show.
    EXPECT_EQ(memcmp(&one.orientation, &eight.orientation, sizeof one.orientation), 0);
    // These become the output positions of source splats 5 and 7, which are copies of each other.
    // A sort that was not stable could swap them.
    u32 at5 = 0, at7 = 0;
    for (u32 i = 0; i < one.order.size(); i++) {
        if (one.order[i] == 5) at5 = i;
        if (one.order[i] == 7) at7 = i;
    }
    EXPECT_LT(at5, at7);
    // The floor (stored y = 0, imported y = 0 with the rest below it after the flip) is found.
    const SplatOrientation& o = one.orientation;
    EXPECT_NEAR(fabsf(o.up[1]), 1.0f, 1e-3f);
    EXPECT_NEAR(o.plane_offset, 0.0f, 0.05f);
    EXPECT_GT(o.confidence, 0.3f);
    EXPECT_GT(o.spread, 0.0f);
    EXPECT_EQ(o.forward_valid, 1u);
    // The forward vector must have unit length and, by the next check, be perpendicular to up, so
    // the two can serve as axes of one frame.
    EXPECT_NEAR(o.forward[0] * o.forward[0] + o.forward[1] * o.forward[1] + o.forward[2] * o.forward[2], 1.0f, 1e-4f);
    EXPECT_NEAR(o.forward[0] * o.up[0] + o.forward[1] * o.up[1] + o.forward[2] * o.up[2], 0.0f, 1e-4f);
    // The synchronous batch reads of a PLY opened as another format decode the same scene.
    ::unlink(cache_file(ply).c_str());
    ImportResult sync = run_import(ply, SPLAT_SRC_SPLAT, 4);
    ASSERT_EQ(sync.result, 1u);
    EXPECT_TRUE(sync.payload == one.payload);
}

// The same payload is wrapped once in stored gzip blocks and once through zlib, and the lane count
// changes as well. Either difference leaking into the result breaks the equality.
TEST(SplatImport, spz_imports_alike_over_lanes_and_framings) {
    SplatDir dir;
    std::string payload = splat_test::spz_payload(2, 9000, 77);
    std::string a = dir.file("a.spz"), b = dir.file("b.spz");
    splat_test::write_bytes(a, splat_test::gzip_stored(payload));
    splat_test::write_bytes(b, splat_test::gzip_zlib(payload));
    ImportResult ra = run_import(a, SPLAT_SRC_SPZ, 1);
    ImportResult rb = run_import(b, SPLAT_SRC_SPZ, 8);
    ASSERT_EQ(ra.result, 1u);
    ASSERT_EQ(rb.result, 1u);
    EXPECT_EQ(ra.count, 9000u);
    EXPECT_TRUE(ra.payload == rb.payload);
    EXPECT_EQ(memcmp(&ra.orientation, &rb.orientation, sizeof ra.orientation), 0);
}

TEST(SplatImport, spz_anti_aliasing_flag_survives_the_cache) {
    SplatDir dir;
    const u8 flags[] = {0, 1};
    for (u8 f : flags) {
        // Each flag value gets its own file name, so the second round does not meet the first
        // round's source or cache.
        std::string path = dir.file(f ? "aa.spz" : "plain.spz");
        splat_test::write_bytes(path, splat_test::gzip_stored(splat_test::spz_payload(3, 700, 5, 12, f)));
        ImportResult decoded = run_import(path, SPLAT_SRC_SPZ, 2);
        // The second run of the same file takes its answer from the cache header and payload, so
        // the flag must have been stored there and not just set by the decoder.
        ImportResult cached = run_import(path, SPLAT_SRC_SPZ, 2);
        ASSERT_EQ(decoded.result, 1u);
        ASSERT_EQ(cached.result, 1u);
        EXPECT_EQ(cached.loaded_from_cache, 1u);
        EXPECT_EQ(decoded.antialiased, (u32)f);
        EXPECT_EQ(cached.antialiased, (u32)f) << "flags " << (u32)f;
    }
}

TEST(SplatImport, progress_ends_at_one_after_the_named_states) {
    SplatDir dir;
    std::string path = dir.file("p.ply");
    splat_test::write_bytes(path, splat_test::ply_bytes(splat_test::make_cloud(3000, 4), 0));
    ImportResult r = run_import(path, SPLAT_SRC_PLY, 2);
    ASSERT_EQ(r.result, 1u);
    // Progress is checked for range but not for rising steadily; only the last value is pinned, at
    // exactly 1.
    for (f32 p : r.progress) EXPECT_TRUE(p >= 0.0f && p <= 1.0f);
    EXPECT_EQ(r.progress.back(), 1.0f);
    const char* expected[] = {"opening", "decoding", "ordering", "sorting", "packing", "orienting"};
    // The states are looked up anywhere in the recorded list, so their order and any further
    // states do not matter here.
    for (const char* s : expected) EXPECT_NE(std::find(r.states.begin(), r.states.end(), s), r.states.end()) << s;
    // A null importer is accepted: it reads as idle, and stepping it reports 2, the failure
    // result, so a caller's loop ends.
    EXPECT_STREQ(splat_import_state_name(nullptr), "idle");
    EXPECT_EQ(splat_import_step(nullptr), 2u);
}

// Each damaged source must stop in the opening step with a single error line and no payload,
// before any row is decoded.
TEST(SplatImport, bad_sources_fail_with_one_error_and_no_scene) {
    SplatDir dir;
    auto splats = splat_test::make_cloud(100, 5);
    std::string good = splat_test::ply_bytes(splats, 0);
    std::string no_opacity = good;
    // The replacement is also 24 characters long, so the header keeps its size and the missing
    // property is the one thing wrong.
    no_opacity.replace(no_opacity.find("property float32 opacity"), 24, "property float32 opacitx");
    std::string zero = splat_test::ply_bytes({}, 0);
    // 100 rows of 60 bytes make the 6000 bytes quoted in the message, and this leaves 5999.
    std::string truncated = good.substr(0, good.size() - 1);
    // A count whose rows would need more than the file: refused, nothing allocated for them.
    std::string huge = good;
    // 4000000000 rows of 60 bytes come to 240000000000, which does not fit in 32 bits. The exact
    // figure in the message shows that the size is computed wider than that.
    huge.replace(huge.find("vertex 100"), 10, "vertex 4000000000");
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
        // Rows that leave the format out are imported as PLY; the SPZ case is the one that sets
        // it.
        u32 format = SPLAT_SRC_PLY;
    } cases[] = {
        {"a.ply", no_opacity, "splat import: ply is missing required 3dgs properties"},
        {"b.ply", zero, "splat import: ply declares zero vertices"},
        {"c.ply", truncated, "splat import: ply truncated. need 6000 bytes, have 5999"},
        {"d.ply", huge, "splat import: ply truncated. need 240000000000 bytes, have 6000"},
        {"e.ply", std::string("ply\nformat binary_little_endian 1.0\n") + std::string(QV_MB(1), ' '),
         "splat cook: ply header missing end_header"},
        {"f.spz", splat_test::gzip_stored(splat_test::spz_payload(2, 0, 3)), "splat import: spz declares zero points",
         SPLAT_SRC_SPZ},
    };
    for (const Case& c : cases) {
        std::string path = dir.file(c.name);
        splat_test::write_bytes(path, c.bytes);
        // The capture lives for one round of the loop, so the error count below belongs to this
        // case alone.
        TestLogCapture log;
        ImportResult r = run_import(path, c.format, 2);
        EXPECT_EQ(r.result, 2u) << c.name;
        EXPECT_TRUE(r.payload.empty());
        u32 errors = 0;
        std::string last;
        for (auto& l : log.lines)
            if (l.level == OS_LOG_ERROR) errors++, last = l.message;
        EXPECT_EQ(errors, 1u) << c.name;
        EXPECT_EQ(last, c.message);
        EXPECT_EQ(r.states, std::vector<std::string>{"opening"}) << "failed in the opening step";
    }
    TestLogCapture log;
    Arena* arena = ARENA_CREATE(QV_MB(1), 0);
    Allocator a;
    arena_allocator(&a, arena);
    SplatImporter* missing = nullptr;
    // A missing file is refused by the open call itself, with a null importer, whereas the cases
    // above open and then fail while stepping.
    lane_test::run_lanes(1, [&](u32) { missing = splat_import_open(dir.file("none.ply").c_str(), 0, &a); });
    EXPECT_EQ(missing, nullptr);
    EXPECT_EQ(log.last(), "splat import: " + dir.file("none.ply") + " does not exist");
    // a.ply was written by the loop above and did open there, so the null result here comes from
    // calling outside run_lanes.
    EXPECT_EQ(splat_import_open(dir.file("a.ply").c_str(), 0, &a), nullptr) << "off the main thread";
    arena_destroy(arena);
}

// One splat more than the cap's full blocks, 4096 * 8192 + 1 = 33554433, needs an 8193rd block.
TEST(SplatImport, scene_over_the_block_cap_is_refused) {
    SplatDir dir;
    std::string path = dir.file("big.ply");
    u32 n = SPLAT_BLOCK_SIZE * SPLAT_MAX_BLOCKS + 1;
    std::string bytes = splat_test::ply_bytes(splat_test::make_cloud(1, 1), 0);
    // The new count has more digits, so the header grows. The file length set below uses the size
    // after this replacement.
    bytes.replace(bytes.find("vertex 1\n"), 9, "vertex " + std::to_string(n) + "\n");
    splat_test::write_bytes(path, bytes);
    // A sparse file long enough for every row: the cap refuses it before any row is read.
    ASSERT_EQ(truncate(path.c_str(), (off_t)bytes.size() + (off_t)n * 60), 0);
    TestLogCapture log;
    ImportResult r = run_import(path, SPLAT_SRC_PLY, 2);
    EXPECT_EQ(r.result, 2u);
    EXPECT_EQ(log.last(), "splat import: 8193 blocks exceeds the runtime cap of 8192");
}

// Each test gets its own folder holding a source scene, the cache written by one import of it, and
// that import's result to compare with. SetUp insists that the first run really decoded, so a
// later cache hit can only come from the file it wrote.
class SplatImportCache : public ::testing::Test {
protected:
    // dir must stay declared before path, because members are initialised in order and path's
    // initialiser calls dir.file.
    SplatDir dir;
    std::string path = dir.file("scene.ply");
    std::string cache;
    ImportResult first;
    void SetUp() override {
        splat_test::write_bytes(path, splat_test::ply_bytes(splat_test::make_cloud(6000, 31, 9, 2000), 9));
        cache = cache_file(path);
        first = run_import(path, SPLAT_SRC_PLY, 4);
        ASSERT_EQ(first.result, 1u);
        ASSERT_EQ(first.loaded_from_cache, 0u);
        // The cache is a 160-byte header followed by the payload. The tests below rely on that to
        // aim their edits.
        ASSERT_EQ(read_all(cache).size(), first.payload.size() + 160);
    }
    // Imports the scene again and requires a decode that reproduces the first payload, so a
    // rejected cache costs time but never changes the result. The run may write a new cache, so
    // callers that want a damaged one must put it in place just before calling.
    void expect_fresh_decode(const char* why) {
        ImportResult again = run_import(path, SPLAT_SRC_PLY, 2);
        ASSERT_EQ(again.result, 1u) << why;
        EXPECT_EQ(again.loaded_from_cache, 0u) << why;
        EXPECT_TRUE(again.payload == first.payload) << why;
    }
};

TEST_F(SplatImportCache, second_open_streams_the_cache_back) {
    TestLogCapture log;
    ImportResult again = run_import(path, SPLAT_SRC_PLY, 3);
    ASSERT_EQ(again.result, 1u);
    EXPECT_EQ(again.loaded_from_cache, 1u);
    EXPECT_TRUE(again.payload == first.payload);
    EXPECT_EQ(memcmp(&again.orientation, &first.orientation, sizeof first.orientation), 0);
    EXPECT_EQ(memcmp(again.bounds_min, first.bounds_min, 12), 0);
    ASSERT_GE(again.states.size(), 2u);
    EXPECT_EQ(again.states[0], "opening");
    // The first state is the opening step; after that, any decoding, sorting or packing state
    // would mean that the cache was not the source of the scene.
    for (size_t i = 1; i < again.states.size(); i++) EXPECT_EQ(again.states[i], "loading cache") << "nothing decoded";
    // rfind with position 0 matches only at the start of the string, so this tests a prefix and
    // leaves the rest of the message free.
    EXPECT_EQ(log.lines.size() >= 1 && log.lines[0].message.rfind("splat import: cache hit, 6000 splats, ", 0) == 0,
              true);
    // The cache must lie inside the test's own folder, and its file name starts with the source's
    // stem.
    EXPECT_EQ(cache.rfind(dir.path + "/", 0), 0u);
    EXPECT_NE(cache.find("/scene_"), std::string::npos);
}

TEST_F(SplatImportCache, every_wrong_header_field_forces_a_fresh_decode) {
    std::string good = read_all(cache);
    // An entry overwrites four bytes at an offset into the cache header. The scene has 6000
    // splats, hence 6144 padded records, 24 chunks and 2 blocks, so 6400, 25 and 1 each contradict
    // the splat count.
    struct Field {
        u32 offset;
        u32 value;
        const char* why;
    } fields[] = {
        {0, 0x54414C54, "magic"},     {8, SPLAT_CACHE_VERSION - 1, "an older version"},
        {12, 4, "sh degree above 3"}, {16, 1, "source size"},
        {24, 1, "source time"},       {32, 6400, "padded count"},
        {36, 25, "chunk count"},      {40, 1, "block count"},
        {44, 5000, "splat count"},    {44, 0, "zero splats"},
        {48, 100, "payload size"},
    };
    for (const Field& f : fields) {
        // Starting again from the good bytes keeps a single field wrong at a time; otherwise an
        // earlier edit could be what causes the rejection.
        std::string bad = good;
        memcpy(&bad[f.offset], &f.value, 4);
        splat_test::write_bytes(cache, bad);
        expect_fresh_decode(f.why);
    }
    // LOD ranges pointing past the records.
    std::string bad = good;
    u32 base = 0x7FFFFF00u;
    // 160 skips the header and 12 the first LOD range, so this hits the start of the second range.
    // The header stays valid, which means the ranges in the payload need a check of their own.
    memcpy(&bad[160 + 12], &base, 4);
    splat_test::write_bytes(cache, bad);
    expect_fresh_decode("lod range outside the records");
    // The header is intact here, so the rejection has to come from comparing the file's real
    // length with the one it promises.
    splat_test::write_bytes(cache, good.substr(0, good.size() - 1));
    expect_fresh_decode("cache one byte short");
}

TEST_F(SplatImportCache, touched_source_is_a_miss) {
    OsFileInfo info = os_file_info(path.c_str());
    // The time moves on by two seconds, in microseconds, while the contents stay the same: a
    // changed time alone is enough to distrust the cache.
    ASSERT_EQ(os_set_file_time(path.c_str(), info.last_write_us + 2000000), 1u);
    expect_fresh_decode("new modification time");
}

TEST_F(SplatImportCache, leftover_tmp_from_an_interrupted_write_is_never_taken) {
    std::string good = read_all(cache);
    ::unlink(cache.c_str());
    // The .tmp file holds a complete and valid cache, so its name is the only reason not to use
    // it.
    splat_test::write_bytes(cache + ".tmp", good);
    expect_fresh_decode("only a .tmp was there");
    // The import is repeatable and the source's size and time have not changed, so the rewritten
    // cache must match the earlier one byte for byte.
    EXPECT_EQ(read_all(cache), good) << "the new cache landed whole";
}

// The importer is stepped by hand here, because the source has to change between decoding its rows
// and finishing the import.
TEST(SplatImport, source_touched_during_the_import_is_decoded_again_next_time) {
    SplatDir dir;
    std::string path = dir.file("changing.ply");
    splat_test::write_bytes(path, splat_test::ply_bytes(splat_test::make_cloud(3000, 12), 0));
    Arena* arena = ARENA_CREATE(QV_GB(1), QV_MB(1));
    Allocator a;
    arena_allocator(&a, arena);
    u32 result = 0;
    lane_test::run_lanes(1, [&](u32) {
        SplatImporter* im = splat_import_open(path.c_str(), SPLAT_SRC_PLY, &a);
        // A failed open leaves result at 0, which the assertion after the lanes have finished
        // reports.
        if (!im) return;
        while (!result && im->state < 4) result = splat_import_step(im);
        // The file is rewritten after its rows were decoded: the scene is of the old content.
        OsFileInfo info = os_file_info(path.c_str());
        // The change comes too late to affect this import, which still succeeds, but the cache it
        // leaves must not match the file's new time.
        os_set_file_time(path.c_str(), info.last_write_us + 2000000);
        while (!result) result = splat_import_step(im);
        splat_import_close(im);
    });
    arena_destroy(arena);
    ASSERT_EQ(result, 1u);
    // The next open sees the file as it now stands. A cache stamped with a time read at the end of
    // the import would match it and bring back the old scene.
    ImportResult again = run_import(path, SPLAT_SRC_PLY, 1);
    ASSERT_EQ(again.result, 1u);
    EXPECT_EQ(again.loaded_from_cache, 0u) << "the cache must not vouch for the changed file";
}

TEST(SplatImport, bytes_after_the_rows_are_never_read) {
    // A file with more bytes after the vertices: reads of that tail could still be landing in the
    // caller's memory once the import reports done. The tail is cut off once the header is parsed,
    // so any read of it comes back short.
    SplatDir dir;
    std::string path = dir.file("tail.ply");
    std::string rows = splat_test::ply_bytes(splat_test::make_cloud(700, 5), 0);
    // The tail is 1 MiB behind 42000 bytes of rows, so a reader that fetches by file size instead
    // of row count would run far into it.
    splat_test::write_bytes(path, rows + std::string(QV_MB(1), '\x5a'));
    Arena* arena = ARENA_CREATE(QV_GB(1), QV_MB(1));
    Allocator a;
    arena_allocator(&a, arena);
    u32 result = 0, held = 0;
    lane_test::run_lanes(1, [&](u32) {
        SplatImporter* im = splat_import_open(path.c_str(), SPLAT_SRC_PLY, &a);
        if (!im) return;
        // A single step parses the header and stops before the rows, which gives the test a fixed
        // point at which to shorten the file.
        result = splat_import_step(im);
        ASSERT_EQ(im->state, 3u) << "the rows are next";
        // Cutting at rows.size() keeps the header and all 700 rows whole, so an import that reads
        // no further still succeeds.
        ASSERT_EQ(truncate(path.c_str(), (off_t)rows.size()), 0);
        while (!result) result = splat_import_step(im);
        // The slots belong to the importer, so they are counted before it is closed. A request
        // still set after the final step would be a read in flight.
        for (const SplatReadSlot& slot : im->slots) held += slot.request != nullptr;
        splat_import_close(im);
    });
    arena_destroy(arena);
    EXPECT_EQ(result, 1u);
    EXPECT_EQ(held, 0u) << "no read may outlive the import";
}

// A cache that cannot be written costs the next open a decode, but it must not fail an import
// whose scene is already complete.
TEST(SplatImport, failed_cache_write_warns_and_the_import_succeeds) {
    SplatDir dir;
    std::string path = dir.file("w.ply");
    splat_test::write_bytes(path, splat_test::ply_bytes(splat_test::make_cloud(500, 8), 0));
    // No user folder can be made under a regular file: the cache goes beside the source, where a
    // folder of that name refuses it.
    std::string not_a_folder = dir.file("plain");
    splat_test::write_bytes(not_a_folder, "x");
    TestEnv env("LOCALAPPDATA", not_a_folder.c_str());
    // A directory now occupies the exact name the fallback cache needs, so no file can be put
    // there.
    ASSERT_EQ(mkdir((path + ".splatcache").c_str(), 0755), 0);
    TestLogCapture log;
    ImportResult r = run_import(path, SPLAT_SRC_PLY, 2);
    EXPECT_EQ(r.result, 1u);
    EXPECT_EQ(log.last(), "splat import: could not write " + path + ".splatcache (next open will decode again)");
    // The level matters as much as the text: callers that treat error lines as failed imports must
    // not see one here.
    EXPECT_EQ(log.lines.back().level, OS_LOG_WARN);
}

}  // namespace
