// Draw buckets and the lanes' request tables: keys against data, the binding key's high half,
// index growth with every bucket still found, the 65534 ceiling with its single warning.
#include "engine/rendering/renderer_buckets.h"

#include "renderer_test_util.h"

namespace {

// Checks that a draw key (pipeline, first index, index count, binding) maps to one stable bucket
// index, both in the renderer's table and in a lane's request table. The fixture gives every test
// a bucket table set up for 256 entries on top of the base renderer, and releases it before the
// base tears down. Tests insert keys in ascending order, so the index returned should equal the
// insertion number, and lookups are compared against that.
struct RendererBucketsTest : RendererTest {
    void SetUp() override {
        RendererTest::SetUp();
        renderer_buckets_init(&r, 256);
    }
    void TearDown() override {
        renderer_buckets_release(&r);
        RendererTest::TearDown();
    }
    // The first index is i itself, so different i never share a key, even where i % 5 repeats. The
    // material is also i, but it is data and takes no part in matching.
    u32 add(u32 i) { return renderer_draw_bucket(&r, i % 5, i, 36, (u64)i * 0x10001u, i, 0, 0); }
    u32 ceiling_lines(const TestLogCapture& log, const char* table) {
        std::string want = std::string("renderer: ") + table + " bucket ceiling (65534) reached";
        u32 n = 0;
        // rfind with position 0 matches only at the start of the message, so this counts lines
        // that begin with the wanted text.
        for (const auto& l : log.lines) n += l.message.rfind(want, 0) == 0;
        return n;
    }
};

}  // namespace

TEST_F(RendererBucketsTest, keys_decide_and_data_of_the_first_call_stays) {
    EXPECT_EQ(renderer_find_draw_bucket(&r, 1, 2, 3, 4), RENDERER_BUCKET_NONE) << "empty table";
    u32 a = renderer_draw_bucket(&r, 1, 2, 3, 4, 77, 5, RENDERER_PASS_EXTRA);
    struct Case {
        const char* what;
        u32 pipeline, first, count;
        u64 binding;
        bool same;
    } cases[] = {
        {"same key, other data", 1, 2, 3, 4, true},
        {"other pipeline", 2, 2, 3, 4, false},
        {"other first index", 1, 3, 3, 4, false},
        {"other index count", 1, 2, 6, 4, false},
        {"binding differs in the high half only", 1, 2, 3, 4 | 1ull << 40, false},
    };
    for (const Case& c : cases) {
        u32 got = renderer_draw_bucket(&r, c.pipeline, c.first, c.count, c.binding, 99, -3, RENDERER_PASS_LOD_FADE);
        // Only the first case may return a; the others must get a bucket of their own, which the
        // lookup below then has to find.
        EXPECT_EQ(got == a, c.same) << c.what;
        EXPECT_EQ(renderer_find_draw_bucket(&r, c.pipeline, c.first, c.count, c.binding), got) << c.what;
    }
    const DrawBucket& b = r.buckets.items[a];
    EXPECT_EQ(b.material, 77u);
    EXPECT_EQ(b.order, 5);
    EXPECT_EQ(b.extra_pass, (u32)RENDERER_PASS_EXTRA);
    EXPECT_EQ(b.first_instance, 0u);
    EXPECT_EQ(b.instance_count, 0u);
}

TEST_F(RendererBucketsTest, the_index_doubles_past_half_full_and_keeps_every_bucket) {
    EXPECT_EQ(r.buckets.index_size, 512u);
    for (u32 i = 0; i < 256; i++) ASSERT_EQ(add(i), i);
    EXPECT_EQ(r.buckets.index_size, 512u) << "the 256th bucket still fits";
    // The 257th key would pass half of 512 slots, so the index doubles to 1024.
    EXPECT_EQ(add(256), 256u);
    EXPECT_EQ(r.buckets.index_size, 1024u);
    for (u32 i = 0; i <= 256; i++) EXPECT_EQ(renderer_find_draw_bucket(&r, i % 5, i, 36, (u64)i * 0x10001u), i) << i;
    renderer_buckets_clear(&r);
    EXPECT_EQ(renderer_find_draw_bucket(&r, 0, 0, 36, 0), RENDERER_BUCKET_NONE);
    // Clearing restarts the numbering: key 3 now gets index 0.
    EXPECT_EQ(add(3), 0u);
}

TEST_F(RendererBucketsTest, the_ceiling_refuses_new_keys_once_warned_and_still_finds_known_ones) {
    TestLogCapture log;
    for (u32 i = 0; i < RENDERER_BUCKET_MAX; i++) ASSERT_EQ(add(i), i);
    EXPECT_EQ(ceiling_lines(log, "draw"), 0u);
    EXPECT_EQ(add(RENDERER_BUCKET_MAX), RENDERER_BUCKET_NONE);
    EXPECT_EQ(add(RENDERER_BUCKET_MAX + 1), RENDERER_BUCKET_NONE);
    EXPECT_EQ(ceiling_lines(log, "draw"), 1u) << "logged once for the renderer's life";
    // 65533 is the last index handed out, and its key still resolves in a full table.
    EXPECT_EQ(add(65533), 65533u);
    EXPECT_EQ(r.buckets.count, RENDERER_BUCKET_MAX);
}

TEST_F(RendererBucketsTest, lane_requests_share_the_key_and_have_their_own_ceiling) {
    Arena* arena = ARENA_CREATE(QV_MB(64), QV_KB(64));
    Allocator a;
    arena_allocator(&a, arena);
    LaneDrawTable lane;
    lane_draw_table_init(&lane, &a);
    TestLogCapture log;
    // Here the material comes before the binding, the reverse of renderer_draw_bucket. The binding
    // i << 32 has an all-zero low half.
    for (u32 i = 0; i < RENDERER_BUCKET_MAX; i++)
        ASSERT_EQ(lane_draw_request(&r, &lane, i % 5, i, 36, i, (u64)i << 32, 0, 0), i);
    EXPECT_EQ(lane_draw_request(&r, &lane, 0, 0, 36, 123, 0, 9, 1), 0u) << "a known key, whatever the data";
    EXPECT_EQ(lane.items[0].material, 0u);
    EXPECT_EQ(lane_draw_request(&r, &lane, 9, 9, 9, 0, 9, 0, 0), RENDERER_BUCKET_NONE);
    EXPECT_EQ(lane_draw_request(&r, &lane, 9, 9, 10, 0, 9, 0, 0), RENDERER_BUCKET_NONE);
    EXPECT_EQ(ceiling_lines(log, "draw"), 1u);
    lane_draw_table_clear(&lane);
    // The key refused above is accepted once the table is empty.
    EXPECT_EQ(lane_draw_request(&r, &lane, 9, 9, 9, 0, 9, 0, 0), 0u);
    // 2 * 65533 + 2 = 131068 slots, twice the ceiling; the size reached survives the clear.
    EXPECT_GE(lane.index_size, 2u * (RENDERER_BUCKET_MAX - 1) + 2u) << "the index stays at most half full";
    arena_destroy(arena);
}
