// Tests of installed-font lookup over fontconfig with the tests' own configuration (DejaVu and
// WenQuanYi Micro Hei only): which file each request gives, collection faces and their hashes,
// fallback by code point, and the outline-only queries.
#include "os/os_font.h"

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "os/os_file.h"
#include "os/os_folder.h"
#include "os/os_log.h"
#include "support/test_arena.h"
#include "support/test_env.h"
#include "support/test_fonts.h"
#include "support/test_temp_dir.h"

namespace {

std::vector<u8> file_bytes(const std::string& path) {
    TestArena arena;
    OsFileData f = os_read_file(path.c_str(), arena.get());
    return std::vector<u8>((const u8*)f.data, (const u8*)f.data + (f.ok ? f.size : 0));
}

const std::string DEJAVU = "/usr/share/fonts/truetype/dejavu/";
const std::string WQY = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

bool same_file(const OsFont* f, const std::string& path) {
    std::vector<u8> b = file_bytes(path);
    return f && !b.empty() && f->size == b.size() && memcmp(f->data, b.data(), b.size()) == 0;
}

class OsFontTest : public PinnedFontsSuite {};

TEST_F(OsFontTest, requests_find_the_file_of_the_family_weight_style_and_width) {
    ASSERT_FALSE(file_bytes(WQY).empty()) << "fonts-wqy-microhei is not installed";
    struct {
        const char* what;
        OsFontDesc desc;
        bool null_desc;
        std::string file;
        u32 face;
    } cases[] = {
        {"system_ui", {}, true, DEJAVU + "DejaVuSans.ttf", 0},
        {"no_family", {}, false, DEJAVU + "DejaVuSans.ttf", 0},
        {"mono", {nullptr, 0, 0, 0, 0, 1}, false, DEJAVU + "DejaVuSansMono.ttf", 0},
        {"weight_700", {"DejaVu Sans", 700, 0, 0, 0, 0}, false, DEJAVU + "DejaVuSans-Bold.ttf", 0},
        {"bold_flag", {"DejaVu Sans", 0, 0, 0, 1, 0}, false, DEJAVU + "DejaVuSans-Bold.ttf", 0},
        {"weight_beats_bold", {"DejaVu Sans", 400, 0, 0, 1, 0}, false, DEJAVU + "DejaVuSans.ttf", 0},
        {"extralight", {"DejaVu Sans", 200, 0, 0, 0, 0}, false, DEJAVU + "DejaVuSans-ExtraLight.ttf", 0},
        {"italic", {"DejaVu Sans", 0, 1, 0, 0, 0}, false, DEJAVU + "DejaVuSans-Oblique.ttf", 0},
        {"condensed", {"DejaVu Sans", 0, 0, 3, 0, 0}, false, DEJAVU + "DejaVuSansCondensed.ttf", 0},
        {"case_blind_family", {"dejavu serif", 0, 0, 0, 0, 0}, false, DEJAVU + "DejaVuSerif.ttf", 0},
        {"collection_face_0", {"WenQuanYi Micro Hei", 0, 0, 0, 0, 0}, false, WQY, 0},
        {"collection_face_1", {"WenQuanYi Micro Hei Mono", 0, 0, 0, 0, 0}, false, WQY, 1},
    };
    for (auto& c : cases) {
        OsFont* f = os_font_open_system(c.null_desc ? nullptr : &c.desc, nullptr);
        ASSERT_TRUE(f) << c.what;
        EXPECT_EQ(os_font_source(f), OS_FONT_SOURCE_BYTES);
        EXPECT_TRUE(same_file(f, c.file)) << c.what << ": " << f->size << " bytes";
        EXPECT_EQ(f->face_index, c.face) << c.what;
        os_font_free(f);
    }
}

// The configuration follows FONTCONFIG_FILE when it changes between lookups: one process may
// look fonts up under several configurations (the tests do), and none may answer for another.
TEST_F(OsFontTest, a_changed_configuration_file_is_read_at_the_next_lookup) {
    OsFontDesc d = {};
    d.family = "DejaVu Sans";
    OsFont* f = os_font_open_system(&d, nullptr);
    EXPECT_NE(f, nullptr);
    os_font_free(f);
    TestTempDir dir("qv_fontconf");
    ASSERT_FALSE(dir.path.empty());
    std::string conf = dir / "fonts.conf";
    std::string text = "<?xml version=\"1.0\"?>\n<fontconfig><dir>" + dir.path + "</dir><cachedir>" + dir.path +
                       "/cache</cachedir></fontconfig>\n";
    ASSERT_EQ(os_write_file(conf.c_str(), text.data(), text.size()), 1u);
    {
        TestEnv empty("FONTCONFIG_FILE", conf.c_str());
        EXPECT_EQ(os_font_open_system(&d, nullptr), nullptr) << "a configuration without fonts";
    }
    f = os_font_open_system(&d, nullptr);
    EXPECT_NE(f, nullptr) << "the tests' configuration again";
    os_font_free(f);
}

TEST_F(OsFontTest, a_family_not_installed_gives_null_without_a_message) {
    OsFontDesc desc = {"Comic Sans MS", 0, 0, 0, 0, 0};
    int lines = 0;
    os_log_hook_set([](const OsLogRecord*, void* n) { ++*(int*)n; }, &lines);
    EXPECT_EQ(os_font_open_system(&desc, nullptr), nullptr);
    os_log_hook_set(nullptr, nullptr);
    EXPECT_EQ(lines, 0);
}

TEST_F(OsFontTest, faces_of_a_collection_share_the_bytes_but_not_the_hash) {
    OsFontDesc a = {"WenQuanYi Micro Hei", 0, 0, 0, 0, 0}, b = {"WenQuanYi Micro Hei Mono", 0, 0, 0, 0, 0};
    OsFont* fa = os_font_open_system(&a, nullptr);
    OsFont* fb = os_font_open_system(&b, nullptr);
    OsFont* again = os_font_open_system(&a, nullptr);
    ASSERT_TRUE(fa && fb && again);
    i32 size = 0, index = -1;
    EXPECT_EQ(os_font_bytes(fb, &size, &index), fb->data);
    EXPECT_EQ((u32)size, fb->size);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(os_font_bytes(fb, nullptr, nullptr), fb->data) << "null outputs";
    EXPECT_EQ(fa->size, fb->size);
    EXPECT_NE(os_font_hash(fa), os_font_hash(fb));
    EXPECT_EQ(os_font_hash(fa), os_font_hash(again));
    os_font_free(fa);
    os_font_free(fb);
    os_font_free(again);
    os_font_free(nullptr);
}

TEST_F(OsFontTest, fallback_finds_a_font_that_maps_the_code_point) {
    struct {
        const char* what;
        u32 cp;
        const char* family;
        std::string file;  // empty: null expected
    } cases[] = {
        {"latin_from_the_asked_family", 'A', "DejaVu Serif", DEJAVU + "DejaVuSerif.ttf"},
        {"cjk_from_another_family", 0x4E2D, "DejaVu Sans", WQY},
        {"surrogate", 0xD800, nullptr, ""},
        {"past_unicode", 0x110000, nullptr, ""},
        {"mapped_nowhere", 0x10FFFD, nullptr, ""},
    };
    for (auto& c : cases) {
        OsFontDesc desc = {c.family, 0, 0, 0, 0, 0};
        OsFont* f = os_font_fallback(&desc, c.cp, nullptr);
        if (c.file.empty()) {
            EXPECT_EQ(f, nullptr) << c.what;
        } else {
            EXPECT_TRUE(same_file(f, c.file)) << c.what;
        }
        os_font_free(f);
    }
}

TEST_F(OsFontTest, outline_queries_assert_since_every_font_comes_as_bytes) {
    OsFont* f = os_font_alloc(64);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->size, 64u);
    EXPECT_EQ(f->data, (const u8*)(f + 1));
    EXPECT_DEATH(os_font_metrics(f, nullptr, nullptr, nullptr, nullptr),
                 "assert triggered: os_font_metrics: OUTLINES-only API");
    os_font_free(f);
}

