// Weave layout per frame (declaring the tree and the final layout pass with its render commands)
// for trees of about 1,000, 10,000 and 100,000 elements with text, against the same trees with a
// plain box in place of each text; the ratio of the 100,000-element frame to the 10,000-element
// frame measured alternately in one row (linear = 10); the 100,000-element frame's declaration
// and final layout pass timed apart; and the measured-word cache's hit path
// against the content hash it starts with.
// Every frame's command count and error count are checked; after the timed frames the last
// frame's commands are checked against the first frame's, field for field, and against the
// tree's shape (one background per cell, one scissor pair, the column at least as wide as the layout);
// a hash of the commands is printed and checked against the hash this layout code gives, so a
// faster version must emit the same commands byte for byte.
//
// Figures (release, one processor `taskset -c 2`, CPU time, medians of 11 interleaved runs of the
// binaries before and after, machine load 7-9 on 15 processors; the processor was shared with
// builds, so single runs moved by up to 40 %, and two such series are given):
//   sizing with the axis fixed at compile time, a grow or shrink list of one without scratch,
//   the percent pass only when a child has a percent size, the sizing inlined into its walks,
//   runs of the shrink survey settled once, redeclaration, content hash, element append and
//   numbered ids inlined: 101k with text 11.31 -> 10.29 ms (declaration 4.50 -> 4.41, final
//   pass 6.39 -> 5.69), 10.1k with text 0.986 -> 0.901 ms, boxes 9.02 -> 8.84 ms, 100k / 10k
//   10.2 -> 10.3. With text elements also leaving the emission walk at once: 101k with text
//   11.41 -> 10.75 ms (4.73 -> 4.55, 6.59 -> 5.90), 10.1k 1.061 -> 0.939 ms, boxes 9.59 -> 9.33.
//   Instructions of Weave's own code for two 101k frames with text (the first cold), counted:
//   about 387M -> 344M.
// Where they go now: emission 23 %, shrinking the 1,000 rows 13 % (about 16 survey steps a cell,
// taken in list order, their results kept bit for bit), the sizing walks 14 %, closing elements
// 9 %, wrapping 9 %, configuring 7 %, id declaration 6 %. The 100k frame costs 2-3 % more per
// element than the 10k one, and commands written into a window of 64 (an experiment, wrong output)
// saved about 6 %: the frame is bound by the work per element more than by memory, so a split of
// the element record into hot and cold parts would gain little.
// A text's entry in the measured-word cache keeps the lines it last wrapped into (mode and width
// with them), and a text laid out again as before takes them in place of walking its words; a
// close skips the walk of the configurations for the clip stack unless the element floats or
// clips. Weave's instructions a frame (callgrind): 10.1k 17.27M -> 16.69M (-3.4 %), 101k
// 174.1M -> 167.7M (-3.7 %). 8 alternating runs on processor 3 at load 1-1.2 on a slow day (the
// same code took 0.94 ms on a good one; single runs moved by up to 80 %), medians: 10.1k
// 1.96 -> 1.83 ms, 101k 20.9 -> 19.4 ms, 100k / 10k 10.6 -> 10.2.
// The id memo's key compared by two loads from its ends in place of a call to memcmp, and the
// wrap's check that a text's entry still holds inlined: 10.1k 16.69M -> 16.52M (-1.0 %). An
// element without a border or a clip leaves the emission's way up at once: 16.52M -> 16.35M.
// Kept lines replaced only at the second miss in a row (the first kept wrap of a layout stayed
// for the whole layout before; a text at two widths by turns keeps one, a run at a new width
// takes the new one): the final pass 9.69M -> 9.61M (-0.9 %).
// A grow or shrink list of more than one child met before with the same sizes, limits, free space
// and direction takes the sizes its steps gave then (a memo keyed by a hash of the sizes, its
// inputs compared in full; the store emptied whole when full): the rows' shrinking, 2.1M a 10.1k
// frame, falls to about 0.2M. 10.1k 16.21M -> 14.16M a warm frame (-12.7 %), 101k 163.3M -> 143.0M (-12.5 %).
// 8 alternating runs on processor 3 at load 0.4-2.5 on a slow day (the integer test loop 0.65 s
// against 0.48 s on a good one), medians: 10.1k 1.72 -> 1.47 ms, 101k 19.1 -> 17.6 ms.
// The texts at the head of an element's children emitted with it, under a node whose transforms are
// both the identity, in place of a pushed node each: the row's six frames (declarations and final
// passes) 485.1M -> 466.7M (-3.8 %). 7 alternating runs on processor 3 at load 13-16, medians:
// 10.1k 1.026 -> 0.974 ms, 101k 10.67 -> 10.57 ms.
// An id found in the item after the last one declared, the common case of a tree declared as in the
// last layout, taken inline at each declaration in place of a call: a warm 101k frame 138.78M ->
// 136.16M (-1.9 %; the cold first frame 146.12M -> 147.18M). 7 alternating runs on processor 14,
// medians: 10.1k 1.079 -> 1.038 ms, 101k 11.40 -> 11.12 ms.
// A close reads and copies its children from the buffer without a check each once they are all
// there and the list has room: a warm 101k frame 136.16M -> 134.39M (-1.3 %; cold 147.18M ->
// 145.41M). 7 alternating runs on processor 14, medians: 10.1k 1.076 -> 1.067 ms, 101k 11.47 ->
// 11.38 ms.
// The texts at the head of an element's children wrapped in the widths walk at their parent, in
// place of a push and a pop each: a warm 101k frame 134.39M -> 133.41M (-0.7 %). 9 alternating runs
// on processor 14, medians: 10.1k 1.104 -> 1.080 ms, 101k 11.79 -> 11.69 ms.
// The measured-word cache's bucket count kept with the context, set when the word count changes,
// and a new entry made apart from the lookup, which then saves few registers: 133.41M -> 132.66M
// (-0.6 %). 9 alternating runs on processor 14, medians: 10.1k 1.091 -> 1.077 ms, 101k 11.88 ->
// 11.70 ms.
// An element that pushed no children in the emission walk (a text, or a cell whose texts went out
// with it) and has no border or clip leaves the walk's stack at once: 132.66M -> 131.87M (-0.6 %).
// 11 alternating runs on processor 14 at load 7-9, medians: 10.1k 1.025 -> 1.034 ms, 101k 11.25 ->
// 11.19 ms.
// Indices in range by construction read without a check each: the innermost open element from the
// open stack while a root is appended and the stack is not empty, the widths walk's elements from
// its stack: 131.87M -> 131.16M (-0.5 %). 11 alternating runs on processor 14 at load 4-7, the
// processor slowed to about 19 ms a frame, medians: 10.1k 1.831 -> 1.786 ms, 101k 19.40 -> 19.24 ms.
// The emission's image and custom content loop entered only when the element holds either:
// 131.16M -> 130.49M (-0.5 %). Two series of 11 alternating runs on processor 14 at load 2-5,
// medians: 10.1k 1.130 -> 1.128 and 1.126 -> 1.112 ms, 101k 12.81 -> 12.80 and 12.41 -> 12.41 ms
// (earlier series at load 7-9 had it about 1 % slower, within their spread).
// A numbered id whose key the memo holds (up to 16 bytes) hashed inline, with the memo's base id
// kept beside its hash, and the rest out of line: a warm 101k frame 130.45M -> 129.28M (-0.9 %).
// 7 alternating runs on processor 8 at load 3.6-4.1, medians: 10.1k 1.031 -> 1.005 ms, 101k
// 11.20 -> 10.96 ms.
// A declared text whose entry heads its bucket in the measured-word cache found inline, the rest
// of the chain and new entries out of line: 129.28M -> 127.38M (-1.5 %). 7 alternating runs on
// processor 8 at load 2.8-3.0 on a slow spell, medians: 10.1k 1.410 -> 1.378 ms, 101k 15.28 ->
// 15.12 ms.
// A configuration's padding (with border widths and margins added) kept or zeroed four sides at a
// time, and its corner radii and border widths tested in two reads each: 127.38M -> 124.93M
// (-1.9 %). 7 alternating runs on processor 8 at load 2.7-3.1, medians: 10.1k 1.025 -> 0.979 ms,
// 101k 10.97 -> 10.56 ms.
// A text of static characters declared where it stood in the last layout takes the cache entry its
// id-map item names, once the key the entry keeps (address, length, font settings) matches and the
// entry heads its bucket, without the content hash and the lookup: a warm 101k frame 124.98M ->
// 123.23M (-1.4 %). 7 alternating runs on processor 8 at load 2.7-2.9, medians: 10.1k 0.964 ->
// 0.957 ms, 101k 10.36 -> 10.26 ms.
// A parent's children across its direction, on an axis it does not scroll, each sized as it is met
// in one loop, with no list of the resizable ones: a warm 101k frame 130.49M -> 127.94M (-2.0 %).
// Three series of 9-11 alternating runs on processor 11, medians: 10.1k 1.028 -> 1.036, 1.089 ->
// 1.055 and 1.020 -> 1.023 ms, 101k 11.21 -> 11.24, 11.91 -> 11.77 and 10.93 -> 10.87 ms.
// A text the widths walk meets whose entry still holds it, and that fits on one line or keeps lines
// for its mode and width, takes its lines inline there, its line counts kept in registers:
// 127.94M -> 127.38M (-0.44 %). Two series of 11 alternating runs on processor 11, medians:
// 10.1k 1.079 -> 1.082 and 0.986 -> 0.975 ms, 101k 11.88 -> 11.85 and 10.72 -> 10.76 ms.
// The one child of a parent along its direction (a cell's text) sized without the loops for a
// list: 127.38M -> 125.88M (-1.2 %). Two series of 11 alternating runs on processor 11, medians:
// 10.1k 0.990 -> 0.974 and 1.017 -> 0.995 ms, 101k 10.85 -> 10.81 and 11.16 -> 11.04 ms.
// That child, when it grows or shrinks, stepped as the list of one it is, not read back from the
// list: 125.88M -> 125.27M (-0.5 %). Three series of 11 alternating runs on processor 11,
// medians: 10.1k 1.063 -> 1.037, 1.022 -> 1.025 and 0.998 -> 0.993 ms, 101k 11.74 -> 11.51,
// 11.19 -> 11.26 and 11.02 -> 10.79 ms.
// The emission's heights of an only child across (a cell's text) taken before the general sizing,
// which runs out of line, its saved registers with it: 125.27M -> 123.42M (-1.5 %). Three series
// of 11 alternating runs on processor 11, medians: 10.1k 0.932 -> 0.939, 0.947 -> 0.949 and
// 0.943 -> 0.931 ms, 101k 10.65 -> 10.55, 10.84 -> 10.70 and 10.04 -> 10.06 ms.
// An element holding only texts, with no transform, multipliers, shape, border or clip of its own,
// emitted at its parent with the parent's node in place of a pushed node of its own (the cells of
// a row): a warm 101k frame 126.41M -> 124.64M (-1.4 %; emission 30.10M -> 28.33M). 7 alternating
// runs on processor 2 at load 2.2-2.5, medians: 10.1k 1.044 -> 1.031 ms, 101k 11.66 -> 11.48 ms.
// An element without a margin (one read of its four sides) placed without converting them:
// 124.64M -> 123.57M (-0.9 %; emission 28.33M -> 27.26M). 7 alternating runs on processor 2 at
// load 3-3.8, medians: 10.1k 0.995 -> 0.995 ms, 101k 9.94 -> 9.78 ms.
// An element emitted with its parent takes as known what the parent checked (no clip, its children
// all texts under the parent's node) in place of looking again: 123.57M -> 120.94M (-2.1 %;
// emission 27.26M -> 24.63M). 7 alternating runs on processor 2 at load 3.7-4.2, medians: 10.1k
// 1.019 -> 0.997 ms, 101k 9.96 -> 9.79 ms.
// The id-map item of an element emitted with its parent, and of a text emitted at its parent,
// written knowing the node's transforms are both the identity, and such an element known to be no
// text: 120.94M -> 120.00M (-0.8 %). Three series of alternating runs on processor 2 at load 4-6,
// medians: 10.1k 0.937 -> 0.950, 0.952 -> 0.961 and 0.955 -> 0.952 ms, 101k 9.88 -> 9.61, 10.04 ->
// 9.89 and 9.74 -> 9.70 ms.
// Boxes stored into items and commands as plain records again, now that the walk keeps an
// element's box in registers rather than on its stack: 120.00M -> 118.94M (-0.9 %). Series of
// alternating runs on processor 2 at load 1.8-3.7, medians: 10.1k 0.914 -> 0.896 and 0.945 ->
// 0.935 ms, 101k 9.63 -> 9.81 and 10.15 -> 10.02 ms (the same code with the helper kept: 0.943 ->
// 0.940 and 0.949 -> 0.948 ms, 10.30 -> 10.14 and 9.95 -> 9.68 ms).
// A parent's padding, alignment and gap read once before its children are placed, and each
// direction working out only the coordinates it sets: 118.94M -> 117.64M (-1.1 %; emission
// 22.63M -> 21.33M). Three series of alternating runs on processor 2 at load 0.6-1.0, medians:
// 10.1k 0.892 -> 0.885, 0.936 -> 0.924 and 0.915 -> 0.903 ms, 101k 8.70 -> 8.75, 9.38 -> 9.42 and
// 9.85 -> 9.64 ms.
// An element's shared configuration read where the declaration attaches it, first of its list, in
// place of walking the list: the warm 101k frame's final pass 49.78M -> 49.33M (-0.9 %). Series of
// 11 alternating runs on processor 13 at load 2.4-3.4, medians: 10.1k 0.865 -> 0.864 ms, 101k
// 8.50 -> 8.51 ms.
// A text element's configuration read first in its list, the only one it holds: 49.33M -> 48.42M
// (-1.8 %). Three series of 11 alternating runs on processor 13 at load 3.4-5.2, medians: 10.1k
// 0.906 -> 0.901, 0.881 -> 0.861 and 0.860 -> 0.830 ms, 101k 8.95 -> 8.87, 8.92 -> 8.94 and 9.37
// -> 9.21 ms.
// A declaration with none of the features a plain element leaves out (margin, border, clip, float,
// image, custom content, ratio, shape, transform, multipliers, percent sizes, baselines), told by
// one test of those fields read whole, configured without testing each, the general way out of
// line: a warm 101k frame 107.39M -> 104.60M (-2.6 %; declaration 57.62M -> 54.82M). Series of 11
// alternating runs on processor 2 at load 3.5-5, medians: 101k 9.51 -> 9.06 and 9.78 -> 9.50 ms,
// 10.1k 0.832 -> 0.858 and 0.878 -> 0.912 ms (with the bench timing the declaration apart, 9
// runs: 101k 9.32 -> 9.17 ms, 10.1k 0.809 -> 0.799 ms).
// A close of an element with an only child (a cell's text) takes it without the loop over a list:
// 104.60M -> 103.80M (-0.8 %). 11 alternating runs on processor 2 at load 2.7-3, medians: 10.1k
// 0.908 -> 0.889 ms, 101k 9.99 -> 9.83 ms.
// A close tests once whether the element floats or clips, and finds its parent on the open stack
// without checking the stack again: 103.80M -> 102.88M (-0.9 %). Two series of 11 alternating
// runs on processor 2 at load 2-2.7, medians: 10.1k 0.869 -> 0.839 and 0.844 -> 0.848 ms, 101k
// 8.69 -> 8.78 and 9.78 -> 9.68 ms (single runs of the 101k frame moved from 7.9 to 9.7 ms).
// A declared text done with its parent at once, its lookup and widest character out of line, and
// the entry it found kept as it is when remembered: fewer registers saved and values spilled for
// a text declared as before: 102.88M -> 102.43M (-0.44 %). 11 alternating runs on processor 2 at
// load 2.6-3.7, medians: 10.1k 0.840 -> 0.836 ms, 101k 9.44 -> 9.39 ms.
// The steps from the numbered id's memo on were made side by side in three series (the declaration,
// the final pass's sizing walks, the emission), each counted from its own starting point, which is
// why their counts overlap. All of them together, counted the same way (the warm 101k frame's
// declaration and final pass, the bench's own code included): 64.82M + 65.67M = 130.49M ->
// 52.65M + 48.42M = 101.07M (-22.5 %). 7 alternating runs on processor 14 at load 1.4 against the
// code before them, medians: 10.1k 0.975 -> 0.843 ms, 101k 10.96 -> 9.80 ms; in the row's own set of
// five runs with the other hot paths, 0.855 and 9.35 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "bench_util.h"
#include "engine/ui/weave/weave.h"
#include "os/os_time.h"

