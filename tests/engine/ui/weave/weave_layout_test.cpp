// Final layout: exact boxes for every sizing kind in rows and columns, padding, gaps, alignment,
// min/max, wrap rows, margins and nesting; text wrapping; command order, clipping and z order.
#include <algorithm>
#include <cmath>
#include <functional>
#include <random>

#include "engine/ui/weave/weave_fixture.h"

using namespace weave_test;

namespace {

struct ExpectedBox {
    const char* name;
    f32 x, y, w, h;
};

struct LayoutCase {
    const char* what;
    std::function<void(WeaveFixture*)> build;
    std::vector<ExpectedBox> boxes;
};

using F = WeaveFixture;

Weave_ElementDeclaration padded(Weave_ElementDeclaration d, f32 p, u16 gap) {
    d.layout.padding = {p, p, p, p};
    d.layout.childGap = gap;
    return d;
}

Weave_ElementDeclaration aligned(Weave_ElementDeclaration d, u32 x, u32 y) {
    d.layout.childAlignmentX = x;
    d.layout.childAlignmentY = y;
    return d;
}

const LayoutCase kLayoutCases[] = {
    {"fit row sums children, padding and gaps",
     [](F*) {
         F::open("p", padded(F::decl(), 2, 5));
         F::leaf("a", F::decl(fixed(10), fixed(10)));
         F::leaf("b", F::decl(fixed(20), fixed(10)));
         F::leaf("c", F::decl(fixed(30), fixed(10)));
         F::close();
     },
     {{"p", 0, 0, 74, 14}, {"a", 2, 2, 10, 10}, {"b", 17, 2, 20, 10}, {"c", 42, 2, 30, 10}}},
    {"fit column sums heights, takes widest",
     [](F*) {
         F::open("p", padded(F::decl(fit(), fit(), WEAVE_TOP_TO_BOTTOM), 1, 4));
         F::leaf("a", F::decl(fixed(10), fixed(10)));
         F::leaf("b", F::decl(fixed(30), fixed(5)));
         F::close();
     },
     {{"p", 0, 0, 32, 21}, {"a", 1, 1, 10, 10}, {"b", 1, 15, 30, 5}}},
    {"grow children level up then share the rest",
     [](F*) {
         F::open("p", F::decl(fixed(140), fixed(20)));
         F::leaf("a", F::decl(grow(10), fixed(10)));
         F::leaf("b", F::decl(grow(30), fixed(10)));
         F::close();
     },
     {{"a", 0, 0, 70, 10}, {"b", 70, 0, 70, 10}}},
    {"grow stops at its maximum",
     [](F*) {
         F::open("p", F::decl(fixed(100), fixed(20)));
         F::leaf("a", F::decl(grow(0, 30), fixed(10)));
         F::leaf("b", F::decl(grow(), fixed(10)));
         F::close();
     },
     {{"a", 0, 0, 30, 10}, {"b", 30, 0, 70, 10}}},
    {"grow across the axis fills the inner size",
     [](F*) {
         F::open("p", padded(F::decl(fixed(100), fixed(50)), 5, 0));
         F::leaf("a", F::decl(fixed(10), grow()));
         F::close();
     },
     {{"a", 5, 5, 10, 40}}},
    {"percent of the inner width less gaps in a row",
     [](F*) {
         F::open("p", padded(F::decl(fixed(200), fixed(50)), 10, 10));
         F::leaf("a", F::decl(percent(0.5f), fixed(10)));
         F::leaf("b", F::decl(fixed(20), fixed(10)));
         F::close();
     },
     {{"a", 10, 10, 85, 10}, {"b", 105, 10, 20, 10}}},
    {"column with fixed, grow and percent heights",
     [](F*) {
         F::open("p", F::decl(fixed(100), fixed(200), WEAVE_TOP_TO_BOTTOM));
         F::leaf("a", F::decl(grow(), fixed(30)));
         F::leaf("b", F::decl(grow(), grow()));
         F::leaf("c", F::decl(percent(0.5f), percent(0.25f)));
         F::close();
     },
     {{"a", 0, 0, 100, 30}, {"b", 0, 30, 100, 120}, {"c", 0, 150, 50, 50}}},
    {"row alignment centre and centre",
     [](F*) {
         F::open("p", aligned(F::decl(fixed(100), fixed(50)), WEAVE_ALIGN_X_CENTER, WEAVE_ALIGN_Y_CENTER));
         F::leaf("a", F::decl(fixed(20), fixed(10)));
         F::close();
     },
     {{"a", 40, 20, 20, 10}}},
    {"row alignment right and bottom",
     [](F*) {
         F::open("p", aligned(F::decl(fixed(100), fixed(50)), WEAVE_ALIGN_X_RIGHT, WEAVE_ALIGN_Y_BOTTOM));
         F::leaf("a", F::decl(fixed(20), fixed(10)));
         F::close();
     },
     {{"a", 80, 40, 20, 10}}},
    {"column alignment right and bottom with a gap",
     [](F*) {
         F::open("p", aligned(padded(F::decl(fixed(100), fixed(100), WEAVE_TOP_TO_BOTTOM), 0, 5), WEAVE_ALIGN_X_RIGHT,
                              WEAVE_ALIGN_Y_BOTTOM));
         F::leaf("a", F::decl(fixed(10), fixed(10)));
         F::leaf("b", F::decl(fixed(10), fixed(10)));
         F::close();
     },
     {{"a", 90, 75, 10, 10}, {"b", 90, 90, 10, 10}}},
    {"fit maximum caps the parent, fixed children keep their size",
     [](F*) {
         F::open("p", F::decl(fit(0, 30), fit()));
         F::leaf("a", F::decl(fixed(50), fixed(10)));
         F::close();
     },
     {{"p", 0, 0, 30, 10}, {"a", 0, 0, 50, 10}}},
    {"fit minimum raises the parent",
     [](F*) {
         F::open("p", F::decl(fit(80), fit(40)));
         F::leaf("a", F::decl(fixed(10), fixed(10)));
         F::close();
     },
     {{"p", 0, 0, 80, 40}}},
    {"overlap stacks children at the padding origin",
     [](F*) {
         F::open("p", padded(F::decl(fit(), fit(), WEAVE_OVERLAP), 5, 9));
         F::leaf("a", F::decl(fixed(10), fixed(10)));
         F::leaf("b", F::decl(fixed(30), fixed(20)));
         F::close();
     },
     {{"p", 0, 0, 40, 30}, {"a", 5, 5, 10, 10}, {"b", 5, 5, 30, 20}}},
    {"wrap breaks rows at the inner width with the gap between rows",
     [](F*) {
         F::open("p", padded(F::decl(fixed(100), fit(), WEAVE_WRAP), 0, 10));
         F::leaf("a", F::decl(fixed(40), fixed(10)));
         F::leaf("b", F::decl(fixed(40), fixed(10)));
         F::leaf("c", F::decl(fixed(40), fixed(10)));
         F::close();
     },
     {{"p", 0, 0, 100, 30}, {"a", 0, 0, 40, 10}, {"b", 50, 0, 40, 10}, {"c", 0, 20, 40, 10}}},
    {"margin grows a fixed size and insets the box",
     [](F*) {
         F::open("p", F::decl());
         Weave_ElementDeclaration d = F::decl(fixed(100), fixed(20));
         d.layout.margin = {4, 4, 4, 4};
         F::leaf("a", d);
         F::leaf("b", F::decl(fixed(10), fixed(10)));
         F::close();
     },
     {{"p", 0, 0, 118, 28}, {"a", 4, 4, 100, 20}, {"b", 108, 0, 10, 10}}},
    {"border widths inset the children unless not an inset",
     [](F*) {
         Weave_ElementDeclaration d = F::decl();
         d.border.width = {2, 2, 2, 2, 0};
         F::open("p", d);
         F::leaf("a", F::decl(fixed(10), fixed(10)));
         F::close();
         d.border.notAnInset = 1;
         F::open("q", d);
         F::leaf("b", F::decl(fixed(10), fixed(10)));
         F::close();
     },
     {{"p", 0, 0, 14, 14}, {"a", 2, 2, 10, 10}, {"q", 14, 0, 10, 10}, {"b", 14, 0, 10, 10}}},
    {"nested column of rows with grow",
     [](F*) {
         F::open("col", padded(F::decl(fixed(200), fixed(100), WEAVE_TOP_TO_BOTTOM), 10, 10));
         F::open("row1", F::decl(grow(), fixed(20)));
         F::leaf("r1a", F::decl(fixed(50), fixed(20)));
         F::leaf("r1b", F::decl(grow(), grow()));
         F::close();
         F::leaf("row2", F::decl(grow(), grow()));
         F::close();
     },
     {{"row1", 10, 10, 180, 20}, {"r1a", 10, 10, 50, 20}, {"r1b", 60, 10, 130, 20}, {"row2", 10, 40, 180, 50}}},
    {"shrinking text containers rewraps their text",
     [](F* f) {
         F::open("p", F::decl(fixed(120), fit()));
         F::open("a", F::decl());
         f->text("aa aa");
         F::close();
         F::open("b", F::decl());
         f->text("aa aa");
         F::close();
         F::open("c", F::decl());
         f->text("aa aa");
         F::close();
         F::close();
     },
     {{"p", 0, 0, 120, 40}, {"a", 0, 0, 40, 40}, {"b", 40, 0, 40, 40}, {"c", 80, 0, 40, 40}}},
    {"a child's minimum stops its shrink and the others share the rest",
     [](F* f) {
         F::open("p", F::decl(fixed(105), fit()));
         F::open("a", F::decl());
         f->text("aaaa a");
         F::close();
         F::open("b", F::decl());
         f->text("aa aaa");
         F::close();
         F::open("c", F::decl());
         f->text("aa aaa");
         F::close();
         F::close();
     },
     {{"a", 0, 0, 40, 40}, {"b", 40, 0, 32.5f, 40}, {"c", 72.5f, 0, 32.5f, 40}}},
    {"a fixed 0 keeps its size around bigger content",
     [](F*) {
         F::open("p", F::decl());
         F::open("z", F::decl(fixed(0), fixed(0)));
         F::leaf("inside", F::decl(fixed(46), fixed(5)));
         F::close();
         F::close();
     },
     {{"p", 0, 0, 0, 0}, {"z", 0, 0, 0, 0}}},
};

class WeaveLayoutTable : public WeaveFixture {};

TEST_F(WeaveLayoutTable, every_case_gives_its_exact_boxes) {
    for (const LayoutCase& c : kLayoutCases) {
        Weave_BeginLayout();
        c.build(this);
        Weave_EndLayout();
        for (const ExpectedBox& e : c.boxes) {
            Weave_BoundingBox b = box(e.name);
            EXPECT_FLOAT_EQ(b.x, e.x) << c.what << ": " << e.name;
            EXPECT_FLOAT_EQ(b.y, e.y) << c.what << ": " << e.name;
            EXPECT_FLOAT_EQ(b.width, e.w) << c.what << ": " << e.name;
            EXPECT_FLOAT_EQ(b.height, e.h) << c.what << ": " << e.name;
        }
        EXPECT_TRUE(errors.empty()) << c.what;
    }
}

// ---- Text wrapping ----

struct WrapCase {
    const char* text;
    i32 mode;
    f32 width;
    std::vector<std::string> lines;
    f32 letterSpacing = 0;
};

const WrapCase kWrapCases[] = {
    {"aa bb cc", 0, 50, {"aa bb", "cc"}},
    {"aa bb cc", 0, 200, {"aa bb cc"}},
    {"a\nb", 0, 200, {"a", "b"}},
    {"a\n\nb", 0, 200, {"a", "", "b"}},
    {"a\n", 0, 200, {"a"}},
    {"ab verylongword cd", 0, 60, {"ab", "verylongword", "cd"}},
    {"abcdefgh", WEAVE_TEXT_WRAP_CHARACTERS, 30, {"abc", "def", "gh"}},
    {"hello world", WEAVE_TEXT_WRAP_ELLIPSIS_END, 50, {"hell"}},
    {"hello world", WEAVE_TEXT_WRAP_ELLIPSIS_START, 50, {"orld"}},
    {"hi", WEAVE_TEXT_WRAP_ELLIPSIS_END, 50, {"hi"}},
    {"hello", WEAVE_TEXT_WRAP_ELLIPSIS_END, 5, {""}},
    // Spaces past a line's end hang there: none starts a line.
    {"ab  cd", 0, 20, {"ab", "cd"}},
    {"a  ", 0, 10, {"a"}},
    {"ab   cd", 0, 35, {"ab ", "cd"}},
    {"abcdefgh  ij", WEAVE_TEXT_WRAP_CHARACTERS, 20, {"ab", "cd", "ef", "gh", "ij"}},
    // Letter spacing: a line is as wide as its text measured alone, in a box of just that width.
    {"aa bb\nc", 0, 58, {"aa bb", "c"}, 2},
    {"aa bb cc", 0, 58, {"aa bb", "cc"}, 2},
    {"abcdefgh", WEAVE_TEXT_WRAP_CHARACTERS, 34, {"abc", "def", "gh"}, 2},
    // Two-byte "é" and three-byte "€": each line and each cut keeps every whole character that fits.
    {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
     WEAVE_TEXT_WRAP_CHARACTERS,
     30,
     {"\xC3\xA9\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9"}},
    {"\xC3\xA9\x61\xC3\xA9", WEAVE_TEXT_WRAP_ELLIPSIS_END, 20, {"\xC3\xA9"}},
    {"\xE2\x82\xAC\x61\xC3\xA9", WEAVE_TEXT_WRAP_ELLIPSIS_START, 20, {"\xC3\xA9"}},
};

class WeaveTextWrap : public WeaveFixture {};

// The text's lines, blank ones too. Each is as wide as its text measured: 10 and the letter
// spacing a code point, less the spacing after the last (a cut line is as wide as its box).
TEST_F(WeaveTextWrap, lines_follow_words_spaces_newlines_and_long_words) {
    for (const WrapCase& w : kWrapCases) {
        textConfig.letterSpacing = w.letterSpacing;
        Weave_BeginLayout();
        open("box", decl(fixed(w.width), fit()));
        text(w.text, w.mode);
        close();
        Weave_EndLayout();
        Weave_TextElementLayout layout = Weave_GetTextElementLayout(Weave__HashNumber(0, id("box").id));
        std::vector<std::string> lines;
        for (i32 i = 0; i < layout.lineCount; i++) {
            const Weave__WrappedTextLine& line = layout.lines[i];
            lines.emplace_back(line.line.chars, line.line.length);
            if (w.mode == WEAVE_TEXT_WRAP_ELLIPSIS_END || w.mode == WEAVE_TEXT_WRAP_ELLIPSIS_START) continue;
            Weave_StringSlice slice = {line.line.length, line.line.chars, line.line.chars};
            f32 measured = fixed_advance(slice, &textConfig, nullptr).width - w.letterSpacing;
            EXPECT_FLOAT_EQ(line.dimensions.width, fmaxf(measured, 0)) << w.text << ": " << lines.back();
        }
        EXPECT_EQ(lines, w.lines) << w.text << " mode " << w.mode << " width " << w.width;
    }
}

// A text keeps the lines it last wrapped into and takes them again when laid out in the same mode
// at the same width. Each layout of a run that moves widths, switches modes, shares a text between
// boxes of two widths or modes and rewrites a text in place must give the commands of the same
// tree wrapped afresh: the measure cache reset first and each box's text under a font id of its
// own (an entry apiece; the measure function ignores the font, and the ids are cleared before the
// commands are compared).
TEST_F(WeaveTextWrap, lines_kept_from_the_last_layout_equal_lines_wrapped_afresh) {
    struct Box {
        f32 width;
        i32 mode;
        const char* text;  // null: the rewritable buffer
    };
    // A static text's entry follows its address: each text is one pointer wherever it is used.
    const char *pairs = "aa bb cc", *three = "one two three", *longWord = "abcdefgh ij", *lines = "a\nbb cc\n\nd";
    const char* letters = "abcdefgh";
    const i32 chars = WEAVE_TEXT_WRAP_CHARACTERS;
    char buffer[] = "aa bb cc dd";
    const std::vector<std::vector<Box>> layouts = {
        {{50, 0, pairs}, {60, 0, three}, {200, 0, nullptr}},
        {{50, 0, pairs}, {60, 0, three}, {200, 0, nullptr}},
        {{30, 0, pairs}, {60, 0, three}, {50, 0, nullptr}},
        {{50, 0, pairs}, {30, 0, pairs}, {50, 0, pairs}, {50, 0, nullptr}},
        {{50, chars, longWord}, {50, 0, longWord}, {20, 0, three}},
        {{40, 0, lines}, {40, 0, nullptr}, {20, chars, letters}},
        {{40, 0, lines}, {40, 0, nullptr}, {20, chars, letters}},
    };
    auto declare = [&](const std::vector<Box>& boxes, bool apart) {
        Weave_BeginLayout();
        open("column", decl(fit(), fit(), WEAVE_TOP_TO_BOTTOM));
        for (size_t i = 0; i < boxes.size(); i++) {
            open(nullptr, decl(fixed(boxes[i].width), fit()));
            Weave_TextElementConfig config = textConfig;
            config.wrapMode = boxes[i].mode;
            config.fontId = apart ? (u16)(i + 1) : 0;
            Weave_String t = boxes[i].text ? str(boxes[i].text) : Weave_String{false, (i32)strlen(buffer), buffer};
            Weave__OpenTextElement(t, Weave__StoreTextElementConfig(config));
            close();
        }
        close();
        Weave_RenderCommandArray commands = Weave_EndLayout();
        std::vector<Weave_RenderCommand> copy(commands.internalArray, commands.internalArray + commands.length);
        for (Weave_RenderCommand& c : copy)
            if (c.commandType == WEAVE_RENDER_COMMAND_TYPE_TEXT) c.renderData.text.fontId = 0;
        return copy;
    };
    for (size_t k = 0; k < layouts.size(); k++) {
        if (k == 5) memcpy(buffer, "aaaa b c dd", sizeof buffer);  // the same bytes' place, new words
        std::vector<Weave_RenderCommand> kept = declare(layouts[k], false);
        Weave_ResetMeasureTextCache();
        std::vector<Weave_RenderCommand> fresh = declare(layouts[k], true);
        ASSERT_EQ(kept.size(), fresh.size()) << "layout " << k;
        EXPECT_EQ(memcmp(kept.data(), fresh.data(), kept.size() * sizeof(Weave_RenderCommand)), 0) << "layout " << k;
    }
    EXPECT_TRUE(errors.empty());
}

// A wrap with more lines than the line store holds is not kept, and every layout wraps it again.
TEST_F(WeaveTextWrap, a_wrap_the_line_store_cannot_hold_is_wrapped_every_layout) {
    make_context(64, 4);
    for (int layout = 0; layout < 3; layout++) {
        Weave_BeginLayout();
        open("box", decl(fixed(20), fit()));
        text("abcdefghijkl", WEAVE_TEXT_WRAP_CHARACTERS);
        close();
        EXPECT_EQ(text_lines(Weave_EndLayout()), (std::vector<std::string>{"ab", "cd", "ef", "gh", "ij", "kl"}))
            << "layout " << layout;
    }
    EXPECT_TRUE(errors.empty());
}

// Lines a text takes from its kept wrap, or the one line of a text that fits, stop where the line
// array ends as freshly wrapped lines do. A line array of 7: the first box's text takes 4 lines
// (or all 7), then the second box's text, laid out alone the layout before, what is left.
TEST_F(WeaveTextWrap, lines_taken_again_stop_where_the_line_array_ends) {
    struct Case {
        const char* first;  // in a box 20 wide: a line a word
        f32 width;          // of the second box
        const char* second;
        i32 lines;  // the second text's lines once the first box comes before it
    };
    const Case cases[] = {
        {"gh ij kl mn", 20, "ab cd ef gh", 3},      // kept lines cut short
        {"gh ij kl mn op qr st", 200, "ab cd", 0},  // a text that fits finds no room
    };
    for (const Case& k : cases) {
        make_context(7);
        for (int layout = 0; layout < 4; layout++) {
            bool both = layout >= 2;
            Weave_BeginLayout();
            if (both) {
                open("first", decl(fixed(20), fit()));
                text(k.first);
                close();
            }
            open("second", decl(fixed(k.width), fit()));
            text(k.second);
            close();
            Weave_EndLayout();
            Weave_TextElementLayout got = Weave_GetTextElementLayout(Weave__HashNumber(0, id("second").id));
            ASSERT_TRUE(got.found) << k.second << " layout " << layout;
            EXPECT_EQ(got.lineCount, both ? k.lines : k.width == 20 ? 4 : 1) << k.second << " layout " << layout;
        }
    }
}

// A text's layout is found only while its id is declared: once a layout leaves the text out, the
// element that now stands where it stood is another's, and its lines are not handed out.
TEST_F(WeaveTextWrap, the_layout_of_a_text_left_out_is_not_found) {
    const char* boxes[] = {"first", "second"};
    const char* texts[] = {"old text", "new words"};
    for (int layout = 0; layout < 2; layout++) {
        Weave_BeginLayout();
        open(boxes[layout], decl(fixed(200), fit()));
        text(texts[layout]);
        close();
        Weave_EndLayout();
    }
    Weave_TextElementLayout current = Weave_GetTextElementLayout(Weave__HashNumber(0, id("second").id));
    ASSERT_TRUE(current.found);
    ASSERT_EQ(current.lineCount, 1);
    EXPECT_EQ(std::string(current.lines[0].line.chars, current.lines[0].line.length), "new words");
    EXPECT_FALSE(Weave_GetTextElementLayout(Weave__HashNumber(0, id("first").id)).found);
}

TEST_F(WeaveTextWrap, empty_lines_advance_and_lines_stack_by_line_height) {
    Weave_BeginLayout();
    open("box", decl(fixed(200), fit()));
    text("a\n\nb");
    close();
    Weave_RenderCommandArray commands = Weave_EndLayout();
    std::vector<f32> ys;
    for (i32 i = 0; i < commands.length; i++)
        if (commands.internalArray[i].commandType == WEAVE_RENDER_COMMAND_TYPE_TEXT)
            ys.push_back(commands.internalArray[i].boundingBox.y);
    EXPECT_EQ(ys, (std::vector<f32>{0, 40}));
    EXPECT_FLOAT_EQ(box("box").height, 60);
}

Weave_Dimensions weave_nan_word_measure(Weave_StringSlice text, Weave_TextElementConfig* config, void* user) {
    if (text.length >= 3 && memcmp(text.chars, "nan", 3) == 0) return {NAN, 20, 15};
    return fixed_advance(text, config, user);
}

// A word the measure gives no width (NaN) takes none: its text, siblings and parent keep real
// sizes in every wrap mode.
TEST_F(WeaveTextWrap, a_word_measured_as_nan_takes_no_width) {
    Weave_SetMeasureTextFunction(weave_nan_word_measure, nullptr);
    for (i32 mode : {WEAVE_TEXT_WRAP_WORDS, WEAVE_TEXT_WRAP_NEWLINES, WEAVE_TEXT_WRAP_NONE,
                     WEAVE_TEXT_WRAP_ELLIPSIS_END, WEAVE_TEXT_WRAP_CHARACTERS}) {
        Weave_ResetMeasureTextCache();
        Weave_BeginLayout();
        open("row", decl());
        text("nan x", mode);
        leaf("after", decl(fixed(50), fixed(10)));
        close();
        Weave_EndLayout();
        EXPECT_FLOAT_EQ(box("after").x, 20) << mode;  // "nan " is its space, then "x"
        EXPECT_FLOAT_EQ(box("row").width, 70) << mode;
    }
}

TEST_F(WeaveTextWrap, alignment_offsets_each_line) {
    textConfig.textAlignment = WEAVE_TEXT_ALIGN_RIGHT;
    Weave_BeginLayout();
    open("box", decl(fixed(50), fit()));
    text("aa bb cc");
    close();
    Weave_RenderCommandArray commands = Weave_EndLayout();
    std::vector<f32> xs;
    for (i32 i = 0; i < commands.length; i++)
        if (commands.internalArray[i].commandType == WEAVE_RENDER_COMMAND_TYPE_TEXT)
            xs.push_back(commands.internalArray[i].boundingBox.x);
    EXPECT_EQ(xs, (std::vector<f32>{0, 30}));
}

// With letter spacing a word fits a line as wide as its measure less the spacing after its
// last glyph, so a fit cell squeezed to its minimum is that wide and no wider.
TEST_F(WeaveTextWrap, a_squeezed_text_is_as_wide_as_its_widest_word_less_one_spacing) {
    struct Case {
        const char* text;
        i32 wrapMode;
        f32 spacing;
        f32 width;
    } cases[] = {
        {"word", WEAVE_TEXT_WRAP_WORDS, 2.5f, 47.5f},
        {"ab cde", WEAVE_TEXT_WRAP_WORDS, 2, 34},
        {"ab", WEAVE_TEXT_WRAP_CHARACTERS, 2, 10},
        {"word", WEAVE_TEXT_WRAP_WORDS, 0, 40},
    };
    for (const Case& k : cases) {
        textConfig.letterSpacing = k.spacing;
        Weave_BeginLayout();
        open("column", decl(fixed(5), fit(), WEAVE_TOP_TO_BOTTOM));
        open("cell", decl());
        text(k.text, k.wrapMode);
        close();
        close();
        Weave_EndLayout();
        EXPECT_FLOAT_EQ(box("cell").width, k.width) << k.text << " at spacing " << k.spacing;
    }
}

// ---- Render commands ----

class WeaveCommands : public WeaveFixture {};

std::vector<u32> kinds(const Weave_RenderCommandArray& commands) {
    std::vector<u32> out;
    for (i32 i = 0; i < commands.length; i++) out.push_back(commands.internalArray[i].commandType);
    return out;
}

TEST_F(WeaveCommands, clip_border_and_children_come_in_order) {
    for (bool outline : {false, true}) {
        Weave_BeginLayout();
        Weave_ElementDeclaration d = decl(fixed(100), fixed(100));
        d.clip.vertical = 1;
        d.clip.childOffset = {0, -20};
        d.backgroundColor = {1, 2, 3, 255};
        d.border.color = {9, 9, 9, 255};
        d.border.width = {1, 1, 1, 1, 0};
        d.outline = outline;
        open("clip", d);
        Weave_ElementDeclaration child = decl(fixed(50), fixed(300));
        child.backgroundColor = {4, 5, 6, 255};
        leaf("child", child);
        close();
        Weave_RenderCommandArray commands = Weave_EndLayout();
        std::vector<u32> expected = {WEAVE_RENDER_COMMAND_TYPE_SCISSOR_START, WEAVE_RENDER_COMMAND_TYPE_RECTANGLE,
                                     WEAVE_RENDER_COMMAND_TYPE_RECTANGLE, WEAVE_RENDER_COMMAND_TYPE_BORDER,
                                     WEAVE_RENDER_COMMAND_TYPE_SCISSOR_END};
        if (outline) std::swap(expected[3], expected[4]);
        EXPECT_EQ(kinds(commands), expected) << "outline " << outline;
        EXPECT_FLOAT_EQ(box("child").y, 1 - 20);
        EXPECT_EQ(commands.internalArray[1].id, id("clip").id);
        EXPECT_EQ(commands.internalArray[2].id, id("child").id);
    }
}

// A declaration given again to the open element replaces the first: a clipping, floating or
// aspect-ratio element with an id, configured twice before or after its children (a float among
// them), lays out and draws as if configured once, and the elements after it are neither clipped
// nor moved by it.
TEST_F(WeaveCommands, an_element_configured_twice_draws_as_configured_once) {
    struct Case {
        const char* name;
        Weave_ElementDeclaration d;
    };
    Weave_ElementDeclaration clip = decl(fixed(100), fixed(50));
    clip.clip.vertical = 1;
    clip.backgroundColor = {1, 2, 3, 255};
    Weave_ElementDeclaration floating = decl(fixed(60), fixed(30));
    floating.floating.attachTo = WEAVE_ATTACH_TO_PARENT;
    floating.floating.offset = {300, 200};
    floating.backgroundColor = {4, 5, 6, 255};
    Weave_ElementDeclaration aspect = decl(fixed(80));
    aspect.aspectRatio = 2;
    aspect.backgroundColor = {7, 8, 9, 255};
    const Case cases[] = {{"clip", clip}, {"floating", floating}, {"aspect", aspect}};
    for (const Case& c : cases) {
        std::vector<Weave_RenderCommand> once;
        for (int again : {0, 1, 2}) {  // once; twice before the children; again after them
            errors.clear();
            Weave_BeginLayout();
            open("page", decl(fixed(400), fixed(300), WEAVE_TOP_TO_BOTTOM));
            Weave_ElementDeclaration d = c.d;
            d.id = id("twice");
            Weave__OpenElement();
            Weave__ConfigureOpenElement(d);
            if (again == 1) Weave__ConfigureOpenElement(d);
            Weave_ElementDeclaration child = decl(fixed(40), fixed(200));
            child.backgroundColor = {10, 11, 12, 255};
            leaf("child", child);
            Weave_ElementDeclaration tip = decl(fixed(10), fixed(10));
            tip.floating.attachTo = WEAVE_ATTACH_TO_PARENT;
            tip.floating.offset = {5, 5};
            tip.backgroundColor = {16, 17, 18, 255};
            leaf(nullptr, tip);  // a float of its own, with an id from its place among the floats
            if (again == 2) Weave__ConfigureOpenElement(d);
            close();
            Weave_ElementDeclaration after = decl(fixed(90), fixed(20));
            after.backgroundColor = {13, 14, 15, 255};
            leaf("after", after);
            close();
            Weave_RenderCommandArray commands = Weave_EndLayout();
            EXPECT_TRUE(errors.empty()) << c.name << " " << again << ": "
                                        << std::string(errors[0].errorText.chars, errors[0].errorText.length);
            std::vector<Weave_RenderCommand> got(commands.internalArray, commands.internalArray + commands.length);
            if (!again) {
                once = got;
                continue;
            }
            ASSERT_EQ(got.size(), once.size()) << c.name << " " << again;
            for (size_t i = 0; i < got.size(); i++) {
                EXPECT_EQ(got[i].commandType, once[i].commandType) << c.name << " " << again << " #" << i;
                EXPECT_EQ(got[i].id, once[i].id) << c.name << " " << again << " #" << i;
                EXPECT_EQ(memcmp(&got[i].boundingBox, &once[i].boundingBox, sizeof got[i].boundingBox), 0)
                    << c.name << " " << again << " #" << i;
            }
        }
    }
}

TEST_F(WeaveCommands, offscreen_elements_keep_rectangles_but_drop_text) {
    Weave_BeginLayout();
    Weave_ElementDeclaration d = decl(fixed(100), fixed(20));
    d.floating.attachTo = WEAVE_ATTACH_TO_ROOT;
    d.floating.offset = {-200, 0};
    d.backgroundColor = {1, 1, 1, 255};
    open("off", d);
    text("hidden");
    close();
    Weave_RenderCommandArray commands = Weave_EndLayout();
    EXPECT_EQ(kinds(commands), (std::vector<u32>{WEAVE_RENDER_COMMAND_TYPE_RECTANGLE}));
}

// Keep-inside floats on the 800 x 600 layout area: an overflowing element takes its mirrored
// position about the anchor when that overflows less, and is then shifted in.
TEST_F(WeaveCommands, keep_inside_mirrors_then_shifts_floats_into_the_layout_area) {
    struct Case {
        Weave_Vector2 offset;
        f32 width;
        u32 keepInside;
        Weave_Vector2 at;
    };
    const Case cases[] = {
        {{750, 10}, 100, 1, {650, 10}},  // past the right edge: mirrored about its anchor
        {{-30, 580}, 100, 1, {0, 540}},  // x: mirroring overflows more, so shifted in; y: mirrored
        {{0, 0}, 900, 1, {0, 0}},        // wider than the area: the left edge wins
        {{750, 10}, 100, 0, {750, 10}},  // mode 0 leaves it where it was put
    };
    for (const Case& c : cases) {
        Weave_BeginLayout();
        Weave_ElementDeclaration d = decl(fixed(c.width), fixed(40));
        d.floating.attachTo = WEAVE_ATTACH_TO_ROOT;
        d.floating.offset = c.offset;
        d.floating.keepInside = c.keepInside;
        leaf("menu", d);
        Weave_EndLayout();
        Weave_BoundingBox b = box("menu");
        EXPECT_EQ(b.x, c.at.x) << c.offset.x << "," << c.offset.y;
        EXPECT_EQ(b.y, c.at.y) << c.offset.x << "," << c.offset.y;
    }
}

TEST_F(WeaveCommands, roots_are_emitted_by_ascending_z_index_keeping_declaration_order) {
    Weave_BeginLayout();
    const char* names[] = {"z5a", "zm1", "z5b"};
    i16 zs[] = {5, -1, 5};
    for (int i = 0; i < 3; i++) {
        Weave_ElementDeclaration d = decl(fixed(10), fixed(10));
        d.floating.attachTo = WEAVE_ATTACH_TO_ROOT;
        d.floating.zIndex = zs[i];
        d.backgroundColor = {1, 1, 1, 255};
        leaf(names[i], d);
    }
    Weave_ElementDeclaration base = decl(fixed(10), fixed(10));
    base.backgroundColor = {1, 1, 1, 255};
    leaf("z0", base);
    Weave_RenderCommandArray commands = Weave_EndLayout();
    std::vector<u32> ids;
    for (i32 i = 0; i < commands.length; i++) ids.push_back(commands.internalArray[i].id);
    EXPECT_EQ(ids, (std::vector<u32>{id("zm1").id, id("z0").id, id("z5a").id, id("z5b").id}));
    EXPECT_EQ(commands.internalArray[0].zIndex, -1);
}

TEST_F(WeaveCommands, scale_draws_about_the_pivot_and_rotated_clips_give_children_a_path) {
    Weave_BeginLayout();
    Weave_ElementDeclaration d = decl(fixed(100), fixed(100));
    d.backgroundColor = {1, 1, 1, 255};
    d.transform.hasTransform = true;
    d.transform.scaleX = d.transform.scaleY = 2;
    leaf("scaled", d);
    Weave_ElementDeclaration r = decl(fixed(100), fixed(100));
    r.clip.horizontal = r.clip.vertical = 1;
    r.transform.hasTransform = true;
    r.transform.scaleX = r.transform.scaleY = 1;
    r.transform.a = 0, r.transform.b = 1, r.transform.c = -1, r.transform.d = 0;
    open("rotated", r);
    leaf("inner", decl(fixed(10), fixed(10)));
    close();
    Weave_RenderCommandArray commands = Weave_EndLayout();
    const Weave_RenderCommand& rect = commands.internalArray[0];
    EXPECT_EQ(rect.transform.m[0], 2);
    EXPECT_EQ(rect.transform.m[3], 2);
    EXPECT_EQ(rect.transform.m[4], -50);
    Weave_LayoutElementHashMapItem* item = Weave__GetHashMapItem(id("scaled").id);
    EXPECT_EQ(item->hasTransform, 0);
    i32 nodes = 0;
    Weave_GetClipPathNodes(&nodes);
    EXPECT_EQ(nodes, 1);
    EXPECT_EQ(Weave__GetHashMapItem(id("inner").id)->clipPathIndex, 1);
}

// A float attached to itself or to an element inside it has nothing to be placed from: it stays
// where a float of an unknown id goes, layout after layout, and what it holds stays with it.
TEST_F(WeaveCommands, a_float_attached_inside_itself_stays_put) {
    const char* targets[] = {"f", "inner", "deep", "nested"};
    for (const char* target : targets) {
        SCOPED_TRACE(target);
        Weave_ElementDeclaration floating = decl(fit(), fit());
        floating.layout.padding = {5, 5, 5, 5};
        floating.floating.attachTo = WEAVE_ATTACH_TO_ELEMENT_WITH_ID;
        floating.floating.parentId = id(target).id;
        floating.floating.offset = {30, 20};
        floating.floating.attachParent = WEAVE_ATTACH_POINT_RIGHT_BOTTOM;
        Weave_ElementDeclaration nested = decl(fixed(4), fixed(4));
        nested.floating.attachTo = WEAVE_ATTACH_TO_PARENT;
        for (int layout = 0; layout < 3; layout++) {
            errors.clear();
            Weave_BeginLayout();
            Weave_ElementDeclaration page = decl(fixed(400), fixed(300));
            page.layout.padding = {100, 0, 50, 0};
            open("page", page);
            open("f", floating);
            open("inner", decl(fixed(40), fixed(20)));
            leaf("deep", decl(fixed(10), fixed(10)));
            leaf("nested", nested);
            close();
            close();
            close();
            Weave_EndLayout();
            EXPECT_TRUE(errors.empty());
            EXPECT_FLOAT_EQ(box("f").x, 0) << layout;
            EXPECT_FLOAT_EQ(box("f").y, 0) << layout;
            EXPECT_FLOAT_EQ(box("inner").x, 5) << layout;
            EXPECT_FLOAT_EQ(box("deep").y, 5) << layout;
        }
    }
}

// Ids dropped from the id map let the survivors move down; an element placed as in the last
// layout keeps its stored transform, so a float attached to it is drawn with that one and not
// with the transform of the dropped element whose place it took.
TEST_F(WeaveCommands, a_float_keeps_its_parents_transform_when_the_id_map_compacts) {
    Weave_ElementDeclaration flag = decl(fixed(10), fixed(10));
    flag.backgroundColor = {1, 0, 0, 255};
    flag.floating.attachTo = WEAVE_ATTACH_TO_ELEMENT_WITH_ID;
    flag.floating.parentId = id("anchor").id;
    flag.floating.zIndex = 1;
    Weave_ElementDeclaration scaled = decl(fixed(5), fixed(5));
    scaled.transform.hasTransform = true;
    scaled.transform.scaleX = scaled.transform.scaleY = 3;
    i32 fresh = 0;
    for (i32 frame = 0; frame < 8; frame++) {
        Weave_BeginLayout();
        // The first layout's scaled elements come before the anchor in the map and age out.
        for (i32 k = 0; frame == 0 && k < 60; k++) {
            Weave_ElementDeclaration d = scaled;
            d.id = Weave_GetElementIdWithIndex(str("old"), (u32)k);
            leaf(nullptr, d);
        }
        leaf("anchor", decl(fixed(50), fixed(50)));
        leaf("flag", flag);
        for (i32 k = 0; frame > 0 && k < 40; k++) {
            Weave_ElementDeclaration d = decl(fixed(1), fixed(1));
            d.id = Weave_GetElementIdWithIndex(str("new"), (u32)fresh++);
            leaf(nullptr, d);
        }
        Weave_RenderCommandArray commands = Weave_EndLayout();
        const Weave_RenderCommand* drawn = nullptr;
        for (i32 i = 0; i < commands.length; i++)
            if (commands.internalArray[i].id == id("flag").id) drawn = &commands.internalArray[i];
        ASSERT_NE(drawn, nullptr) << frame;
        EXPECT_EQ(drawn->transform.m[0], 1) << frame;
        EXPECT_EQ(drawn->transform.m[3], 1) << frame;
        EXPECT_EQ(drawn->boundingBox.x, box("anchor").x) << frame;
    }
    EXPECT_TRUE(errors.empty());
}

// Children of a fixed parent stay inside it when their sizes can give way: grow, percent
// fractions summing to at most 1, and shrinkable text never push past the inner box.
TEST_F(WeaveLayoutTable, children_never_overflow_a_fixed_parent) {
    std::mt19937 rng(1234);
    static const char* words[] = {"a", "b c", "d e f"};
    static const char* names[] = {"k0", "k1", "k2", "k3", "k4", "k5"};
    for (int round = 0; round < 200; round++) {
        f32 w = (f32)(150 + rng() % 300), h = (f32)(100 + rng() % 300);
        u32 dir = rng() % 2;
        u16 gap = (u16)(rng() % 6);
        f32 pad = (f32)(rng() % 8);
        int n = 1 + (int)(rng() % 5);
        f32 fractionLeft = 0.5f;
        Weave_BeginLayout();
        open("parent", padded(decl(fixed(w), fixed(h), dir), pad, gap));
        for (int i = 0; i < n; i++) {
            Weave_SizingAxis along, across = grow();
            switch (rng() % 3) {
                case 0:
                    along = grow();
                    break;
                case 1: {
                    f32 f = fractionLeft * (f32)(rng() % 50) / 100.0f;
                    fractionLeft -= f;
                    along = percent(f);
                    break;
                }
                default:
                    along = fit();
                    break;
            }
            open(names[i], dir == 0 ? decl(along, across) : decl(across, along));
            if (along.type == WEAVE__SIZING_TYPE_FIT && dir == 0) text(words[rng() % 3]);
            close();
        }
        close();
        Weave_EndLayout();
        Weave_BoundingBox p = box("parent");
        for (int i = 0; i < n; i++) {
            Weave_BoundingBox b = box(names[i]);
            EXPECT_GE(b.x, p.x - 0.01f) << round;
            EXPECT_GE(b.y, p.y - 0.01f) << round;
            EXPECT_LE(b.x + b.width, p.x + p.width + 0.01f) << round << " child " << i;
            EXPECT_LE(b.y + b.height, p.y + p.height + 0.01f) << round << " child " << i;
        }
    }
}

// Fitting rows that align their children on baselines grow to hold them so aligned, parents
// before children: the outer row reads the inner row's height before the inner row grows. An
// outer row configured a second time, after its children, comes later in declaration than they
// do: the boxes must be those of the same tree configured once.
TEST_F(WeaveLayoutTable, baseline_rows_configured_again_after_their_children_align_as_configured_once) {
    Weave_ElementDeclaration row = aligned(decl(), WEAVE_ALIGN_X_LEFT, WEAVE_ALIGN_Y_BASELINE);
    Weave_TextElementConfig tall = textConfig;
    tall.lineHeight = 40;  // baseline (40 - 20) / 2 + 15 = 25
    Weave_ElementDeclaration lifted = decl();
    lifted.layout.padding.top = 30;  // baseline 30 + 15 = 45, height 50
    const char* names[] = {"outer", "inner", "block", "lifted"};
    std::vector<Weave_BoundingBox> once;
    for (bool again : {false, true}) {
        Weave_BeginLayout();
        open("outer", row);
        open("inner", row);
        Weave__OpenTextElement(str("ab"), Weave__StoreTextElementConfig(tall));
        leaf("block", decl(fixed(10), fixed(30)));
        close();
        open("lifted", lifted);
        text("x");
        close();
        if (again) Weave__ConfigureOpenElement(row);  // without an id: the element keeps "outer"
        close();
        Weave_EndLayout();
        for (int i = 0; i < 4; i++) {
            Weave_BoundingBox b = box(names[i]);
            if (!again) {
                once.push_back(b);
                continue;
            }
            EXPECT_FLOAT_EQ(b.x, once[i].x) << names[i];
            EXPECT_FLOAT_EQ(b.y, once[i].y) << names[i];
            EXPECT_FLOAT_EQ(b.width, once[i].width) << names[i];
            EXPECT_FLOAT_EQ(b.height, once[i].height) << names[i];
        }
        EXPECT_TRUE(errors.empty());
    }
    // The inner row: the block's baseline 30 is 5 below the text's 25, so 5 + 40 high. The outer
    // row, aligned first, took the inner row at its fitted 40: 45 - 25 + 40.
    EXPECT_FLOAT_EQ(once[1].height, 45);
    EXPECT_FLOAT_EQ(once[0].height, 60);
}

// Element baselines (the first child baseline below the top, else the element's own height) are
// taken as elements close, and taken again after the width pass only where that pass can move a
// height (a floating root, an aspect ratio). A tree of baseline-aligned rows holding clamped
// boxes, nested rows and wrapping text must give the same commands either way: laid out alone,
// and with an empty floating element after it, which makes the final pass take them again.
TEST_F(WeaveLayoutTable, baselines_taken_at_close_equal_those_taken_after_the_width_pass) {
    Weave_ElementDeclaration row = aligned(decl(grow(), fit()), WEAVE_ALIGN_X_LEFT, WEAVE_ALIGN_Y_BASELINE);
    row.layout.padding = {2, 3, 4, 5};
    row.layout.childGap = 3;
    row.backgroundColor = {10, 20, 30, 255};
    Weave_ElementDeclaration clamped = decl(fixed(12), fit(0, 18));  // a text's 20 clamped to 18
    clamped.layout.padding.top = 6;
    clamped.backgroundColor = {40, 40, 40, 255};
    Weave_ElementDeclaration box = decl(fixed(14), fixed(33));  // no baseline: its height stands in
    box.backgroundColor = {50, 50, 50, 255};
    Weave_TextElementConfig tall = textConfig;
    tall.lineHeight = 36;
    std::vector<Weave_RenderCommand> alone;
    for (bool floating : {false, true}) {
        Weave_BeginLayout();
        open("column", decl(grow(), fit(), WEAVE_TOP_TO_BOTTOM));
        for (int r = 0; r < 3; r++) {
            open(nullptr, row);
            leaf(nullptr, box);
            open(nullptr, clamped);
            text("x");
            close();
            open(nullptr, row);
            leaf(nullptr, box);
            Weave__OpenTextElement(str("a b c d e f g h i j k l m n o p"), Weave__StoreTextElementConfig(tall));
            close();
            text(r == 1 ? "one two three four five six seven eight nine ten" : "ab");
            close();
        }
        close();
        if (floating) {
            Weave_ElementDeclaration f = decl(fixed(1), fixed(1));
            f.floating.attachTo = WEAVE_ATTACH_TO_ROOT;
            leaf("float", f);
        }
        Weave_RenderCommandArray commands = Weave_EndLayout();
        if (!floating) {
            alone.assign(commands.internalArray, commands.internalArray + commands.length);
            continue;
        }
        ASSERT_EQ((size_t)commands.length, alone.size());
        EXPECT_EQ(memcmp(commands.internalArray, alone.data(), alone.size() * sizeof(Weave_RenderCommand)), 0);
    }
    EXPECT_TRUE(errors.empty());
}

// Rows and columns whose children grow or shrink, laid out one after another in one context
// (later layouts often repeat an earlier one, or change one limit or the parent's size), must
// give the boxes each layout gives in a context of its own, bit for bit. The context is small,
// so the grow and shrink steps' remembered results fill their store and are dropped on the way.
TEST_F(WeaveLayoutTable, sizes_of_a_list_met_before_equal_sizes_stepped_afresh) {
    struct Child {
        u32 kind;  // 0 grow, 1 fit around a text, 2 fixed
        f32 min, max;
        const char* text;
    };
    struct Row {
        f32 size;
        u32 direction;
        std::vector<Child> children;
    };
    using Layout = std::vector<Row>;
    static const char* words[] = {"aaa aaa", "aaaaa a", "a b c d", "aa", "aaaa aaaa aa"};
    std::mt19937 rng(47);
    auto child = [&]() {
        Child k = {(u32)(rng() % 3), (f32)(rng() % 30), 0, words[rng() % 5]};
        k.max = rng() % 2 ? 0 : k.min + (f32)(rng() % 60);
        return k;
    };
    std::vector<Layout> layouts;
    for (int k = 0; k < 200; k++) {
        u32 roll = rng() % 10;
        if (k > 0 && roll < 4) {
            layouts.push_back(layouts[rng() % layouts.size()]);  // an earlier layout again
            continue;
        }
        if (k > 0 && roll < 7) {
            Layout changed = layouts.back();  // one limit or size changed
            Row& row = changed[rng() % changed.size()];
            Child& c = row.children[rng() % row.children.size()];
            switch (rng() % 3) {
                case 0:
                    c.max = c.max == 0 ? 25 : c.max + 1;
                    break;
                case 1:
                    c.text = words[rng() % 5];
                    break;
                default:
                    row.size += (rng() % 2 ? 1.5f : -1.5f);
                    break;
            }
            layouts.push_back(changed);
            continue;
        }
        Layout fresh((size_t)(1 + rng() % 5));
        for (Row& row : fresh) {
            row.size = (f32)(40 + rng() % 200);
            row.direction = rng() % 2;
            for (u32 i = 0, n = 2 + rng() % 4; i < n; i++) row.children.push_back(child());
        }
        layouts.push_back(fresh);
    }
    auto element = [](u32 row, u32 i) { return Weave_GetElementIdWithIndex(str("cell"), row * 8 + i); };
    auto declare = [&](const Layout& layout) {
        Weave_BeginLayout();
        open("column", decl(fit(), fit(), WEAVE_TOP_TO_BOTTOM));
        for (u32 r = 0; r < layout.size(); r++) {
            const Row& row = layout[r];
            Weave_SizingAxis along = fixed(row.size), across = fixed(30);
            Weave_ElementDeclaration d = row.direction == 0 ? decl(along, across, WEAVE_LEFT_TO_RIGHT)
                                                            : decl(across, along, WEAVE_TOP_TO_BOTTOM);
            d.layout.childGap = 3;
            open(nullptr, d);
            for (u32 i = 0; i < row.children.size(); i++) {
                const Child& c = row.children[i];
                Weave_SizingAxis size = c.kind == 0   ? grow(c.min, c.max)
                                        : c.kind == 1 ? fit(c.min, c.max)
                                                      : fixed(c.min + 5);
                Weave_ElementDeclaration cell = row.direction == 0 ? decl(size, grow()) : decl(grow(), size);
                cell.id = element(r, i);
                Weave__OpenElement();
                Weave__ConfigureOpenElement(cell);
                if (c.kind == 1) text(c.text);
                close();
            }
            close();
        }
        close();
        Weave_EndLayout();
        std::vector<Weave_BoundingBox> boxes;
        for (u32 r = 0; r < layout.size(); r++)
            for (u32 i = 0; i < layout[r].children.size(); i++)
                boxes.push_back(Weave_GetElementData(element(r, i)).boundingBox);
        return boxes;
    };
    make_context(96);
    std::vector<std::vector<Weave_BoundingBox>> remembered;
    for (const Layout& layout : layouts) remembered.push_back(declare(layout));
    EXPECT_TRUE(errors.empty());
    for (size_t k = 0; k < layouts.size(); k++) {
        make_context(96);
        std::vector<Weave_BoundingBox> fresh = declare(layouts[k]);
        ASSERT_EQ(fresh.size(), remembered[k].size());
        EXPECT_EQ(memcmp(fresh.data(), remembered[k].data(), fresh.size() * sizeof(Weave_BoundingBox)), 0)
            << "layout " << k;
    }
}

// Fills a stretch of the stack below the caller with a pattern, as earlier calls leave it.
__attribute__((noinline)) static void dirty_stack() {
    volatile unsigned char bytes[16384];
    for (size_t i = 0; i < sizeof bytes; i++) bytes[i] = 0xA5;
}

// Commands are compared and hashed byte for byte, so the padding inside a text command's string
// slice must be zero however the stack was left: wrapped lines of texts in a row, two layouts.
TEST_F(WeaveLayoutTable, text_commands_carry_no_stray_bytes_in_their_string_slice) {
    const size_t gap = offsetof(Weave_StringSlice, chars) - sizeof(i32);
    ASSERT_GT(gap, 0u);
    for (int layout = 0; layout < 2; layout++) {
        Weave_BeginLayout();
        open("row", decl(grow(), fit()));
        for (const char* t : {"aa bb cc dd", "one two three", "x"}) {
            open(nullptr, decl(fixed(40), fit()));
            text(t);
            close();
        }
        close();
        dirty_stack();
        Weave_RenderCommandArray commands = Weave_EndLayout();
        i32 texts = 0;
        for (i32 i = 0; i < commands.length; i++) {
            const Weave_RenderCommand& command = commands.internalArray[i];
            if (command.commandType != WEAVE_RENDER_COMMAND_TYPE_TEXT) continue;
            texts++;
            const unsigned char* slice = (const unsigned char*)&command.renderData.text.stringContents;
            for (size_t b = sizeof(i32); b < sizeof(i32) + gap; b++)
                EXPECT_EQ(slice[b], 0) << "layout " << layout << ", command " << i << ", byte " << b;
        }
        EXPECT_GE(texts, 6);
    }
    EXPECT_TRUE(errors.empty());
}

}  // namespace

