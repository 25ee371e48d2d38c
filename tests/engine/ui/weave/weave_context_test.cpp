// Context memory, limits, typed arrays, element-id hashes, the measured-word cache and every error
// report, each raised by a real layout where one can raise it.
#include <string.h>

#include <string>
#include <vector>

#include "engine/ui/weave/weave_fixture.h"

using namespace weave_test;

// Words compare by place, length and width; the chain link is the cache's own business.
bool operator==(const Weave__MeasuredWord& a, const Weave__MeasuredWord& b) {
    return a.startOffset == b.startOffset && a.length == b.length && a.width == b.width;
}

namespace {

class WeaveContext : public WeaveFixture {};

TEST_F(WeaveContext, element_id_hashes) {
    struct Case {
        const char* key;
        u32 offset;
        u32 id;
        u32 baseId;
    };
    const Case cases[] = {
        {"", 0, 1, 1},
        {"abc", 0, 1024147617u, 3977453404u},
        {"abc", 1, 113202186u, 3977453404u},
    };
    for (const Case& c : cases) {
        Weave_ElementId id = Weave__HashString(str(c.key), c.offset, 0);
        EXPECT_EQ(id.id, c.id) << c.key << " " << c.offset;
        EXPECT_EQ(id.baseId, c.baseId) << c.key;
    }
    // Bytes from 0x80 are added as negative numbers.
    const char e_acute[] = "\xC3\xA9";
    u32 base = 0;
    for (u8 b : {0xC3, 0xA9}) {
        base += b;
        base *= 1025u;
        base ^= base >> 6;
    }
    u32 unsignedBaseId = base * 9u;
    unsignedBaseId ^= unsignedBaseId >> 11;
    unsignedBaseId = unsignedBaseId * 32769u + 1u;
    EXPECT_NE(Weave__HashString(str(e_acute), 0, 0).baseId, unsignedBaseId);
    // A key's id does not depend on the key hashed before it: not when the same buffer is
    // rewritten with a text of the same length, nor for the same text under another seed, nor
    // for keys at and past 32 bytes that share their first 32.
    char buffer[48] = "list cell";
    std::string longKey(33, 'k');
    struct Reuse {
        const char* text;
        i32 length;
        u32 seed;
    };
    const Reuse sequence[] = {
        {"list cell", 9, 0}, {"list cele", 9, 0}, {"list cele", 9, 7}, {"list cele", 9, 0},
        {longKey.c_str(), 32, 0}, {longKey.c_str(), 33, 0}, {longKey.c_str(), 32, 0},
    };
    for (const Reuse& r : sequence) {
        memcpy(buffer, r.text, (size_t)r.length);
        Weave_String key = {false, r.length, buffer};
        Weave_ElementId after = Weave__HashString(key, 5, r.seed);
        Weave__HashString(str("another key"), 0, 0);
        Weave_ElementId alone = Weave__HashString(key, 5, r.seed);
        EXPECT_EQ(after.id, alone.id) << r.text << " " << r.length << " " << r.seed;
        EXPECT_EQ(after.baseId, alone.baseId) << r.text << " " << r.length << " " << r.seed;
    }
    // Nor when the key before it had the same length and differs in one byte only, at any place of
    // any memoised length.
    for (i32 length = 1; length <= 32; length++) {
        for (i32 at = 0; at < length; at++) {
            memset(buffer, 'a', sizeof buffer);
            Weave_String key = {false, length, buffer};
            Weave__HashString(key, 0, 0);
            buffer[at] = 'b';
            Weave_ElementId after = Weave__HashString(key, 0, 0);
            Weave__HashString(str("another key"), 0, 0);
            EXPECT_EQ(after.baseId, Weave__HashString(key, 0, 0).baseId) << length << " " << at;
        }
    }
    // Anonymous children of the root are numbered by their place.
    Weave_BeginLayout();
    leaf(nullptr, decl(fixed(1), fixed(1)));
    leaf(nullptr, decl(fixed(1), fixed(1)));
    Weave_EndLayout();
    u32 root = Weave__HashString(str("Weave__RootContainer"), 0, 0).id;
    EXPECT_EQ(context->layoutElements.internalArray[1].id, Weave__HashNumber(0, root).id);
    EXPECT_EQ(context->layoutElements.internalArray[2].id, Weave__HashNumber(1, root).id);
}

TEST_F(WeaveContext, limits_set_without_a_context_become_the_defaults) {
    Weave_SetCurrentContext(nullptr);
    Weave_SetMaxElementCount(3000);
    u32 size = Weave_MinMemorySize();
    void* memory = aligned_alloc(64, (size + 63) & ~63u);
    Weave_Arena arena = Weave_CreateArenaWithCapacityAndMemory(size, memory);
    Weave_Context* c = Weave_Initialize(&arena, {100, 100, 0}, {nullptr, this});
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Weave_GetMaxElementCount(), 3000);
    EXPECT_EQ(Weave_GetMaxMeasureTextCacheWordCount(), 6000);
    EXPECT_EQ(c->clipPathNodes.capacity, 3000 / 16);
    EXPECT_FALSE(Weave_IsDebugModeEnabled());
    Weave_SetDebugModeEnabled(true);
    EXPECT_FALSE(Weave_IsDebugModeEnabled());
    // A null handler function installs the do-nothing handler without the user data.
    EXPECT_EQ(c->errorHandler.userData, nullptr);
    EXPECT_NE(c->errorHandler.errorHandlerFunction, nullptr);
    Weave_SetCurrentContext(nullptr);
    Weave_SetMaxMeasureTextCacheWordCount(65536);
    Weave_SetCurrentContext(c);
    EXPECT_EQ(Weave_GetMaxElementCount(), 3000);
    free(memory);
    make_context(256);
}

