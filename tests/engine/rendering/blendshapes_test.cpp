// Blend shapes: the per-vertex data layout with worked values, target decoding, mesh records
// shared by their cooked mesh, and instances' weight runs in the two halves.
#include "engine/rendering/blendshapes.h"

#include <string.h>

#include <vector>

#include "engine/assets/import/asset_importer_model_records.h"
#include "engine/gpu/gpu_test_thread.h"
#include "lib/blob_asset.h"
#include "lib/i16_stream.h"
#include "support/test_log_capture.h"
#include "support/test_main_thread.h"

namespace {

// One target's deltas on one submesh: affected vertices and one quantised value per axis.
struct CookedTargetSubmesh {
    // May name a submesh the mesh does not have; build stores it unchecked, so a test can see how
    // such an entry is treated.
    u32 submesh;
    // Stored by build as differences from the previous index, starting from 0, so {3, 5, 6} goes
    // into the record as 3, 2, 1.
    std::vector<u16> vertices;
    // Must hold exactly three values for each entry of vertices; build copies both lists without
    // comparing their sizes.
    std::vector<i16> q;  // x, y, z per vertex
};
using CookedTarget = std::vector<CookedTargetSubmesh>;

// delta = q + 2048 + 1 on every axis: min 1, extent 4095.
f32 cooked_delta(i16 q) {
    // Works out to q + 2049: -2048 gives 1, 20 gives 2069 and 2047 gives 4096. Going through the
    // normalised form leaves float rounding in the result, so the tests compare with a tolerance
    // of 1e-3.
    return ((f32)q / 4095.0f + 2048.0f / 4095.0f) * 4095.0f + 1.0f;
}

// Allocates an array for the BlobPtr field at field_offset inside the record at record_at. It
// takes and returns offsets rather than pointers, so callers look the address up again after
// further allocations instead of holding a pointer across them.
u32 blob_array_at(BlobBuilder* b, u32 record_at, u32 field_offset, u32 type_size, u32 align, const char* type,
                  u32 count) {
    BlobPtr* field = (BlobPtr*)((u8*)blob_builder_at(b, record_at) + field_offset);
    void* p = blob_builder_alloc_array(b, field, type_size, align, blob_type_hash(type), count);
    // An empty array yields 0, which is no usable element position; callers either loop zero times
    // over it or test the count first.
    return count ? blob_builder_offset_of(b, p) : 0;
}

// Encodes the values as an i16 stream and stores the encoded bytes as a "u8" array, so the array's
// count is the compressed size and not the number of values. No values give an empty array.
void blob_bytes(BlobBuilder* b, u32 record_at, u32 field_offset, const std::vector<i16>& values) {
    std::vector<u8> stream(i16_stream_encode_bound((u32)values.size()));
    Allocator heap = {};
    // Scratch memory for the encoder alone. The output goes to the separate stream vector, so the
    // arena can be destroyed before the bytes are copied into the blob.
    Arena* arena = arena_create(QV_MB(16), QV_KB(64), __FILE__, __LINE__);
    arena_allocator(&heap, arena);
    u32 n = values.empty() ? 0 : i16_stream_encode(values.data(), (u32)values.size(), stream.data(), &heap);
    arena_destroy(arena);
    u32 at = blob_array_at(b, record_at, field_offset, 1, 4, "u8", n);
    // With n == 0 the offset is 0 as well, which would address the start of the blob, so the copy
    // is skipped.
    if (n) memcpy(blob_builder_at(b, at), stream.data(), n);
}

// A cooked mesh record with the given submesh vertex counts and targets.
struct CookedMesh {
    // Owns the blob that build returns a pointer into. The pointer lasts until the next build or
    // the end of this object, and a mesh added to the system is recognised by this address.
    std::vector<u8> bytes;
    // Writes the records top down: root, submeshes, targets, each target's submesh records, then
    // the two compressed streams of each. Parents are kept as offsets while their children are
    // allocated.
    const MeshBlobAsset* build(const std::vector<u32>& vertex_counts, const std::vector<CookedTarget>& targets) {
        BlobBuilder b;
        blob_builder_begin(&b);
        u32 root = 0;
        // The root is allocated before everything else because the function ends by casting the
        // first byte of the finished blob to MeshBlobAsset.
        blob_builder_alloc_at(&b, sizeof(MeshBlobAsset), 8, &root);
        u32 subs_at = blob_array_at(&b, root, offsetof(MeshBlobAsset, submeshes), sizeof(SubMeshBlobAsset), 8,
                                    "SubMeshBlobAsset", (u32)vertex_counts.size());
        // The vertex count is the one submesh field the tests fill in; it sizes the submesh's
        // table, which has one word more than it has vertices.
        for (u32 s = 0; s < vertex_counts.size(); s++)
            ((SubMeshBlobAsset*)blob_builder_at(&b, subs_at))[s].vertex_count = vertex_counts[s];
        u32 targets_at = blob_array_at(&b, root, offsetof(MeshBlobAsset, blendshape_targets), sizeof(BlendshapeTarget),
                                       4, "BlendshapeTarget", (u32)targets.size());
        for (u32 t = 0; t < targets.size(); t++) {
            // Element t is reached by stride from the array's offset, as the nested allocations
            // below happen between visits to this array.
            u32 target_at = targets_at + t * (u32)sizeof(BlendshapeTarget);
            u32 n = (u32)targets[t].size();
            u32 ts_at = blob_array_at(&b, target_at, offsetof(BlendshapeTarget, submeshes),
                                      sizeof(BlendshapeTargetSubmesh), 4, "BlendshapeTargetSubmesh", n);
            for (u32 i = 0; i < n; i++) {
                const CookedTargetSubmesh& c = targets[t][i];
                u32 at = ts_at + i * (u32)sizeof(BlendshapeTargetSubmesh);
                // This pointer is used up before blob_bytes allocates again; the two calls further
                // down are given the offset instead.
                auto* rec = (BlendshapeTargetSubmesh*)blob_builder_at(&b, at);
                rec->submesh_index = c.submesh;
                rec->affected_vertex_count = (u32)c.vertices.size();
                // The same range on all three axes keeps the expected value a function of q alone,
                // and it has to match the constants in cooked_delta.
                for (u32 k = 0; k < 3; k++) {
                    rec->delta_min[k] = 1.0f;
                    rec->delta_extent[k] = 4095.0f;
                }
                std::vector<i16> diffs;
                u16 prev = 0;
                for (u16 v : c.vertices) {
                    // The subtraction wraps at 16 bits, so a falling index or a step above 32767
                    // still fits an i16: going from 5 to 3 stores -2, and a wrapping 16-bit sum
                    // gets back to 3.
                    diffs.push_back((i16)(u16)(v - prev));
                    prev = v;
                }
                blob_bytes(&b, at, offsetof(BlendshapeTargetSubmesh, compressed_indices), diffs);
                blob_bytes(&b, at, offsetof(BlendshapeTargetSubmesh, compressed_deltas), c.q);
            }
        }
        Allocator heap = {};
        Arena* arena = arena_create(QV_MB(64), QV_KB(64), __FILE__, __LINE__);
        arena_allocator(&heap, arena);
        void* data = nullptr;
        u32 size = 0;
        blob_builder_finish(&b, &heap, &data, &size);
        // The finished blob lies in the arena, so it is copied out before the arena goes. assign
        // keeps the vector's storage when the capacity suffices, which lets a test rebuild a
        // different mesh at the same address.
        bytes.assign((u8*)data, (u8*)data + size);
        arena_destroy(arena);
        return (const MeshBlobAsset*)bytes.data();
    }
};

// The worked example: a 6-vertex submesh; target 0 moves vertex 5, target 1 vertices 3 and 5.
const std::vector<CookedTarget> k_two_targets = {
    {{0, {5}, {10, 11, 12}}},
    {{0, {3, 5}, {20, 21, 22, 30, 31, 32}}},
};

// A system of 64 CPU and 16 GPU weights over its own arena: each region takes 4096 (H = 8192).
struct BlendshapesTestSystem {
    Arena* arena = nullptr;
    Allocator allocator = {};
    BlendshapeSystem system = {};
    // Kept apart from the test fixtures so that the plain one and the device one can each call it
    // at the right point of their own SetUp.
    void init(void) {
        arena = arena_create(QV_MB(64), QV_KB(64), __FILE__, __LINE__);
        arena_allocator(&allocator, arena);
        BlendshapeSystemDesc d = {};
        d.max_targets = 64;
        // Together with the vertex reserve below, the data range starts at 1024 + 4 * 1 = 1028
        // words, small enough for a test mesh to outgrow it.
        d.data_header_reserve_u32 = 1024;
        d.data_vertex_reserve = 1;
        blendshape_system_create(&system, &allocator, &d, 16, 0);
    }
    // The system goes first because its allocator draws on the arena destroyed after it.
    void release(void) {
        blendshapes_system_release(&system);
        arena_destroy(arena);
    }
};

struct BlendshapesTest : ::testing::Test, BlendshapesTestSystem {
    // A member, so it is constructed before SetUp creates the system and destroyed after TearDown
    // has released it.
    TestMainThread main_thread;
    void SetUp() override { init(); }
    void TearDown() override { release(); }
};

TEST_F(BlendshapesTest, layout_gives_vertex_tables_then_entries_in_target_order) {
    // The index lists are shared between submeshes: t0_idx serves target 0 in the first submesh
    // and target 1 in the third.
    const u16 t0_idx[] = {5}, t1_idx[] = {3, 5}, far_idx[] = {9};
    const f32 t0_d[] = {1, 2, 3}, t1_d[] = {4, 5, 6, 7, 8, 9}, far_d[] = {0, 0, 0};
    const BlendshapeDecoded first[] = {{0, 1, t0_idx, t0_d}, {1, 2, t1_idx, t1_d}};
    const BlendshapeDecoded beyond[] = {{0, 1, far_idx, far_d}};  // vertex 9 of a 4-vertex submesh
    // t1_d + 3 skips vertex 3's delta, so target 1 moves vertex 5 by (7, 8, 9) here as well.
    const BlendshapeDecoded second[] = {{1, 1, t0_idx, t1_d + 3}};
    const BlendshapeSubmeshDeltas subs[] = {{6, first, 2}, {4, beyond, 1}, {8, second, 1}};
    u32 most[3] = {};
    // The count is 32 words: 7 + 9 for the tables of 6 and 8 vertices, plus four entries of 4
    // words. The middle submesh adds nothing, since its one index is out of range. most receives
    // the largest number of targets on a single vertex, 2 in the first submesh because both move
    // vertex 5.
    u32 words = blendshapes_layout_words(subs, 3, most);
    // Tables 7 + 9 words, entries 3 + 1.
    ASSERT_EQ(words, 7u + 9u + 4u * 4u);
    EXPECT_EQ(most[0], 2u);
    EXPECT_EQ(most[1], 0u);
    EXPECT_EQ(most[2], 1u);
    // The filler makes a word that the layout fails to write stand out in the comparisons below.
    std::vector<u32> w(words, 0xDEADu);
    u32 table[3] = {};
    // A base other than 0 separates absolute word positions from positions relative to w. The
    // tables must hold absolute ones: here e is 116, and w itself is indexed from 0.
    const u32 base = 100, e = base + 16;  // entries start after both tables
    blendshapes_layout(subs, 3, base, w.data(), table);
    EXPECT_EQ(table[0], base);
    EXPECT_EQ(table[1], BLENDSHAPE_NONE);
    EXPECT_EQ(table[2], base + 7);
    // Word v is where vertex v's entries start and word v + 1 where they end, hence one word more
    // than vertices. Vertex 3 owns 116 to 120, vertex 5 owns 120 to 128, and vertices with equal
    // neighbours own nothing.
    const u32 want_table0[] = {e, e, e, e, e + 4, e + 4, e + 12};
    for (u32 k = 0; k < 7; k++) EXPECT_EQ(w[k], want_table0[k]) << k;
    const u32 e2 = e + 12;  // the second submesh's entries follow the first's
    // Vertex 5 alone has an entry, from 128 to 132, so the start positions stay at e2 through
    // vertex 5 and step up by 4 after it.
    for (u32 k = 0; k <= 5; k++) EXPECT_EQ(w[7 + k], e2) << k;
    for (u32 k = 6; k <= 8; k++) EXPECT_EQ(w[7 + k], e2 + 4) << k;
    auto entry = [&](u32 word, u32 target, f32 x, f32 y, f32 z) {
        // An entry is four words: the target index, then the bits of the x, y and z deltas, which
        // are copied out into floats.
        const u32* p = &w[word - base];
        EXPECT_EQ(p[0], target) << word;
        f32 d[3];
        memcpy(d, p + 1, 12);
        EXPECT_EQ(d[0], x);
        EXPECT_EQ(d[1], y);
        EXPECT_EQ(d[2], z);
    };
    entry(e, 1, 4, 5, 6);      // vertex 3
    entry(e + 4, 0, 1, 2, 3);  // vertex 5, target 0 first
    entry(e + 8, 1, 7, 8, 9);
    entry(e2, 1, 7, 8, 9);  // second submesh, vertex 5
}

TEST_F(BlendshapesTest, target_decode_accumulates_index_differences_and_scales_deltas) {
    CookedMesh cooked;
    // The first vertex takes both ends of the 12-bit range, -2048 and 2047, which must decode to
    // the minimum 1 and to 1 + 4095.
    const MeshBlobAsset* mesh = cooked.build({8}, {{{0, {3, 5, 6}, {-2048, 0, 2047, 1, 2, 3, -1, -2, -3}}}});
    const auto* target = (const BlendshapeTarget*)blob_ptr_get(&mesh->blendshape_targets, sizeof(BlendshapeTarget),
                                                               blob_type_hash("BlendshapeTarget"), "BlendshapeTarget");
    const auto* sub = (const BlendshapeTargetSubmesh*)blob_ptr_get(&target->submeshes, sizeof(BlendshapeTargetSubmesh),
                                                                   blob_type_hash("BlendshapeTargetSubmesh"),
                                                                   "BlendshapeTargetSubmesh");
    // The stored differences are 3, 2, 1.
    u16 idx[3] = {};
    f32 d[9] = {};
    ASSERT_EQ(blendshape_target_decode(sub, idx, d), 1u);
    EXPECT_EQ(idx[0], 3u);
    EXPECT_EQ(idx[1], 5u);
    EXPECT_EQ(idx[2], 6u);
    const i16 q[9] = {-2048, 0, 2047, 1, 2, 3, -1, -2, -3};
    for (u32 i = 0; i < 9; i++) EXPECT_NEAR(d[i], cooked_delta(q[i]), 1e-3f) << i;
    EXPECT_NEAR(d[0], 1.0f, 1e-3f);
    EXPECT_NEAR(d[2], 4096.0f, 1e-3f);
    // A broken delta stream decodes to nothing rather than to garbage.
    std::vector<u8> copy(cooked.bytes);
    // The same record inside the copy. Its stream is found relative to the field's own address, so
    // the write below lands in the copy and leaves the cooked bytes intact.
    auto* broken = (BlendshapeTargetSubmesh*)((u8*)sub - cooked.bytes.data() + copy.data());
    u8* stream = (u8*)blob_rel_resolve(&broken->compressed_deltas.offset);
    stream[0] = 0xFF;  // table log out of range
    // idx and d still hold the good results from above, so the zeros checked next show that a
    // failed decode clears the output and does not merely leave it untouched.
    EXPECT_EQ(blendshape_target_decode(broken, idx, d), 0u);
    for (f32 v : d) EXPECT_EQ(v, 0.0f);
}

TEST_F(BlendshapesTest, mesh_without_targets_makes_nothing_and_halves_follow_the_frame) {
    CookedMesh cooked;
    // The 7s are markers: a mesh without targets must return 0 and leave the caller's table
    // untouched.
    u32 out[2] = {7, 7};
    EXPECT_EQ(blendshapes_add_mesh(&system, cooked.build({3, 4}, {}), out), 0u);
    EXPECT_EQ(out[0], 7u);
    EXPECT_EQ(system.gpu_ready, 0u);
    EXPECT_EQ(system.meshes.count, 0u);
    EXPECT_EQ(blendshapes_weights_stream(&system), nullptr);
    // With no mesh added there is no weights buffer yet, so the system hands out this handle in
    // its place.
    system.fallback = 42;
    EXPECT_EQ(blendshapes_weights_buffer(&system), 42u);
    EXPECT_EQ(system.half_size, 8192u);
    // Parity alone picks the half: frame 7 is odd, so its current weights start at 8192 and the
    // previous ones at 0.
    const u64 frames[] = {0, 1, 2, 7};
    for (u64 f : frames) {
        blendshapes_set_frame(&system, f);
        EXPECT_EQ(blendshapes_weights_base(&system), (f & 1) ? 8192u : 0u) << f;
        EXPECT_EQ(blendshapes_prev_weights_base(&system), (f & 1) ? 0u : 8192u) << f;
    }
}

// Zero fields and a null description take the defaults; with GPU weights each region of a half
// starts on a 4096-weight page, the CPU one first.
TEST(BlendshapesSystem, creation_applies_defaults_and_lays_the_weight_regions_out) {
    TestMainThread main_thread;
    Arena* arena = arena_create(QV_MB(64), QV_KB(64), __FILE__, __LINE__);
    Allocator allocator = {};
    arena_allocator(&allocator, arena);
    struct Case {
        u32 cpu, gpu;
        u32 gpu_base, half;
    } cases[] = {
        {1000, 10, 4096, 8192},    // both rounded up
        {64, 0, 0, 64},            // no GPU weights: the CPU weights alone
        {0, 0, 0, 4096},           // the default CPU weights
        {4096, 4096, 4096, 8192},  // already whole pages
        {4097, 4097, 8192, 16384},
    };
    for (const Case& c : cases) {
        BlendshapeSystemDesc d = {};
        d.max_targets = c.cpu;
        BlendshapeSystem s = {};
        blendshape_system_create(&s, &allocator, &d, c.gpu, 0);
        // The pool flag follows the requested GPU count, and without a pool the CPU count is not
        // rounded up: 64 stays 64, where with a pool 1000 becomes 4096.
        EXPECT_EQ(s.has_gpu_pool, c.gpu ? 1u : 0u) << c.cpu << "+" << c.gpu;
        EXPECT_EQ(s.gpu_pool_base, c.gpu_base) << c.cpu << "+" << c.gpu;
        EXPECT_EQ(s.half_size, c.half) << c.cpu << "+" << c.gpu;
        blendshapes_system_release(&s);
    }
    BlendshapeSystem s = {};
    blendshape_system_create(&s, &allocator, nullptr, 0, 42);
    EXPECT_EQ(s.meshes.capacity, 64u);
    EXPECT_EQ(s.instances.capacity, 256u);
    EXPECT_EQ(s.half_size, 4096u);
    // The start is the header reserve plus 4 words for each reserved vertex entry, 1114112 words
    // by default, and the default ceiling is 16 times that.
    EXPECT_EQ(s.data_initial_u32, 65536u + 4u * 262144u);
    EXPECT_EQ(s.data_limit_u32, 16u * (65536u + 4u * 262144u));
    EXPECT_EQ(blendshape_data_buffer(&s), 42u) << "the external buffer until a mesh makes one";
    blendshapes_system_release(&s);
    // A ceiling below the start is raised to it.
    BlendshapeSystemDesc low = {};
    // The start is 100 + 4 * 10 = 140 words, so the requested ceiling of 50 lies below it.
    low.data_header_reserve_u32 = 100;
    low.data_vertex_reserve = 10;
    low.data_reserve_u32 = 50;
    blendshape_system_create(&s, &allocator, &low, 0, 0);
    EXPECT_EQ(s.data_initial_u32, 140u);
    EXPECT_EQ(s.data_limit_u32, 140u);
    blendshapes_system_release(&s);
    arena_destroy(arena);
}

// The same system on a validated lavapipe device, where the data and weights buffers exist.
struct BlendshapesDeviceTest : GpuValidatedDeviceTest, BlendshapesTestSystem {
    void SetUp() override {
        GpuValidatedDeviceTest::SetUp();
        // The device has to exist before the system is created on it, and TearDown undoes the two
        // in reverse.
        init();
    }
    void TearDown() override {
        release();
        GpuValidatedDeviceTest::TearDown();
    }
    // Looks the address up on every call, so a read after another mesh was added does not go
    // through an earlier pointer.
    const u32* data(void) { return (const u32*)gpu_staged_buffer_ptr(&system.data); }
    const f32* weights(void) { return (const f32*)gpu_stream_buffer_ptr(&system.weights); }
};

TEST_F(BlendshapesDeviceTest, mesh_lays_out_its_targets_once_per_cooked_mesh) {
    CookedMesh cooked;
    std::vector<CookedTarget> targets = k_two_targets;
    targets[1].push_back({2, {0}, {5, 5, 5}});  // names no submesh of this mesh: ignored
    const MeshBlobAsset* mesh = cooked.build({6, 2}, targets);
    u32 out[2] = {};
    TestLogCapture log;
    Handle h = blendshapes_add_mesh(&system, mesh, out);
    ASSERT_NE(h, 0u);
    EXPECT_TRUE(log.lines.empty()) << log.last();
    EXPECT_EQ(system.gpu_ready, 1u);
    EXPECT_EQ(out[1], BLENDSHAPE_NONE);
    // The table of 6 vertices takes 7 words and the entries follow directly; the second submesh is
    // moved by nothing and so has no table in between.
    const u32 t = out[0], e = t + 7;
    const u32 want[] = {e, e, e, e, e + 4, e + 4, e + 12};
    for (u32 k = 0; k < 7; k++) EXPECT_EQ(data()[t + k], want[k]) << k;
    EXPECT_EQ(data()[e], 1u);
    EXPECT_EQ(data()[e + 4], 0u);
    EXPECT_EQ(data()[e + 8], 1u);
    f32 x;
    memcpy(&x, &data()[e + 1], 4);
    EXPECT_NEAR(x, cooked_delta(20), 1e-3f);  // target 1's delta of vertex 3
    // Word e + 8 starts the third entry, so e + 9 is its x: target 1 on vertex 5, stored as 30 and
    // decoded to 2079.
    memcpy(&x, &data()[e + 9], 4);
    EXPECT_NEAR(x, cooked_delta(30), 1e-3f);
    EXPECT_GT(system.data.dirty_count, 0u);

    u32 again[2] = {};
    // Adding a known mesh returns the same handle and fills in the same tables, but it also counts
    // as one more use that has to be removed.
    EXPECT_EQ(blendshapes_add_mesh(&system, mesh, again), h);
    EXPECT_EQ(again[0], out[0]);
    EXPECT_EQ(again[1], out[1]);
    EXPECT_EQ(system.meshes.count, 1u);
    // An equal copy is another cooked mesh: it gets its own record and range.
    CookedMesh other;
    u32 third[2] = {};
    Handle h2 = blendshapes_add_mesh(&system, other.build({6, 2}, k_two_targets), third);
    EXPECT_NE(h2, h);
    EXPECT_NE(third[0], out[0]);
    blendshapes_remove_mesh(&system, h);
    EXPECT_EQ(system.meshes.count, 2u);  // added twice: the first removal keeps it
    blendshapes_remove_mesh(&system, h);
    // A stale handle must change nothing; if it took effect, the count below would drop to 0 along
    // with the copy's record.
    blendshapes_remove_mesh(&system, h);  // no longer live: ignored
    EXPECT_EQ(system.meshes.count, 1u);
    EXPECT_EQ(blendshapes_instance_create(&system, h, 0), 0u);
}

// A cooked mesh rebuilt in the same bytes (a blob loaded where a freed one lay) is known by its
// address only while its targets decode to what the record holds; other targets get a record and
// range of their own instead of the first mesh's deltas.
TEST_F(BlendshapesDeviceTest, other_targets_at_a_known_mesh_address_get_their_own_record) {
    struct Case {
        const char* what;
        std::vector<u32> vertex_counts;
        std::vector<CookedTarget> targets;
        u32 shares;
        i16 first_q;  // x of the first entry: the lowest vertex moved, its first target
    } cases[] = {
        {"the same targets again", {6}, k_two_targets, 1, 20},
        {"other deltas", {6}, {{{0, {5}, {40, 41, 42}}}, {{0, {3, 5}, {50, 51, 52, 60, 61, 62}}}}, 0, 50},
        {"other vertices", {6}, {{{0, {4}, {10, 11, 12}}}, {{0, {2, 4}, {20, 21, 22, 30, 31, 32}}}}, 0, 20},
        {"one target fewer", {6}, {{{0, {5}, {10, 11, 12}}}}, 0, 10},
        {"a submesh more", {6, 2}, k_two_targets, 0, 20},
    };
    for (const Case& c : cases) {
        CookedMesh cooked;
        // Without the reserve a larger second blob could make assign reallocate, and the address
        // the test depends on would change.
        cooked.bytes.reserve(1 << 16);  // both builds land at the same address
        const MeshBlobAsset* first = cooked.build({6}, k_two_targets);
        u32 out[2] = {};
        Handle h = blendshapes_add_mesh(&system, first, out);
        ASSERT_NE(h, 0u) << c.what;
        // Overwrites the bytes of a mesh that is still registered, so the system now holds a
        // record whose address leads to other contents.
        const MeshBlobAsset* second = cooked.build(c.vertex_counts, c.targets);
        ASSERT_EQ(second, first) << c.what;
        EXPECT_EQ(blendshapes_find_mesh(&system, second) == h, c.shares == 1) << c.what;
        u32 again[2] = {};
        Handle h2 = blendshapes_add_mesh(&system, second, again);
        ASSERT_NE(h2, 0u) << c.what;
        EXPECT_EQ(h2 == h, c.shares == 1) << c.what;
        EXPECT_EQ(system.meshes.count, c.shares ? 1u : 2u) << c.what;
        EXPECT_EQ(blendshape_mesh_target_count(&system, h2), (u32)c.targets.size()) << c.what;
        EXPECT_EQ(again[0] == out[0], c.shares == 1) << c.what;
        // The second mesh's entries are its own, not the first mesh's.
        const u32 e = again[0] + c.vertex_counts[0] + 1;
        f32 x;
        // The first entry lies right after the first submesh's table. With the original targets it
        // belongs to vertex 3, which target 1 moves by 20; with one target fewer it is target 0 on
        // vertex 5, with 10.
        memcpy(&x, &data()[e + 1], 4);
        EXPECT_NEAR(x, cooked_delta(c.first_q), 1e-3f) << c.what;
        // When the targets are shared, h2 equals h and the two calls drop its two uses; otherwise
        // they remove two records. Either way the next case starts from an empty system.
        blendshapes_remove_mesh(&system, h2);
        blendshapes_remove_mesh(&system, h);
        EXPECT_EQ(system.meshes.count, 0u) << c.what;
    }
}

TEST_F(BlendshapesDeviceTest, crowded_vertex_is_reported_and_every_entry_kept) {
    // 1025 targets move vertex 1 and one more moves vertex 0. That makes 1026 entries and a 4-word
    // table, 4108 words, so the mesh also outgrows the 1028 words the data range starts with.
    std::vector<CookedTarget> many(1025, CookedTarget{{0, {1}, {0, 0, 0}}});
    many.push_back({{0, {0}, {0, 0, 0}}});
    CookedMesh cooked;
    u32 out[1] = {};
    TestLogCapture log;
    ASSERT_NE(blendshapes_add_mesh(&system, cooked.build({3}, many), out), 0u);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].level, OS_LOG_ERROR);
    EXPECT_EQ(log.last(),
              "blendshapes: submesh 0 has a vertex moved by 1025 targets; the shader applies the first 1024");
    // The difference of two neighbouring table words is vertex 1's range, 4100 words: the limit of
    // 1024 is reported but does not shorten the stored data.
    EXPECT_EQ(data()[out[0] + 2] - data()[out[0] + 1], 4u * 1025u);

    // Targets that move no vertex: a record with no range and no tables.
    CookedMesh empty;
    u32 none[2] = {};
    Handle h = blendshapes_add_mesh(&system, empty.build({3, 3}, {{{0, {}, {}}}, {{1, {}, {}}}}), none);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(none[0], BLENDSHAPE_NONE);
    EXPECT_EQ(none[1], BLENDSHAPE_NONE);
}

