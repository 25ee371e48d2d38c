// Drives the scene text fuzz entry (entity_cook_text_fuzz.cpp) with a fixed-seed mutation loop
// over a chunk that uses every line kind and component shape: bytes changed, lines cut short,
// dropped, repeated or swapped, and keywords, digits and blanks spliced in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/rng.h"
#include "support/test_log_capture.h"

// Declared by hand, so the signature must stay equal to the definition in
// entity_cook_text_fuzz.cpp. The test below feeds it mutated texts and adds up its results, where
// 1 means that the reader and the scene cook disagreed on whether a text is acceptable.
int entity_cook_text_fuzz_one(const uint8_t* data, size_t size);

namespace {

TEST(EntityCookTextFuzz, mutated_chunk_texts_never_assert) {
    const std::string seed =
        "type EntityChunk\nversion 3\n---\n"
        "entity 1\n  component SceneTestPos\n    x 1\n    y 2\n  component EcsParent\n    parent 2\n"
        "entity 2\n  component EcsPrefabInstance\n    prefab /p/a u8\n"
        "override 5 SceneTestMesh\n  mesh /m/a u8\n  weights 2 1 2\n  targets 2 1 9\n"
        "override 6 SceneTestWords\n  a 1\n  c 3\n"
        "remove 7\nremove_component 8 SceneTestPos\n"
        "entity 3\n  component SceneTestShape\n    kind SHAPE_BOX\n    box\n      points 2 1 2\n"
        "  component SceneTestNode\n    value 1\n    children 1\n      value 2\n      children 0\n";
    // The two large numbers probe different limits: 99999999999 does not fit 32 bits, while
    // 4000000000 does but is far more than such a short text could back as an array count.
    const char* splices[] = {"entity ",    "component ", "override 1 ", "remove ",     "---\n",
                             "\n",         " ",          "\t",          "99999999999", "SceneTestMesh",
                             "4000000000", "\r\n",       "-",           "\"",          "children 3\n"};
    std::vector<std::string> lines;
    // Each piece keeps its newline, so joining the pieces restores the seed. The seed must end in
    // a newline: otherwise find returns npos, next + 1 wraps to 0 and the split starts over
    // without end.
    for (size_t at = 0, next; at < seed.size(); at = next + 1) {
        next = seed.find('\n', at);
        lines.push_back(seed.substr(at, next - at + 1));
    }
    TestLogCapture quiet;  // refusals log; the loop checks only that nothing asserts
    Pcg32 g;
    // The fixed seed makes every run produce the same texts, so a failing round can be reached
    // again by its index.
    pcg32_seed(&g, 69, 1);
    u32 disagreements = 0;
    for (u32 i = 0; i < 20000; i++) {
        // Each round starts from the unmodified lines, so a text is at most four edits away from
        // the seed.
        std::vector<std::string> l = lines;
        u32 edits = pcg32_range_u32(&g, 1, 4);
        for (u32 e = 0; e < edits; e++) {
            // Both bounds are inclusive, hence the - 1. The list must not be empty here, or the
            // upper bound would wrap; the refill after an erase keeps that true.
            u32 k = pcg32_range_u32(&g, 0, (u32)l.size() - 1);
            // Draws 4 and 5 both land in default, which gives splicing two chances in six.
            switch (pcg32_range_u32(&g, 0, 5)) {
                case 0:
                    if (!l[k].empty()) l[k][pcg32_range_u32(&g, 0, (u32)l[k].size() - 1)] = (char)pcg32_next(&g);
                    break;
                case 1:
                    // The cut usually takes the newline along, which also runs this line into the
                    // next one.
                    l[k].resize(pcg32_range_u32(&g, 0, (u32)l[k].size()));
                    break;
                case 2:
                    l.erase(l.begin() + k);
                    if (l.empty()) l.push_back("---\n");
                    break;
                case 3:
                    // The copy may come from any line, so this covers repeated lines as well as
                    // lines out of order.
                    l.insert(l.begin() + k, l[pcg32_range_u32(&g, 0, (u32)l.size() - 1)]);
                    break;
                default:
                    // The position may equal the length, which puts the splice after the newline,
                    // at the start of the following line.
                    l[k].insert(pcg32_range_u32(&g, 0, (u32)l[k].size()),
                                splices[pcg32_range_u32(&g, 0, QV_ARRAY_COUNT(splices) - 1)]);
                    break;
            }
        }
        std::string text;
        for (const std::string& s : l) text += s;
        disagreements += entity_cook_text_fuzz_one((const uint8_t*)text.data(), text.size());
    }
    EXPECT_EQ(disagreements, 0u);
}

}  // namespace