static Weave_Dimensions bench_measure(Weave_StringSlice text, Weave_TextElementConfig*, void*) {
    return Weave_Dimensions{(f32)text.length * 8, 16, 12};
}

static u32 g_errors = 0;
static void bench_on_error(Weave_ErrorData) {
    g_errors++;
}

struct BenchContext {
    void* block;
    Weave_Context* context;
};

static BenchContext bench_context(i32 elements) {
    Weave_SetCurrentContext(nullptr);
    Weave_SetMaxElementCount(elements);
    Weave_SetMaxMeasureTextCacheWordCount(65536);
    u32 size = Weave_MinMemorySize();
    void* block = aligned_alloc(64, (size + 63) & ~63u);
    Weave_Arena arena = Weave_CreateArenaWithCapacityAndMemory(size, block);
    Weave_Context* context = Weave_Initialize(&arena, {1920, 1080, 0}, {bench_on_error, nullptr});
    Weave_SetMeasureTextFunction(bench_measure, nullptr);
    return BenchContext{block, context};
}

static void bench_context_free(BenchContext* b) {
    Weave_SetCurrentContext(nullptr);
    free(b->block);
}

static const char* k_texts[8] = {
    "Play", "Settings and options", "Quit to desktop", "Servers near you", "A longer label that wraps",
    "News", "Friends online",       "Downloads 42%"};