// A minimum above the maximum holds the element at its minimum, whether its content is smaller
// than both, larger than both, or it grows into free space.
// A parent holds as many children as the element limit allows, past 65535 too.
TEST_F(WeaveLayoutTable, a_parent_of_more_than_65535_children_keeps_them_all) {
    make_context(70000, 1024, 100000, 600);
    Weave_BeginLayout();
    open("row", decl());
    for (int i = 0; i < 66000; i++) leaf(nullptr, decl(fixed(1), fixed(1)));
    close();
    leaf("after", decl(fixed(5), fixed(5)));
    Weave_EndLayout();
    EXPECT_TRUE(errors.empty()) << errors.size();
    EXPECT_FLOAT_EQ(box("row").width, 66000);
    EXPECT_FLOAT_EQ(box("after").x, 66000);
}

// A percent child of a parent whose padding or gaps take more than its size gets no room along
// that axis, as a grow child does, never a negative size. Gaps leave the cross axis alone.
TEST_F(WeaveLayoutTable, percent_children_of_an_overfull_parent_are_empty) {
    struct Case {
        f32 padding;
        u16 gap;
        f32 across;
    };
    const Case cases[] = {{20, 0, 0}, {0, 30, 5}};
    for (u32 direction : {WEAVE_LEFT_TO_RIGHT, WEAVE_TOP_TO_BOTTOM}) {
        for (const Case& k : cases) {
            Weave_BeginLayout();
            Weave_ElementDeclaration p = decl(fixed(10), fixed(10), direction);
            p.layout.padding = {k.padding, k.padding, k.padding, k.padding};
            p.layout.childGap = k.gap;
            open("p", p);
            leaf("a", decl(percent(0.5f), percent(0.5f)));
            leaf("b", decl(grow(), grow()));
            close();
            Weave_EndLayout();
            Weave_BoundingBox a = box("a");
            EXPECT_FLOAT_EQ(direction == WEAVE_LEFT_TO_RIGHT ? a.width : a.height, 0) << direction << " " << k.gap;
            EXPECT_FLOAT_EQ(direction == WEAVE_LEFT_TO_RIGHT ? a.height : a.width, k.across)
                << direction << " " << k.gap;
        }
    }
}

