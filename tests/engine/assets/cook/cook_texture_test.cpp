// The texture cook: format decisions written back into the text, KTX files per codec and usage
// encoded on lavapipe (BC) and the CPU (ETC2/EAC, ASTC) and decoded by Mesa's OpenGL against the
// source, occlusion packing, max_size, the raw payload copy, the memory budget, and the refusals
// (no encoder, names leaving the asset folders, sources above the side limit).
#include "engine/assets/cook/cook_texture.h"

#include <sys/time.h>

#include <string>
#include <vector>

#include "engine/assets/cook/cook_test_support.h"
#include "engine/assets/import/import_texture.h"
#include "engine/assets/tex_mipgen/tex_mipgen_fixture.h"
#include "lib/image/image.h"
#include "lib/image/ktx.h"
#include "support/test_gl_decode.h"
#include "support/test_log_capture.h"

namespace {

// w x h RGBA8 ramps with every alpha `alpha`.
std::vector<u8> cook_tex_pixels(u32 w, u32 h, u8 alpha) {
    // The cast to size_t makes the whole product 64-bit, so the allocation does not depend on a
    // 32-bit multiplication.
    std::vector<u8> px((size_t)w * h * 4);
    for (u32 i = 0; i < w * h; i++) {
        // Red runs from 0 at the left edge to 255 at the right: with w = 64, x = 63 gives 63 * 255
        // / 63 = 255. A width of 1 divides by 1 instead of 0; green does the same down the height.
        px[4 * i] = (u8)((i % w) * 255 / (w > 1 ? w - 1 : 1));
        px[4 * i + 1] = (u8)((i / w) * 255 / (h > 1 ? h - 1 : 1));
        // Blue is a diagonal ramp that stays below 192, because x + y is at most w + h - 2. At 64
        // x 64 the last texel gets 64 + 126 * 128 / 128 = 190.
        px[4 * i + 2] = (u8)(64 + ((i % w) + (i / w)) * 128 / (w + h));
        px[4 * i + 3] = alpha;
    }
    return px;
}

// Encodes px as a PNG in memory. The string is first made as large as the writer's bound, then cut
// to the number of bytes the writer reports, so no padding follows the image.
std::string cook_tex_png(const std::vector<u8>& px, u32 w, u32 h) {
    TestArena a;
    std::string png(image_png_write_bound(w, h), '\0');
    png.resize(image_png_write(px.data(), w, h, (u64)w * 4, 1, (u8*)png.data(), png.size(), a.get()));
    return png;
}

// What one cook gave back: tex is null when the texture was refused, and the paths are copied out
// of the cook's lists into strings, in the order the cook added them.
struct CookTexResult {
    TextureBlobAsset* tex = nullptr;
    std::vector<std::string> inputs, outputs;
};

// Cooks assets/<name>.qvt holding text, with the default layout and the given outputs.
CookTexResult cook_tex_run(Allocator* a, const std::string& name, const std::string& text, u32 outputs = 0) {
    std::string path = "assets/" + name + ".qvt";
    // The file is written only when its text differs. The second-cook test relies on this: it
    // passes the text already on disk, so a changed modification time can only come from the cook
    // itself.
    if (cook_test_read(path) != text) cook_test_write(path, text);
    CookLayout layout;
    cook_layout_default(&layout);
    // A mask of 0 does not mean no files: the format test cooks with it and gets all three
    // outputs. 1 and 6 select subsets.
    layout.texture_outputs = outputs;
    CookPathList in = {}, out = {};
    // Both lists need their allocator before the call, since the cook appends paths to them.
    in.allocator = out.allocator = a;
    u32 size = 0;
    CookTexResult r;
    r.tex = cook_texture(&layout, path.c_str(), text.data(), (u32)text.size(), &size, a, &texture_blob_asset_type, &in,
                         &out);
    for (u32 i = 0; i < in.count; i++) r.inputs.push_back(in.paths[i]);
    for (u32 i = 0; i < out.count; i++) r.outputs.push_back(out.paths[i]);
    return r;
}

// Puts image and format into the text unchecked, so a test can pass a climbing path, a control
// byte or a bare number. extra is appended as it is and has to bring its own line ends.
std::string cook_tex_text(const std::string& image, const char* format, const std::string& extra = "") {
    return "type TextureBlobAsset\nversion 23\n---\nimage " + image + " u8\nformat " + format + "\nis_srgb true\n" +
           extra;
}

// Level `level` of a KTX file decoded by Mesa: empty when the file is missing or GL refuses it.
std::vector<u8> cook_tex_decode(TestGlDecoder* gl, const std::string& path, u32 level, u32* format, u32* w, u32* h,
                                u32* levels) {
    TestArena a;
    std::string bytes = cook_test_read(path);
    KtxFile file = {};
    // The tests run from left to right, so an empty file is never parsed and the level is compared
    // only after a successful read. On any failure the out parameters stay untouched, which is why
    // the caller sets them to 0 first.
    if (bytes.empty() || !ktx_read(bytes.data(), bytes.size(), &file, a.get()) || level >= file.level_count) return {};
    *format = file.gl_internal_format;
    *w = file.levels[level].width;
    *h = file.levels[level].height;
    *levels = file.level_count;
    return gl->decode(file.gl_internal_format, *w, *h, file.levels[level].data, file.levels[level].image_size);
}

// Gives these tests a suite name of their own while they use the mipgen fixture's setup. The arena
// that the TEST_F bodies use without declaring it comes from that base.
struct CookTextureGpuTest : TexMipgenGpuTest {};

}  // namespace

