// Tests of set blocks and spawn blocks, immediate and deferred over real lanes.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "engine/ecs/ecs_test_util.h"
#include "support/test_log_capture.h"

namespace {

// Checks that blocks of entities spawn or take values correctly, whether applied at once or
// recorded between ecs_begin and ecs_end. A test builds column descriptions, hands a block to
// ecs_spawn_block or ecs_set_block, closes the region if there is one, then reads the values,
// tables and counts back and mostly finishes with ecs_test_check_tables. Tests over lanes pass a
// lambda without captures, so whatever the lanes share sits in statics and has to be set before
// the lanes read it. Refusals are judged by the return value and by the captured ERROR lines. Data
// that a deferred block points to has to outlive the recording call.
struct FillSpan {
    u32 first, count;
};
// Atomic because fill_index may run on several lanes at once: the increment hands each call its
// own slot in g_fill_spans. Calls past the sixteenth are still counted but leave no span.
std::atomic<u32> g_fill_calls;
FillSpan g_fill_spans[16];

// Writes each row's position within the whole block, not within the call. The destination points
// at the first row of this call's range, so a call with first 250 and count 250 writes 250 to 499
// into elements 0 to 249. A reader can then compare row i with i, whichever lane filled it.
void fill_index(void*, void* destination, const void*, u32 first, u32 count, const EcsEntity*) {
    u32 at = g_fill_calls++;
    if (at < 16) g_fill_spans[at] = {first, count};
    for (u32 i = 0; i < count; i++) ((u32*)destination)[i] = first + i;
}

TEST(EcsBlock, deferred_spawn_blocks_fill_over_lanes_and_land_in_block_order) {
    static std::vector<EcsEntity> ids(1000);
    static u64 a, b;
    // Reset before the lanes start, since the counter also picks the slot in g_fill_spans and the
    // checks at the end expect exactly four calls.
    g_fill_calls = 0;
    ecs_test_lanes(4, [](EcsWorld* w) {
        if (is_main_thread()) {
            b = ecs_test_component(w, "B", sizeof(EcsTestPos));
            a = ecs_test_component(w, "A", 4);
        }
        // Both component ids exist before any lane opens the region. B is registered first on
        // purpose: it gets the lower id, so the column list below is out of id order.
        LANE_SYNC();
        ecs_begin(w);
        if (is_main_thread()) {
            static EcsTestPos same = {1.5f, -2};  // block data must live until the spawn phase
            // A (id 9) listed before B (id 8): the block lands in the table of the sorted set.
            EcsSpawnColumn cols[] = {{a, nullptr, 0, fill_index, nullptr}, {b, &same, 1, nullptr, nullptr}};
            EcsSpawnBlock block = {nullptr, ids.data(), 1000, cols, 2};
            // Recording already returns 1 and writes the 1000 ids, although the entities come
            // alive only once the region ends. The caller can therefore store the ids or queue
            // more work on them straight away.
            EXPECT_EQ(ecs_spawn_block(w, &block), 1);
            for (EcsEntity e : ids) ASSERT_FALSE(ecs_is_alive(w, e)) << "not alive before the spawn phase";
        }
        // Every lane calls ecs_end, not just the one that recorded the block, and that is how the
        // fill of one block gets shared out among four lanes.
        ecs_end(w);
        if (!is_main_thread()) return;
        EcsTable* t = ecs_entity_table(w, ids[0]);
        u64 sorted[] = {b, a};
        // Looking up the set in sorted order has to give the very table the rows landed in. Were
        // the table chosen by the order of the columns as listed, the block would sit in a second
        // table for the same set.
        EXPECT_EQ(t, ecs_table_find_or_create(w, sorted, 2));
        ASSERT_EQ(t->row_count, 1000);
        for (u32 i = 0; i < 1000; i++) {
            ASSERT_TRUE(ecs_is_alive(w, ids[i]));
            ASSERT_EQ(ecs_entity_slot(w, ids[i])->row, i) << "consecutive rows in block order";
            // This also proves that the four ranges join without gap or overlap: a lane given a
            // wrong first would leave wrong numbers in its rows.
            ASSERT_EQ(*(u32*)ecs_get(w, ids[i], a), i);
            EcsTestPos* p = (EcsTestPos*)ecs_get(w, ids[i], b);
            ASSERT_EQ(p->x, 1.5f);
            ASSERT_EQ(p->y, -2.f);
        }
        ecs_test_check_tables(w);
    });
    ASSERT_EQ(g_fill_calls.load(), 4u) << "one fill call per lane";
    // The spans are stored in order of arrival, which differs from run to run, so just the counts
    // are compared: 1000 rows over 4 lanes make 250 each.
    for (u32 i = 0; i < 4; i++) EXPECT_EQ(g_fill_spans[i].count, 250u) << "each lane's call covers its range only";
}

TEST(EcsBlock, immediate_spawn_blocks_with_and_without_columns_and_ids) {
    EcsTestWorld w;
    u64 a = ecs_test_component(w, "A", 4);
    EcsEntity out[3];
    // No columns and a null id list: the index chooses three ids and returns them through the
    // third-from-last use of the block's fields, the out array. Without components the entities
    // belong in the root table.
    EcsSpawnBlock bare = {nullptr, out, 3, nullptr, 0};
    EXPECT_EQ(ecs_spawn_block(w, &bare), 1);
    for (EcsEntity e : out) {
        EXPECT_TRUE(ecs_is_alive(w, e));
        EXPECT_EQ(ecs_entity_table(w, e), w->root_table);
    }
    u32 values[2] = {5, 6};
    // The third field tells how the data is read. With 0 there is one element per row, so the rows
    // get 5 and 6; with 1, as in other tests, a single element is repeated for the whole block.
    EcsSpawnColumn col = {a, values, 0, nullptr, nullptr};
    EcsSpawnBlock anonymous = {nullptr, nullptr, 2, &col, 1};
    i32 before = ecs_entity_count(w);
    EXPECT_EQ(ecs_spawn_block(w, &anonymous), 1);
    EXPECT_EQ(ecs_entity_count(w), before + 2) << "ids reserved and spawned without ids_out";
    EXPECT_EQ(ecs_component_entity_count(w, a), 2u);
    // Given ids are used exactly as listed, with their generation, and need not be in index order:
    // 5000 takes the first value and 7 the second. Index 7 also lies below 8, where component ids
    // begin.
    EcsEntity chosen[2] = {ecs_entity_make(5000, 3), ecs_entity_make(7, 0)};
    EcsSpawnBlock given = {chosen, nullptr, 2, &col, 1};
    EXPECT_EQ(ecs_spawn_block(w, &given), 1);
    EXPECT_EQ(*(u32*)ecs_get(w, chosen[0], a), 5u);
    EXPECT_EQ(*(u32*)ecs_get(w, chosen[1], a), 6u);
    ecs_test_check_tables(w);
    // The same bare block deferred (its null columns were copied from).
    EcsEntity later[4];
    // With no columns there is nothing to copy when the block is recorded, so a null column
    // pointer has to be accepted together with a count of 0.
    EcsSpawnBlock deferred = {nullptr, later, 4, nullptr, 0};
    ecs_begin(w);
    EXPECT_EQ(ecs_spawn_block(w, &deferred), 1);
    ecs_end(w);
    for (EcsEntity e : later) EXPECT_TRUE(ecs_is_alive(w, e));
}

// A column without data or fill gives its rows zeroed elements, as a row added any other way has,
// not the bytes of the rows destroyed before in that table.
TEST(EcsBlock, a_spawn_column_without_data_is_zeroed) {
    for (bool deferred : {false, true}) {
        SCOPED_TRACE(deferred ? "deferred" : "immediate");
        EcsTestWorld w;
        u64 a = ecs_test_component(w, "A", 4);
        u64 b = ecs_test_component(w, "B", 4);
        // A value that is easy to recognise if it shows up again: it fills the A column of rows
        // that are destroyed before the second block reuses the table.
        u32 stale = 0xABCDu, mark = 7;
        EcsSpawnColumn full[] = {{a, &stale, 1, nullptr, nullptr}, {b, &mark, 1, nullptr, nullptr}};
        EcsEntity gone[4];
        EcsSpawnBlock first = {nullptr, gone, 4, full, 2};
        ASSERT_EQ(ecs_spawn_block(w, &first), 1);
        ecs_entity_destroy_batch(w, gone, 4);
        // Column A has neither data nor fill, while B keeps its value. The component set stays {A,
        // B}, so the new rows go to the table that held the destroyed ones, where leftover bytes
        // could surface.
        EcsSpawnColumn bare[] = {{a, nullptr, 0, nullptr, nullptr}, {b, &mark, 1, nullptr, nullptr}};
        EcsEntity ids[4];
        EcsSpawnBlock again = {nullptr, ids, 4, bare, 2};
        if (deferred) ecs_begin(w);
        ASSERT_EQ(ecs_spawn_block(w, &again), 1);
        if (deferred) ecs_end(w);
        // B is checked as well, so that zeroing A can't spill into the neighbouring column
        // unnoticed.
        for (EcsEntity e : ids) {
            ASSERT_NE(ecs_get(w, e, a), nullptr);
            EXPECT_EQ(*(u32*)ecs_get(w, e, a), 0u);
            EXPECT_EQ(*(u32*)ecs_get(w, e, b), 7u);
        }
    }
}

TEST(EcsBlock, caller_chosen_ids_are_never_issued_again) {
    // Caller-chosen ids once left max_index alone, so the next fresh id could be one of them.
    EcsTestWorld w;
    u64 a = ecs_test_component(w, "A", 4);
    u32 v = 1;
    EcsSpawnColumn col = {a, &v, 1, nullptr, nullptr};
    // There is a gap between the two indices on purpose. The highest one decides where fresh ids
    // go on, so the next create gives 391 and passes over 386 to 389.
    EcsEntity chosen[2] = {ecs_entity_make(385, 0), ecs_entity_make(390, 0)};
    EcsSpawnBlock block = {chosen, nullptr, 2, &col, 1};
    ASSERT_EQ(ecs_spawn_block(w, &block), 1);
    EcsEntity next = ecs_entity_create(w);
    EXPECT_EQ(next, ecs_entity_make(391, 0));
    // A chosen id whose index waits in the free list leaves it: the next create must not reuse it.
    EcsEntity freed = ecs_entity_create(w);
    ecs_entity_destroy(w, freed, nullptr);
    // Same index as the destroyed entity but with generation 1, so it is a new id on an index that
    // the free list still holds.
    EcsEntity again = ecs_entity_make(ecs_entity_index(freed), 1);
    EcsSpawnBlock reuse = {&again, nullptr, 1, &col, 1};
    ASSERT_EQ(ecs_spawn_block(w, &reuse), 1);
    EcsEntity after = ecs_entity_create(w);
    // If the index had stayed in the free list, this create would hand it out a second time and
    // two live ids would share one index.
    EXPECT_NE(ecs_entity_index(after), ecs_entity_index(freed));
    EXPECT_TRUE(ecs_is_alive(w, again));
    EXPECT_TRUE(ecs_is_alive(w, after));
    ecs_test_check_tables(w);
}

TEST(EcsBlock, unfit_spawn_blocks_are_refused_whole) {
    EcsTestWorld w;
    u64 a = ecs_test_component(w, "A", 4);
    u64 b = ecs_test_component(w, "B", 4);
    EcsEntity alive = ecs_entity_create(w);
    u32 v = 1;
    // One array serves all three cases. Read with a count of 3 it names A at columns 0 and 2 and
    // is refused; read with a count of 1 it is a valid single column, so the other two cases can
    // fail only because of their ids.
    EcsSpawnColumn twice[] = {{a, &v, 1, nullptr, nullptr}, {b, &v, 1, nullptr, nullptr}, {a, &v, 1, nullptr, nullptr}};
    EcsEntity fresh = ecs_entity_make(9000, 0);
    // The first id could be spawned, the second could not, which shows that one bad id stops the
    // whole block. Generation 4 differs from that of the living entity, so the clash has to be
    // found by index and not by comparing whole ids.
    EcsEntity alive_again[] = {fresh, ecs_entity_make(ecs_entity_index(alive), 4)};
    EcsEntity repeated[] = {fresh, fresh};
    struct Case {
        const char* what;
        EcsSpawnBlock block;
        const char* message;
    } cases[] = {
        {"one component twice", {nullptr, nullptr, 4, twice, 3}, "ecs_spawn_block: columns 0 and 2 both name component 8"},
        {"an alive index", {alive_again, nullptr, 2, twice, 1}, "ecs_spawn_block: id "},
        {"an index listed twice", {repeated, nullptr, 2, twice, 1}, "ecs_spawn_block: index 9000 is listed twice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // These three numbers are taken anew for each case. A refusal has to come before any side
        // effect: no entity, no table for {A}, and no rise of max_index to 9000.
        i32 count = ecs_entity_count(w);
        u32 tables = w->table_count;
        u64 max_index = w->entities.max_index;
        TestLogCapture log;
        EXPECT_EQ(ecs_spawn_block(w, &c.block), 0);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].level, 3);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The rest of the line, such as the id in the second case, is left open.
        EXPECT_EQ(log.last().rfind(c.message, 0), 0u) << log.last();
        EXPECT_EQ(ecs_entity_count(w), count) << "nothing spawned";
        EXPECT_EQ(w->table_count, tables);
        EXPECT_EQ(w->entities.max_index, max_index);
    }
    EXPECT_TRUE(ecs_is_alive(w, alive));
}