static const i32 k_cells_per_row = 50;

// Rows of 50 cells in a clipping column; each cell is a box with a text (or a fixed box) child.
// Rows and cells are named by index, as a real list names its items: anonymous ids derive from
// the parent's id and the child's place, and among 100,000 of them some coincide, which Weave
// rightly reports as duplicates. These two names give 100,000 distinct ids (32-bit ids always
// admit a chance collision; the error check below would show one).
static i32 tree_elements(i32 rows) {
    return 2 + rows + rows * k_cells_per_row * 2;  // the root, the column, rows, cells, children
}

// The element limit also bounds render commands and wrapped lines: the cells' texts wrap into 2.5
// lines on average, each its own command.
static i32 context_capacity(i32 elements) {
    return elements * 2 + 64;
}

// Declarations are passed by address, as the UI's element builder passes them.
static void declare_tree(i32 rows, bool withText, Weave_TextElementConfig* config) {
    Weave_BeginLayout();
    Weave_ElementDeclaration column = {};
    column.layout.sizing.width = {0, 0, WEAVE__SIZING_TYPE_GROW};
    column.layout.layoutDirection = WEAVE_TOP_TO_BOTTOM;
    column.clip.vertical = 1;
    column.id = Weave_GetElementId(Weave_String{true, 6, "column"});
    Weave__OpenElement();
    Weave__ConfigureOpenElementPtr(&column);
    for (int r = 0; r < rows; r++) {
        Weave_ElementDeclaration row = {};
        row.layout.sizing.width = {0, 0, WEAVE__SIZING_TYPE_GROW};
        row.layout.childGap = 4;
        row.id = Weave_GetElementIdWithIndex(Weave_String{true, 8, "list row"}, (u32)r);
        Weave__OpenElement();
        Weave__ConfigureOpenElementPtr(&row);
        for (int c = 0; c < k_cells_per_row; c++) {
            Weave_ElementDeclaration cell = {};
            cell.layout.sizing.width = {0, 0, WEAVE__SIZING_TYPE_GROW};
            cell.layout.padding = {2, 2, 2, 2};
            cell.backgroundColor = {40, 40, 40, 255};
            cell.id = Weave_GetElementIdWithIndex(Weave_String{true, 9, "list cell"}, (u32)(r * k_cells_per_row + c));
            Weave__OpenElement();
            Weave__ConfigureOpenElementPtr(&cell);
            if (withText) {
                const char* t = k_texts[(r + c) & 7];
                Weave__OpenTextElement(Weave_String{true, (i32)strlen(t), t}, Weave__StoreTextElementConfig(*config));
            } else {
                Weave_ElementDeclaration box = {};
                box.layout.sizing = {{40, 40, WEAVE__SIZING_TYPE_FIXED}, {16, 16, WEAVE__SIZING_TYPE_FIXED}};
                Weave__OpenElement();
                Weave__ConfigureOpenElementPtr(&box);
                Weave__CloseElement();
            }
            Weave__CloseElement();
        }
        Weave__CloseElement();
    }
    Weave__CloseElement();
}