TEST_F(WeaveLayoutTable, a_minimum_above_the_maximum_wins) {
    struct Case {
        const char* what;
        Weave_SizingAxis w, h;
        f32 contentW, contentH;  // a fixed child of this size
        f32 wantW, wantH;
    } cases[] = {
        {"fit, content below both", fit(82, 12), fit(), 5, 5, 82, 5},
        {"fit, content above both", fit(82, 12), fit(), 158, 5, 82, 5},
        {"grow into free space", grow(62, 7.5f), fit(), 0, 0, 62, 0},
        {"fit height in a row, content above both", fit(), fit(40, 10), 5, 50, 5, 40},
        {"grow height across a row", fit(), grow(40, 10), 5, 5, 5, 40},
    };
    for (const Case& k : cases) {
        Weave_BeginLayout();
        open("row", decl(fixed(400), fixed(300)));
        open("kid", decl(k.w, k.h));
        leaf("content", decl(fixed(k.contentW), fixed(k.contentH)));
        close();
        close();
        Weave_EndLayout();
        Weave_BoundingBox b = box("kid");
        EXPECT_EQ(b.width, k.wantW) << k.what;
        EXPECT_EQ(b.height, k.wantH) << k.what;
    }
}

// Sizes around a million have a precision of 1/16: a share of the free space smaller than half
// of that moves nothing, and stepping on would never end. The steps stop there, the children
// as near their share as the sizes can be.
TEST_F(WeaveLayoutTable, shrinking_and_growing_huge_children_ends) {
    for (bool growing : {false, true}) {
        Weave_BeginLayout();
        open("row", decl(fixed(1000060), fixed(50)));
        open("big", decl(growing ? grow() : fit(), fit()));
        leaf(nullptr, decl(fixed(growing ? 999900 : 1000000), fixed(10)));
        text("ab cd ef gh");
        close();
        leaf("empty", decl(growing ? grow() : fit(), fit()));
        open("small", decl(growing ? grow() : fit(), fit()));
        text("abc");
        close();
        close();
        Weave_EndLayout();
        f32 sum = box("big").width + box("empty").width + box("small").width;
        EXPECT_NEAR(sum, 1000060, 0.5f) << (growing ? "growing" : "shrinking");
        EXPECT_GE(box("big").width, growing ? 999950 : 1000020) << (growing ? "growing" : "shrinking");
    }
}