// Two steps of one deferred region, on one lane or two, landing on one index: spawn blocks,
// ecs_entity_create_at and deferred creates. The step the index handed it to (or the first to name
// it) gets it; a block naming it by a given id, or create_at naming it, is refused with an ERROR
// line (at once when the index is held already, else when the spawn phase prepares the block),
// and the count rises by the entities made.
TEST(EcsBlock, deferred_steps_landing_on_one_index_make_one_entity) {
    enum Op { SPAWN, CREATE_AT, CREATE };
    // The values index the array named in the lane function, so both must keep the same order. The
    // two FIRSTS kinds refer to the id of step 0 and make sense for step 1 alone.
    enum IdKind { FROM_INDEX, NAMED_5000, FREED_AT_7, FIRSTS_INDEX, FIRSTS_ID };
    // REFUSED_AT_ONCE means the recording call itself returns 0. REFUSED_AT_END means it returns 1
    // and the block is dropped later, when the spawn phase finds its index taken.
    enum Outcome { MADE, REFUSED_AT_ONCE, REFUSED_AT_END };
    struct Step {
        Op op;
        IdKind ids;
        u32 lane;
        Outcome outcome;
    };
    struct Case {
        const char* what;
        bool free_one;  // an entity is destroyed first, so the index hands out its index
        Step steps[2];
        const char* error;  // in every ERROR line
    };
    const char* held = "is held for";
    const char* alive = "is already alive";
    // Example of the two kinds of refusal: when both blocks name 5000, nothing holds that index
    // while they are recorded, so both calls return 1 and the second block fails at the end. Once
    // the index has handed an id to step 0, a block naming it fails immediately.
    const Case cases[] = {
        {"both handed ids by the index", true, {{SPAWN, FROM_INDEX, 0, MADE}, {SPAWN, FROM_INDEX, 0, MADE}}, nullptr},
        {"both name id 5000", true, {{SPAWN, NAMED_5000, 0, MADE}, {SPAWN, NAMED_5000, 0, REFUSED_AT_END}}, held},
        {"the second names the freed index the first got",
         true,
         {{SPAWN, FROM_INDEX, 0, MADE}, {SPAWN, FIRSTS_INDEX, 0, REFUSED_AT_ONCE}},
         held},
        {"the second names the fresh index the first got",
         false,
         {{SPAWN, FROM_INDEX, 0, MADE}, {SPAWN, FIRSTS_INDEX, 0, REFUSED_AT_ONCE}},
         held},
        {"the first names the freed index the second gets",
         true,
         {{SPAWN, FREED_AT_7, 0, REFUSED_AT_END}, {SPAWN, FROM_INDEX, 0, MADE}},
         held},
        {"lane 0 names the index lane 1 was handed",
         true,
         {{SPAWN, FROM_INDEX, 1, MADE}, {SPAWN, FIRSTS_INDEX, 0, REFUSED_AT_ONCE}},
         held},
        {"create_at the fresh id a block was handed",
         false,
         {{SPAWN, FROM_INDEX, 0, MADE}, {CREATE_AT, FIRSTS_ID, 0, REFUSED_AT_ONCE}},
         held},
        {"create_at on lane 1 the freed index lane 0 was handed",
         true,
         {{SPAWN, FROM_INDEX, 0, MADE}, {CREATE_AT, FIRSTS_INDEX, 1, REFUSED_AT_ONCE}},
         held},
        {"a block names the index create_at made alive",
         false,
         {{CREATE_AT, NAMED_5000, 0, MADE}, {SPAWN, NAMED_5000, 0, REFUSED_AT_ONCE}},
         alive},
        {"a block names the fresh index a deferred create took",
         false,
         {{CREATE, FROM_INDEX, 0, MADE}, {SPAWN, FIRSTS_INDEX, 0, REFUSED_AT_ONCE}},
         held},
        {"lane 0 names the id lane 1 created",
         false,
         {{CREATE, FROM_INDEX, 1, MADE}, {SPAWN, FIRSTS_ID, 0, REFUSED_AT_ONCE}},
         held},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        static const Case* now;
        static EcsEntity ids[2];
        static u64 comps[2];
        static i32 before;
        static EcsEntity freed;
        static const u32 values[2] = {1, 2};  // block data must live until the spawn phase
        // Published through a static because the lambda captures nothing; the lanes read the case
        // from here.
        now = &c;
        TestLogCapture log;
        ecs_test_lanes(2, [](EcsWorld* w) {
            const Case& c = *now;
            if (is_main_thread()) {
                comps[0] = ecs_test_component(w, "A", 4);
                comps[1] = ecs_test_component(w, "B", 4);
                // Created in every case but destroyed only when free_one is set. FREED_AT_7
                // therefore belongs in cases with free_one, since otherwise its index is still
                // alive.
                freed = ecs_entity_create(w);
                if (c.free_one) ecs_entity_destroy(w, freed, nullptr);
                // Taken after the setup, so the difference at the end counts just the entities the
                // two steps made.
                before = ecs_entity_count(w);
            }
            LANE_SYNC();
            ecs_begin(w);
            // Both lanes walk through both steps, and the lane named in the step carries it out.
            // The sync after each step makes step 0 finish, with ids[0] written, before step 1
            // reads it on whichever lane.
            for (u32 k = 0; k < 2; k++) {
                const Step& step = c.steps[k];
                if (step.lane == tctx_current()->lane) {
                    // Entry 0 is the null id and means that the index chooses. Entry 3 keeps the
                    // first step's index but raises the generation by 3, giving a different id on
                    // the same index, while entry 4 is exactly the first step's id.
                    EcsEntity named[] = {0, ecs_entity_make(5000, 0), ecs_entity_make(ecs_entity_index(freed), 7),
                                         ecs_entity_make(ecs_entity_index(ids[0]), ecs_entity_generation(ids[0]) + 3),
                                         ids[0]};
                    ids[k] = named[step.ids];
                    if (step.op == CREATE) {
                        ids[k] = ecs_entity_create(w);
                    } else if (step.op == CREATE_AT) {
                        ecs_entity_create_at(w, ids[k]);
                    } else {
                        // Step 0 uses component A and step 1 uses B, so the entity count of each
                        // component later tells which of the two blocks landed.
                        EcsSpawnColumn col = {comps[k], &values[k], 1, nullptr, nullptr};
                        // A nonzero id is passed as the given list; a zero one turns the same
                        // variable into the out array, which receives the id the index picks.
                        EcsSpawnBlock block = {ids[k] ? &ids[k] : nullptr, ids[k] ? nullptr : &ids[k], 1, &col, 1};
                        EXPECT_EQ(ecs_spawn_block(w, &block), step.outcome != REFUSED_AT_ONCE) << "step " << k;
                    }
                }
                LANE_SYNC();
            }
            ecs_end(w);
            if (!is_main_thread()) return;
            i32 made = 0;
            for (u32 k = 0; k < 2; k++) {
                const Step& step = c.steps[k];
                made += step.outcome == MADE;
                if (step.op == SPAWN) {
                    EXPECT_EQ(ecs_component_entity_count(w, comps[k]), step.outcome == MADE ? 1u : 0u) << "step " << k;
                    EXPECT_EQ(ecs_has(w, ids[k], comps[k]), step.outcome == MADE) << "step " << k;
                } else if (step.outcome == MADE) {
                    EXPECT_TRUE(ecs_is_alive(w, ids[k])) << "step " << k;
                    EXPECT_EQ(ecs_entity_table(w, ids[k]), w->root_table) << "step " << k << " has no component";
                }
            }
            if (made == 2) {
                EXPECT_NE(ecs_entity_index(ids[0]), ecs_entity_index(ids[1]));
            }
            EXPECT_EQ(ecs_entity_count(w) - before, made) << "one live entity per id made";
            ecs_test_check_tables(w);
        });
        i32 errors = 0;
        for (const TestLogCapture::Line& line : log.lines) {
            if (line.level != 3) continue;
            errors++;
            // A case without an expected error searches for a text that no real line should
            // contain, so an unexpected ERROR line fails here and is printed.
            EXPECT_NE(line.message.find(c.error ? c.error : "no ERROR line"), std::string::npos) << line.message;
        }
        EXPECT_EQ(errors, (c.steps[0].outcome != MADE) + (c.steps[1].outcome != MADE)) << "one ERROR line per refusal";
    }
}

