// A compiled plan loaded through the asset system: its type row hands out the blob as read, with
// no fix-up, and a run context takes it in place.
#include "engine/assets/asset_test_support.h"
#include "lib/nn/nn.h"
#include "lib/nn/nn_test_plan.h"

namespace {

TEST_F(AssetsTest, compiled_plan_loads_as_stored_and_runs_in_place) {
    AssetSystemCreateDesc d = {};
    make_with(d);
    EXPECT_NE(asset_type_find(sys, blob_type_hash("NnGraphBlobAsset")), nullptr);
    // y [1][3] = x [1][2] times a weight [2][3].
    NnTestPlan p;
    u32 x = p.tensor_f32(2), y = p.tensor_f32(3);
    u32 w = p.weight_f32({1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f});
    p.op(NN_OP_MATMUL, {x}, {y}, {w}, {1, 1, 2, 3, 2});
    p.inputs = {{"x", x}};
    p.outputs = {{"y", y}};
    std::vector<u64> bytes = p.build();
    u32 size = ((NnGraphBlobAsset*)bytes.data())->header.asset_size;
    write("cooked/plan.qva", std::string((const char*)bytes.data(), size));
    AssetHandle h = load("plan.qva");
    settle();
    ASSERT_TRUE(asset_is_ready(sys, h));
    const void* blob = asset_get_blob(sys, h);
    ASSERT_EQ(asset_get_entry(sys, h)->size, size);
    EXPECT_EQ(memcmp(blob, bytes.data(), size), 0) << "handed out as stored";
    TestArena arena;
    NnContextDesc desc = {blob, size, arena.get()};
    NnContext* ctx = nn_context_create(&desc);
    ASSERT_NE(ctx, nullptr);
    f32 in[2] = {1.0f, -1.0f}, out[3] = {};
    ASSERT_EQ(nn_bind_input(ctx, "x", in, 8), 1u);
    ASSERT_EQ(nn_bind_output(ctx, "y", out, 12), 1u);
    ASSERT_EQ(nn_run_begin(ctx), 1u);
    EXPECT_EQ(nn_run_tick(ctx, 1), 1u);
    EXPECT_EQ(out[0], -3.0f);
    EXPECT_EQ(out[1], -3.0f);
    EXPECT_EQ(out[2], -3.0f);
    nn_context_destroy(ctx);
    asset_release(sys, h);
}

}  // namespace