// ---- A model of the sizing and positioning rules ----

namespace {

// One declared element of a random tree and the box the model gives it.
struct ModelNode {
    Weave_SizingAxis w, h;
    f32 pad[4];  // left, right, top, bottom
    u16 gap;
    u32 dir, alignX, alignY;
    bool clipX, clipY;
    Weave_Vector2 scroll;
    bool hasText;  // a text child is declared after the children
    std::string text;
    f32 spacing, lineHeight;
    i32 wrapMode;                    // words, newlines or none
    std::vector<std::string> lines;  // the text's lines after wrapping
    std::vector<int> kids;
    bool floating;  // attached to its parent, a root of its own beside the tree
    u32 attachElement, attachParent;
    Weave_Vector2 offset;
    // Model state.
    f32 size[2], minSize[2];
    f32 tw, th, tminW;  // the text child's size and minimum width
    f32 tx, ty;         // and its place
    f32 x, y;
    std::string name;
};

struct Model {
    std::vector<ModelNode> nodes;  // node 0 is Weave's own root, node 1 the declared tree's
    f32 layoutW, layoutH;

    static f32 lim(const Weave_SizingAxis& a) {
        return a.max <= 0 && a.type != WEAVE__SIZING_TYPE_FIXED ? 3.0e38f : a.max;
    }
    static f32 clamp(f32 v, f32 lo, f32 hi) { return std::max(lo, std::min(v, hi)); }
    const Weave_SizingAxis& axis(const ModelNode& n, int a) const { return a == 0 ? n.w : n.h; }
    f32 padSum(const ModelNode& n, int a) const { return a == 0 ? n.pad[0] + n.pad[1] : n.pad[2] + n.pad[3]; }
    bool along(const ModelNode& n, int a) const { return (int)n.dir == a; }
    // Children of a node as sizes: element children, then the text child (index -1).
    std::vector<int> kidsWithText(const ModelNode& n) const {
        std::vector<int> k;
        for (int kid : n.kids)
            if (!nodes[kid].floating) k.push_back(kid);
        if (n.hasText) k.push_back(-1);
        return k;
    }
    f32* kidSize(ModelNode& p, int k, int a) { return k < 0 ? (a == 0 ? &p.tw : &p.th) : &nodes[k].size[a]; }
    f32 kidMin(ModelNode& p, int k, int a) {
        return k < 0 ? (a == 0 ? p.tminW : lineHeightOf(p)) : nodes[k].minSize[a];
    }