// The commands of one frame, with the text pointers kept as offsets into their text.
struct CommandCopy {
    std::vector<Weave_RenderCommand> commands;
    void take(Weave_RenderCommandArray array) {
        commands.assign(array.internalArray, array.internalArray + array.length);
        for (Weave_RenderCommand& c : commands) {
            if (c.commandType != WEAVE_RENDER_COMMAND_TYPE_TEXT) continue;
            Weave_StringSlice* s = &c.renderData.text.stringContents;
            s->chars = (const char*)(s->chars - s->baseChars);
            s->baseChars = nullptr;
        }
    }
};

// FNV-1a over a frame's commands (text pointers as offsets), printed as "commands_fnv": a change
// to the layout code must leave it as it was for every tree.
static f64 commands_fnv(const CommandCopy& copy) {
    u32 h = 2166136261u;
    const u8* p = (const u8*)copy.commands.data();
    for (size_t i = 0; i < copy.commands.size() * sizeof(Weave_RenderCommand); i++) h = (h ^ p[i]) * 16777619u;
    return (f64)h;
}

// Empty when the frame has the tree's shape and equals the first frame; else what is wrong.
static const char* check_frame(const CommandCopy& first, Weave_RenderCommandArray last, i32 rows, bool withText) {
    CommandCopy copy;
    copy.take(last);
    if (copy.commands.size() != first.commands.size()) return "the command count changed between frames";
    if (memcmp(copy.commands.data(), first.commands.data(), copy.commands.size() * sizeof(Weave_RenderCommand)) != 0)
        return "the commands changed between frames";
    i32 counts[8] = {};
    for (const Weave_RenderCommand& c : copy.commands) counts[c.commandType & 7]++;
    if (counts[WEAVE_RENDER_COMMAND_TYPE_RECTANGLE] != rows * k_cells_per_row) return "not one background per cell";
    if (counts[WEAVE_RENDER_COMMAND_TYPE_SCISSOR_START] != 1 || counts[WEAVE_RENDER_COMMAND_TYPE_SCISSOR_END] != 1)
        return "not one scissor pair";
    if (withText ? counts[WEAVE_RENDER_COMMAND_TYPE_TEXT] == 0 : counts[WEAVE_RENDER_COMMAND_TYPE_TEXT] != 0)
        return "texts missing or unexpected";
    Weave_ElementData column = Weave_GetElementData(Weave_GetElementId(Weave_String{true, 6, "column"}));
    if (!column.found || column.boundingBox.x != 0 || column.boundingBox.y != 0 || column.boundingBox.width < 1920 ||
        !(column.boundingBox.height > 0 && column.boundingBox.height <= 1080))
        return "the column does not span the layout";
    if (g_errors) return "Weave reported an error";
    return nullptr;
}

