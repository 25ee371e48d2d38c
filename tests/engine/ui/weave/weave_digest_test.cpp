// Whole-layout digests: seeded random trees using every declaration feature (sizing kinds,
// directions, alignment, margins, ids and duplicates, floats, clips and scrolling, borders,
// transforms, clip paths, text in every wrap mode), laid out over several frames in one context.
// Each digest covers every render command field by field, the clip-path nodes, the stored box
// of every declared id, the pointer-over ids and the errors. The pinned values were taken from
// the straightforward implementation this layout engine started with, so a faster id map,
// declaration path or emission pass must reproduce its results bit for bit. Seeds 2, 5, 6, 7 and 9
// were pinned again once ellipsis and character cuts of multi-byte text kept every whole character
// that fits, and seeds 3 to 7 and 9 to 12 once percent children of a parent with no room inside
// were sized 0 rather than negative.
#include <string>
#include <vector>

#include "engine/ui/weave/weave_fixture.h"

using namespace weave_test;

namespace {

struct Digest {
    u64 h = 1469598103934665603ull;
    void bytes(const void* p, size_t n) {
        for (size_t i = 0; i < n; i++) {
            h ^= ((const u8*)p)[i];
            h *= 1099511628211ull;
        }
    }
    template <typename T>
    void put(T v) {
        bytes(&v, sizeof v);
    }
    void f(f32 v) { put(v); }
    void color(Weave_Color c) { f(c.r), f(c.g), f(c.b), f(c.a); }
    void radius(Weave_CornerRadius r) { f(r.topLeft), f(r.topRight), f(r.bottomLeft), f(r.bottomRight); }
    void box(Weave_BoundingBox b) { f(b.x), f(b.y), f(b.width), f(b.height); }
};

// A small deterministic generator, the same on every platform and standard library.
struct Rng {
    u64 s;
    u32 next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return (u32)(s >> 33);
    }
    u32 below(u32 n) { return next() % n; }
    f32 range(f32 lo, f32 hi) { return lo + (hi - lo) * (f32)(next() % 1000) / 1000.0f; }
};

const char* const kWords[] = {"Play",
                              "Settings and options",
                              "a b c d e f g",
                              "verylongwordwithoutbreaks",
                              "x\ny",
                              "Downloads 42%",
                              "\xC3\xA9t\xC3\xA9 caf\xC3\xA9",
                              "",
                              "one two three four five six"};

// Fixed values stand in for caller pointers so they hash the same on every run.
void* fake_pointer(u32 k) {
    return (void*)(uintptr_t)(0x10000 + 16 * k);
}

struct TreeBuilder {
    WeaveFixture* fixture;
    Rng rng;
    i32 budget;
    i32 named = 0;
    std::vector<Weave_ElementId> ids;
    std::vector<std::string>* dynamicTexts;
    const Weave_ClipPathShape* shape;  // read at the end of the layout, so it outlives the builder
    bool plain = false;                // no floats, aspect ratios or baseline alignment (same draws)

    Weave_SizingAxis axis() {
        switch (rng.below(5)) {
            case 0:
                return fixed(rng.range(5, 120));
            case 1:
                return grow(rng.below(3) ? 0 : rng.range(0, 30), rng.below(3) ? 0 : rng.range(40, 200));
            case 2:
                return percent(rng.range(0, 0.6f));
            default:
                return fit(rng.below(3) ? 0 : rng.range(0, 20), rng.below(4) ? 0 : rng.range(30, 300));
        }
    }

    void text() {
        Weave_TextElementConfig config = fixture->textConfig;
        config.wrapMode = (i32)rng.below(6);
        config.textAlignment = (i32)rng.below(3);
        config.letterSpacing = rng.below(4) ? 0 : 1;
        config.lineHeight = rng.below(3) ? 0 : 24;
        config.textColor = {200, 200, 200, 255};
        config.userData = fake_pointer(rng.below(4));
        const char* word = kWords[rng.below(sizeof kWords / sizeof kWords[0])];
        Weave_String s = str(word);
        if (rng.below(3) == 0) {
            // A text built this frame: hashed by content, not by address.
            dynamicTexts->emplace_back(word);
            s = Weave_String{false, (i32)dynamicTexts->back().size(), dynamicTexts->back().c_str()};
        }
        Weave__OpenTextElement(s, Weave__StoreTextElementConfig(config));
    }