TEST(EcsBlock, set_blocks_move_only_the_entities_that_lack_a_column) {
    for (bool deferred : {false, true}) {
        SCOPED_TRACE(deferred ? "deferred" : "immediate");
        EcsTestWorld w;
        u64 a = ecs_test_component(w, "A", 4);
        u64 b = ecs_test_component(w, "B", 4);
        std::vector<EcsEntity> ids;
        // Odd entities get A and B, even ones A alone, so the block meets both kinds in
        // alternation: 1, 3 and 5 can be overwritten in place, while 0, 2 and 4 have to change
        // tables.
        for (u32 i = 0; i < 6; i++) {
            ids.push_back(ecs_entity_create(w));
            ecs_set(w, ids.back(), a, &i);
            if (i % 2) ecs_set(w, ids.back(), b, &i);
        }
        EcsTable* with_b = ecs_entity_table(w, ids[1]);
        EcsTable* without_b = ecs_entity_table(w, ids[0]);
        u32 bs[6] = {10, 11, 12, 13, 14, 15};
        EcsSetBlockColumn col = {b, bs};
        // A block without entities and one without columns have to be accepted and change nothing.
        EcsSetBlock empty = {ids.data(), 0, &col, 1};
        EcsSetBlock none = {ids.data(), 6, &col, 0};
        EcsSetBlock block = {ids.data(), 6, &col, 1};
        if (deferred) ecs_begin(w);
        ecs_set_block(w, &empty);
        ecs_set_block(w, &none);
        // In the deferred run nothing has been applied yet, so the steps counted from here include
        // the two empty blocks and show that they add none. In the immediate run those calls are
        // already over.
        u64 version = w->version;
        ecs_set_block(w, &block);
        if (deferred) ecs_end(w);
        for (u32 i = 0; i < 6; i++) {
            EXPECT_EQ(*(u32*)ecs_get(w, ids[i], b), 10 + i);
            EXPECT_EQ(*(u32*)ecs_get(w, ids[i], a), i);
            EXPECT_EQ(ecs_entity_table(w, ids[i]), with_b);
        }
        EXPECT_EQ(without_b->row_count, 0);
        // Entities 0, 2 and 4 each take an append and a removal, which makes 6. Writing B into
        // rows that already have it doesn't raise the version.
        EXPECT_EQ(w->version - version, 6u) << "three moves of two steps; the others stay";
        ecs_test_check_tables(w);
    }
}

}  // namespace
