// Tests of run-time fonts: creation from real and synthetic faces (records, missing-glyph slot,
// metrics, failures and their messages, cache names), the glyph queue, generation over lanes
// and page packing checked byte for byte against directly generated glyphs through a CPU stand-in
// for page textures.
#include "engine/font/font_runtime.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "dejavu_face.h"
#include "font_builder.h"
#include "lib/lane_barrier.h"
#include "lib/lane_test_util.h"
#include "os/os_file.h"
#include "os/os_folder.h"
#include "os/os_font.h"
#include "support/test_env.h"
#include "support/test_temp_dir.h"

namespace {

// Page textures kept in memory: what a GPU would hold, byte for byte.
struct CpuPages {
    std::map<u64, std::vector<u8>> textures;
    // Handles start at 1 because 0 stands for "no texture" in font_runtime_page_texture.
    u64 next = 1;
    u32 updates = 0;
    // The callbacks below capture nothing, so they find the object through this static pointer.
    // Only one CpuPages can therefore be in use at a time.
    static CpuPages*& current() {
        static CpuPages* c;
        return c;
    }
    CpuPages() {
        current() = this;
        FontTextureOps ops;
        ops.make = [](const u8* px, u32 w, u32 h) -> u64 {
            CpuPages* c = current();
            std::vector<u8>& t = c->textures[c->next];
            // A page made without pixels starts as zeros, which the packing test relies on when it
            // checks the area around each glyph.
            t.assign((size_t)w * h * 4, 0);
            if (px) memcpy(t.data(), px, t.size());
            return c->next++;
        };
        ops.update = [](u64 tex, u32 x, u32 y, u32 w, u32 h, const u8* px) {
            CpuPages* c = current();
            std::vector<u8>& t = c->textures.at(tex);
            // Source rows are packed at w pixels while page rows are FONT_PAGE_PX apart, so each
            // row is copied by itself. With x = 64 and y = 960 the first row starts at pixel 960 *
            // 1024 + 64 = 983104.
            for (u32 k = 0; k < h; k++)
                memcpy(&t[((size_t)(y + k) * FONT_PAGE_PX + x) * 4], px + (size_t)k * w * 4, w * 4);
            c->updates++;
        };
        ops.destroy = [](u64 tex) { current()->textures.erase(tex); };
        font_texture_ops_set(&ops);
    }
    // Tests declare CpuPages before the Runtime, so the runtime is destroyed first and can still
    // release its textures through these callbacks.
    ~CpuPages() {
        font_texture_ops_set(nullptr);
        current() = nullptr;
    }
};

// Destroys the runtime when a test ends, early returns from ASSERT included. It must not be
// copied, as both copies would destroy the same runtime.
struct Runtime {
    FontRuntime* rt;
    explicit Runtime(FontRuntime* r) : rt(r) {}
    ~Runtime() { font_runtime_destroy(rt); }
};

FontRuntime* dejavu_runtime(const DejaVuFace& dv) {
    return font_runtime_create_bytes(dv.bytes.data(), (u32)dv.bytes.size());
}

TEST(FontRuntime, real_face_gets_sorted_records_the_missing_glyph_slot_and_its_metrics) {
    DejaVuFace dv;
    ASSERT_TRUE(dv.ok) << "fonts-dejavu-core is not installed";
    Runtime r(dejavu_runtime(dv));
    ASSERT_TRUE(r.rt);
    const UIFontBlobAsset* idx = font_runtime_index(r.rt);
    u32 n = r.rt->record_count;
    EXPECT_GT(n, 3000u);
    // Sizes in the index are in bytes, and a glyph record takes 52.
    EXPECT_EQ(idx->glyphs.size, n * 52);
    EXPECT_EQ(r.rt->glyphs[n - 1].codepoint, MSDF_MISSING_GLYPH);
    // Strictly ascending, so no code point occurs twice; the missing-glyph slot has the highest
    // value and comes last.
    for (u32 i = 1; i < n; i++) ASSERT_LT(r.rt->glyphs[i - 1].codepoint, r.rt->glyphs[i].codepoint);
    EXPECT_EQ(font_runtime_find_glyph(r.rt, MSDF_MISSING_GLYPH), n - 1);
    EXPECT_EQ(font_runtime_find_glyph(r.rt, 0x7F), FONT_NO_GLYPH);  // between '~' and U+00A0
    u32 a = font_runtime_find_glyph(r.rt, 'A');
    ASSERT_NE(a, FONT_NO_GLYPH);
    u16 adv = 0;
    ASSERT_TRUE(otf_glyph_advance(&dv.face, otf_glyph_index(&dv.face, 'A'), &adv));
    // The font has 2048 units per em, and records keep their measures in ems.
    EXPECT_FLOAT_EQ(r.rt->glyphs[a].advance, adv / 2048.0f);
    // Rounds up to whole pages: 3001 records give 3256 / 256 = 12.
    EXPECT_EQ(r.rt->page_count, (n + 255) / 256);
    EXPECT_EQ(idx->header.magic, QV_BLOB_ASSET_MAGIC);
    EXPECT_EQ(idx->header.asset_type_hash, blob_type_hash("UIFontBlobAsset"));
    EXPECT_EQ(idx->header.version, 23u);
    // A runtime that has just been created leaves the layout hash at 0, a value the index checker
    // refuses as a header error.
    EXPECT_EQ(idx->header.layout_hash, 0u);
    EXPECT_EQ(idx->header.asset_size, r.rt->index_size);
    EXPECT_EQ(idx->atlas.range_px, 12.0f);
    EXPECT_EQ(idx->atlas.size_px, 32.0f);
    EXPECT_EQ(idx->atlas.width, 1024.0f);
    EXPECT_EQ(idx->metrics.em_size, 1.0f);
    OtfVerticalMetrics vm = otf_vertical_metrics(dv.bytes.data(), dv.bytes.size(), 0);
    EXPECT_FLOAT_EQ(idx->metrics.ascender, vm.ascent / 2048.0f);
    // The descent is negative, so subtracting it adds to the height: ascent 1900, descent -500 and
    // gap 0 give 2400 / 2048 = 1.171875.
    EXPECT_FLOAT_EQ(idx->metrics.line_height, (vm.ascent - vm.descent + vm.line_gap) / 2048.0f);
    // DejaVu kerns by classes: the index carries the matrix rows and the classes of 'A' and 'V'.
    EXPECT_GT(idx->kern_class1_count, 1u);
    // One 4-byte offset per row and one more for the end of the last row.
    EXPECT_EQ(idx->kern_row_offset.size, 4u * (idx->kern_class1_count + 1));
    EXPECT_GT(idx->kern_matrix.size, 0u);
    u32 v = font_runtime_find_glyph(r.rt, 'V');
    // Class 0 is where GPOS puts glyphs that no class lists, so a nonzero class shows that the
    // font's own classes arrived in the records.
    EXPECT_NE(r.rt->glyphs[a].kern_class1, 0u);
    EXPECT_NE(r.rt->glyphs[v].kern_class2, 0u);
    EXPECT_EQ(idx->page_paths.size, 0u);
    EXPECT_FALSE(font_runtime_has_pending(r.rt));  // generating until the first upload
    EXPECT_GT(font_runtime_memory_bytes(r.rt), dv.bytes.size());
}

TEST(FontRuntime, faces_that_cannot_serve_fail_with_their_message) {
    // A font with one empty glyph and a cmap that maps nothing is still usable: its only record is
    // the missing-glyph slot.
    FontSpec empty_cmap;
    empty_cmap.glyphs = {Bytes()};
    empty_cmap.cmap = cmap_table({{{3, 1}, cmap_format4({})}});
    Bytes one = build_font(empty_cmap);
    {
        Runtime r(font_runtime_create_bytes(one.data(), (u32)one.size()));
        ASSERT_TRUE(r.rt);
        EXPECT_EQ(r.rt->record_count, 1u);
        EXPECT_EQ(r.rt->glyphs[0].codepoint, MSDF_MISSING_GLYPH);
        // Even a single record takes a whole page: (1 + 255) / 256 = 1.
        EXPECT_EQ(r.rt->page_count, 1u);
    }
    FontSpec no_cmap = empty_cmap;
    // Differs from the working font only in the cmap, so the refusal can have no other cause.
    no_cmap.cmap = Bytes();
    Bytes without_cmap = build_font(no_cmap);
    // The collection has one face, so index 1 is the first past its end.
    Bytes collection = build_collection(one, 1);
    const u8 junk[10] = {1, 2, 3};
    struct {
        const char* what;
        const u8* bytes;
        u32 size;
        u32 face;
        const char* message;
    } cases[] = {
        {"junk", junk, 10, 0, "font runtime: face 0 of 10 bytes is not an sfnt font (or a table lies past the end)"},
        {"no_cmap", without_cmap.data(), (u32)without_cmap.size(), 0,
         "font runtime: face 0 has no usable head/hhea/maxp, cmap or outlines (glyf, CFF, CFF2)"},
        {"face_past_collection", collection.data(), (u32)collection.size(), 1, "font runtime: face 1 of "},
    };
    for (auto& c : cases) {
        // A new capture for each case, so the count of 1 covers this case's message alone.
        lane_test::LogCapture log;
        EXPECT_EQ(font_runtime_create(c.bytes, c.size, c.face, nullptr, 0), nullptr) << c.what;
        EXPECT_EQ(log.count_containing(c.message), 1u) << c.what << "\n" << log.all();
    }
    Runtime first(font_runtime_create(collection.data(), (u32)collection.size(), 0, nullptr, 0));
    EXPECT_TRUE(first.rt) << "face 0 of the collection serves";
}

TEST(FontRuntime, cache_key_folds_in_the_face_index_and_names_the_files) {
    // Face 0 leaves the key as it is, which is why the runtime below is named font_42; other faces
    // get keys of their own.
    EXPECT_EQ(font_cache_key_mix(42, 0), 42u);
    EXPECT_NE(font_cache_key_mix(42, 1), 42u);
    EXPECT_NE(font_cache_key_mix(42, 1), font_cache_key_mix(42, 2));
    DejaVuFace dv;
    ASSERT_TRUE(dv.ok);
    TestTempDir tmp("qv_font_runtime");
    ASSERT_FALSE(tmp.path.empty());
    // Neither folder exists yet, so creating the runtime has to make both levels.
    std::string dir = tmp / "fonts/fontcache";
    Runtime r(font_runtime_create(dv.bytes.data(), (u32)dv.bytes.size(), 0, dir.c_str(), 42));
    ASSERT_TRUE(r.rt);
    EXPECT_STREQ(r.rt->base_name, "font_42");
    EXPECT_EQ(r.rt->base_len, 7u);
    EXPECT_TRUE(os_is_directory(dir.c_str())) << "the cache folder is made with its parents";
}

// Frames the runtime the way the engine does: every lane generates, lane 0 uploads, and the lanes
// meet once more before the next frame.
u32 lane_frame(FontRuntime* rt, u32 lanes) {
    u32 placed = 0;
    lane_test::run_lanes(lanes, [&](u32) {
        font_runtime_generate(rt);
        // Uploading changes the shared queue, records and pages, so a single lane does it. The
        // result is read after all lanes have returned.
        if (tctx_current()->lane == 0) placed = font_runtime_upload_pages(rt);
        // Holds the other lanes until lane 0 has finished the upload; without it they could start
        // the next frame while records still change.
        LANE_SYNC();
    });
    return placed;
}

TEST(FontRuntime, queue_serves_64_a_batch_in_order_and_ignores_repeats) {
    DejaVuFace dv;
    ASSERT_TRUE(dv.ok);
    Runtime r(dejavu_runtime(dv));
    ASSERT_TRUE(r.rt);
    FontRuntime* rt = r.rt;
    // record_count is one past the last valid index, and such a request must leave the queue as it
    // is.
    font_runtime_request_glyph(rt, rt->record_count);  // out of range
    EXPECT_EQ(rt->pending_count, 0u);
    std::vector<u32> order;
    // Walks upward from '!' until 100 glyphs are found, skipping code points the font lacks.
    for (u32 cp = 0x21; order.size() < 100; cp++) {
        u32 g = font_runtime_find_glyph(rt, cp);
        if (g == FONT_NO_GLYPH) continue;
        font_runtime_request_glyph(rt, g);
        // The second request for the same glyph must not add an entry; the count below is 100 and
        // not 200.
        font_runtime_request_glyph(rt, g);
        order.push_back(g);
    }
    EXPECT_EQ(rt->pending_count, 100u);
    EXPECT_EQ(font_runtime_upload_pages(rt), 0u) << "nothing generated yet";
    EXPECT_TRUE(font_runtime_has_pending(rt));
    // Takes the first 64 of 100 into the slots and moves the other 36 to the front, so pending[0]
    // is then order[64].
    EXPECT_EQ(font_runtime_take_batch(rt), 64u);
    for (u32 i = 0; i < 64; i++) EXPECT_EQ(rt->slots[i].glyph, order[i]);
    EXPECT_EQ(rt->pending[0], order[64]);
    rt->slots_ready = 1;  // pretend the batch was generated: no new batch until it is uploaded
    EXPECT_EQ(font_runtime_take_batch(rt), 0u);
}

TEST(FontRuntime, glyphs_generated_on_lanes_are_packed_into_cells_byte_for_byte) {
    // Declared before the runtime so that it is destroyed after it.
    CpuPages pages;
    DejaVuFace dv;
    ASSERT_TRUE(dv.ok);
    Runtime r(dejavu_runtime(dv));
    ASSERT_TRUE(r.rt);
    FontRuntime* rt = r.rt;
    EXPECT_EQ(font_runtime_page_texture(rt, 0), 0u) << "no texture before the first cell";
    const char* text = "Hg @Wij&8";  // the space has no outline
    std::vector<u32> glyphs;
    // Nine glyphs are requested, but only the eight with an outline can be placed.
    for (const char* c = text; *c; c++) {
        glyphs.push_back(font_runtime_find_glyph(rt, (u8)*c));
        font_runtime_request_glyph(rt, glyphs.back());
    }
    EXPECT_EQ(lane_frame(rt, 4), 8u);
    EXPECT_EQ(lane_frame(rt, 4), 0u) << "nothing left";
    u64 tex = font_runtime_page_texture(rt, 0);
    ASSERT_NE(tex, 0u);
    EXPECT_EQ(font_runtime_page_texture(rt, 1), 0u);
    // A page index past the end gives 0, the same answer as a page that has no texture yet.
    EXPECT_EQ(font_runtime_page_texture(rt, rt->page_count), 0u);
    const std::vector<u8>& page = pages.textures.at(tex);

    u32 space = font_runtime_find_glyph(rt, ' ');
    // A glyph without an outline is finished as soon as it is generated. It takes no cell and
    // never becomes resident, as there is nothing to draw.
    EXPECT_EQ(rt->glyph_state[space], FONT_GLYPH_DONE);
    EXPECT_EQ(rt->glyphs[space].resident, 0u);
    // Follows the packer's own counter: it advances only for glyphs that take a cell.
    u32 cell = 0;
    TestArena arena;
    for (u32 g : glyphs) {
        if (g == space) continue;
        const MsdfGlyph& rec = rt->glyphs[g];
        ASSERT_EQ(rec.resident, 1u);
        EXPECT_EQ(rec.page, 0u);
        u32 p, x, y;
        font_cell_origin(cell, &p, &x, &y);
        EXPECT_EQ(font_glyph_cell_of(&rec, 1), cell) << "cells in request order, the space skipped";
        f32 rect[4];
        // The rectangle is that of the whole 64 px cell, so its top is y + 64 however small the
        // glyph is.
        font_runtime_glyph_cell_rect(rt, g, rect);
        EXPECT_EQ(rect[0], (f32)x);
        EXPECT_EQ(rect[1], (f32)y);
        EXPECT_EQ(rect[3], (f32)(y + 64));
        // The page holds exactly what the generator makes for this glyph, zeros around it.
        MsdfGlyphWork w = {};
        u8* px = nullptr;
        MsdfGlyphSource src = msdf_face_source(&dv.face);
        // Needs the same scale as the runtime, 1 / 2048 for this face, or the bytes could not
        // match.
        ASSERT_EQ(msdf_glyph_generate(&src, rec.codepoint, 1.0 / 2048, &w, &px, arena.get()), 1);
        ASSERT_TRUE(px);
        // Record edges lie on the centres of the outermost pixels: a glyph 40 px wide at x = 64
        // runs from 64.5 to 103.5.
        EXPECT_FLOAT_EQ(rec.px_left, x + 0.5f);
        EXPECT_FLOAT_EQ(rec.px_bottom, y + 0.5f);
        EXPECT_FLOAT_EQ(rec.px_right, x + w.width - 0.5f);
        EXPECT_FLOAT_EQ(rec.px_top, y + w.height - 0.5f);
        // Takes the same pixel centre back to ems: divide by pixels per unit, subtract the shift,
        // then divide by the units per em. With 1/64 px per unit and a shift of 100, 0.5 px gives
        // 32 - 100 = -68 units, or about -0.033 em.
        EXPECT_NEAR(rec.em_left, (0.5 / w.pixels_per_unit - w.translate_x) / 2048, 1e-6);
        EXPECT_NEAR(rec.em_top, ((w.height - 0.5) / w.pixels_per_unit - w.translate_y) / 2048, 1e-6);
        u32 diffs = 0;
        for (u32 k = 0; k < 64; k++)
            for (u32 i = 0; i < 64 * 4; i++) {
                // i counts bytes, four to a pixel, so it is compared with width * 4. Outside the
                // glyph the wanted value is 0, which also catches pixels spilled from a
                // neighbouring cell.
                u8 want = (k < (u32)w.height && i < (u32)w.width * 4) ? px[k * w.width * 4 + i] : 0;
                diffs += page[((size_t)(y + k) * 1024 + x) * 4 + i] != want;
            }
        EXPECT_EQ(diffs, 0u) << "U+" << std::hex << rec.codepoint;
        cell++;
    }
    EXPECT_EQ(rt->next_cell, 8u);
    // Each placed glyph is one texture update, and the space causes none.
    EXPECT_EQ(pages.updates, 8u);
    // The first cell is at the top of the page image.
    EXPECT_FLOAT_EQ(rt->glyphs[glyphs[0]].px_bottom, 960.5f);
}

TEST(FontRuntime, one_lane_and_eight_lanes_make_the_same_pages) {
    DejaVuFace dv;
    ASSERT_TRUE(dv.ok);
    std::vector<u8> result[2];
    u32 lane_counts[2] = {1, 8};
    for (u32 run = 0; run < 2; run++) {
        // Both runs start with new pages and a new runtime, so the number of lanes is the only
        // difference between them.
        CpuPages pages;
        Runtime r(dejavu_runtime(dv));
        ASSERT_TRUE(r.rt);
        for (u32 cp = 0x21; cp < 0x7F; cp++) font_runtime_request_glyph(r.rt, font_runtime_find_glyph(r.rt, cp));
        // The 94 characters from 0x21 to 0x7E need two frames, 64 in the first and 30 in the
        // second.
        EXPECT_EQ(lane_frame(r.rt, lane_counts[run]), 64u);
        EXPECT_EQ(lane_frame(r.rt, lane_counts[run]), 30u);
        // Copied, because the textures are gone when this pass of the loop ends.
        result[run] = pages.textures.at(font_runtime_page_texture(r.rt, 0));
    }
    // Compares the whole page of 1024 * 1024 * 4 bytes, so cell order and pixels must both be
    // independent of how the lanes shared the work.
    EXPECT_TRUE(result[0] == result[1]);
}

TEST(FontRuntime, generating_without_lanes_and_twice_before_an_upload) {
    DejaVuFace dv;
    ASSERT_TRUE(dv.ok);
    // No CpuPages exists in this test, so the runtime works without texture operations.
    Runtime r(dejavu_runtime(dv));
    FontRuntime* rt = r.rt;
    font_runtime_request_glyph(rt, font_runtime_find_glyph(rt, 'x'));
    font_runtime_generate_here(rt);
    EXPECT_EQ(rt->slots_ready, 1);
    font_runtime_request_glyph(rt, font_runtime_find_glyph(rt, 'y'));
    // A batch that is generated but not uploaded still occupies the slots, so 'y' stays in the
    // queue until the upload frees them.
    font_runtime_generate_here(rt);  // the first batch still waits: nothing taken
    EXPECT_EQ(rt->pending_count, 1u);
    EXPECT_EQ(font_runtime_upload_pages(rt), 1u) << "without texture operations the records are still placed";
    EXPECT_EQ(font_runtime_page_texture(rt, 0), 0u);
    EXPECT_EQ(rt->glyphs[font_runtime_find_glyph(rt, 'x')].resident, 1u);
    EXPECT_TRUE(font_runtime_has_pending(rt));
    font_runtime_generate_here(rt);
    EXPECT_EQ(font_runtime_upload_pages(rt), 1u);
    EXPECT_EQ(font_runtime_upload_pages(rt), 0u);
}

}  // namespace