    Weave_ElementDeclaration declaration(i32 depth) {
        Weave_ElementDeclaration d = {};
        d.layout.sizing = {axis(), axis()};
        d.layout.layoutDirection = rng.below(4);
        d.layout.childGap = (u16)rng.below(6);
        if (rng.below(2)) d.layout.padding = {rng.range(0, 8), rng.range(0, 8), rng.range(0, 8), rng.range(0, 8)};
        d.layout.childAlignmentX = rng.below(3);
        u32 alignY = rng.below(4);
        d.layout.childAlignmentY = plain && alignY == WEAVE_ALIGN_Y_BASELINE ? WEAVE_ALIGN_Y_CENTER : alignY;
        if (rng.below(6) == 0) d.layout.margin = {(u16)rng.below(4), (u16)rng.below(4), (u16)rng.below(4), 1};
        u32 idKind = rng.below(6);
        if (idKind < 2) {
            d.id = Weave_GetElementIdWithIndex(str("node"), (u32)named++);
        } else if (idKind == 2 && !ids.empty()) {
            d.id = ids[rng.below((u32)ids.size())];  // a duplicate: reported, layout goes on
        }
        if (rng.below(2)) d.backgroundColor = {rng.range(0, 255), 40, 40, rng.below(4) ? 255.0f : 0.0f};
        if (rng.below(4) == 0) d.cornerRadius = {4, 4, rng.range(0, 6), 0};
        if (rng.below(5) == 0) {
            d.border.color = {255, 255, 0, 255};
            d.border.width = {1, 2, (f32)rng.below(2), 1, (f32)rng.below(2)};
            d.border.notAnInset = (u8)rng.below(2);
            d.outline = rng.below(3) == 0;
        }
        if (rng.below(6) == 0) {
            d.clip.horizontal = (u8)rng.below(2);
            d.clip.vertical = 1;
            d.clip.childOffset = {0, -rng.range(0, 40)};
        }
        if (rng.below(10) == 0) d.imageData = fake_pointer(100 + rng.below(4));
        if (rng.below(12) == 0) d.customData = fake_pointer(200);
        if (rng.below(10) == 0) {
            f32 ratio = rng.range(0.5f, 2);
            if (!plain) d.aspectRatio = ratio;
        }
        if (rng.below(5) == 0) d.userData = fake_pointer(300 + rng.below(4));
        if (rng.below(8) == 0) {
            d.hasFirstMultiplier = true;
            d.firstMultiplier = rng.range(0.2f, 1);
        }
        if (rng.below(10) == 0) {
            d.transform.hasTransform = true;
            d.transform.scaleX = d.transform.scaleY = rng.range(0.5f, 2);
            d.transform.translateX = rng.range(-10, 10);
            if (rng.below(2)) d.transform.a = 0, d.transform.b = 1, d.transform.c = -1, d.transform.d = 0;
            if (rng.below(4) == 0) d.transform.perspectiveX = 0.001f;
        }
        if (rng.below(12) == 0) d.clipPath = shape;
        if (depth > 0 && rng.below(12) == 0) {
            d.floating.attachTo = 1 + rng.below(3);
            if (d.floating.attachTo == WEAVE_ATTACH_TO_ELEMENT_WITH_ID)
                d.floating.parentId = ids.empty() ? 12345 : ids[rng.below((u32)ids.size())].id;
            d.floating.attachElement = rng.below(9);
            d.floating.attachParent = rng.below(9);
            d.floating.offset = {rng.range(-20, 20), rng.range(-20, 20)};
            d.floating.zIndex = (i16)rng.below(4);
            d.floating.clipToParent = rng.below(2);
            d.floating.keepInside = rng.below(2);
            d.floating.expand = {(f32)rng.below(3), 0};
            if (plain) d.floating = {};
        }
        d.hitTestMode = rng.below(8) == 0;
        return d;
    }

    void element(i32 depth) {
        if (budget-- <= 0) return;
        Weave__OpenElement();
        Weave_ElementDeclaration d = declaration(depth);
        Weave__ConfigureOpenElement(d);
        if (d.id.id) ids.push_back(d.id);
        i32 children = depth < 5 ? (i32)rng.below(depth < 2 ? 8 : 5) : 0;
        for (i32 i = 0; i < children && budget > 0; i++) {
            if (rng.below(3) == 0) {
                budget--;
                text();
            } else {
                element(depth + 1);
            }
        }
        Weave__CloseElement();
    }
};

struct DigestCase {
    u64 seed;
    i32 maxElements;
    i32 elementsPerTree;
    f32 width, height;
    bool culling;
    u64 expected;
};