    // The fixed-advance measure: 10 plus the letter spacing per character, 20 high; a text is
    // as wide as its widest line less one spacing, at least as wide as its widest word so measured.
    static std::vector<std::string> split(const std::string& t, char at) {
        std::vector<std::string> parts;
        size_t start = 0;
        for (;;) {
            size_t end = t.find(at, start);
            if (end == std::string::npos) end = t.size();
            parts.push_back(t.substr(start, end - start));
            if (end == t.size()) return parts;
            start = end + 1;
        }
    }
    static f32 advance(const ModelNode& n) { return 10.0f + n.spacing; }
    static f32 lineWidth(const ModelNode& n, const std::string& line) {
        return std::max(0.0f, advance(n) * (f32)line.size() - n.spacing);
    }
    static void measureText(const ModelNode& n, f32* w, f32* minW) {
        *w = 0;
        *minW = 0;
        for (const std::string& line : split(n.text, '\n')) {
            *w = std::max(*w, lineWidth(n, line));
            for (const std::string& word : split(line, ' ')) *minW = std::max(*minW, lineWidth(n, word));
        }
    }
    // Greedy word wrap: lines of words joined by single spaces, a word wider than the line alone.
    static std::vector<std::string> wrap(const ModelNode& n, f32 width) {
        std::vector<std::string> lines;
        for (const std::string& paragraph : split(n.text, '\n')) {
            if (n.wrapMode == WEAVE_TEXT_WRAP_NONE || n.wrapMode == WEAVE_TEXT_WRAP_NEWLINES) {
                lines.push_back(paragraph);
                continue;
            }
            std::string line;
            bool started = false;
            for (const std::string& word : split(paragraph, ' ')) {
                // (a width within float rounding of a line's is taken as holding it)
                if (started && lineWidth(n, line + " " + word) > width + 0.01f) {
                    lines.push_back(line);
                    line.clear();
                    started = false;
                }
                line += started ? " " + word : word;
                started = true;
            }
            lines.push_back(line);
        }
        return lines;
    }