namespace {

TEST(FontRuntime, system_fonts_serve_through_the_platform_and_bad_bytes_are_released) {
    // Kept to the end of the process: fontconfig keeps the cache folder it loaded under.
    static TestTempDir cache("qv_font_runtime_fc");
    // Set before the system font is opened, so that fontconfig reads the test's own configuration.
    TestEnv env("FONTCONFIG_FILE", QV_TEST_DATA "/fonts/fonts.conf");
    env.set("XDG_CACHE_HOME", cache.c_str());
    OsFont* font = os_font_open_system(nullptr, nullptr);
    ASSERT_TRUE(font);
    u32 size = font->size;
    // The runtime takes over the font, as owned_os_font shows, so the test does not close it. The
    // hash of the font serves as its cache key.
    Runtime r(font_runtime_create_os(font, font_runtime_arena_create(), nullptr, os_font_hash(font)));
    ASSERT_TRUE(r.rt);
    EXPECT_EQ(r.rt->owned_os_font, font);
    EXPECT_EQ(r.rt->face_data, font->data) << "the platform's bytes are used in place";
    EXPECT_NE(font_runtime_find_glyph(r.rt, 'A'), FONT_NO_GLYPH);
    EXPECT_GE(font_runtime_memory_bytes(r.rt), (u64)size);

    OsFont* junk = os_font_alloc(20);
    ASSERT_TRUE(junk);
    // Fills the font with bytes that carry no sfnt signature, so opening the face must fail.
    memset((void*)junk->data, 0x5A, 20);
    lane_test::LogCapture log;
    // The test does not release junk after this call, because the font is handed over even when it
    // is refused.
    EXPECT_EQ(font_runtime_create_os(junk, nullptr, nullptr, 1), nullptr);
    EXPECT_EQ(log.count_containing("font runtime: face 0 of 20 bytes is not an sfnt font"), 1u);
}

}  // namespace