// DejaVu Sans as a web font: its tables behind a WOFF header, each stored uncompressed.
std::vector<u8> woff_of(const std::vector<u8>& sfnt) {
    auto be = [&](u64 at, u32 bytes) {
        u32 v = 0;
        for (u32 i = 0; i < bytes; i++) v = v << 8 | sfnt[at + i];
        return v;
    };
    std::vector<u8> out;
    auto put = [&](u32 v, u32 bytes) {
        for (u32 i = bytes; i-- > 0;) out.push_back((u8)(v >> (8 * i)));
    };
    u32 count = be(4, 2), total = 12 + 16 * count, data_at = 44 + 20 * count;
    for (u32 i = 0; i < count; i++) total += (be(12 + 16 * i + 12, 4) + 3) & ~3u;
    std::vector<u8> dir, data;
    put(0x774F4646, 4);  // "wOFF"
    put(be(0, 4), 4);
    put(0, 4);  // the length, below
    put(count, 2);
    put(0, 2);
    put(total, 4);
    put(1, 2);
    put(0, 2);
    for (u32 i = 0; i < 5; i++) put(0, 4);  // no metadata, no private data
    u32 at = data_at;
    for (u32 i = 0; i < count; i++) {
        u64 rec = 12 + 16 * (u64)i;
        u32 offset = be(rec + 8, 4), length = be(rec + 12, 4);
        for (u32 k = 0; k < 4; k++) out.push_back(sfnt[rec + k]);
        put(at, 4);
        put(length, 4);  // stored: the same length packed and unpacked
        put(length, 4);
        put(be(rec + 4, 4), 4);
        data.insert(data.end(), sfnt.begin() + offset, sfnt.begin() + offset + length);
        data.resize((data.size() + 3) & ~(size_t)3);
        at = data_at + (u32)data.size();
    }
    out.insert(out.end(), data.begin(), data.end());
    for (u32 i = 0; i < 4; i++) out[8 + i] = (u8)(out.size() >> (24 - 8 * i));
    return out;
}