    static f32 lineWidthOfText(const ModelNode& n) {
        f32 w, m;
        measureText(n, &w, &m);
        return w;
    }
    // A text with no characters measures 0 high.
    static f32 lineHeightOf(const ModelNode& n) { return n.lineHeight > 0 ? n.lineHeight : n.text.empty() ? 0 : 20.0f; }
    // Texts that wrap only at newlines or not at all keep their measured width.
    static bool textResizable(const ModelNode& n) { return n.wrapMode == WEAVE_TEXT_WRAP_WORDS; }

    void closeUp(int i) {
        ModelNode& n = nodes[i];
        for (int k : n.kids) closeUp(k);
        if (n.hasText) {
            measureText(n, &n.tw, &n.tminW);
            n.th = lineHeightOf(n);
        }
        std::vector<int> kids = kidsWithText(n);
        for (int a = 0; a < 2; a++) {
            bool clipped = a == 0 ? n.clipX : n.clipY;
            // Along the direction the padding is where sizes start; across it, each child's size
            // plus the padding (an element without children, or clipped, takes 0 across).
            f32 s = along(n, a) ? padSum(n, a) : 0, m = s;
            for (int k : kids) {
                f32 cs = *kidSize(n, k, a), cm = kidMin(n, k, a);
                if (along(n, a)) {
                    s += cs;
                    if (!clipped) m += cm;
                } else {
                    s = std::max(s, padSum(n, a) + cs);
                    if (!clipped) m = std::max(m, padSum(n, a) + cm);
                }
            }
            if (along(n, a) && kids.size() > 1) {
                s += (f32)n.gap * (f32)(kids.size() - 1);
                m += (f32)n.gap * (f32)(kids.size() - 1);
            }
            const Weave_SizingAxis& ax = axis(n, a);
            if (ax.type == WEAVE__SIZING_TYPE_PERCENT) {
                n.size[a] = 0;
                n.minSize[a] = m;
                continue;
            }
            n.size[a] = clamp(s, ax.min, lim(ax));
            n.minSize[a] = clamp(m, ax.min, lim(ax));
        }
    }

