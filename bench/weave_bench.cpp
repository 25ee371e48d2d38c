// Weave layout per frame for a 10,000-element tree with text, against the same number of plain
// boxes; and the measured-word cache's hit path against the content hash it starts with.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include "engine/ui/weave/weave.h"

static Weave_Dimensions bench_measure(Weave_StringSlice text, Weave_TextElementConfig*, void*) {
    return Weave_Dimensions{(f32)text.length * 8, 16, 12};
}

static void* bench_context(void) {
    Weave_SetCurrentContext(nullptr);
    Weave_SetMaxElementCount(16384);
    Weave_SetMaxMeasureTextCacheWordCount(65536);
    u32 size = Weave_MinMemorySize();
    void* block = aligned_alloc(64, (size + 63) & ~63u);
    Weave_Arena arena = Weave_CreateArenaWithCapacityAndMemory(size, block);
    Weave_Initialize(&arena, {1920, 1080, 0}, {nullptr, nullptr});
    Weave_SetMeasureTextFunction(bench_measure, nullptr);
    return block;
}

static const char* k_texts[8] = {
    "Play", "Settings and options", "Quit to desktop", "Servers near you", "A longer label that wraps",
    "News", "Friends online",       "Downloads 42%"};

// 100 rows of 50 cells; each cell is a box with a text child: 10,000 elements plus the rows.
static void declare_tree(bool withText, Weave_TextElementConfig* config) {
    Weave_BeginLayout();
    Weave_ElementDeclaration column = {};
    column.layout.sizing.width = {0, 0, WEAVE__SIZING_TYPE_GROW};
    column.layout.layoutDirection = WEAVE_TOP_TO_BOTTOM;
    column.clip.vertical = 1;
    column.id = Weave_GetElementId(Weave_String{true, 6, "column"});
    Weave__OpenElement();
    Weave__ConfigureOpenElement(column);
    for (int r = 0; r < 100; r++) {
        Weave_ElementDeclaration row = {};
        row.layout.sizing.width = {0, 0, WEAVE__SIZING_TYPE_GROW};
        row.layout.childGap = 4;
        Weave__OpenElement();
        Weave__ConfigureOpenElement(row);
        for (int c = 0; c < 50; c++) {
            Weave_ElementDeclaration cell = {};
            cell.layout.sizing.width = {0, 0, WEAVE__SIZING_TYPE_GROW};
            cell.layout.padding = {2, 2, 2, 2};
            cell.backgroundColor = {40, 40, 40, 255};
            Weave__OpenElement();
            Weave__ConfigureOpenElement(cell);
            if (withText) {
                const char* t = k_texts[(r + c) & 7];
                Weave__OpenTextElement(Weave_String{true, (i32)strlen(t), t}, Weave__StoreTextElementConfig(*config));
            } else {
                Weave_ElementDeclaration box = {};
                box.layout.sizing = {{40, 40, WEAVE__SIZING_TYPE_FIXED}, {16, 16, WEAVE__SIZING_TYPE_FIXED}};
                Weave__OpenElement();
                Weave__ConfigureOpenElement(box);
                Weave__CloseElement();
            }
            Weave__CloseElement();
        }
        Weave__CloseElement();
    }
    Weave__CloseElement();
}

static void run_layout(benchmark::State& state, bool withText) {
    void* block = bench_context();
    Weave_TextElementConfig config = {};
    config.fontSize = 16;
    for (auto _ : state) {
        declare_tree(withText, &config);
        Weave_RenderCommandArray commands = Weave_EndLayout();
        benchmark::DoNotOptimize(commands.length);
    }
    state.SetItemsProcessed(state.iterations() * 10000);
    Weave_SetCurrentContext(nullptr);
    free(block);
}

static void BM_weave_layout_10k_with_text(benchmark::State& state) {
    run_layout(state, true);
}
BENCHMARK(BM_weave_layout_10k_with_text)->Unit(benchmark::kMicrosecond);

// Reference: the same tree with a fixed box in place of each text.
static void BM_weave_layout_10k_boxes(benchmark::State& state) {
    run_layout(state, false);
}
BENCHMARK(BM_weave_layout_10k_boxes)->Unit(benchmark::kMicrosecond);

static void BM_weave_word_cache_hit(benchmark::State& state) {
    void* block = bench_context();
    Weave_TextElementConfig config = {};
    config.fontSize = 16;
    Weave_String text = {false, 25, "A longer label that wraps"};
    Weave_BeginLayout();
    Weave__MeasureTextCached(&text, &config);
    for (auto _ : state) benchmark::DoNotOptimize(Weave__MeasureTextCached(&text, &config));
    Weave_EndLayout();
    Weave_SetCurrentContext(nullptr);
    free(block);
}
BENCHMARK(BM_weave_word_cache_hit);

// Reference: the content hash alone, the first step of every lookup.
static void BM_weave_content_hash(benchmark::State& state) {
    Weave_TextElementConfig config = {};
    config.fontSize = 16;
    Weave_String text = {false, 25, "A longer label that wraps"};
    for (auto _ : state) benchmark::DoNotOptimize(Weave__HashStringContentsWithConfig(&text, &config));
}
BENCHMARK(BM_weave_content_hash);