// Each row cooks one generated PNG, then checks the returned record, the format line written back
// into the text, the path lists, and the decoded top level of each file against the source pixels.
// All rows share one project and one GL decoder.
TEST_F(CookTextureGpuTest, formats_follow_alpha_and_size_and_every_output_decodes_to_the_source) {
    CookTempProject project;
    TestGlDecoder gl;
    // One source image with its declared format, and what the cook must decide. bc_gl is the GL
    // internal format expected in the header of the BC file; files holds name endings in the order
    // the cook lists its outputs.
    struct Case {
        const char* what;
        u32 w, h;
        u8 alpha;
        const char* format;
        const char* extra;
        u32 want_format;
        u32 has_alpha, has_cutoff;
        const char* files[3];  // BC, ETC2/EAC, ASTC
        u32 bc_gl;
        // 15 compares all four channels. 7 leaves alpha out for rows whose result has no alpha,
        // and 3 keeps the two channels that BC5 stores.
        u32 mask;  // channels compared
    };
    // Neighbouring rows differ in one respect, to pin a rule: 129 x 128 keeps BC1 where 128 x 128
    // becomes BC7, and alpha 200 turns BC1 into BC3 unless alpha_unused is set. The cutoff flag is
    // expected for alpha 100 but not for alpha 200.
    const Case cases[] = {
        {"raw opaque",
         160,
         136,
         255,
         "TEX_FORMAT_RAW",
         "",
         TEX_FORMAT_BC1,
         0,
         0,
         {"_bc1.ktx", "_etc2.ktx", "_astc.ktx"},
         0x8C4C,
         7},
        {"raw small with alpha",
         64,
         64,
         100,
         "TEX_FORMAT_RAW",
         "",
         TEX_FORMAT_BC7,
         1,
         1,
         {"_bc7.ktx", "_etc2.ktx", "_astc.ktx"},
         0x8E8D,
         15},
        {"bc1 with alpha 200",
         160,
         160,
         200,
         "TEX_FORMAT_BC1",
         "",
         TEX_FORMAT_BC3,
         1,
         0,
         {"_bc3.ktx", "_etc2.ktx", "_astc.ktx"},
         0x8C4F,
         15},
        {"bc1 alpha unused",
         160,
         160,
         200,
         "TEX_FORMAT_BC1",
         "alpha_unused true\n",
         TEX_FORMAT_BC1,
         0,
         0,
         {"_bc1.ktx", "_etc2.ktx", "_astc.ktx"},
         0x8C4C,
         7},
        {"129 x 128 stays bc1",
         129,
         128,
         255,
         "TEX_FORMAT_BC1",
         "",
         TEX_FORMAT_BC1,
         0,
         0,
         {"_bc1.ktx", "_etc2.ktx", "_astc.ktx"},
         0x8C4C,
         7},
        {"128 x 128 becomes bc7",
         128,
         128,
         255,
         "TEX_FORMAT_BC1",
         "",
         TEX_FORMAT_BC7,
         0,
         0,
         {"_bc7.ktx", "_etc2.ktx", "_astc.ktx"},
         0x8E8D,
         7},
        {"bc5 stays",
         32,
         32,
         255,
         "TEX_FORMAT_BC5",
         "",
         TEX_FORMAT_BC5,
         0,
         0,
         {"_bc5.ktx", "_eac.ktx", "_astc.ktx"},
         0x8DBD,
         3},
    };
    u32 n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The counter gives each row its own file names, so a row cannot pass on files that an
        // earlier row left in the shared project.
        std::string name = "tex/t" + std::to_string(n++);
        std::vector<u8> px = cook_tex_pixels(c.w, c.h, c.alpha);
        cook_test_write("assets/" + name + ".png", cook_tex_png(px, c.w, c.h));
        // The image is named without its extension and with a leading slash, "/tex/t0" for
        // example; the input list checked below shows that the cook resolved it to
        // assets/tex/t0.png.
        CookTexResult r = cook_tex_run(arena.get(), name, cook_tex_text("/" + name, c.format, c.extra));
        ASSERT_NE(r.tex, nullptr);
        EXPECT_EQ(r.tex->format, c.want_format);
        EXPECT_EQ(r.tex->has_alpha, c.has_alpha);
        EXPECT_EQ(r.tex->has_alpha_cutoff, c.has_cutoff);
        // The text says what the cook used.
        std::string text = cook_test_read("assets/" + name + ".qvt");
        // This takes the enum value as an index into the descriptor's table, so it holds only
        // while entry i describes value i.
        const char* want_name = texture_format_enum_desc.values[c.want_format].name;
        EXPECT_NE(text.find(std::string("format ") + want_name), std::string::npos) << text;
        // Only the source image counts as an input here; the .qvt being cooked is not listed.
        EXPECT_EQ(r.inputs, std::vector<std::string>{"assets/" + name + ".png"});
        // Fatal on purpose, because the loop below indexes outputs 0 to 2.
        ASSERT_EQ(r.outputs.size(), 3u);
        for (u32 f = 0; f < 3; f++) {
            std::string file = "cooked/" + name + c.files[f];
            EXPECT_EQ(r.outputs[f], file);
            u32 format = 0, w = 0, h = 0, levels = 0;
            std::vector<u8> got = cook_tex_decode(&gl, file, 0, &format, &w, &h, &levels);
            // Without a working GL decoder there is nothing to compare, so the row checks only the
            // listed paths. The test still passes on such a machine.
            if (!gl.ok) continue;
            // The size has to match before the PSNR call, which reads c.w * c.h texels from both
            // buffers.
            ASSERT_EQ(got.size(), px.size()) << file;
            EXPECT_EQ(w, c.w);
            EXPECT_EQ(levels, tex_mip_level_count(c.w, c.h)) << file;
            // Only the BC file's GL format is stated in the table; the ETC2/EAC and ASTC files are
            // judged by their decoded pixels.
            if (f == 0) {
                EXPECT_EQ(format, c.bc_gl) << file;
            }
            // The codecs are lossy, so the test asks for closeness, not equality. With a peak of
            // 255, 28 dB is a mean squared error of about 103, or roughly 10 steps per channel.
            EXPECT_GT(test_psnr(got.data(), px.data(), (u64)c.w * c.h, c.mask), 28.0) << file;
        }
    }
}

