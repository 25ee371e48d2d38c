// weave_fixture.h: a Weave context over 64-aligned memory with a fixed-advance measure function
// (10 units per code point, 20 high, baseline 15) and recorded error reports, plus declaration
// helpers for the Weave tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/ui/weave/weave.h"

namespace weave_test {

// The result points at the caller's characters without copying them, so they must outlive its use.
inline Weave_String str(const char* text) {
    return Weave_String{true, (i32)strlen(text), text};
}
inline Weave_ElementId id(const char* name) {
    return Weave_GetElementId(str(name));
}
inline Weave_SizingAxis fixed(f32 v) {
    return {v, v, WEAVE__SIZING_TYPE_FIXED};
}
// A max of 0 sets no upper limit: in a row 100 wide, grow() beside grow(0, 30) ends 70 wide.
inline Weave_SizingAxis grow(f32 min = 0, f32 max = 0) {
    return {min, max, WEAVE__SIZING_TYPE_GROW};
}
// The fraction sits where the other kinds keep their minimum. It is taken of the inner size less
// gaps: 0.5 in a 200 wide row with paddings of 10 and one gap of 10 gives (200 - 20 - 10) / 2 =
// 85.
inline Weave_SizingAxis percent(f32 f) {
    return {f, 0, WEAVE__SIZING_TYPE_PERCENT};
}
inline Weave_SizingAxis fit(f32 min = 0, f32 max = 0) {
    return {min, max, WEAVE__SIZING_TYPE_FIT};
}

inline Weave_Dimensions fixed_advance(Weave_StringSlice text, Weave_TextElementConfig* config, void*) {
    f32 count = 0;
    // UTF-8 continuation bytes (10xxxxxx) are skipped, so the two bytes C3 A9 count as one
    // character.
    for (i32 i = 0; i < text.length; i++)
        if (((u8)text.chars[i] & 0xC0) != 0x80) count++;
    // Spacing is counted after the last character too: "abc" at spacing 2 measures 3 * 12 = 36,
    // though a line of it is laid out 34 wide.
    return Weave_Dimensions{count * (10 + config->letterSpacing), 20, 15};
}

struct WeaveFixture : ::testing::Test {
    void* block = nullptr;
    Weave_Context* context = nullptr;
    std::vector<Weave_ErrorData> errors;
    Weave_TextElementConfig textConfig = {};

    static void on_error(Weave_ErrorData data) { ((WeaveFixture*)data.userData)->errors.push_back(data); }

    // Limits are process-wide until a context exists, so every context sets them first.
    void make_context(i32 elements, i32 words = 0, f32 width = 800, f32 height = 600) {
        // The old context lives in the block freed below, so it is dropped before that memory
        // goes.
        Weave_SetCurrentContext(nullptr);
        Weave_SetMaxElementCount(elements);
        if (words) Weave_SetMaxMeasureTextCacheWordCount(words);
        u32 size = Weave_MinMemorySize();
        free(block);
        // aligned_alloc wants a multiple of the alignment, so a size of 1000 becomes 1024; the
        // arena is still told the unrounded size.
        block = aligned_alloc(64, (size + 63) & ~63u);
        Weave_Arena arena = Weave_CreateArenaWithCapacityAndMemory(size, block);
        context = Weave_Initialize(&arena, {width, height, 0}, {on_error, this});
        ASSERT_NE(context, nullptr);
        Weave_SetMeasureTextFunction(fixed_advance, nullptr);
        textConfig = {};
        textConfig.fontSize = 16;
    }
    void SetUp() override { make_context(256); }
    void TearDown() override {
        Weave_SetCurrentContext(nullptr);
        // A test may have installed a measure of its own, which must not reach the next test.
        Weave_SetMeasureTextFunction(fixed_advance, nullptr);
        free(block);
    }

    static Weave_ElementDeclaration decl(Weave_SizingAxis w = fit(), Weave_SizingAxis h = fit(), u32 direction = 0) {
        Weave_ElementDeclaration d = {};
        d.layout.sizing = {w, h};
        d.layout.layoutDirection = direction;
        return d;
    }
    // A null name leaves d.id as the caller set it, so ids built with an index pass through.
    static void open(const char* name, Weave_ElementDeclaration d) {
        Weave__OpenElement();
        if (name) d.id = id(name);
        Weave__ConfigureOpenElement(d);
    }
    static void close() { Weave__CloseElement(); }
    static void leaf(const char* name, Weave_ElementDeclaration d) {
        open(name, d);
        close();
    }
    void text(const char* t, i32 wrapMode = 0) {
        Weave_TextElementConfig config = textConfig;
        config.wrapMode = wrapMode;
        Weave__OpenTextElement(str(t), Weave__StoreTextElementConfig(config));
    }
    // A missing element is a non-fatal failure: the test goes on with whatever box the lookup
    // returned.
    static Weave_BoundingBox box(const char* name) {
        Weave_ElementData data = Weave_GetElementData(id(name));
        EXPECT_TRUE(data.found) << name;
        return data.boundingBox;
    }
    std::vector<std::string> text_lines(const Weave_RenderCommandArray& commands) {
        std::vector<std::string> lines;
        for (i32 i = 0; i < commands.length; i++) {
            const Weave_RenderCommand& c = commands.internalArray[i];
            if (c.commandType == WEAVE_RENDER_COMMAND_TYPE_TEXT)
                lines.emplace_back(c.renderData.text.stringContents.chars, c.renderData.text.stringContents.length);
        }
        return lines;
    }
    i32 count_errors(Weave_ErrorType type) {
        i32 n = 0;
        for (const Weave_ErrorData& e : errors) n += e.errorType == type;
        return n;
    }
};

}  // namespace weave_test
