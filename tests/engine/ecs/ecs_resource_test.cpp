// Resources: registration, declaration, binding and lazy storage, the world version, FNV-1a
// collisions, systems that wait for storage, and owned allocators.
#include <gtest/gtest.h>

#include "engine/ecs/ecs_test_util.h"
#include "lib/checksum.h"

namespace {

// Checks how a named resource gets its id, its storage and its pointer, and how systems and
// allocators depend on it. A name can be declared without a size, registered with one or bound to
// memory outside the world, and the tests walk through the orders in which these can happen. The
// world version serves as the witness that a pointer has changed. The counter is bound as a
// resource, so that a system body can show how often it ran.
struct ResourceCounter {
    u32 runs;
};

// The resource is the system's only term, so it is resources[0]. The increment needs no lock
// because the system is defined as single.
void res_count_body(EcsRun* run) {
    ((ResourceCounter*)run->resources[0])->runs++;
}

TEST(EcsResource, register_twice_returns_the_first_id_and_size) {
    EcsTestWorld w;
    u32 a = ecs_resource_register(w, 24, 8, "Settings");
    // The same name with another size and alignment: the first registration wins and the new
    // numbers are ignored.
    u32 b = ecs_resource_register(w, 512, 64, "Settings");
    // Ids start at 1, which leaves 0 to mean that there is no such resource.
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(a, b);
    EXPECT_EQ(ecs_resource_entry(w, a)->size, 24u);
    EXPECT_EQ(w->resource_count, 1u);
    EXPECT_EQ((uintptr_t)ecs_resource_ptr(w, a) % 16, 0u) << "world storage is aligned for any scalar";
    EXPECT_EQ(ecs_resource_find(w, "Settings"), a);
    EXPECT_EQ(ecs_resource_find(w, "Other"), 0u);
}

TEST(EcsResource, ids_past_the_count_and_zero_do_nothing) {
    EcsTestWorld w;
    u32 id = ecs_resource_declare(w, "Declared");
    int outside = 0;
    // Id 0, the first id past the count and one far past it.
    for (u32 bad : {0u, id + 1, 1000u}) {
        EXPECT_EQ(ecs_resource_entry(w, bad), nullptr);
        EXPECT_EQ(ecs_resource_get(w, bad), nullptr);
        EXPECT_EQ(ecs_resource_ptr(w, bad), nullptr);
        // Binding has no result to check, so the unchanged resource count below shows that no
        // entry was made for it.
        ecs_resource_bind(w, bad, &outside);
    }
    EXPECT_EQ(w->resource_count, 1u);
}

TEST(EcsResource, binding_raises_the_version_only_for_a_new_pointer) {
    EcsTestWorld w;
    u32 id = ecs_resource_declare(w, "Bound");
    int a = 0, b = 0;
    u64 v0 = ecs_world_version(w);
    ecs_resource_bind(w, id, &a);
    u64 v1 = ecs_world_version(w);
    // The same pointer again is not a change, so the version stays at v1; only &b raises it to v1
    // + 1.
    ecs_resource_bind(w, id, &a);
    EXPECT_EQ(ecs_world_version(w), v1);
    ecs_resource_bind(w, id, &b);
    EXPECT_EQ(v1, v0 + 1);
    EXPECT_EQ(ecs_world_version(w), v1 + 1);
    EXPECT_EQ(ecs_resource_get(w, id), &b);
}

TEST(EcsResource, declared_storage_appears_on_first_get) {
    EcsTestWorld w;
    u32 id = ecs_resource_declare(w, "Lazy");
    // ecs_resource_ptr only looks, while ecs_resource_get creates missing storage. Asking in this
    // order shows the state before and after.
    EXPECT_EQ(ecs_resource_ptr(w, id), nullptr);
    u64 v = ecs_world_version(w);
    void* p = ecs_resource_get(w, id);
    ASSERT_NE(p, nullptr);
    // New storage is a new pointer and raises the version once; the second get finds it and leaves
    // the version alone.
    EXPECT_EQ(ecs_world_version(w), v + 1);
    EXPECT_EQ(ecs_resource_get(w, id), p);
    EXPECT_EQ(ecs_world_version(w), v + 1);
}

TEST(EcsResource, registering_a_declared_name_gives_it_the_registered_storage) {
    // A system may declare a resource by name before its owner registers it with a size: the
    // owner's writes must land in storage of that size, not in a byte made for the declaration.
    EcsTestWorld w;
    u32 id = ecs_resource_declare(w, "LateSettings");
    EXPECT_EQ(ecs_resource_register(w, 64, 32, "LateSettings"), id);
    EXPECT_EQ(ecs_resource_entry(w, id)->size, 64u);
    u8* storage = (u8*)ecs_resource_get(w, id);
    ASSERT_NE(storage, nullptr);
    // 32 is stricter than the 16 that world storage has in any case, so the registered alignment
    // must have been used.
    EXPECT_EQ((uintptr_t)storage % 32, 0u);
    memset(storage, 0xA5, 64);
    u8* next = (u8*)ecs_resource_get(w, ecs_resource_register(w, 64, 16, "NextSettings"));
    ASSERT_NE(next, nullptr);
    // The two 64-byte ranges have to lie wholly before or after one another.
    EXPECT_TRUE(next >= storage + 64 || next + 64 <= storage) << "two resources share bytes";
    // Clearing the neighbour would wipe part of the 0xA5 pattern if the ranges overlapped, which
    // the loop then finds byte by byte.
    memset(next, 0, 64);
    for (u32 i = 0; i < 64; i++) ASSERT_EQ(storage[i], 0xA5) << "byte " << i;
    // A bound declaration keeps its pointer; a second register keeps the first size.
    int outside = 0;
    u32 bound = ecs_resource_declare(w, "BoundSettings");
    ecs_resource_bind(w, bound, &outside);
    EXPECT_EQ(ecs_resource_register(w, 64, 16, "BoundSettings"), bound);
    // The outside pointer stays although the registration named a size, so whoever bound the
    // memory still finds the writes there.
    EXPECT_EQ(ecs_resource_get(w, bound), &outside);
    EXPECT_EQ(ecs_resource_register(w, 512, 16, "LateSettings"), id);
    EXPECT_EQ(ecs_resource_entry(w, id)->size, 64u);
    EXPECT_EQ(ecs_resource_get(w, id), storage);
}

TEST(EcsResource, colliding_names_resolve_to_the_first_resource) {
    // Resource names are matched by hash alone (unlike component names).
    ASSERT_EQ(fnv1a32_cstr("comp_3179"), fnv1a32_cstr("comp_1476864"));
    EcsTestWorld w;
    u32 a = ecs_resource_register(w, 4, 4, "comp_3179");
    // The hashes are equal, so the second name is taken for the first one: it gets the same id and
    // no entry of its own.
    EXPECT_EQ(ecs_resource_register(w, 64, 4, "comp_1476864"), a);
    EXPECT_EQ(ecs_resource_find(w, "comp_1476864"), a);
}

TEST(EcsResource, access_lists_drop_one_system_and_keep_order) {
    // System 5 is listed twice, once plain and once with the extern bit. Both entries have to go,
    // which leaves 3 and 7 in their old order.
    i32 writers[] = {3, 5 | ECS_SYSTEM_EXTERN_BIT, 7, 5};
    i32 readers[] = {5, 2};
    // The counts are passed by address and shrink with the lists: 4 writers become 2, and 2
    // readers become 1.
    i32 wn = 4, rn = 2;
    ecs_access_lists_remove(writers, &wn, readers, &rn, 5);
    ASSERT_EQ(wn, 2);
    EXPECT_EQ(writers[0], 3);
    EXPECT_EQ(writers[1], 7);
    ASSERT_EQ(rn, 1);
    EXPECT_EQ(readers[0], 2);
}

TEST(EcsResource, systems_run_only_once_their_resource_has_storage) {
    ecs_test_lanes(2, [](EcsWorld* w) {
        // Static, because each lane runs this lambda with locals of its own and the bound pointer
        // has to stay valid through the flushes.
        static u32 declared, bound;
        static ResourceCounter counter;
        if (is_main_thread()) {
            counter = {};
            declared = ecs_resource_declare(w, "Never");
            bound = ecs_resource_declare(w, "Counter");
            EXPECT_NE(declared, 0u);
            // Nothing ever binds or gets "Never", so its system has to be skipped in both flushes;
            // its body fails the test if it runs.
            EcsQueryTerm waits[] = {{0, 0, "Never", ECS_ACCESS_INOUT, 0, ECS_TERM_RESOURCE}};
            EcsQueryTerm runs[] = {{0, 0, "Counter", ECS_ACCESS_INOUT, 0, ECS_TERM_RESOURCE}};
            EXPECT_NE(ecs_system_define(w, [](EcsRun*) { ADD_FAILURE() << "ran without storage"; }, waits, 1,
                                        ecs_schedule_single, 0, "waits"),
                      nullptr);
            ecs_system_define(w, res_count_body, runs, 1, ecs_schedule_single, 0, "counts");
        }
        LANE_SYNC();
        ecs_flush(w, 0.016f);
        if (is_main_thread()) {
            EXPECT_EQ(counter.runs, 0u) << "bound nothing yet: skipped";
            ecs_resource_bind(w, bound, &counter);
        }
        // Keeps the other lanes out of the second flush until the pointer is bound.
        LANE_SYNC();
        ecs_flush(w, 0.016f);
        if (is_main_thread()) {
            // Only the second flush found storage, so the body ran once.
            EXPECT_EQ(counter.runs, 1u);
        }
    });
}

TEST(EcsResource, owned_allocator_serves_and_dies_with_the_world) {
    EcsTestWorld w;
    u32 id = ecs_resource_register(w, 8, 8, "Owner");
    Allocator a;
    ecs_owned_allocator(&a, w, id, QV_MB(1));
    u8* block = (u8*)a.alloc(a.user, 1000, 16, 1);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[999], 0);
    // The block may move when it grows, so the old pointer is replaced by the result.
    block = (u8*)a.realloc(a.user, block, 4000, 1);
    ASSERT_NE(block, nullptr);
    a.free(a.user, block);
    EXPECT_GE(a.reserved(a.user), QV_MB(1));
    // The world's destruction releases the heap (the sanitizer build would report it otherwise).
}

TEST(EcsResourceDeathTest, destroying_an_owned_allocator_asserts) {
    // The world and its allocator are created inside the statement, so they exist only in the
    // child process that dies.
    EXPECT_DEATH(
        {
            EcsWorld* w = ecs_world_create_default();
            Allocator a;
            ecs_owned_allocator(&a, w, ecs_resource_register(w, 8, 8, "Owner"), QV_MB(1));
            a.destroy(a.user);
        },
        "ecs_owned_allocator: the world owns it");
}

}  // namespace