    // Water filling: grown sizes rise to a common level below their maxima, shrunk sizes fall to
    // one above their minima, until the free space is used.
    static void level(std::vector<f32*>& sizes, const std::vector<f32>& bounds, f32 free, bool growing) {
        auto moved = [&](f32 L) {
            f32 total = 0;
            for (size_t i = 0; i < sizes.size(); i++) {
                f32 s = *sizes[i];
                f32 t = growing ? std::max(s, std::min(L, bounds[i])) : std::min(s, std::max(L, bounds[i]));
                total += std::fabs(t - s);
            }
            return total;
        };
        f32 lo = growing ? 0 : 0, hi = 0;
        for (size_t i = 0; i < sizes.size(); i++)
            hi = std::max(hi, std::max(*sizes[i], bounds[i] < 3e38f ? bounds[i] : 0));
        hi = growing ? hi + std::fabs(free) + 1 : hi + 1;
        for (int it = 0; it < 200; it++) {
            f32 mid = (lo + hi) / 2;
            bool tooMuch = moved(mid) > std::fabs(free);
            if (growing == tooMuch)
                hi = mid;
            else
                lo = mid;
        }
        f32 L = growing ? lo : hi;
        for (size_t i = 0; i < sizes.size(); i++) {
            f32 s = *sizes[i];
            *sizes[i] = growing ? std::max(s, std::min(L, bounds[i])) : std::max(std::min(s, L), bounds[i]);
        }
    }

    void sizeDown(int i, int a) {
        ModelNode& n = nodes[i];
        std::vector<int> kids = kidsWithText(n);
        f32 inner = n.size[a] - padSum(n, a);
        bool scrolls = a == 0 ? n.clipX : n.clipY;
        f32 gaps = along(n, a) && kids.size() > 1 ? (f32)n.gap * (f32)(kids.size() - 1) : 0;
        f32 content = gaps;
        for (int k : kids) {
            const Weave_SizingAxis& ax = k < 0 ? Weave_SizingAxis{0, 0, WEAVE__SIZING_TYPE_FIT} : axis(nodes[k], a);
            f32* s = kidSize(n, k, a);
            if (ax.type == WEAVE__SIZING_TYPE_PERCENT) *s = std::max((n.size[a] - padSum(n, a) - gaps) * ax.min, 0.0f);
            if (along(n, a))
                content += *s;
            else
                content = std::max(content, *s);
        }
        if (!along(n, a)) {
            f32 limit = scrolls ? std::max(inner, content) : inner;
            for (int k : kids) {
                const Weave_SizingAxis ax = k < 0 ? Weave_SizingAxis{0, 0, WEAVE__SIZING_TYPE_FIT} : axis(nodes[k], a);
                if (ax.type == WEAVE__SIZING_TYPE_PERCENT || ax.type == WEAVE__SIZING_TYPE_FIXED) continue;
                if (k < 0 && !textResizable(n)) continue;
                f32* s = kidSize(n, k, a);
                if (ax.type == WEAVE__SIZING_TYPE_GROW) *s = std::min(lim(ax), limit);
                *s = std::max(kidMin(n, k, a), std::min(*s, limit));
            }
        } else {
            f32 free = inner - content;
            std::vector<f32*> sizes;
            std::vector<f32> bounds;
            for (int k : kids) {
                const Weave_SizingAxis ax = k < 0 ? Weave_SizingAxis{0, 0, WEAVE__SIZING_TYPE_FIT} : axis(nodes[k], a);
                if (ax.type == WEAVE__SIZING_TYPE_PERCENT || ax.type == WEAVE__SIZING_TYPE_FIXED) continue;
                if (k < 0 && !textResizable(n)) continue;
                if (free > 0 && ax.type != WEAVE__SIZING_TYPE_GROW) continue;
                sizes.push_back(kidSize(n, k, a));
                bounds.push_back(free > 0 ? lim(ax) : kidMin(n, k, a));
            }
            if (free > 0.01f && !sizes.empty())
                level(sizes, bounds, free, true);
            else if (free < -0.01f && !scrolls && !sizes.empty())
                level(sizes, bounds, free, false);
        }
        if (a == 0 && n.hasText) {
            n.lines = n.tw >= lineWidthOfText(n) && n.text.find('\n') == std::string::npos
                          ? std::vector<std::string>{n.text}
                          : wrap(n, n.tw);
            n.th = lineHeightOf(n) * (f32)n.lines.size();
        }
        for (int k : n.kids)
            if (!nodes[k].floating) sizeDown(k, a);
    }

    void heightsUp(int i) {
        ModelNode& n = nodes[i];
        for (int k : n.kids) heightsUp(k);  // floating ones too: every root takes its heights
        std::vector<int> kids = kidsWithText(n);
        if (kids.empty()) return;
        const Weave_SizingAxis& h = n.h;
        f32 hmax = h.type == WEAVE__SIZING_TYPE_PERCENT ? h.max : lim(h);
        if (n.dir == WEAVE_TOP_TO_BOTTOM) {
            f32 sum = padSum(n, 1) + (kids.size() > 1 ? (f32)n.gap * (f32)(kids.size() - 1) : 0);
            for (int k : kids) sum += *kidSize(n, k, 1);
            n.size[1] = clamp(sum, h.min, hmax);
        } else {
            for (int k : kids) n.size[1] = clamp(std::max(n.size[1], padSum(n, 1) + *kidSize(n, k, 1)), h.min, hmax);
        }
    }

    void place(int i) {
        ModelNode& n = nodes[i];
        f32 innerW = n.size[0] - n.pad[0] - n.pad[1], innerH = n.size[1] - n.pad[2] - n.pad[3];
        std::vector<int> kids = kidsWithText(n);
        f32 main = kids.size() > 1 ? (f32)n.gap * (f32)(kids.size() - 1) : 0;
        for (int k : kids) main += *kidSize(n, k, n.dir);
        f32 ox = n.pad[0], oy = n.pad[2];
        if (n.dir == WEAVE_LEFT_TO_RIGHT) {
            if (n.alignX == WEAVE_ALIGN_X_RIGHT) ox += innerW - main;
            if (n.alignX == WEAVE_ALIGN_X_CENTER) ox += (innerW - main) / 2;
        } else {
            if (n.alignY == WEAVE_ALIGN_Y_BOTTOM) oy += innerH - main;
            if (n.alignY == WEAVE_ALIGN_Y_CENTER) oy += (innerH - main) / 2;
        }
        for (int k : kids) {
            f32 w = *kidSize(n, k, 0), h = *kidSize(n, k, 1);
            f32 fw = innerW - w, fh = innerH - h;
            f32 ax = n.pad[0] + (n.alignX == WEAVE_ALIGN_X_RIGHT ? fw : n.alignX == WEAVE_ALIGN_X_CENTER ? fw / 2 : 0);
            f32 ay = n.pad[2] + (n.alignY == WEAVE_ALIGN_Y_BOTTOM ? fh : n.alignY == WEAVE_ALIGN_Y_CENTER ? fh / 2 : 0);
            f32 cx = n.dir == WEAVE_LEFT_TO_RIGHT ? ox : ax, cy = n.dir == WEAVE_LEFT_TO_RIGHT ? ay : oy;
            f32 x = n.x + cx + n.scroll.x, y = n.y + cy + n.scroll.y;
            if (n.dir == WEAVE_LEFT_TO_RIGHT)
                ox += w + n.gap;
            else
                oy += h + n.gap;
            if (k < 0) {
                n.tx = x;
                n.ty = y;
                continue;
            }
            nodes[k].x = x;
            nodes[k].y = y;
            place(k);
        }
    }

    // A floating root takes its own limits; growing, it first takes its parent's size.
    void fitFloating(int i, int a) {
        ModelNode& n = nodes[i];
        const Weave_SizingAxis& ax = axis(n, a);
        if (ax.type == WEAVE__SIZING_TYPE_GROW) n.size[a] = nodes[parentOf(i)].size[a];
        n.size[a] = clamp(n.size[a], ax.min, ax.type == WEAVE__SIZING_TYPE_PERCENT ? ax.max : lim(ax));
    }
    int parentOf(int i) const {
        for (size_t p = 0; p < nodes.size(); p++)
            for (int k : nodes[p].kids)
                if (k == i) return (int)p;
        return 0;
    }
    std::vector<int> floats() const {
        std::vector<int> f;
        for (size_t i = 0; i < nodes.size(); i++)
            if (nodes[i].floating) f.push_back((int)i);
        return f;
    }