// Frames per case: the tree of the seed, a different tree, then the first again twice, so ids
// persist, age out and fill the id map towards its rebuild.
const DigestCase kDigestCases[] = {
    {1, 256, 60, 800, 600, true, 0x55acd2e922da389full},
    {2, 256, 120, 800, 600, true, 0xc07edc0c04eca0ecull},
    {3, 512, 300, 1280, 720, true, 0x71c7f939151b8ebcull},
    {4, 512, 300, 300, 200, true, 0x29340f544969f261ull},
    {5, 512, 300, 300, 200, false, 0x6e62852ce081114bull},
    {6, 1024, 700, 1920, 1080, true, 0xb70752089b19da2eull},
    {7, 2048, 1500, 1920, 1080, true, 0x6ed142f0b2194a31ull},
    {8, 300, 400, 800, 600, true, 0x099f9fac578c52e6ull},
    {9, 4096, 3000, 1920, 1080, true, 0xa6888554d0e243e5ull},
    {10, 128, 90, 640, 480, true, 0xda1860a68055c65aull},
    // The second tree's new ids join the first tree's in the id map while its elements still fit.
    {11, 256, 240, 800, 600, true, 0xf37ea1df917f2b2bull},
    {12, 512, 480, 1280, 720, true, 0x2ef11f4a02f98504ull},
};

class WeaveDigest : public WeaveFixture {
public:
    std::vector<std::string> dynamicTexts;
    Weave_ClipPathShape shape = {};

    std::vector<Weave_ElementId> declare(u64 seed, i32 elements, bool plain = false) {
        shape = {};
        shape.pointCount = (u32)(seed % 2 ? 5 : 0);
        for (u32 i = 0; i < 8; i++) shape.points[i] = {(f32)(i % 3) / 2, (f32)(i % 2)};
        shape.radii[0] = shape.radii[2] = 6;
        TreeBuilder builder = {this, {seed}, elements, 0, {}, &dynamicTexts, &shape, plain};
        while (builder.budget > 0) builder.element(0);
        return builder.ids;
    }

    void command(Digest* d, const Weave_RenderCommand& c) {
        d->box(c.boundingBox);
        d->put(c.commandType), d->put(c.id), d->put(c.zIndex), d->put((uintptr_t)c.userData);
        d->f(c.firstMultiplier), d->f(c.secondMultiplier);
        d->bytes(c.transform.m, sizeof c.transform.m);
        d->put(c.clipPathIndex);
        const Weave_RenderData& r = c.renderData;
        switch (c.commandType) {
            case WEAVE_RENDER_COMMAND_TYPE_RECTANGLE:
                d->color(r.rectangle.backgroundColor), d->radius(r.rectangle.cornerRadius);
                break;
            case WEAVE_RENDER_COMMAND_TYPE_BORDER:
                d->color(r.border.color), d->radius(r.border.cornerRadius);
                d->bytes(&r.border.width, sizeof r.border.width);
                break;
            case WEAVE_RENDER_COMMAND_TYPE_TEXT: {
                const Weave_TextRenderData& t = r.text;
                d->put(t.stringContents.length);
                d->bytes(t.stringContents.chars, (size_t)t.stringContents.length);
                d->put((i64)(t.stringContents.chars - t.stringContents.baseChars));
                d->color(t.textColor), d->put(t.fontId), d->f(t.fontSize), d->f(t.letterSpacing), d->f(t.lineHeight);
                d->put(t.ellipsis), d->put(t.ellipsisAtStart), d->bytes(t.extraData, sizeof t.extraData);
                d->put(t.padding), d->color(t.outlineColor), d->put(t.outlineWidth), d->f(t.baselineOffset);
                d->f(t.colorIntensity);
                break;
            }
            case WEAVE_RENDER_COMMAND_TYPE_IMAGE:
            case WEAVE_RENDER_COMMAND_TYPE_CUSTOM:
                d->color(r.image.backgroundColor), d->radius(r.image.cornerRadius), d->put((uintptr_t)r.image.data);
                break;
            case WEAVE_RENDER_COMMAND_TYPE_SCISSOR_START:
            case WEAVE_RENDER_COMMAND_TYPE_SCISSOR_END:
                d->put(r.clip.horizontal), d->put(r.clip.vertical);
                break;
        }
    }