namespace {

TEST(FontRuntime, a_face_mapping_0x20000_code_points_has_no_missing_glyph_slot) {
    FontSpec s;
    // Glyph 0 is empty and glyph 1 is a square of 100 units, which every mapped code point shares.
    s.glyphs = {Bytes(), simple_glyph({{{0, 0, true}, {0, 100, true}, {100, 100, true}, {100, 0, true}}})};
    // Records are capped at 0x20000, the missing-glyph slot included. 0x10000 to 0x2FFFF is
    // exactly 0x20000 code points and leaves no room for the slot; ending at 0x2FFFE leaves one
    // place, which the slot takes.
    struct {
        u32 last;
        u32 records;
        u32 last_codepoint;
    } cases[] = {
        {0x2FFFF, 0x20000, 0x2FFFF},             // exactly the cap: every record a code point
        {0x30010, 0x20000, 0x2FFFF},             // beyond: cut at the cap
        {0x2FFFE, 0x20000, MSDF_MISSING_GLYPH},  // one fewer: the missing-glyph slot fills the last
    };
    for (auto& c : cases) {
        std::vector<std::vector<uint32_t>> groups;  // one code point each, all on glyph 1
        for (u32 cp = 0x10000; cp <= c.last; cp++) groups.push_back({cp, cp, 1});
        s.cmap = cmap_table({{{3, 10}, cmap_groups(12, groups)}});
        Bytes font = build_font(s);
        Runtime r(font_runtime_create_bytes(font.data(), (u32)font.size()));
        ASSERT_TRUE(r.rt);
        EXPECT_EQ(r.rt->record_count, c.records) << std::hex << c.last;
        EXPECT_EQ(r.rt->glyphs[r.rt->record_count - 1].codepoint, c.last_codepoint) << std::hex << c.last;
        // All three cases end with 0x20000 records, and 0x20000 / 256 = 512 pages.
        EXPECT_EQ(r.rt->page_count, 512u);
    }
}

TEST(FontRuntime, faces_of_a_real_collection_get_their_own_cache_names) {
    Bytes ttc = read_file("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc");
    ASSERT_FALSE(ttc.empty()) << "fonts-wqy-microhei is not installed";
    TestTempDir dir("qv_font_ttc");
    ASSERT_FALSE(dir.path.empty());
    // Both faces get the same folder and the same key 7, so only the face index can keep their
    // file names apart.
    Runtime face0(font_runtime_create(ttc.data(), (u32)ttc.size(), 0, dir.c_str(), 7));
    Runtime face1(font_runtime_create(ttc.data(), (u32)ttc.size(), 1, dir.c_str(), 7));
    ASSERT_TRUE(face0.rt && face1.rt);
    EXPECT_STREQ(face0.rt->base_name, "font_7");
    EXPECT_STRNE(face1.rt->base_name, "font_7");
    // A CJK ideograph, which shows that face 1 was really read and has its own usable character
    // map.
    EXPECT_NE(font_runtime_find_glyph(face1.rt, 0x4E2D), FONT_NO_GLYPH);
    // Starts after the two successful faces, so only the message about index 2 is counted.
    lane_test::LogCapture log;
    EXPECT_EQ(font_runtime_create(ttc.data(), (u32)ttc.size(), 2, dir.c_str(), 7), nullptr);
    EXPECT_EQ(log.count_containing("font runtime: face 2 of "), 1u);
}

}  // namespace