TEST_F(BlendshapesDeviceTest, instances_own_weight_runs_in_both_halves) {
    CookedMesh cooked;
    u32 out[1] = {};
    Handle mesh = blendshapes_add_mesh(&system, cooked.build({6}, k_two_targets), out);
    f32* w = (f32*)gpu_stream_buffer_ptr(&system.weights);
    // Fills both halves with a value no test weight uses, so a zero read later must have been
    // written by instance creation.
    for (u32 i = 0; i < 2 * system.half_size; i++) w[i] = -1.0f;
    Handle a = blendshapes_instance_create(&system, mesh, 0);
    Handle b = blendshapes_instance_create(&system, mesh, 0);
    Handle g = blendshapes_instance_create(&system, mesh, 1);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    ASSERT_NE(g, 0u);
    const BlendshapeInstance* ia = blendshapes_instance_get(&system, a);
    const BlendshapeInstance* ib = blendshapes_instance_get(&system, b);
    const BlendshapeInstance* ig = blendshapes_instance_get(&system, g);
    EXPECT_EQ(ia->target_count, 2u);
    EXPECT_NE(ia->weights_offset, ib->weights_offset);
    EXPECT_GE(ig->weights_offset, 4096u) << "GPU-written runs start at the GPU pool's base";
    const u32 H = system.half_size;
    // A new instance is zeroed in both halves, because the other half serves as the previous
    // frame's weights.
    for (u32 h = 0; h < 2; h++)
        for (u32 t = 0; t < 2; t++) {
            EXPECT_EQ(weights()[h * H + ia->weights_offset + t], 0.0f);
            EXPECT_EQ(weights()[h * H + ib->weights_offset + t], 0.0f);
        }

    // An odd frame makes the upper half current, so the weights set next must appear at H + offset
    // and not at offset.
    blendshapes_set_frame(&system, 1);
    const f32 set[2] = {0.25f, 0.75f};
    blendshapes_set_weights(&system, a, set, 2);
    EXPECT_EQ(weights()[H + ia->weights_offset], 0.25f);
    EXPECT_EQ(weights()[H + ia->weights_offset + 1], 0.75f);
    EXPECT_EQ(weights()[ia->weights_offset], 0.0f) << "the previous half is left alone";
    EXPECT_EQ(weights()[H + ib->weights_offset], 0.0f);

    {
        TestLogCapture log;
        blendshapes_set_weights(&system, g, set, 2);
        EXPECT_EQ(log.last(), "blendshapes_set_weights: the instance's weights are GPU-written");
        // The marker is still there, so neither creation nor the refused call wrote to the
        // GPU-written run in this half.
        EXPECT_EQ(weights()[H + ig->weights_offset], -1.0f);
    }
    blendshapes_mark_dirty(&system, a);
    // Marking has no effect on a GPU-written instance, as its weights are not uploaded from the
    // CPU side.
    blendshapes_mark_dirty(&system, g);
    EXPECT_EQ(blendshapes_instance_get(&system, a)->dirty, 1u);
    EXPECT_EQ(blendshapes_instance_get(&system, g)->dirty, 0u);
    EXPECT_EQ(blendshapes_weights_buffer(&system), gpu_stream_buffer_handle(&system.weights));
    blendshape_instance_release(&system, b);
    EXPECT_EQ(blendshapes_instance_get(&system, b), nullptr);
}

