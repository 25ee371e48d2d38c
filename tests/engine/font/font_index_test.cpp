// Tests of the font index checker and the cell of a glyph record: every reason on a minimal
// index that is otherwise valid, the page-name pattern (nothing may name a file elsewhere), and
// the cell geometry at the page's corners.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/font/font_index_blob.h"
#include "engine/font/font_runtime.h"
#include "lib/thread_context.h"

namespace {

using IndexSpec = FontIndexBlobSpec;

// A null result means the index is accepted; otherwise the text names the first rule that failed.
const char* check(const std::vector<u8>& f) {
    return font_index_check(f.data(), f.size());
}

// Turns both sides of a comparison into std::string, so EXPECT_EQ compares the text and not the
// pointers. A null reason becomes "valid", since a std::string cannot be built from null.
std::string why(const char* reason) {
    return reason ? reason : "valid";
}

// A name the checker accepts: digits after "font_", a three-digit page and 16 lower-case hex
// digits.
const char* PAGE = "font_42.p007.00000000000abcde.qva";

TEST(FontIndex, check_reasons) {
    struct Case {
        const char* what;
        IndexSpec spec;
        // Runs on the finished bytes, for damage that is made after the build; null leaves the
        // blob as built.
        void (*edit)(std::vector<u8>&);
        const char* reason;
    };
    IndexSpec base;
    base.names = {PAGE};
    // Works on a copy of base, so a change made for one case cannot reach the next and each reason
    // comes from a single difference.
    auto with = [&](auto f) {
        IndexSpec s = base;
        f(s);
        return s;
    };
    // 5 characters of "font_", 32 of key, 6 of ".p000.", 16 hex digits and 4 of ".qva" make 63,
    // the longest name accepted. The name_64 case puts one more digit in front of the key.
    std::string long_key(32, '7');  // makes a 63-character name
    std::string name63 = "font_" + long_key + ".p000.0123456789abcdef.qva";
    Case cases[] = {
        {"valid", base, nullptr, nullptr},
        {"empty_name_is_a_page_without_file", with([](IndexSpec& s) { s.names = {""}; }), nullptr, nullptr},
        {"truncated", base, [](std::vector<u8>& f) { f.resize(191); }, "index truncated"},
        {"layout_0", base, [](std::vector<u8>& f) { ((UIFontBlobAsset*)f.data())->header.layout_hash = 0; },
         "index header"},
        {"size_differs", base, [](std::vector<u8>& f) { f.push_back(0); }, "index header"},
        {"no_row_offsets", with([](IndexSpec& s) { s.rows = {}; }), nullptr, "kerning rows"},
        {"glyphs_past_the_end", base, [](std::vector<u8>& f) { ((UIFontBlobAsset*)f.data())->glyphs.size = 52 * 1000; },
         "index array bounds"},
        {"empty_matrix_any_type_size", with([](IndexSpec& s) { s.matrix_type_size = 8; }), nullptr, nullptr},
        {"matrix_type_size_8", with([](IndexSpec& s) {
             // The cells matter here: the case above passes with the same type size of 8 because
             // its matrix is empty.
             s.matrix = {{1, 5}, {1, 6}};
             s.matrix_type_size = 8;
         }),
         nullptr, "index array bounds"},
        {"256_glyphs_2_names", with([](IndexSpec& s) {
             // A page holds 256 glyphs, so 256 need exactly one name and a second is refused,
             // while 257 need two.
             s.glyphs = 256, s.names = {PAGE, PAGE};
         }),
         nullptr, "page count"},
        {"256_glyphs_1_name", with([](IndexSpec& s) { s.glyphs = 256; }), nullptr, nullptr},
        {"257_glyphs_1_name", with([](IndexSpec& s) { s.glyphs = 257; }), nullptr, "page count"},
        {"name_63", with([&](IndexSpec& s) { s.names = {name63}; }), nullptr, nullptr},
        {"name_64", with([&](IndexSpec& s) { s.names = {"font_7" + name63.substr(5)}; }), nullptr, "page name"},
        {"name_outside_the_folder", with([](IndexSpec& s) { s.names = {"../../home/user/.bashrc"}; }), nullptr,
         "page name"},
        {"name_with_upper_hex", with([](IndexSpec& s) { s.names = {"font_42.p007.00000000000ABCDE.qva"}; }), nullptr,
         "page name"},
        {"name_without_nul", base,
         [](std::vector<u8>& f) {
             // Searching from the end finds the last 'a' followed by a zero byte, which is the end
             // of ".qva". Overwriting that zero leaves the name without its terminator while its
             // length stays as it was.
             for (size_t i = f.size() - 1; i > 0; i--)
                 if (f[i] == 0 && f[i - 1] == 'a') {
                     f[i] = 'x';
                     break;
                 }
         },
         "page name"},
        // What readers index with.
        {"row_offset_past_matrix", with([](IndexSpec& s) {
             // One row takes two offsets, its start and its end. The end of 5 lies past a matrix
             // without cells.
             s.class1 = 1, s.class2 = 2, s.rows = {0, 5};
         }),
         nullptr, "kerning rows"},
        {"matrix_class_past_count", with([](IndexSpec& s) {
             // Row 1 holds cell 0, whose second class is 2. With a class count of 2 only 0 and 1
             // are valid, so the first value past the range must be caught.
             s.class1 = 2, s.class2 = 2, s.rows = {0, 0, 1}, s.matrix = {{2, 10}};
         }),
         nullptr, "kerning rows"},
        {"glyph_class_past_count", with([](IndexSpec& s) { s.glyph_class1 = 3; }), nullptr, "kerning rows"},
        {"exception_past_glyphs", with([](IndexSpec& s) {
             // The second glyph of the pair is the one out of range; the alignment test below uses
             // the same exception with 300 glyphs and passes.
             s.exceptions = {{0, 1, 10, 0}};
         }),
         nullptr, "kerning rows"},
    };
    for (Case& c : cases) {
        std::vector<u8> f = font_index_blob_build(c.spec);
        if (c.edit) c.edit(f);
        EXPECT_EQ(why(check(f)), why(c.reason)) << c.what;
    }
}

// Moves the array of the root's BlobPtr at `field_at` to the end of the file, `misalign` bytes past
// a multiple of 4, keeping every offset valid (the texts of moved page names included), so that
// only the array's alignment is wrong.
void index_move_array_misaligned(std::vector<u8>& f, size_t field_at, u32 misalign) {
    // An offset in the blob counts from the position of the field that holds it, so the array
    // starts at field_at + offset.
    BlobPtr p;
    memcpy(&p, f.data() + field_at, sizeof p);
    size_t from = field_at + (size_t)(i64)p.offset;
    // Rounds the size up to a multiple of 4 and then adds the misalignment: 201 bytes with
    // misalign 2 give 204 + 2 = 206.
    size_t to = (f.size() + 3) / 4 * 4 + misalign;
    // Copied out before the file grows, because resizing may move the vector's memory. The old
    // bytes stay behind unused, so no other offset changes.
    std::vector<u8> moved(f.begin() + (i64)from, f.begin() + (i64)(from + p.size));
    // Each page name record has its own relative offset to a text that stays in place, so moving
    // the record needs the opposite correction. A record at 200 with offset 40 points to 240;
    // moved to 300 it needs 40 + 200 - 300 = -60.
    if (field_at == offsetof(UIFontBlobAsset, page_paths))
        for (u32 i = 0; i < p.size / sizeof(StringBlob); i++) {
            StringBlob name;
            memcpy(&name, moved.data() + i * sizeof name, sizeof name);
            name.offset += (i32)((i64)from - (i64)to);
            memcpy(moved.data() + i * sizeof name, &name, sizeof name);
        }
    f.resize(to, 0);
    f.insert(f.end(), moved.begin(), moved.end());
    p.offset = (i32)((i64)to - (i64)field_at);
    memcpy(f.data() + field_at, &p, sizeof p);
    u64 size = f.size();
    // The header must state the new length, or the checker would answer "index header" before it
    // got to the alignment.
    memcpy(&((UIFontBlobAsset*)f.data())->header.asset_size, &size, sizeof size);
}

TEST(FontIndex, arrays_must_be_aligned_for_their_records) {
    // Every array that is moved below needs content, and 300 glyphs need two page names.
    IndexSpec spec;
    spec.names = {PAGE, PAGE};
    spec.glyphs = 300;
    spec.class1 = 2, spec.class2 = 2, spec.rows = {0, 0, 1}, spec.matrix = {{1, 10}};
    spec.exceptions = {{0, 1, 10, 0}};
    const struct {
        const char* what;
        size_t field_at;
        // Matrix cells pass at 2 and fail at 1, so they need 2-byte alignment; the other arrays
        // are refused at 2 or 3 and need 4.
        u32 misalign;
        const char* reason;
    } cases[] = {
        {"glyphs_aligned", offsetof(UIFontBlobAsset, glyphs), 0, nullptr},
        {"glyphs_at_1", offsetof(UIFontBlobAsset, glyphs), 1, "index array alignment"},
        {"glyphs_at_2", offsetof(UIFontBlobAsset, glyphs), 2, "index array alignment"},
        {"rows_at_2", offsetof(UIFontBlobAsset, kern_row_offset), 2, "index array alignment"},
        {"matrix_at_2", offsetof(UIFontBlobAsset, kern_matrix), 2, nullptr},
        {"matrix_at_1", offsetof(UIFontBlobAsset, kern_matrix), 1, "index array alignment"},
        {"exceptions_at_3", offsetof(UIFontBlobAsset, kern_exceptions), 3, "index array alignment"},
        {"page_names_aligned", offsetof(UIFontBlobAsset, page_paths), 0, nullptr},
        {"page_names_at_1", offsetof(UIFontBlobAsset, page_paths), 1, "index array alignment"},
        {"page_names_at_2", offsetof(UIFontBlobAsset, page_paths), 2, "index array alignment"},
    };
    for (const auto& c : cases) {
        std::vector<u8> f = font_index_blob_build(spec);
        ASSERT_EQ(why(check(f)), "valid");
        // The cases with misalign 0 show that the move itself leaves a valid index, so a failure
        // elsewhere comes from the alignment alone.
        index_move_array_misaligned(f, c.field_at, c.misalign);
        EXPECT_EQ(why(check(f)), why(c.reason)) << c.what;
    }
}

TEST(FontIndex, cell_of_a_record) {
    // Cells are 64 px wide, 16 to a row and 256 to a page. Rows count from the top while y grows
    // upward from the bottom: left 960.5 is column 15 and bottom 0.5 is row 15, so the cell is 15
    // * 16 + 15 = 255.
    struct {
        float l, b, r, t;
        u32 page;
        u32 cell;
    } cases[] = {
        {960.5f, 0.5f, 1023.5f, 63.5f, 0, 255},           // the page's last cell
        {0.5f, 960.5f, 39.5f, 1009.5f, 0, 0},             // the first
        {0.5f, 896.5f, 10.5f, 900.5f, 1, 256 + 16},       // first of the second row, page 1
        {960.5f, 0.5f, 1024.6f, 63.5f, 0, FONT_NO_CELL},  // past the page
        {1500, 0.5f, 1510, 10, 0, FONT_NO_CELL},          // column 23
        {0.5f, 0.5f, 70, 10, 0, FONT_NO_CELL},            // spills into the next cell
        {0.5f, 0.5f, 10, 10, 2, FONT_NO_CELL},            // page beyond the count
        {-1, 0.5f, 10, 10, 0, FONT_NO_CELL},
    };
    for (auto& c : cases) {
        MsdfGlyph g = {};
        g.px_left = c.l, g.px_bottom = c.b, g.px_right = c.r, g.px_top = c.t, g.page = c.page;
        // The 2 is the page count, so pages 0 and 1 are valid and page 2 gives FONT_NO_CELL.
        EXPECT_EQ(font_glyph_cell_of(&g, 2), c.cell) << c.l << "," << c.b;
    }
    struct {
        // x and y are the cell's lower left corner, hence y = 1024 - 64 = 960 for cell 0 in the
        // top row.
        u32 cell, page, x, y;
    } origins[] = {{0, 0, 0, 960}, {15, 0, 960, 960}, {16, 0, 0, 896}, {255, 0, 960, 0}, {256, 1, 0, 960}};
    for (auto& o : origins) {
        u32 page, x, y;
        font_cell_origin(o.cell, &page, &x, &y);
        EXPECT_EQ(page, o.page) << o.cell;
        EXPECT_EQ(x, o.x) << o.cell;
        EXPECT_EQ(y, o.y) << o.cell;
    }
    for (u32 cell : {0u, 15u, 16u, 255u, 256u, 511u}) {
        u32 page, x, y;
        font_cell_origin(cell, &page, &x, &y);
        MsdfGlyph g = {};
        // The largest rectangle a cell takes, from the centre of its first pixel to the centre of
        // its last; 511 is the last cell of the second page.
        g.page = page, g.px_left = x + 0.5f, g.px_bottom = y + 0.5f, g.px_right = x + 63.5f, g.px_top = y + 63.5f;
        EXPECT_EQ(font_glyph_cell_of(&g, 2), cell) << "placement and its inverse agree";
    }
}

}  // namespace