// The hashes this layout code gives the bench's trees (rows 10, 100, 1000): a faster layout must
// reproduce every command byte for byte, so a row whose hash differs reports an error instead of
// a time. A deliberate change of the output updates these values in the same change.
struct ReferenceHash {
    i32 rows;
    bool withText;
    u32 fnv;
};
static const ReferenceHash k_reference_hashes[] = {
    {10, true, 1236524969u},  {100, true, 2251172009u},  {1000, true, 932663568u},
    {10, false, 4201780058u}, {100, false, 818172214u},  {1000, false, 3238059745u},
};

static const char* check_reference(i32 rows, bool withText, f64 fnv) {
    for (const ReferenceHash& r : k_reference_hashes)
        if (r.rows == rows && r.withText == withText)
            return (f64)r.fnv == fnv ? nullptr : "the commands differ from the reference stream";
    return nullptr;
}

// One row's frames of the tree with `rows` rows. With `phases`, each frame's declaration and final
// layout pass are timed apart and reported as medians in ms ("ms_declare", "ms_end_layout",
// "ms_frame"), the row's time being the frames' own (on a shared machine a frame that loses its
// core stretches the mean, not the median).
static void run_layout(benchmark::State& state, i32 rows, bool withText, bool phases) {
    i32 elements = tree_elements(rows);
    BenchContext b = bench_context(context_capacity(elements));
    if (!b.context) {
        state.SkipWithError("no Weave context");
        return;
    }
    g_errors = 0;
    Weave_TextElementConfig config = {};
    config.fontSize = 16;
    // One untimed frame gives the reference commands and warms the measured-word cache.
    declare_tree(rows, withText, &config);
    CommandCopy first;
    first.take(Weave_EndLayout());
    Weave_RenderCommandArray commands = {};
    std::vector<f64> ms[3];  // declaration, final pass, frame
    for (auto _ : state) {
        u64 t0 = phases ? os_now_ns() : 0;
        declare_tree(rows, withText, &config);
        u64 t1 = phases ? os_now_ns() : 0;
        commands = Weave_EndLayout();
        if (phases) {
            u64 t2 = os_now_ns();
            ms[0].push_back((f64)(t1 - t0) / 1e6);
            ms[1].push_back((f64)(t2 - t1) / 1e6);
            ms[2].push_back((f64)(t2 - t0) / 1e6);
            state.SetIterationTime((f64)(t2 - t0) / 1e9);
        }
        if (commands.length != (i32)first.commands.size() || g_errors) {
            state.SkipWithError("a frame's commands differ from the first frame's");
            break;
        }
    }
    const char* fault = check_frame(first, commands, rows, withText);
    if (!fault) fault = check_reference(rows, withText, commands_fnv(first));
    if (fault) state.SkipWithError(fault);
    state.SetItemsProcessed(state.iterations() * elements);
    state.counters["elements"] = elements;
    state.counters["commands_fnv"] = commands_fnv(first);
    state.counters["ns_per_element"] =
        benchmark::Counter((f64)elements, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    if (phases) {
        state.counters["ms_declare"] = bench_median(ms[0]);
        state.counters["ms_end_layout"] = bench_median(ms[1]);
        state.counters["ms_frame"] = bench_median(ms[2]);
    }
    bench_report_load(state, 1);
    bench_context_free(&b);
}

static void BM_weave_layout_with_text(benchmark::State& state) {
    run_layout(state, (i32)state.range(0), true, false);
}
BENCHMARK(BM_weave_layout_with_text)->Arg(10)->Arg(100)->Arg(1000)->ArgName("rows")->Unit(benchmark::kMicrosecond);

// Reference: the same trees with a fixed box in place of each text.
static void BM_weave_layout_boxes(benchmark::State& state) {
    run_layout(state, (i32)state.range(0), false, false);
}
BENCHMARK(BM_weave_layout_boxes)->Arg(10)->Arg(100)->Arg(1000)->ArgName("rows")->Unit(benchmark::kMicrosecond);

// Linearity: a 10,000-element frame and a 100,000-element frame (with text) alternately, each in
// its own context; the time is the large frame's, "ratio" the median of large over small (10 =
// linear), and both frames are checked as in the rows above.
static void BM_weave_layout_100k_over_10k(benchmark::State& state) {
    const i32 rows[2] = {100, 1000};
    BenchContext b[2];
    CommandCopy first[2];
    Weave_TextElementConfig config = {};
    config.fontSize = 16;
    g_errors = 0;
    for (int k = 0; k < 2; k++) {
        b[k] = bench_context(context_capacity(tree_elements(rows[k])));
        declare_tree(rows[k], true, &config);
        first[k].take(Weave_EndLayout());
    }
    std::vector<f64> ms[2], ratio;
    for (auto _ : state) {
        f64 t[2];
        for (int k = 0; k < 2; k++) {
            Weave_SetCurrentContext(b[k].context);
            u64 t0 = os_now_ns();
            declare_tree(rows[k], true, &config);
            Weave_RenderCommandArray commands = Weave_EndLayout();
            t[k] = (f64)(os_now_ns() - t0) / 1e6;
            ms[k].push_back(t[k]);
            if (commands.length != (i32)first[k].commands.size()) state.SkipWithError("a frame's commands differ");
        }
        ratio.push_back(t[1] / t[0]);
        state.SetIterationTime(t[1] / 1e3);
    }
    for (int k = 0; k < 2; k++) {
        Weave_SetCurrentContext(b[k].context);
        declare_tree(rows[k], true, &config);
        const char* fault = check_frame(first[k], Weave_EndLayout(), rows[k], true);
        if (!fault) fault = check_reference(rows[k], true, commands_fnv(first[k]));
        if (fault) state.SkipWithError(fault);
    }
    state.counters["ms_10k"] = bench_median(ms[0]);
    state.counters["ms_100k"] = bench_median(ms[1]);
    state.counters["ratio"] = bench_median(ratio);
    state.counters["commands_fnv_10k"] = commands_fnv(first[0]);
    state.counters["commands_fnv_100k"] = commands_fnv(first[1]);
    bench_report_load(state, 1);
    for (int k = 0; k < 2; k++) bench_context_free(&b[k]);
}
BENCHMARK(BM_weave_layout_100k_over_10k)->UseManualTime()->Unit(benchmark::kMillisecond);

// Where a 100,000-element frame with text spends its time: declaring the tree against the final
// layout pass.
static void BM_weave_layout_phases(benchmark::State& state) {
    run_layout(state, 1000, true, true);
}
BENCHMARK(BM_weave_layout_phases)->UseManualTime()->Unit(benchmark::kMillisecond);

static void BM_weave_word_cache_hit(benchmark::State& state) {
    BenchContext b = bench_context(16384);
    Weave_TextElementConfig config = {};
    config.fontSize = 16;
    Weave_String text = {false, 25, "A longer label that wraps"};
    Weave_BeginLayout();
    Weave__MeasureTextCacheItem* entry = Weave__MeasureTextCached(&text, &config);
    for (auto _ : state) benchmark::DoNotOptimize(Weave__MeasureTextCached(&text, &config));
    if (entry->unwrappedDimensions.width != 25 * 8) state.SkipWithError("the cached width is wrong");
    Weave_EndLayout();
    bench_context_free(&b);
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