    u64 run(const DigestCase& k) {
        make_context(k.maxElements, 0, k.width, k.height);
        Weave_SetCullingEnabled(k.culling);
        Digest d;
        const u64 seeds[] = {k.seed, k.seed + 1000, k.seed, k.seed};
        for (u64 seed : seeds) {
            Weave_SetPointerState({k.width * 0.3f, k.height * 0.2f}, false);
            Weave_BeginLayout();
            dynamicTexts.clear();
            dynamicTexts.reserve(4 * (size_t)k.elementsPerTree);
            std::vector<Weave_ElementId> ids = declare(seed, k.elementsPerTree);
            Weave_RenderCommandArray commands = Weave_EndLayout();
            d.put(commands.length);
            for (i32 i = 0; i < commands.length; i++) command(&d, commands.internalArray[i]);
            i32 nodes = 0;
            const Weave__ClipPathNode* node = Weave_GetClipPathNodes(&nodes);
            d.put(nodes);
            for (i32 i = 0; i < nodes; i++) {
                d.bytes(node[i].points, sizeof node[i].points);
                d.put(node[i].pointCount), d.put(node[i].rounded), d.put(node[i].parentIndex);
                d.bytes(node[i].radii, sizeof node[i].radii);
                d.bytes(node[i].transform.m, sizeof node[i].transform.m);
                d.bytes(node[i].inverseTransform.m, sizeof node[i].inverseTransform.m);
                d.put(node[i].hasTransform);
            }
            for (const Weave_ElementId& e : ids) {
                Weave_ElementData data = Weave_GetElementData(e);
                d.put(data.found);
                d.box(data.boundingBox);
            }
            Weave_ElementIdArray over = Weave_GetPointerOverIds();
            d.put(over.length);
            for (i32 i = 0; i < over.length; i++) d.put(over.internalArray[i].id);
            d.put(Weave_GetTreeRootCount());
        }
        d.put((u64)errors.size());
        for (const Weave_ErrorData& e : errors) d.put(e.errorType), d.put(e.elementId.id);
        return d.h;
    }

    // Frames of plain trees (as run() lays them out), each with an empty float beside the tree
    // when asked: a second root, which takes the layout through its general sizing passes. The
    // digest covers the commands and the box of every declared id.
    u64 plain_frames(const DigestCase& k, bool floatBeside) {
        make_context(k.maxElements, 0, k.width, k.height);
        Weave_SetCullingEnabled(k.culling);
        Digest d;
        const u64 seeds[] = {k.seed, k.seed + 1000, k.seed};
        for (u64 seed : seeds) {
            Weave_BeginLayout();
            dynamicTexts.clear();
            dynamicTexts.reserve(4 * (size_t)k.elementsPerTree);
            std::vector<Weave_ElementId> ids = declare(seed, k.elementsPerTree, true);
            if (floatBeside) {
                Weave_ElementDeclaration beside = {};
                beside.floating.attachTo = WEAVE_ATTACH_TO_ROOT;
                Weave__OpenElement();
                Weave__ConfigureOpenElement(beside);
                Weave__CloseElement();
            }
            Weave_RenderCommandArray commands = Weave_EndLayout();
            d.put(commands.length);
            for (i32 i = 0; i < commands.length; i++) command(&d, commands.internalArray[i]);
            for (const Weave_ElementId& e : ids) {
                Weave_ElementData data = Weave_GetElementData(e);
                d.put(data.found);
                d.box(data.boundingBox);
            }
            d.put(Weave_GetTreeRootCount() - (floatBeside ? 1 : 0));
        }
        return d.h;
    }
};

TEST_F(WeaveDigest, random_trees_keep_their_commands_boxes_and_ids) {
    for (const DigestCase& k : kDigestCases) {
        errors.clear();
        u64 got = run(k);
        EXPECT_EQ(got, k.expected) << "seed " << k.seed << ": 0x" << std::hex << got;
    }
}

// A tree with one root and nothing that moves a size between the sizing passes is laid out in
// fewer walks of the tree; an empty float beside it sends the same tree through the general
// passes, and both must draw and place everything alike (texts wrapped in the same order, each
// height taken after its children's, each parent's children sized before they are placed).
TEST_F(WeaveDigest, trees_laid_out_in_fewer_walks_match_the_general_passes) {
    const DigestCase cases[] = {
        {21, 256, 60, 800, 600, true, 0},   {22, 512, 200, 800, 600, true, 0},   {23, 1024, 500, 1280, 720, true, 0},
        {24, 1024, 500, 300, 200, true, 0}, {25, 1024, 500, 300, 200, false, 0}, {26, 4096, 2500, 1920, 1080, true, 0},
        {27, 160, 150, 640, 480, true, 0},  // the second tree's new ids join the first's in the id map
    };
    for (const DigestCase& k : cases) {
        errors.clear();
        u64 folded = plain_frames(k, false);
        u64 general = plain_frames(k, true);
        EXPECT_EQ(folded, general) << "seed " << k.seed;
    }
}

}  // namespace