// Covers three things in one project: the size cap, a repeated cook that must leave the text and
// the outputs untouched, and the mask that selects which files are written.
TEST_F(CookTextureGpuTest, max_size_outputs_and_a_second_cook_that_changes_nothing) {
    CookTempProject project;
    std::vector<u8> px = cook_tex_pixels(256, 256, 255);
    cook_test_write("assets/big.png", cook_tex_png(px, 256, 256));
    // The cap shrinks the output to 64 x 64, yet the files below are still named _bc1. The
    // small-texture switch to BC7 therefore goes by the 256 x 256 source and not by the capped
    // size.
    std::string text = cook_tex_text("/big", "TEX_FORMAT_BC1", "max_size 64\n");
    CookTexResult r = cook_tex_run(arena.get(), "big", text);
    ASSERT_NE(r.tex, nullptr);
    for (const char* suffix : {"_bc1.ktx", "_etc2.ktx", "_astc.ktx"}) {
        TestArena a;
        std::string bytes = cook_test_read(std::string("cooked/big") + suffix);
        KtxFile file = {};
        ASSERT_EQ(ktx_read(bytes.data(), bytes.size(), &file, a.get()), 1u) << suffix;
        EXPECT_EQ(file.pixel_width, 64u) << suffix;
        // A full chain from 64 down to 1: 64, 32, 16, 8, 4, 2, 1.
        EXPECT_EQ(file.level_count, 7u) << suffix;
    }
    // The first cook wrote the decided format (BC1 stays, has_alpha 0) back; the second leaves it.
    std::string written = cook_test_read("assets/big.qvt");
    EXPECT_NE(written, text);
    u64 time = cook_test_mtime("assets/big.qvt");
    // The outputs' times are set an hour back, so a rewrite shows whatever the clock's grain.
    std::vector<std::string> ktx_bytes;
    std::vector<u64> ktx_times;
    for (const char* suffix : {"_bc1.ktx", "_etc2.ktx", "_astc.ktx"}) {
        std::string file = std::string("cooked/big") + suffix;
        u64 now_us = cook_test_mtime(file);
        struct timeval back[2] = {};
        // The modification time is in microseconds, so dividing by 1000000 gives the whole seconds
        // that tv_sec takes; 3600 seconds is the hour. Access and modification time get the same
        // value.
        back[0].tv_sec = back[1].tv_sec = (time_t)(now_us / 1000000) - 3600;
        ASSERT_EQ(utimes(file.c_str(), back), 0) << file;
        ktx_bytes.push_back(cook_test_read(file));
        // The time is read back instead of computed, so rounding by the file system cannot cause a
        // false mismatch later.
        ktx_times.push_back(cook_test_mtime(file));
    }
    // Passes the text exactly as the first cook left it, so the helper does not write the file
    // again.
    ASSERT_NE(cook_tex_run(arena.get(), "big", written).tex, nullptr);
    EXPECT_EQ(cook_test_mtime("assets/big.qvt"), time);
    // A temporary left beside the text would show a write that was started and not finished or
    // cleaned up.
    EXPECT_FALSE(os_file_exists(cook_test_temporary("assets/big.qvt").c_str()));
    // Walks the saved bytes and times in step with the suffix loop, so both loops must list the
    // suffixes in the same order.
    u32 at = 0;
    for (const char* suffix : {"_bc1.ktx", "_etc2.ktx", "_astc.ktx"}) {
        std::string file = std::string("cooked/big") + suffix;
        EXPECT_EQ(cook_test_read(file), ktx_bytes[at]) << file;
        EXPECT_EQ(cook_test_mtime(file), ktx_times[at]) << file;
        EXPECT_FALSE(os_file_exists(cook_test_temporary(file).c_str())) << file;
        at++;
    }

    // Outputs 1: the BC file alone; 6: ETC2/EAC and ASTC alone.
    struct Case {
        u32 outputs;
        const char* name;
        std::vector<std::string> files;
    } cases[] = {
        {1, "only_bc", {"cooked/only_bc_bc1.ktx"}},
        {6, "only_cpu", {"cooked/only_cpu_etc2.ktx", "cooked/only_cpu_astc.ktx"}},
    };
    // 160 x 144 is above the size at which BC1 turns into BC7, so the BC file keeps the _bc1
    // ending that the table expects.
    std::vector<u8> small = cook_tex_pixels(160, 144, 255);
    for (const Case& c : cases) {
        cook_test_write(std::string("assets/") + c.name + ".png", cook_tex_png(small, 160, 144));
        CookTexResult o =
            cook_tex_run(arena.get(), c.name, cook_tex_text(std::string("/") + c.name, "TEX_FORMAT_BC1"), c.outputs);
        ASSERT_NE(o.tex, nullptr) << c.name;
        EXPECT_EQ(o.outputs, c.files) << c.name;
        // Looks for all three endings, not just the wanted ones, so a file written without being
        // asked for fails as well.
        for (const char* suffix : {"_bc1.ktx", "_etc2.ktx", "_astc.ktx"}) {
            std::string file = std::string("cooked/") + c.name + suffix;
            bool wanted = false;
            for (const std::string& f : c.files) wanted |= f == file;
            EXPECT_EQ(os_file_exists(file.c_str()) != 0, wanted) << file;
        }
    }
}