// The word count set on a live context spreads the cache's lookups at once: with 32 words the map
// has one bucket, with 64 two, so a text with an odd hash is looked for in a bucket of its own
// and measured again, and found again where it was once the count is set back.
TEST_F(WeaveContext, word_count_set_on_a_live_context_spreads_the_lookups_at_once) {
    make_context(256, 32);
    Weave_String text = {};
    for (const char* candidate : {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"}) {
        text = Weave_String{false, (i32)strlen(candidate), candidate};
        if (Weave__HashStringContentsWithConfig(&text, &textConfig) & 1) break;
    }
    ASSERT_TRUE(Weave__HashStringContentsWithConfig(&text, &textConfig) & 1);
    Weave_BeginLayout();
    Weave__MeasureTextCacheItem* first = Weave__MeasureTextCached(&text, &textConfig);
    Weave_SetMaxMeasureTextCacheWordCount(64);
    Weave__MeasureTextCacheItem* spread = Weave__MeasureTextCached(&text, &textConfig);
    Weave_SetMaxMeasureTextCacheWordCount(32);
    Weave__MeasureTextCacheItem* again = Weave__MeasureTextCached(&text, &textConfig);
    Weave_EndLayout();
    EXPECT_NE(spread, first);
    EXPECT_EQ(again, first);
    EXPECT_TRUE(errors.empty());
}

// The id map keeps the last layout's ids while a layout declares its own: every id of a tree as
// large as the limit allows is found after its layout, whatever trees came before.
TEST_F(WeaveContext, every_id_declared_within_the_limit_is_found_after_its_layout) {
    struct Tree {
        const char* name;
        i32 leaves;  // named by the tree's name and their index, in one column
    };
    struct Case {
        i32 limit;
        std::vector<Tree> layouts;
    };
    const Case cases[] = {
        {256, {{"a", 200}, {"b", 100}, {"b", 100}, {"a", 200}}},
        {256, {{"a", 253}, {"b", 253}, {"c", 253}, {"b", 253}, {"d", 253}}},
        {64, {{"a", 61}, {"b", 30}, {"c", 61}, {"c", 61}, {"a", 10}}},
    };
    for (const Case& c : cases) {
        make_context(c.limit);
        for (size_t k = 0; k < c.layouts.size(); k++) {
            const Tree& t = c.layouts[k];
            Weave_BeginLayout();
            open("column", decl(fit(), fit(), WEAVE_TOP_TO_BOTTOM));
            for (i32 i = 0; i < t.leaves; i++) {
                Weave_ElementDeclaration d = decl(fixed(1), fixed(1));
                d.id = Weave_GetElementIdWithIndex(str(t.name), (u32)i);
                Weave__OpenElement();
                Weave__ConfigureOpenElement(d);
                close();
            }
            close();
            Weave_EndLayout();
            i32 found = 0;
            for (i32 i = 0; i < t.leaves; i++)
                found += Weave_GetElementData(Weave_GetElementIdWithIndex(str(t.name), (u32)i)).found;
            EXPECT_EQ(found, t.leaves) << "limit " << c.limit << " layout " << k;
            EXPECT_FLOAT_EQ(box("column").height, (f32)t.leaves) << "limit " << c.limit << " layout " << k;
        }
        EXPECT_TRUE(errors.empty()) << "limit " << c.limit;
    }
    make_context(256);
}

// An element that asks for its hover state or scroll offset before its id is configured is given
// an anonymous id first; configuring its id takes that one back. The id map then holds what it
// holds for elements that ask after their id (one item per element, leading to it), the commands
// are the same, and the question asked early still answers from the last layout.
TEST_F(WeaveContext, asking_before_the_id_is_configured_leaves_one_id_per_element) {
    struct Item {
        u32 id;
        i64 element;
        bool operator==(const Item& o) const { return id == o.id && element == o.element; }
    };
    struct Command {
        u32 id;
        u32 type;
        f32 x, y;
        bool operator==(const Command& o) const { return id == o.id && type == o.type && x == o.x && y == o.y; }
    };
    struct Run {
        std::vector<Item> items;
        std::vector<Command> commands;
        bool hovered = false;
    };
    auto run = [&](bool ask_first) {
        make_context(256);
        Run r;
        for (i32 layout = 0; layout < 3; layout++) {
            Weave_SetPointerState({5, 5}, false);
            Weave_BeginLayout();
            open("column", decl(fit(), fit(), WEAVE_TOP_TO_BOTTOM));
            for (i32 i = 0; i < 100; i++) {
                Weave__OpenElement();
                bool hovered = false;
                if (ask_first) hovered = Weave_Hovered(), Weave_GetScrollOffset();
                Weave_ElementDeclaration d = decl(fixed(10), fixed(10));
                d.id = Weave_GetElementIdWithIndex(str("row"), (u32)i);
                Weave__ConfigureOpenElement(d);
                if (!ask_first) hovered = Weave_Hovered(), Weave_GetScrollOffset();
                if (i == 0 && layout == 2) r.hovered = hovered;
                close();
            }
            close();
            Weave_RenderCommandArray commands = Weave_EndLayout();
            for (i32 k = 0; k < commands.length; k++) {
                const Weave_RenderCommand& c = commands.internalArray[k];
                r.commands.push_back({c.id, (u32)c.commandType, c.boundingBox.x, c.boundingBox.y});
            }
        }
        const auto& items = context->layoutElementsHashMapInternal;
        for (i32 k = 0; k < items.length; k++)
            r.items.push_back({items.internalArray[k].elementId.id,
                               items.internalArray[k].layoutElement - context->layoutElements.internalArray});
        for (i32 i = 0; i < 100; i++)
            EXPECT_TRUE(Weave_GetElementData(Weave_GetElementIdWithIndex(str("row"), (u32)i)).found) << i;
        return r;
    };
    Run after = run(false), first = run(true);
    EXPECT_EQ(after.items.size(), 102u) << "the root, the column and 100 rows";
    EXPECT_EQ(first.items.size(), after.items.size());
    EXPECT_TRUE(first.items == after.items);
    EXPECT_TRUE(first.commands == after.commands);
    EXPECT_TRUE(after.hovered);
    EXPECT_TRUE(first.hovered) << "the anonymous id still answers from the last layout";
    EXPECT_TRUE(errors.empty());
    make_context(256);
}

// Rows that ask whether they are hovered before their id is configured, first for a layout without
// ids of their own (the anonymous ids are theirs), then with ids that change every layout (a list
// scrolled by one page each frame): each row must hold one id in the map, as rows that ask after
// their id do. Holding its old anonymous id as well, each row kept two, and the map filled: rows
// lost their items (their element data) and a full map was reported.
TEST_F(WeaveContext, rows_given_their_own_ids_after_an_anonymous_layout_hold_one_id_each) {
    struct Layout {
        i32 items;
        u32 found;
        bool operator==(const Layout& o) const { return items == o.items && found == o.found; }
    };
    auto run = [&](bool ask_first) {
        make_context(64);
        std::vector<Layout> out;
        for (i32 layout = 0; layout < 5; layout++) {
            Weave_BeginLayout();
            open("column", decl(fit(), fit(), WEAVE_TOP_TO_BOTTOM));
            for (i32 i = 0; i < 60; i++) {
                Weave__OpenElement();
                if (ask_first) Weave_Hovered();
                Weave_ElementDeclaration d = decl(fixed(10), fixed(10));
                if (layout > 0) d.id = Weave_GetElementIdWithIndex(str("row"), (u32)(i + 100 * layout));
                Weave__ConfigureOpenElement(d);
                if (!ask_first) Weave_Hovered();
                close();
            }
            close();
            Weave_EndLayout();
            u32 found = 0;
            for (i32 i = 0; layout > 0 && i < 60; i++)
                found += Weave_GetElementData(Weave_GetElementIdWithIndex(str("row"), (u32)(i + 100 * layout))).found;
            out.push_back({context->layoutElementsHashMapInternal.length, found});
        }
        return out;
    };
    const std::vector<Layout> after = run(false);
    EXPECT_TRUE(errors.empty());
    const std::vector<Layout> first = run(true);
    EXPECT_TRUE(errors.empty()) << "no full id map";
    ASSERT_EQ(first.size(), after.size());
    for (size_t k = 1; k < after.size(); k++) {
        EXPECT_EQ(after[k].found, 60u) << "layout " << k;
        EXPECT_EQ(first[k].found, 60u) << "layout " << k << ": every row's element data";
        EXPECT_EQ(first[k].items, after[k].items) << "layout " << k;
    }
    make_context(256);
}

// Weave is handed 64-aligned memory: the context then starts the block. Any address whose
// placement keeps the records aligned works too; one that would not is refused, never written.
TEST_F(WeaveContext, placement_and_carving_follow_the_block_address) {
    u32 size = Weave_MinMemorySize();
    Weave_SetCurrentContext(nullptr);
    Weave_SetMaxElementCount(256);
    size = Weave_MinMemorySize();
    char* memory = (char*)aligned_alloc(64, size + 128);
    struct Case {
        u32 shift;
        bool placed;
    };
    for (Case c : {Case{0, true}, Case{8, true}, Case{63, false}}) {
        Weave_SetCurrentContext(nullptr);
        errors.clear();
        Weave_Arena arena = Weave_CreateArenaWithCapacityAndMemory(size, memory + c.shift);
        Weave_Context* made = Weave_Initialize(&arena, {100, 100, 0}, {on_error, this});
        EXPECT_EQ(made != nullptr, c.placed) << c.shift;
        if (!made) {
            EXPECT_EQ(arena.nextAllocation, 0u);
            continue;
        }
        // The context sits (address mod 64) bytes into the block.
        EXPECT_EQ((char*)made, memory + 2 * c.shift);
        EXPECT_EQ(arena.nextAllocation, c.shift + sizeof(Weave_Context));
        // The first array starts 64 past the last multiple of 64 at or below the context's end.
        uintptr_t first = (uintptr_t)((char*)made->scrollContainerDatas.internalArray - (memory + c.shift));
        EXPECT_EQ(first, ((c.shift + sizeof(Weave_Context)) & ~(uintptr_t)63) + 64);
        EXPECT_TRUE(errors.empty()) << c.shift;  // exactly the computed size holds everything
        EXPECT_EQ((uintptr_t)made->layoutElements.internalArray % alignof(Weave_LayoutElement), 0u);
    }
    free(memory);
    make_context(256);
}

TEST_F(WeaveContext, arrays_check_every_index) {
    Weave__Array<i32> array = {3, 0, nullptr};
    i32 storage[3] = {};
    array.internalArray = storage;
    Weave__Array_Add(&array, 10);
    Weave__Array_Add(&array, 20);
    Weave__Array_Add(&array, 30);
    EXPECT_EQ(*Weave__Array_Get(&array, 3), 0);
    EXPECT_EQ(count_errors(WEAVE_ERROR_TYPE_INTERNAL_ERROR), 1);
    EXPECT_EQ(*Weave__Array_Add(&array, 40), 0);
    EXPECT_EQ(count_errors(WEAVE_ERROR_TYPE_INTERNAL_ERROR), 2);
    EXPECT_EQ(Weave__Array_RemoveSwapback(&array, 0), 10);
    EXPECT_EQ(array.length, 2);
    EXPECT_EQ(storage[0], 30);
    Weave__Array_RemoveSwapback(&array, 1);
    EXPECT_EQ(array.length, 1);
    Weave__Array<i32> empty = {3, 0, storage};
    Weave__Array_Set(&empty, 2, 7);
    EXPECT_EQ(empty.length, 3);
    EXPECT_EQ(Weave__DefaultRecord<Weave_SharedElementConfig>()->firstMultiplier, 1);
}

// ---- The measured-word cache ----

class WeaveTextCache : public WeaveFixture {
public:
    std::vector<Weave__MeasuredWord> words(const char* t, Weave__MeasureTextCacheItem** out = nullptr) {
        Weave_String s = str(t);
        Weave__MeasureTextCacheItem* entry = Weave__MeasureTextCached(&s, &textConfig);
        if (out) *out = entry;
        std::vector<Weave__MeasuredWord> list;
        for (i32 i = entry->measuredWordsStartIndex; i != -1; i = context->measuredWords.internalArray[i].next)
            list.push_back(context->measuredWords.internalArray[i]);
        return list;
    }
};

TEST_F(WeaveTextCache, texts_are_cut_into_measured_words) {
    struct Case {
        const char* text;
        std::vector<Weave__MeasuredWord> words;
        f32 width;
        bool newlines;
    };
    const Case cases[] = {
        {"hello world", {{0, 6, 60, 0}, {6, 5, 50, 0}}, 110, false},
        {"a\nb", {{0, 1, 10, 0}, {2, 0, 0, 0}, {2, 1, 10, 0}}, 10, true},
        {"a\n", {{0, 1, 10, 0}, {2, 0, 0, 0}}, 10, true},
        {"", {}, 0, false},
        {"\xE4\xB8\x80\xE4\xBA\x8C", {{0, 3, 10, 0}, {3, 3, 10, 0}}, 20, false},
    };
    Weave_BeginLayout();
    for (const Case& c : cases) {
        Weave__MeasureTextCacheItem* entry;
        EXPECT_EQ(words(c.text, &entry), c.words) << c.text;
        EXPECT_FLOAT_EQ(entry->unwrappedDimensions.width, c.width) << c.text;
        EXPECT_EQ(entry->containsNewlines, c.newlines) << c.text;
    }
    Weave_EndLayout();
}

TEST_F(WeaveTextCache, hits_and_recycling_follow_identity_and_age) {
    Weave_BeginLayout();
    Weave_String a = str("same bytes"), b = {true, 10, strdup("same bytes")};
    Weave__MeasureTextCacheItem* first = Weave__MeasureTextCached(&a, &textConfig);
    EXPECT_EQ(Weave__MeasureTextCached(&a, &textConfig), first);
    // Static texts are named by their address; others by content.
    EXPECT_NE(Weave__MeasureTextCached(&b, &textConfig), first);
    Weave_String c = {false, 10, a.chars}, d = {false, 10, b.chars};
    EXPECT_EQ(Weave__MeasureTextCached(&c, &textConfig), Weave__MeasureTextCached(&d, &textConfig));
    // Settings the measure reads (an outline widens the text) part entries; the colour does not.
    Weave_TextElementConfig outlined = textConfig, coloured = textConfig;
    outlined.outlineWidth = 2;
    coloured.textColor = {255, 0, 0, 255};
    EXPECT_NE(Weave__MeasureTextCached(&a, &outlined), first);
    EXPECT_EQ(Weave__MeasureTextCached(&a, &coloured), first);
    Weave_EndLayout();
    free((void*)b.chars);
    // 256 elements and the default 512 words: 16 buckets.
    EXPECT_EQ(context->maxMeasureTextCacheWordCount / 32, 16);
    i32 wordsBefore = context->measuredWords.length;
    for (int i = 0; i < 4; i++) {
        Weave_BeginLayout();
        Weave_EndLayout();
    }
    // An old entry is still found by id before any lookup walks past it.
    EXPECT_EQ(Weave__MeasureTextCached(&a, &textConfig), first);
    EXPECT_EQ(context->measuredWords.length, wordsBefore);
    Weave_ResetMeasureTextCache();
    EXPECT_EQ(context->measuredWords.length, 0);
    EXPECT_EQ(context->measureTextHashMapInternal.length, 1);
}

// A text declared again where it stood finds the entry it took in the last layout without a
// lookup only while everything the entry is keyed by holds: with any of it changed it takes the
// entry a lookup gives, never the one it took before.
TEST_F(WeaveTextCache, a_text_declared_again_with_another_key_takes_the_entry_a_lookup_gives) {
    static const char chars[] = "label label";
    struct Case {
        const char* change;
        Weave_String text;
        void (*apply)(Weave_TextElementConfig*);
    };
    const Case cases[] = {
        {"font", {true, 5, chars}, [](Weave_TextElementConfig* t) { t->fontId = 3; }},
        {"size", {true, 5, chars}, [](Weave_TextElementConfig* t) { t->fontSize = 20; }},
        {"line height", {true, 5, chars}, [](Weave_TextElementConfig* t) { t->lineHeight = 30; }},
        {"padding", {true, 5, chars}, [](Weave_TextElementConfig* t) { t->padding = 2; }},
        {"outline", {true, 5, chars}, [](Weave_TextElementConfig* t) { t->outlineWidth = 1; }},
        {"same bytes elsewhere", {true, 5, chars + 6}, [](Weave_TextElementConfig*) {}},
        {"shorter", {true, 4, chars}, [](Weave_TextElementConfig*) {}},
        {"not static", {false, 5, chars}, [](Weave_TextElementConfig*) {}},
    };
    for (const Case& k : cases) {
        make_context(256);
        Weave_String first = {true, 5, chars};
        Weave_TextElementConfig config = textConfig;
        Weave__MeasureTextCacheItem* before = nullptr;
        for (int layout = 0; layout < 2; layout++) {
            Weave_String text = layout ? k.text : first;
            if (layout) k.apply(&config);
            Weave_BeginLayout();
            Weave__OpenTextElement(text, Weave__StoreTextElementConfig(config));
            Weave_EndLayout();
            Weave__MeasureTextCacheItem* taken = context->textElementData.internalArray[0].measured;
            EXPECT_EQ(taken, Weave__MeasureTextCached(&text, &config)) << k.change;
            if (layout) {
                EXPECT_NE(taken, before) << k.change;
            }
            before = taken;
        }
    }
    EXPECT_TRUE(errors.empty());
}

TEST_F(WeaveTextCache, fits_never_split_a_character) {
    Weave_String ae = {false, 3, "a\xC3\xA9"};
    for (f32 width = 0; width < 30; width += 1) EXPECT_NE(Weave__FitTextPrefix(ae, &textConfig, width), 2);
    Weave_String ea = {false, 3,
                       "\xC3\xA9"
                       "a"};
    EXPECT_EQ(Weave__FitTextSuffix(ea, &textConfig, 10), 2);
    EXPECT_EQ(Weave__FitTextSuffix(ea, &textConfig, 0), 3);
}

// A fit takes the most whole characters that fit: the longest prefix, the shortest-starting
// suffix, checked against every character boundary of each text.
TEST_F(WeaveTextCache, fits_take_every_whole_character_that_fits) {
    // "ééééé", "a€", "€a", "xaéz", an emoji then "éb一", "abc"
    const char* texts[] = {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
                           "a\xE2\x82\xAC",
                           "\xE2\x82\xAC\x61",
                           "xa\xC3\xA9z",
                           "\xF0\x9F\x98\x80\xC3\xA9\x62\xE4\xB8\x80",
                           "abc"};
    for (const char* t : texts) {
        Weave_String s = {false, (i32)strlen(t), t};
        for (f32 width = 0; width <= 60; width += 5) {
            i32 prefix = 0, suffix = s.length;
            for (i32 at = 0; at <= s.length; at++) {
                if (at < s.length && ((u8)t[at] & 0xC0) == 0x80) continue;
                Weave_StringSlice head = {at, t, t}, tail = {s.length - at, t + at, t};
                if (fixed_advance(head, &textConfig, nullptr).width <= width) prefix = at;
                if (suffix == s.length && fixed_advance(tail, &textConfig, nullptr).width <= width) suffix = at;
            }
            EXPECT_EQ(Weave__FitTextPrefix(s, &textConfig, width), prefix) << t << " " << width;
            EXPECT_EQ(Weave__FitTextSuffix(s, &textConfig, width), suffix) << t << " " << width;
        }
    }
}

TEST_F(WeaveTextCache, line_height_centres_the_baseline) {
    textConfig.lineHeight = 24;
    Weave_BeginLayout();
    text("x");
    Weave_EndLayout();
    EXPECT_FLOAT_EQ(context->layoutElements.internalArray[1].baseline, 17);  // (24 - 20) / 2 + 15
    EXPECT_FLOAT_EQ(context->layoutElements.internalArray[1].dimensions.height, 24);
}

// ---- Error reports ----

class WeaveErrors : public WeaveFixture {};

TEST_F(WeaveErrors, duplicate_ids_name_both_declarations) {
    Weave_BeginLayout();
    Weave__SetElementSource("first.cpp", 10);
    leaf("Save", decl());
    Weave__SetElementSource("second.cpp", 20);
    leaf("Save", decl());
    Weave__SetElementSource("third.cpp", 30);
    leaf("Save", decl());
    Weave_EndLayout();
    ASSERT_EQ(count_errors(WEAVE_ERROR_TYPE_DUPLICATE_ID), 2);
    const Weave_ErrorData& e = errors[0];
    EXPECT_EQ(std::string(e.errorText.chars, e.errorText.length),
              "An element with this ID was already previously declared during this layout.");
    EXPECT_EQ(e.elementId.id, id("Save").id);
    EXPECT_EQ(e.otherElementId.id, id("Save").id);
    EXPECT_STREQ(e.sourceFile, "second.cpp");
    EXPECT_EQ(e.sourceLine, 20);
    EXPECT_STREQ(e.otherSourceFile, "first.cpp");
    EXPECT_EQ(e.otherSourceLine, 10);
    EXPECT_STREQ(errors[1].otherSourceFile, "first.cpp");
    EXPECT_EQ(e.userData, this);
}

TEST_F(WeaveErrors, declaration_errors_report_and_layout_goes_on) {
    Weave_BeginLayout();
    open("p", decl(fixed(100), fixed(100)));
    leaf("wide", decl(percent(1.5f), fixed(10)));
    close();
    Weave_ElementDeclaration floating = decl(fixed(10), fixed(10));
    floating.floating.attachTo = WEAVE_ATTACH_TO_ELEMENT_WITH_ID;
    floating.floating.parentId = id("nowhere").id;
    leaf("f", floating);
    Weave_ElementDeclaration skewed = decl(fixed(10), fixed(10));
    skewed.transform.hasTransform = true;
    skewed.transform.scaleX = skewed.transform.scaleY = 1;
    skewed.transform.skewWasClamped = true;
    leaf("skewed", skewed);
    Weave_EndLayout();
    EXPECT_EQ(count_errors(WEAVE_ERROR_TYPE_PERCENTAGE_OVER_1), 1);
    EXPECT_EQ(count_errors(WEAVE_ERROR_TYPE_FLOATING_CONTAINER_PARENT_NOT_FOUND), 1);
    ASSERT_EQ(count_errors(WEAVE_ERROR_TYPE_SKEW_CLAMPED), 1);
    for (const Weave_ErrorData& e : errors)
        if (e.errorType == WEAVE_ERROR_TYPE_SKEW_CLAMPED) {
            EXPECT_EQ(e.elementId.id, id("skewed").id);
        }
    EXPECT_FLOAT_EQ(box("wide").width, 150);
}

// A float attached by id to an element the layout does not declare is reported and placed as
// with no parent, though the element was declared in the layout before.
TEST_F(WeaveErrors, a_float_whose_parent_is_not_declared_this_layout_reports) {
    for (int layout = 0; layout < 2; layout++) {
        errors.clear();
        Weave_BeginLayout();
        Weave_ElementDeclaration row = decl(fixed(300), fixed(100));
        row.layout.padding = {100, 0, 40, 0};
        open("row", row);
        if (layout == 0) leaf("target", decl(fixed(50), fixed(50)));
        close();
        Weave_ElementDeclaration floating = decl(fixed(10), fixed(10));
        floating.floating.attachTo = WEAVE_ATTACH_TO_ELEMENT_WITH_ID;
        floating.floating.parentId = id("target").id;
        floating.backgroundColor = {1, 2, 3, 255};
        leaf("f", floating);
        Weave_EndLayout();
        EXPECT_EQ(count_errors(WEAVE_ERROR_TYPE_FLOATING_CONTAINER_PARENT_NOT_FOUND), layout) << layout;
        EXPECT_FLOAT_EQ(box("f").x, layout == 0 ? 100 : 0) << layout;
        EXPECT_FLOAT_EQ(box("f").y, layout == 0 ? 40 : 0) << layout;
    }
}

// Opens and closes that do not pair up are reported; the layout still closes what was left open
// and ignores a close past the root, so both rectangles are laid out and drawn, and the next layout
// starts clean.
TEST_F(WeaveErrors, unpaired_opens_and_closes_report_and_the_tree_stays_whole) {
    struct Case {
        int closes;  // after opening "a" and "b" inside it
        i32 reports;
    };
    const Case cases[] = {{0, 1}, {1, 1}, {2, 0}, {3, 1}, {5, 3}};
    for (const Case& k : cases) {
        errors.clear();
        Weave_BeginLayout();
        Weave_ElementDeclaration a = decl(fixed(100), fixed(100));
        a.layout.padding = {10, 10, 10, 10};
        a.backgroundColor = {1, 2, 3, 255};
        open("a", a);
        Weave_ElementDeclaration b = decl(fixed(20), fixed(20));
        b.backgroundColor = {4, 5, 6, 255};
        open("b", b);
        for (int i = 0; i < k.closes; i++) close();
        Weave_RenderCommandArray commands = Weave_EndLayout();
        EXPECT_EQ(count_errors(WEAVE_ERROR_TYPE_INTERNAL_ERROR), k.reports) << k.closes;
        EXPECT_EQ(commands.length, 2) << k.closes;
        EXPECT_FLOAT_EQ(box("b").x, 10) << k.closes;
        Weave_BeginLayout();
        leaf("c", a);
        EXPECT_EQ(Weave_EndLayout().length, 1) << k.closes;
    }
    // An end with no layout begun lays out nothing; the next layout is whole.
    errors.clear();
    EXPECT_EQ(Weave_EndLayout().length, 0);
    EXPECT_EQ(count_errors(WEAVE_ERROR_TYPE_INTERNAL_ERROR), 1);
    Weave_BeginLayout();
    Weave_ElementDeclaration d = decl(fixed(10), fixed(10));
    d.backgroundColor = {1, 2, 3, 255};
    leaf("d", d);
    EXPECT_EQ(Weave_EndLayout().length, 1);
}

// An element may carry one configuration of each kind, so elements within the limit keep all of
// theirs: here 100 elements of three each (background, aspect ratio, border) in a limit of 256.
TEST_F(WeaveErrors, elements_within_the_limit_keep_every_configuration) {
    Weave_BeginLayout();
    Weave_ElementDeclaration row = decl(grow(), grow(), WEAVE_LEFT_TO_RIGHT);
    open("row", row);
    for (int i = 0; i < 100; i++) {
        Weave_ElementDeclaration d = decl(fixed(4), fit());
        d.backgroundColor = {1, 2, 3, 255};
        d.aspectRatio = 2;
        d.border.color = {4, 5, 6, 255};
        d.border.width = {1, 1, 1, 1, 0};
        leaf(nullptr, d);
    }
    close();
    Weave_RenderCommandArray commands = Weave_EndLayout();
    EXPECT_TRUE(errors.empty()) << errors.size();
    i32 borders = 0, rectangles = 0;
    for (i32 i = 0; i < commands.length; i++) {
        borders += commands.internalArray[i].commandType == WEAVE_RENDER_COMMAND_TYPE_BORDER;
        rectangles += commands.internalArray[i].commandType == WEAVE_RENDER_COMMAND_TYPE_RECTANGLE;
    }
    EXPECT_EQ(borders, 100);
    EXPECT_EQ(rectangles, 100);
}

TEST_F(WeaveErrors, a_missing_measure_function_reports_once_per_layout) {
    Weave_SetMeasureTextFunction(nullptr, nullptr);
    for (int layout = 0; layout < 2; layout++) {
        Weave_BeginLayout();
        text("one");
        text("two");
        Weave_EndLayout();
    }
    EXPECT_EQ(count_errors(WEAVE_ERROR_TYPE_TEXT_MEASUREMENT_FUNCTION_NOT_PROVIDED), 2);
}

TEST_F(WeaveErrors, an_arena_too_small_for_the_arrays_reports) {
    Weave_SetCurrentContext(nullptr);
    u32 size = Weave_MinMemorySize();
    void* memory = aligned_alloc(64, size);
    Weave_Arena arena = Weave_CreateArenaWithCapacityAndMemory(size / 2, memory);
    errors.clear();
    EXPECT_NE(Weave_Initialize(&arena, {100, 100, 0}, {on_error, this}), nullptr);
    EXPECT_GT(count_errors(WEAVE_ERROR_TYPE_ARENA_CAPACITY_EXCEEDED), 0);
    Weave_Arena tiny = Weave_CreateArenaWithCapacityAndMemory(16, memory);
    EXPECT_EQ(Weave_Initialize(&tiny, {100, 100, 0}, {on_error, this}), nullptr);
    free(memory);
    make_context(256);
}

TEST_F(WeaveErrors, too_many_elements_end_in_one_red_text) {
    make_context(16);
    Weave_BeginLayout();
    for (int i = 0; i < 20; i++) leaf(nullptr, decl(fixed(1), fixed(1)));
    Weave_RenderCommandArray commands = Weave_EndLayout();
    ASSERT_EQ(count_errors(WEAVE_ERROR_TYPE_ELEMENTS_CAPACITY_EXCEEDED), 1);
    ASSERT_EQ(commands.length, 1);
    EXPECT_EQ(commands.internalArray[0].commandType, (u32)WEAVE_RENDER_COMMAND_TYPE_TEXT);
    EXPECT_FLOAT_EQ(commands.internalArray[0].boundingBox.x, 400 - 236);
    EXPECT_FLOAT_EQ(commands.internalArray[0].renderData.text.textColor.r, 255);
    // Pointer queries keep away from an overflowed layout.
    EXPECT_FALSE(Weave_PointerHitsLayout({1, 1}));
}

// An element that declares a second id of its own holds two, so the id map can fill within the
// element limit: ids past it are reported, once a layout.
TEST_F(WeaveErrors, a_full_id_map_reports_once_per_layout) {
    make_context(64);
    for (const char* name : {"a", "b"}) {
        errors.clear();
        Weave_BeginLayout();
        for (i32 i = 0; i < 60; i++) {
            Weave__OpenElement();
            Weave_ElementDeclaration d = decl(fixed(1), fixed(1));
            d.id = Weave_GetElementIdWithIndex(str(name), (u32)i);
            Weave__ConfigureOpenElement(d);
            std::string second = std::string(name) + "_also";
            Weave_LayoutElement* open = &context->layoutElements.internalArray[context->layoutElements.length - 1];
            Weave__AddHashMapItem(Weave_GetElementIdWithIndex(str(second.c_str()), (u32)i), open, 0);
            close();
        }
        Weave_EndLayout();
        // 121 ids fit the map of 128; the second layout's 60 new ones beside them do not.
        EXPECT_EQ(count_errors(WEAVE_ERROR_TYPE_ELEMENTS_CAPACITY_EXCEEDED), name[0] == 'a' ? 0 : 1) << name;
        EXPECT_EQ(errors.size(), (size_t)count_errors(WEAVE_ERROR_TYPE_ELEMENTS_CAPACITY_EXCEEDED)) << name;
    }
    make_context(256);
}

TEST_F(WeaveErrors, full_render_commands_report_once_and_drop_the_rest) {
    make_context(16, 4096);
    Weave_BeginLayout();
    open("p", decl(fixed(100), fit()));
    text("1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n15\n16\n17\n18\n19\n20");
    close();
    Weave_RenderCommandArray commands = Weave_EndLayout();
    EXPECT_EQ(count_errors(WEAVE_ERROR_TYPE_ELEMENTS_CAPACITY_EXCEEDED), 1);
    EXPECT_EQ(commands.length, 15);
}

TEST_F(WeaveErrors, full_clip_path_store_reports_per_node) {
    Weave_ClipPathShape shape = {};
    shape.radii[0] = 4;
    Weave_BeginLayout();
    for (int i = 0; i < 66; i++) {
        Weave_ElementDeclaration d = decl(fixed(1), fixed(1));
        d.clipPath = &shape;
        leaf(nullptr, d);
    }
    Weave_EndLayout();
    EXPECT_EQ(count_errors(WEAVE_ERROR_TYPE_ELEMENTS_CAPACITY_EXCEEDED), 2);
    for (const Weave_ErrorData& e : errors) {
        EXPECT_EQ(std::string(e.errorText.chars, e.errorText.length),
                  "Weave ran out of clip-path nodes; the element is drawn unclipped.");
    }
}

// Scroll records outlive layouts until an update drops undeclared ones, so a caller that never
// updates can fill them; the overflow is reported, and the element still clips.
TEST_F(WeaveErrors, full_scroll_container_records_report_instead_of_asserting) {
    make_context(16);
    static const char* names[] = {"s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10", "s11"};
    for (int layout = 0; layout < 2; layout++) {
        Weave_BeginLayout();
        for (int i = 0; i < 10; i++) {
            Weave_ElementDeclaration d = decl(fixed(10), fixed(10));
            d.clip.vertical = 1;
            leaf(layout == 0 ? names[i] : names[(i + 2) % 12], d);
            // the second layout brings s10 and s11 and re-declares the rest
        }
        Weave_EndLayout();
    }
    auto scrollErrors = [&] {
        int n = 0;
        for (const Weave_ErrorData& e : errors)
            n += std::string(e.errorText.chars, e.errorText.length) ==
                 "Weave ran out of scroll containers; the element clips but does not scroll in this layout.";
        return n;
    };
    EXPECT_EQ(scrollErrors(), 0);
    Weave_BeginLayout();
    static const char* more[] = {"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9"};
    Weave_RenderCommandArray commands;
    for (int i = 0; i < 10; i++) {
        Weave_ElementDeclaration d = decl(fixed(10), fixed(10));
        d.clip.vertical = 1;
        leaf(more[i], d);
    }
    commands = Weave_EndLayout();
    EXPECT_EQ(context->scrollContainerDatas.length, 16);
    EXPECT_EQ(scrollErrors(), 6);
    EXPECT_EQ(commands.internalArray[0].commandType, (u32)WEAVE_RENDER_COMMAND_TYPE_SCISSOR_START);
}

TEST_F(WeaveErrors, text_cache_overflows_report_once_per_layout) {
    make_context(64, 64);  // 64 words, 2 buckets
    static std::vector<std::string> texts;
    texts.clear();
    for (int i = 0; i < 40; i++) texts.push_back(std::string(1, (char)('A' + i % 26)) + std::to_string(i) + " w x y");
    for (int layout = 0; layout < 2; layout++) {
        Weave_BeginLayout();
        for (int i = 0; i < 30; i++) {
            Weave_TextElementConfig config = textConfig;
            Weave_String s = {false, (i32)texts[i].size(), texts[i].c_str()};
            Weave__OpenTextElement(s, Weave__StoreTextElementConfig(config));
        }
        Weave_EndLayout();
    }
    EXPECT_EQ(count_errors(WEAVE_ERROR_TYPE_TEXT_MEASUREMENT_CAPACITY_EXCEEDED), 2);
    Weave_ResetMeasureTextCache();
    errors.clear();
    Weave_BeginLayout();
    Weave_String s = {false, (i32)texts[0].size(), texts[0].c_str()};
    EXPECT_NE(Weave__MeasureTextCached(&s, &textConfig), Weave__DefaultRecord<Weave__MeasureTextCacheItem>());
    Weave_EndLayout();
    EXPECT_TRUE(errors.empty());
}

// A text with more words than the store holds is reported and measured as nothing, and gives
// back what it took: once it is gone, other texts are measured again, no reset needed.
TEST_F(WeaveErrors, a_text_too_long_for_the_word_store_leaves_it_usable) {
    make_context(64, 64);
    static std::string longText;
    longText.clear();
    for (int i = 0; i < 80; i++) longText += "w ";
    for (int layout = 0; layout < 4; layout++) {
        errors.clear();
        Weave_BeginLayout();
        open("p", decl());
        if (layout == 0) {
            Weave_String s = {false, (i32)longText.size(), longText.c_str()};
            Weave__OpenTextElement(s, Weave__StoreTextElementConfig(textConfig));
        } else {
            text("hello world");
        }
        close();
        Weave_EndLayout();
        EXPECT_EQ(count_errors(WEAVE_ERROR_TYPE_TEXT_MEASUREMENT_CAPACITY_EXCEEDED), layout == 0) << layout;
        EXPECT_FLOAT_EQ(box("p").width, layout == 0 ? 0 : 110) << layout;
    }
}

TEST_F(WeaveErrors, text_cache_entries_overflow_reports) {
    make_context(32, 4096);
    static std::vector<std::string> texts;
    texts.clear();
    for (int i = 0; i < 40; i++) texts.push_back("t" + std::to_string(i));
    for (int layout = 0; layout < 2; layout++) {
        Weave_BeginLayout();
        for (int i = 0; i < 20; i++) {
            const std::string& t = texts[layout * 20 + i];
            Weave_String s = {false, (i32)t.size(), t.c_str()};
            Weave__OpenTextElement(s, Weave__StoreTextElementConfig(textConfig));
        }
        Weave_EndLayout();
    }
    ASSERT_EQ(count_errors(WEAVE_ERROR_TYPE_ELEMENTS_CAPACITY_EXCEEDED), 1);
    EXPECT_EQ(std::string(errors[0].errorText.chars, 42), "Weave ran out of capacity while attempting");
}

}  // namespace