TEST_F(BlendshapesDeviceTest, gpu_written_instance_needs_room_in_the_gpu_pool) {
    CookedMesh cooked;
    // Ten targets make each instance's run 10 weights long, although they all move the same
    // vertex.
    std::vector<CookedTarget> ten(10, CookedTarget{{0, {0}, {0, 0, 0}}});
    u32 out[1] = {};
    Handle mesh = blendshapes_add_mesh(&system, cooked.build({2}, ten), out);
    EXPECT_NE(blendshapes_instance_create(&system, mesh, 1), 0u);
    // Two runs need 20 weights. The limit is the 16 that were asked for, not the 4096 the region
    // is rounded up to.
    EXPECT_EQ(blendshapes_instance_create(&system, mesh, 1), 0u) << "16 GPU weights hold one run of 10";
    EXPECT_NE(blendshapes_instance_create(&system, mesh, 0), 0u);
}

// The flush uploads a dirty instance's weights from the current half only, then forgets the mark;
// the data buffer is published whether or not a mesh made it.
TEST_F(BlendshapesDeviceTest, flush_uploads_the_dirty_weights_of_the_current_half) {
    CookedMesh cooked;
    u32 out[1] = {};
    Handle mesh = blendshapes_add_mesh(&system, cooked.build({6}, k_two_targets), out);
    EXPECT_EQ(blendshape_mesh_target_count(&system, mesh), 2u);
    Handle a = blendshapes_instance_create(&system, mesh, 0);
    Handle b = blendshapes_instance_create(&system, mesh, 0);
    const u32 offset = blendshape_instance_weights_offset(&system, b);
    EXPECT_EQ(offset, blendshapes_instance_get(&system, b)->weights_offset);
    GpuStreamBuffer* w = &system.weights;
    // A touched page is uploaded by three successive flushes, so three calls drain what creation
    // marked and the counters start from 0.
    for (u32 i = 0; i < 3; i++) blendshape_system_flush(&system);  // creation's zeros are uploaded and done
    for (u32 page = 0; page < 4; page++) ASSERT_EQ(w->page_counters[page], 0u) << page;
    for (u32 parity = 0; parity < 2; parity++) {
        blendshapes_set_frame(&system, parity);
        blendshapes_mark_dirty(&system, b);
        blendshape_system_flush(&system);
        EXPECT_EQ(blendshapes_instance_get(&system, b)->dirty, 0u);
        EXPECT_EQ(blendshapes_instance_get(&system, a)->dirty, 0u);
        const u32 at = parity * system.half_size + offset, page = at / GPU_STREAM_PAGE;
        EXPECT_EQ(w->page_counters[page], 2u) << parity;  // two more uploads to go
        // The marked range is half-open and covers just b's two weights, from at to at + 2, rather
        // than the whole page.
        EXPECT_EQ(w->page_begin[page], at) << parity;
        EXPECT_EQ(w->page_end[page], at + 2) << parity;
        // Drains the two remaining uploads, so the next parity again starts with no upload
        // pending.
        for (u32 i = 0; i < 2; i++) blendshape_system_flush(&system);
    }
    EXPECT_EQ(blendshape_data_buffer(&system), gpu_staged_buffer_handle(&system.data));
    blendshape_system_destroy_buffers(&system);
    EXPECT_EQ(system.gpu_ready, 0u);
    // Once the system's own buffers are gone, the external handle is what gets published again.
    system.external_data = 42;
    EXPECT_EQ(blendshape_data_buffer(&system), 42u);
    blendshape_system_flush(&system);  // nothing to upload into
    blendshape_instance_release(&system, a);
    // Lookups through a released instance or a null mesh handle return 0 instead of asserting, so
    // 0 alone does not prove that a run starts there.
    EXPECT_EQ(blendshape_instance_weights_offset(&system, a), 0u);
    EXPECT_EQ(blendshape_mesh_target_count(&system, 0), 0u);
}

using BlendshapesDeviceDeathTest = BlendshapesDeviceTest;

TEST_F(BlendshapesDeviceDeathTest, weights_of_another_count_assert) {
    CookedMesh cooked;
    u32 out[1] = {};
    Handle mesh = blendshapes_add_mesh(&system, cooked.build({6}, k_two_targets), out);
    Handle a = blendshapes_instance_create(&system, mesh, 0);
    const f32 three[3] = {1, 2, 3};
    // The call runs in a child process, so this fixture's system survives for TearDown. The text
    // is a regular expression, which is why the parentheses are escaped.
    EXPECT_DEATH(blendshapes_set_weights(&system, a, three, 3),
                 "blendshapes_set_weights: count \\(3\\) != asset target_count \\(2\\)");
}

}  // namespace