// Stops after the prepare step, where the packed pixels can be compared exactly before any lossy
// encoding. No GPU is needed.
TEST(CookTexture, occlusion_is_packed_into_the_red_channel) {
    CookTempProject project;
    TestArena arena;
    // Metallic-roughness 64 x 64 of one colour; occlusion 16 x 16 of red 40.
    std::vector<u8> mr((size_t)64 * 64 * 4, 0);
    for (size_t i = 0; i < mr.size(); i += 4) {
        // Red 200 and alpha 10 must both vanish from the result: occlusion replaces red and alpha
        // becomes 255. Only green 150 and blue 60 carry over.
        mr[i] = 200;
        mr[i + 1] = 150;
        mr[i + 2] = 60;
        mr[i + 3] = 10;
    }
    std::vector<u8> occ((size_t)16 * 16 * 4, 0);
    for (size_t i = 0; i < occ.size(); i += 4) {
        occ[i] = 40;
        // Green 77 is a marker: it appears in neither expected colour, so a pack that took the
        // wrong occlusion channel would show.
        occ[i + 1] = 77;
        occ[i + 3] = 255;
    }
    cook_test_write("assets/m/mr.png", cook_tex_png(mr, 64, 64));
    // The occlusion is smaller than the other image, so the pack must resample it. Being one flat
    // colour, it stays at 40 when resampled.
    cook_test_write("assets/m/occ.png", cook_tex_png(occ, 16, 16));
    struct Case {
        const char* what;
        const char* refs;
        // Without a metallic-roughness image, green falls back to 0 and blue to 255.
        u8 want[4];
    } cases[] = {
        {"with metallic-roughness", "orm_occlusion /m/occ u8\norm_mr /m/mr u8\n", {40, 150, 60, 255}},
        {"occlusion alone", "orm_occlusion /m/occ u8\n", {40, 0, 255, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // No assets/m/orm.png exists: the pixels come from the orm references alone.
        std::string text = cook_tex_text("/m/orm", "TEX_FORMAT_BC1", c.refs);
        // Written anew for each case, because the cook may have rewritten the file during the
        // previous one.
        cook_test_write("assets/m/orm.qvt", text);
        CookLayout layout;
        cook_layout_default(&layout);
        CookTexturePrep prep = {};
        u32 size = 0;
        TextureBlobAsset* tex =
            cook_texture_prepare(&layout, "assets/m/orm.qvt", text.data(), (u32)text.size(), &size, arena.get(),
                                 &texture_blob_asset_type, nullptr, nullptr, nullptr, 0, &prep);
        ASSERT_NE(tex, nullptr);
        ASSERT_EQ(prep.ready, 1u);
        // The returned record no longer names its sources once they are packed, although the text
        // on disk still does.
        EXPECT_EQ(tex->orm_occlusion.path.len, 0u);
        EXPECT_EQ(tex->orm_mr.path.len, 0u);
        EXPECT_STREQ(prep.out_base, "cooked/m/orm");
        for (u32 i = 0; i < prep.width * prep.height; i++) {
            const u8* p = prep.pixels + 4 * i;
            if (p[0] != c.want[0] || p[1] != c.want[1] || p[2] != c.want[2] || p[3] != c.want[3]) {
                ADD_FAILURE() << "texel " << i << ": " << (u32)p[0] << "," << (u32)p[1] << "," << (u32)p[2] << ","
                              << (u32)p[3];
                // One report is enough; a wrong fill would otherwise repeat for thousands of
                // texels.
                break;
            }
        }
        // The text keeps its references.
        EXPECT_NE(cook_test_read("assets/m/orm.qvt").find("orm_occlusion \"/m/occ\""), std::string::npos)
            << cook_test_read("assets/m/orm.qvt");
        // With these two fields cleared the write step returns false. The check after it shows
        // that prep gives up its pixels on that path too, so the caller must not free them again.
        prep.gpu_ok = 0;
        prep.outputs = 0;
        {
            TestLogCapture log;
            EXPECT_FALSE(cook_texture_write_out(&prep, nullptr, arena.get()));
        }
        EXPECT_EQ(prep.pixels, nullptr);
    }
}

// The table runs through cook_tex_run under one file name, assets/case.qvt. The budget part below
// calls the prepare step directly, to see its state.
TEST(CookTexture, refusals_raw_payloads_and_the_budget) {
    CookTempProject project;
    TestArena arena;
    cook_test_write("assets/terrain/height.r16", "R16DATA");
    cook_test_write("assets/terrain/height.raw", "RAWDATA");
    cook_test_write("assets/ok.png", cook_test_png(8, 8));
    cook_test_write("assets/_x/height.r16", "INSIDE");
    cook_test_write("assets_x/height.r16", "BESIDE");  // what "assets" + "_x/height" would name
    struct Case {
        const char* what;
        std::string text;
        const char* error;  // empty: a record comes back
    } cases[] = {
        {"etc2 has no encoder", cook_tex_text("/ok", "TEX_FORMAT_ETC2"),
         "cook: assets/case.qvt declares format TEX_FORMAT_ETC2: no encoder for it (use TEX_FORMAT_BC1, "
         "TEX_FORMAT_BC3, TEX_FORMAT_BC5, TEX_FORMAT_BC7 or TEX_FORMAT_RAW)"},
        {"a number outside the enum", cook_tex_text("/ok", "42"),
         "cook: assets/case.qvt declares format ?: no encoder for it (use TEX_FORMAT_BC1, TEX_FORMAT_BC3, "
         "TEX_FORMAT_BC5, TEX_FORMAT_BC7 or TEX_FORMAT_RAW)"},
        {"missing image", cook_tex_text("/nothing", "TEX_FORMAT_BC1"),
         "cook: texture source image not found for assets/case.qvt"},
        {"image climbing out", cook_tex_text("/../ok", "TEX_FORMAT_BC1"),
         "cook: image in assets/case.qvt names '/../ok', which is not a path below the asset folders"},
        {"raw payload climbing out", cook_tex_text("/../../etc/x", "TEX_FORMAT_RAW_R16"),
         "cook: image in assets/case.qvt names '/../../etc/x', which is not a path below the asset folders"},
        {"control byte", cook_tex_text("/o\x01k", "TEX_FORMAT_BC1"),
         "cook: image in assets/case.qvt names '/o\x01k', which is not a path below the asset folders"},
        {"occlusion climbing out", cook_tex_text("/ok", "TEX_FORMAT_BC1", "orm_occlusion /a/../../b u8\n"),
         "cook: orm_occlusion in assets/case.qvt names '/a/../../b', which is not a path below the asset folders"},
        {"raw payload", cook_tex_text("/terrain/height", "TEX_FORMAT_RAW_R16"), ""},
        {"raw payload named without the leading slash", cook_tex_text("_x/height", "TEX_FORMAT_RAW_R16"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh capture for each case keeps an earlier case's message from satisfying this one.
        TestLogCapture log;
        CookTexResult r = cook_tex_run(arena.get(), "case", c.text);
        if (c.error[0]) {
            EXPECT_EQ(r.tex, nullptr);
            EXPECT_TRUE(tex_log_has(log, c.error)) << (log.lines.empty() ? "" : log.lines.back().message);
            // A refused texture must not announce outputs either.
            EXPECT_TRUE(r.outputs.empty());
        } else {
            ASSERT_NE(r.tex, nullptr);
        }
    }
    // Only the .r16 was copied, and nothing was written outside "cooked".
    EXPECT_EQ(cook_test_read("cooked/terrain/height.r16"), "R16DATA");
    EXPECT_FALSE(os_file_exists("cooked/terrain/height.raw"));
    EXPECT_FALSE(os_file_exists("etc"));
    // INSIDE shows that a separator is put between the folder and a name without a leading slash;
    // plain joining would have read BESIDE from assets_x.
    EXPECT_EQ(cook_test_read("cooked/_x/height.r16"), "INSIDE");
    EXPECT_FALSE(os_file_exists("cooked_x"));

    // A budget of 1 MiB admits a first 1024 x 1024 texture and defers a second one.
    cook_test_write("assets/a.png", cook_test_png(1024, 1024));
    cook_test_write("assets/b.png", cook_test_png(1024, 1024));
    CookLayout layout;
    cook_layout_default(&layout);
    // The running total of decoded bytes, shared by both calls; the limit is passed separately.
    u64 budget = 0;
    CookTexturePrep first = {}, second = {};
    u32 size = 0;
    std::string ta = cook_tex_text("/a", "TEX_FORMAT_BC1"), tb = cook_tex_text("/b", "TEX_FORMAT_BC1");
    ASSERT_NE(cook_texture_prepare(&layout, "assets/a.qvt", ta.data(), (u32)ta.size(), &size, arena.get(),
                                   &texture_blob_asset_type, nullptr, nullptr, &budget, QV_MB(1), &first),
              nullptr);
    EXPECT_EQ(first.ready, 1u);
    // 1024 * 1024 texels of 4 bytes are 4 MiB, four times the limit. The first texture is still
    // admitted because nothing was charged before it, so one large texture cannot be deferred for
    // ever.
    EXPECT_EQ(budget, 4ull << 20);
    ASSERT_NE(cook_texture_prepare(&layout, "assets/b.qvt", tb.data(), (u32)tb.size(), &size, arena.get(),
                                   &texture_blob_asset_type, nullptr, nullptr, &budget, QV_MB(1), &second),
              nullptr);
    // A deferred texture still returns a record, so callers have to look at ready and deferred and
    // not only at the pointer. It holds no pixels and adds nothing to the total.
    EXPECT_EQ(second.deferred, 1u);
    EXPECT_EQ(second.ready, 0u);
    EXPECT_EQ(second.pixels, nullptr);
    EXPECT_EQ(budget, 4ull << 20);
    // first was never handed to the write step, so the test frees its pixels itself. second has
    // none.
    image_free(first.pixels, &first.image_info);
}

// A write the cook depends on that fails (its target blocked by a folder) refuses the texture with
// one ERROR line: the rewrite that states the decided format (the budget is given back and the text
// stays), and the copy of a raw payload.
TEST(CookTexture, a_write_that_fails_refuses_the_texture) {
    struct Case {
        const char* what;
        const char* source;  // written as an 8 x 8 PNG, or as raw bytes when it ends in ".r16"
        std::string text;
        // For the text case this is the temporary beside the .qvt. Declaring TEX_FORMAT_RAW makes
        // the cook replace it with a block format, which forces the rewrite that then fails.
        std::string blocked;  // made a folder
        const char* error;
    } cases[] = {
        {"text rewrite", "assets/ok.png", cook_tex_text("/ok", "TEX_FORMAT_RAW"),
         cook_test_temporary("assets/case.qvt"), "cook: failed to write assets/case.qvt"},
        {"raw payload copy", "assets/terrain/height.r16", cook_tex_text("/terrain/height", "TEX_FORMAT_RAW_R16"),
         "cooked/terrain/height.r16", "cook: failed to write raw payload cooked/terrain/height.r16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new project for each case, so the blocking folder of one cannot affect the next.
        CookTempProject project;
        TestArena arena;
        std::string source = c.source;
        cook_test_write(source, source.ends_with(".r16") ? std::string("R16DATA") : cook_test_png(8, 8));
        cook_test_write("assets/case.qvt", c.text);
        ASSERT_TRUE(os_directory_create(c.blocked.c_str()));
        CookLayout layout;
        cook_layout_default(&layout);
        u64 budget = 0;
        CookTexturePrep prep = {};
        CookPathList outputs = {};
        outputs.allocator = arena.get();
        u32 size = 0;
        TestLogCapture log;
        EXPECT_EQ(
            cook_texture_prepare(&layout, "assets/case.qvt", c.text.data(), (u32)c.text.size(), &size, arena.get(),
                                 &texture_blob_asset_type, nullptr, &outputs, &budget, QV_MB(1), &prep),
            nullptr);
        u32 errors = 0;
        // Each comparison adds 0 or 1, so this counts the ERROR lines tagged "assets"; a failure
        // reported at two levels would give 2.
        for (const auto& l : log.lines) errors += l.level == OS_LOG_ERROR && l.tag == "assets";
        EXPECT_EQ(errors, 1u);
        EXPECT_EQ(log.last(), c.error);
        EXPECT_EQ(prep.ready, 0u);
        // Whatever was charged while preparing must be returned, or later textures would be
        // deferred for a texture that was never cooked.
        EXPECT_EQ(budget, 0u);
        EXPECT_EQ(outputs.count, 0u);
        EXPECT_EQ(cook_test_read("assets/case.qvt"), c.text);
    }
}

TEST(CookTexture, a_source_above_the_side_limit_is_refused_before_decoding) {
    CookTempProject project;
    TestArena arena;
    // A PNG header declaring 65536 x 16 texels, with no image data behind it.
    std::string png = cook_test_png(1, 1);
    // In a PNG the IHDR data starts at byte 16 with the width and then the height, both
    // big-endian: 0, 1, 0, 0 is 1 * 65536.
    png[16] = 0, png[17] = 1, png[18] = 0, png[19] = 0;  // width 65536
    png[20] = 0, png[21] = 0, png[22] = 0, png[23] = 16;
    // The IHDR checksum covers the 4 type bytes and 13 data bytes, 17 from offset 12, and is
    // stored big-endian at byte 29. It is recomputed so that the size, not a bad checksum, is what
    // gets refused.
    u32 crc = crc32(0, png.data() + 12, 17);
    for (u32 i = 0; i < 4; i++) png[29 + i] = (char)(crc >> (24 - 8 * i));
    cook_test_write("assets/huge.png", png);
    TestLogCapture log;
    CookTexResult r = cook_tex_run(arena.get(), "huge", cook_tex_text("/huge", "TEX_FORMAT_BC1"));
    EXPECT_EQ(r.tex, nullptr);
    // As RGBA8 this image would take only 65536 * 16 * 4 bytes, 4 MiB, so it is the length of the
    // side that refuses it and not the total size.
    EXPECT_TRUE(tex_log_has(log, "cook: assets/huge.png is 65536x16, larger than 16384 on a side"));
    EXPECT_FALSE(os_file_exists("cooked/huge_bc1.ktx"));
}
