// draw_template_test.cpp: interning of draw templates: shared keys, reference counts, index reuse,
// slot-table growth and the 65535 ceiling.
#include "engine/rendering/draw_template.h"

#include <gtest/gtest.h>
#include <string.h>

#include "engine/rendering/material.h"
#include "support/test_log_capture.h"

namespace {

// Checks that draw templates are interned by key: equal keys share one counted u16 index, and
// different keys get different ones. Each test starts with an empty store and one material, and
// `acquire` reads that material at the time of the call. A test therefore makes a new key either
// by changing the arguments or by editing `material` first. References taken in a test stay
// counted until it releases them, so the expected counts depend on every earlier call.
struct DrawTemplateTest : ::testing::Test {
    DrawTemplateStore store;
    RendererMaterial material;
    void SetUp() override {
        draw_template_store_init(&store);
        // Zeroing also sets `transparent_writes_depth` to 0, the first value the sharing test
        // expects its template to keep.
        memset(&material, 0, sizeof(material));
        material.pipeline_index = 3;
        material.shadow_pipeline_index = 4;
        material.extra_pass_count = 1;
        material.ext_binding_id = 0x1234567890ull;
    }
    void TearDown() override { draw_template_store_release(&store); }
    u16 acquire(u32 first, u32 count = 36, u64 handle = 7) {
        return draw_template_acquire(&store, handle, &material, first, count);
    }
};

}  // namespace

TEST_F(DrawTemplateTest, equal_keys_share_one_counted_template) {
    u16 a = acquire(100);
    EXPECT_EQ(acquire(100), a);
    EXPECT_EQ(store.templates[a].ref_count, 2u);
    // transparent_writes_depth is not in the key: the template keeps its first value.
    material.transparent_writes_depth = 1;
    EXPECT_EQ(acquire(100), a);
    EXPECT_EQ(store.templates[a].transparent_writes_depth, 0u);
    // Every key field tells templates apart.
    struct Case {
        const char* field;
        void (*change)(RendererMaterial* m);
    } cases[] = {
        {"pipeline", [](RendererMaterial* m) { m->pipeline_index++; }},
        {"shadow pipeline", [](RendererMaterial* m) { m->shadow_pipeline_index++; }},
        {"extra passes", [](RendererMaterial* m) { m->extra_pass_count++; }},
        {"ext binding high word", [](RendererMaterial* m) { m->ext_binding_id += 1ull << 32; }},
    };
    // The material is restored after each case, so only one field differs from the key of `a`. The
    // last case leaves the low 32 bits of the id unchanged, so a key holding only those bits would
    // wrongly match.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        RendererMaterial saved = material;
        c.change(&material);
        EXPECT_NE(acquire(100), a);
        material = saved;
    }
    EXPECT_NE(acquire(100, 37), a);
    EXPECT_NE(acquire(101), a);
    EXPECT_NE(acquire(100, 36, 8), a);
    // Three releases balance the three acquires that returned `a`.
    for (u32 i = 0; i < 3; ++i) draw_template_release(&store, a);
    EXPECT_EQ(store.templates[a].ref_count, 0u);
    u32 live = store.live;
    draw_template_release(&store, a);  // a fourth release of the freed template does nothing
    draw_template_release(&store, DRAW_TEMPLATE_NONE);
    // Only eight templates were made here, so index 60000 was never handed out.
    draw_template_release(&store, 60000);
    EXPECT_EQ(store.live, live);
    EXPECT_EQ(store.free_count, 1u);
}

TEST_F(DrawTemplateTest, a_released_index_goes_to_the_next_new_key_and_the_table_doubles) {
    u16 idx[200];
    for (u32 i = 0; i < 128; ++i) idx[i] = acquire(i * 3);
    EXPECT_EQ(store.mask + 1, 256u);
    // 128 keys fill half of the 256 slots without growth; the 129th doubles the table.
    idx[128] = acquire(128 * 3);
    EXPECT_EQ(store.mask + 1, 512u);
    for (u32 i = 0; i <= 128; ++i) ASSERT_EQ(acquire(i * 3), idx[i]) << i;
    // Release 5 fully (two references now), then a new key takes index 5.
    draw_template_release(&store, idx[5]);
    draw_template_release(&store, idx[5]);
    // The earlier keys stop at 384, so 99999 cannot match a live template.
    EXPECT_EQ(acquire(99999), idx[5]);
    for (u32 i = 0; i <= 128; ++i) {
        if (i != 5) {
            ASSERT_EQ(acquire(i * 3), idx[i]) << i;
        }
    }
}

TEST_F(DrawTemplateTest, the_65535_ceiling_refuses_new_keys_and_logs_once) {
    // Fresh indices come out in order, and the last key uses 65534 * 3 = 196602, well below the
    // two refused values.
    for (u32 i = 0; i < DRAW_TEMPLATE_MAX; ++i) ASSERT_EQ(acquire(i * 3), (u16)i);
    // Capturing starts after the fill, so the single expected line must cover both refusals.
    TestLogCapture log;
    EXPECT_EQ(acquire(0xFFFFFF), (u16)DRAW_TEMPLATE_NONE);
    EXPECT_EQ(acquire(0xFFFFF0), (u16)DRAW_TEMPLATE_NONE);
    EXPECT_EQ(acquire(300), (u16)100);  // an existing key still hits
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].level, OS_LOG_ERROR);
    EXPECT_EQ(log.lines[0].tag, "rendering");
    EXPECT_EQ(log.lines[0].message, "renderer: draw template ceiling (65535) reached; those instances will not draw");
}