// The child's lookups: DejaVu Sans is not installed in a form the engine reads, and the fallback
// for 'A' is the next font that has it. Ends the process with 0, or a code per failure, after
// removing the child's own folder of fonts.
[[noreturn]] void web_font_lookups(const char* dir) {
    OsFontDesc dejavu = {"DejaVu Sans", 0, 0, 0, 0, 0};
    OsFont* f = os_font_open_system(&dejavu, nullptr);
    if (f) {
        fprintf(stderr, "the web font was handed on: %u bytes\n", f->size);
        exit(1);
    }
    OsFont* g = os_font_fallback(&dejavu, 'A', nullptr);
    bool fell_back = same_file(g, WQY);
    os_font_free(g);
    os_directory_remove(dir, 0);
    if (!fell_back) {
        fprintf(stderr, "the fallback for 'A' is not the next font that has it\n");
        exit(2);
    }
    exit(0);
}

}  // namespace

// Fontconfig reads its configuration once a process, so the lookups over fonts where DejaVu Sans
// is only a web font (beside WenQuanYi Micro Hei) run in a child of their own. Fontconfig lists
// the WOFF file as a scalable TrueType font; the engine cannot read it, so it is passed over.
TEST(OsFontDeathTest, web_font_files_are_passed_over_for_the_next_match) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_FALSE(file_bytes(WQY).empty()) << "fonts-wqy-microhei is not installed";
    TestTempDir dir("qv_webfont");
    ASSERT_FALSE(dir.path.empty());
    std::vector<u8> woff = woff_of(file_bytes(DEJAVU + "DejaVuSans.ttf"));
    std::string woff_path = dir / "DejaVuSans.woff", conf = dir / "fonts.conf";
    ASSERT_EQ(os_write_file(woff_path.c_str(), woff.data(), woff.size()), 1u);
    std::string text = "<?xml version=\"1.0\"?>\n<fontconfig><dir>" + dir.path +
                       "</dir><dir>/usr/share/fonts/truetype/wqy</dir><cachedir>" + dir.path +
                       "/cache</cachedir></fontconfig>\n";
    ASSERT_EQ(os_write_file(conf.c_str(), text.data(), text.size()), 1u);
    TestEnv env("FONTCONFIG_FILE", conf.c_str());
    EXPECT_EXIT(web_font_lookups(dir.c_str()), testing::ExitedWithCode(0), "");
}