    // Node 0 is Weave's own root, a fixed row the size of the layout area; floating elements are
    // roots after it, in declaration order, placed from their parents' final boxes.
    void run() {
        closeUp(0);
        for (int a = 0; a < 2; a++) {
            sizeDown(0, a);
            for (int f : floats()) {
                fitFloating(f, a);
                sizeDown(f, a);
            }
            if (a == 0) {
                heightsUp(0);
            }
        }
        place(0);
        for (int f : floats()) {
            ModelNode& n = nodes[f];
            const ModelNode& p = nodes[parentOf(f)];
            static const f32 fraction[3] = {0, 0.5f, 1};
            n.x =
                p.x + p.size[0] * fraction[n.attachParent / 3] - n.size[0] * fraction[n.attachElement / 3] + n.offset.x;
            n.y =
                p.y + p.size[1] * fraction[n.attachParent % 3] - n.size[1] * fraction[n.attachElement % 3] + n.offset.y;
            place(f);
        }
    }
};

struct TreeMaker {
    std::mt19937 rng;
    Model* model;
    explicit TreeMaker(u32 seed, Model* m) : rng(seed), model(m) {}
    u32 pick(u32 n) { return rng() % n; }
    f32 value() {
        switch (pick(7)) {
            case 0:
                return 0;
            case 6:  // now and then a huge size, whose float rounding the comparison allows for
                if (pick(4)) return (f32)pick(300);
                huge = true;
                return 1.0e6f;
            case 1:
                return (f32)pick(40) + 0.5f * (f32)pick(2);
            case 2:
                return (f32)pick(300);
            case 3:
                return (f32)pick(100) / 7.0f;
            default:
                return (f32)pick(120);
        }
    }
    Weave_SizingAxis sizing() {
        f32 a = value(), b = value();
        switch (pick(4)) {
            case 0:
                return {a, a, WEAVE__SIZING_TYPE_FIXED};
            case 1:
                return {pick(3) ? 0 : a, pick(3) ? 0 : b, WEAVE__SIZING_TYPE_FIT};
            case 2:
                return {pick(3) ? 0 : a, pick(3) ? 0 : b, WEAVE__SIZING_TYPE_GROW};
            default:
                return {(f32)pick(80) / 100.0f, 0, WEAVE__SIZING_TYPE_PERCENT};
        }
    }
    bool insideFloat = false;
    bool huge = false;
    int make(int depth) {
        int i = (int)model->nodes.size();
        model->nodes.push_back({});
        ModelNode n = {};
        n.w = sizing();
        n.h = sizing();
        for (f32& p : n.pad) p = pick(3) ? 0 : (f32)pick(12);
        n.gap = (u16)(pick(2) ? 0 : pick(10));
        n.dir = pick(2);
        n.alignX = pick(3);
        n.alignY = pick(3);
        n.name = "m" + std::to_string(i);
        static const char* texts[] = {"",
                                      "word",
                                      "two words",
                                      "a few short words here",
                                      "unbreakable",
                                      "x y z w v u t",
                                      "ab\ncd ef",
                                      "one\n\nthree four"};
        n.hasText = pick(5) < 2;
        n.text = texts[pick(8)];
        static const f32 spacings[] = {0, 0, 1, 2.5f};
        static const f32 heights[] = {0, 0, 24, 13.5f};
        n.spacing = spacings[pick(4)];
        n.lineHeight = heights[pick(4)];
        n.wrapMode = pick(4) ? WEAVE_TEXT_WRAP_WORDS : pick(2) ? WEAVE_TEXT_WRAP_NEWLINES : WEAVE_TEXT_WRAP_NONE;
        // Floating elements hang off the main tree only, so their parents are placed first.
        bool percent = n.w.type == WEAVE__SIZING_TYPE_PERCENT || n.h.type == WEAVE__SIZING_TYPE_PERCENT;
        if (depth > 0 && !insideFloat && !percent && pick(8) == 0) {
            n.floating = true;
            n.attachElement = pick(9);
            n.attachParent = pick(9);
            n.offset = {(f32)pick(40) - 20, (f32)pick(40) - 20};
        }
        if (pick(6) == 0) {
            n.clipX = pick(2);
            n.clipY = !n.clipX || pick(2);
            n.scroll = {n.clipX ? -(f32)pick(40) : 0, n.clipY ? -(f32)pick(40) : 0};
        }
        model->nodes[i] = n;
        int kids = depth >= 6 ? 0 : (int)pick(depth < 2 ? 8 : 4);
        // A percent element counts its content's minimum in its parent's but takes no size from
        // it; percent elements are leaves here, so no size starts below its minimum.
        if (n.w.type == WEAVE__SIZING_TYPE_PERCENT || n.h.type == WEAVE__SIZING_TYPE_PERCENT) {
            kids = 0;
            model->nodes[i].hasText = false;
            for (f32& p : model->nodes[i].pad) p = 0;
        }
        bool wasInside = insideFloat;
        insideFloat = insideFloat || n.floating;
        for (int k = 0; k < kids; k++) {
            int c = make(depth + 1);
            model->nodes[i].kids.push_back(c);
        }
        insideFloat = wasInside;
        return i;
    }
};

// The model's text lines in emission order: each element's subtree, its text last, as a line
// {x, y, width, height} with its characters; empty lines draw nothing.
struct ModelLine {
    std::string chars;
    f32 x, y, w, h;
};

void modelLines(const Model& m, int i, std::vector<ModelLine>* out) {
    const ModelNode& n = m.nodes[i];
    for (int k : n.kids) modelLines(m, k, out);
    if (!n.hasText) return;
    f32 lh = Model::lineHeightOf(n);
    bool whole = n.lines.size() == 1 && n.lines[0] == n.text;
    f32 v = n.text.empty() ? 0 : (lh - 20) / 2;
    for (const std::string& line : n.lines) {
        if (!line.empty())
            out->push_back({line, n.tx, n.ty + v, whole ? n.tw : Model::lineWidth(n, line), whole ? n.th : lh});
        v += lh;
    }
}

void declareModel(WeaveFixture* f, Model& m, int i) {
    ModelNode& n = m.nodes[i];
    Weave_ElementDeclaration d = WeaveFixture::decl(n.w, n.h, n.dir);
    d.layout.padding = {n.pad[0], n.pad[1], n.pad[2], n.pad[3]};
    d.layout.childGap = n.gap;
    d.layout.childAlignmentX = n.alignX;
    d.layout.childAlignmentY = n.alignY;
    d.clip.horizontal = n.clipX;
    d.clip.vertical = n.clipY;
    d.clip.childOffset = n.scroll;
    if (n.floating) {
        d.floating.attachTo = WEAVE_ATTACH_TO_PARENT;
        d.floating.attachElement = n.attachElement;
        d.floating.attachParent = n.attachParent;
        d.floating.offset = n.offset;
    }
    WeaveFixture::open(n.name.c_str(), d);
    for (int k : n.kids) declareModel(f, m, k);
    if (n.hasText) {
        f->textConfig.letterSpacing = n.spacing;
        f->textConfig.lineHeight = n.lineHeight;
        f->text(n.text.c_str(), n.wrapMode);
    }
    WeaveFixture::close();
}

}  // namespace

// Random trees of every sizing kind laid out by Weave and by the model above give the same boxes.
TEST_F(WeaveLayoutTable, random_trees_match_the_model_of_the_sizing_rules) {
    make_context(4096, 4096, 800, 600);
    Weave_SetCullingEnabled(false);
    int mismatched = 0;
    for (u32 seed = 1; seed <= 600 && mismatched < 5; seed++) {
        Model m;
        m.layoutW = 800;
        m.layoutH = 600;
        ModelNode root = {};
        root.w = root.h = {0, 0, WEAVE__SIZING_TYPE_FIXED};
        root.w.min = root.w.max = m.layoutW;
        root.h.min = root.h.max = m.layoutH;
        m.nodes.push_back(root);
        TreeMaker maker(seed, &m);
        int top = maker.make(0);
        m.nodes[0].kids.push_back(top);
        m.run();
        Weave_BeginLayout();
        declareModel(this, m, 1);
        Weave_RenderCommandArray commands = Weave_EndLayout();
        std::vector<ModelLine> want;
        modelLines(m, 1, &want);
        std::vector<ModelLine> got;
        for (i32 i = 0; i < commands.length; i++) {
            const Weave_RenderCommand& c = commands.internalArray[i];
            if (c.commandType != WEAVE_RENDER_COMMAND_TYPE_TEXT) continue;
            const Weave_StringSlice& t = c.renderData.text.stringContents;
            got.push_back({std::string(t.chars, t.length), c.boundingBox.x, c.boundingBox.y, c.boundingBox.width,
                           c.boundingBox.height});
        }
        // Floating roots draw after the tree: each model line is matched with a drawn one.
        f32 slack = maker.huge ? 0.5f : 0.05f;
        auto same = [&](f32 a, f32 b) { return std::fabs(a - b) <= slack + 1e-4f * std::fabs(b); };
        bool linesMatch = got.size() == want.size();
        std::vector<bool> taken(got.size());
        for (size_t i = 0; linesMatch && i < want.size(); i++) {
            const ModelLine& w = want[i];
            size_t j = 0;
            for (; j < got.size(); j++) {
                const ModelLine& g = got[j];
                if (!taken[j] && g.chars == w.chars && same(g.x, w.x) && same(g.y, w.y) && same(g.w, w.w) &&
                    same(g.h, w.h))
                    break;
            }
            linesMatch = j < got.size();
            if (linesMatch)
                taken[j] = true;
            else
                ADD_FAILURE() << "seed " << seed << " no line drawn as the model's '" << w.chars << "' {" << w.x << ","
                              << w.y << "," << w.w << "," << w.h << "}";
        }
        if (got.size() != want.size())
            ADD_FAILURE() << "seed " << seed << " " << got.size() << " text lines, model " << want.size();
        if (!linesMatch) mismatched++;
        for (const ModelNode& n : m.nodes) {
            if (n.name.empty()) continue;
            Weave_BoundingBox b = box(n.name.c_str());
            auto near = [&](f32 a, f32 b) { return std::fabs(a - b) <= slack + 1e-4f * std::fabs(b); };
            if (!near(b.x, n.x) || !near(b.y, n.y) || !near(b.width, n.size[0]) || !near(b.height, n.size[1])) {
                ADD_FAILURE() << "seed " << seed << " " << n.name << " weave {" << b.x << "," << b.y << "," << b.width
                              << "," << b.height << "} model {" << n.x << "," << n.y << "," << n.size[0] << ","
                              << n.size[1] << "}";
                mismatched++;
                break;
            }
        }
    }
    EXPECT_TRUE(errors.empty() || count_errors(WEAVE_ERROR_TYPE_PERCENTAGE_OVER_1) == (i32)errors.size());
}
