// Tests of queries, iteration, foreach sites and change ticks.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "engine/ecs/ecs_test_util.h"
#include "support/test_log_capture.h"

namespace {

// Builds small worlds and checks which tables queries and foreach sites visit, which column a term
// resolves to and when a query reports a change. A typical test makes entities, initializes a
// query on the stack, tracks it or leaves it untracked, and compares the visited tables with those
// that hold the entities. Tracking links the query into its world, so a tracked stack query is
// untracked before the test body ends. Foreach sites instead keep their query between passes,
// which is why some tests run one site more than once or on two worlds.
struct QueryFixture {
    EcsTestWorld w;
    u64 a = ecs_test_component(w, "A", 4);
    u64 b = ecs_test_component(w, "B", 4);
    u64 c = ecs_test_component(w, "C", 4);
    // Components are added one at a time, so the entity moves through a table for each prefix of
    // the list: {a, b} passes through A before it reaches A+B and can leave A behind empty. The
    // same u32 is written to each component, which fits because they are registered with 4 bytes.
    EcsEntity make(std::initializer_list<u64> components, u32 value = 1) {
        EcsEntity e = ecs_entity_create(w);
        for (u64 id : components) ecs_set(w, e, id, &value);
        return e;
    }
    // The tables an iteration visits, in order.
    std::vector<EcsTable*> visit(EcsQuery* q) {
        std::vector<EcsTable*> out;
        EcsIter it;
        // The iterator is started afresh on each call, so one query can be visited again after the
        // world has changed.
        ecs_query_iter(&it, q);
        while (ecs_query_next(&it)) out.push_back(it.table);
        return out;
    }
};

TEST(EcsQuery, not_terms_alone_match_tables_lacking_them_only_when_tracked) {
    QueryFixture f;
    EcsEntity ea = f.make({f.a});
    EcsEntity eb = f.make({f.b});
    // This table holds A but also B, so the NOT term has to reject it although A alone is
    // accepted.
    f.make({f.a, f.b});
    EcsResolvedTerm not_b = ecs_term_not((u32)f.b);
    EcsQuery tracked;
    ecs_query_init_resolved(&tracked, f.w, &not_b, 1);
    ecs_query_track(&tracked);
    // A NOT term has no data to point at, so it takes no column.
    EXPECT_EQ(tracked.column_count, 0);
    EXPECT_EQ(f.visit(&tracked), std::vector<EcsTable*>{ecs_entity_table(f.w, ea)});
    EcsQuery plain;
    ecs_query_init_resolved(&plain, f.w, &not_b, 1);
    EXPECT_TRUE(f.visit(&plain).empty()) << "untracked, it walks B's tables and rejects each";
    (void)eb;
    ecs_query_untrack(&tracked);
}

// Without an AND term nothing narrows the tables: untracked, an OR run or an optional term looked
// only at its first component's tables and missed an entity holding B alone, and a NOT term ahead
// of an optional one walked the NOT component's tables and found nothing.
TEST(EcsQuery, untracked_queries_without_an_and_term_match_what_tracked_ones_do) {
    QueryFixture f;
    f.make({f.a});
    f.make({f.b});
    struct Case {
        const char* what;
        std::vector<EcsResolvedTerm> terms;
    } cases[] = {
        {"A or B", {ecs_term_or((u32)f.a, 2), ecs_term_or((u32)f.b, 0)}},
        {"optional A", {ecs_term_optional((u32)f.a)}},
        {"not C, then optional A", {ecs_term_not((u32)f.c), ecs_term_optional((u32)f.a)}},
    };
    for (const Case& c : cases) {
        EcsQuery plain, tracked;
        ecs_query_init_resolved(&plain, f.w, c.terms.data(), (i32)c.terms.size());
        ecs_query_init_resolved(&tracked, f.w, c.terms.data(), (i32)c.terms.size());
        ecs_query_track(&tracked);
        // Two entities exist, one in A and one in B. The OR run accepts either, and an optional
        // term rejects neither, so each case counts 2.
        EXPECT_EQ(ecs_query_count(&tracked), 2u) << c.what;
        EXPECT_EQ(ecs_query_count(&plain), 2u) << c.what;
        // Only the number of tables is compared, so the two kinds of query may visit them in
        // different orders.
        EXPECT_EQ(f.visit(&plain).size(), f.visit(&tracked).size()) << c.what;
        ecs_query_untrack(&tracked);
    }
}

TEST(EcsQuery, or_runs_take_the_first_present_component_and_need_their_whole_run) {
    QueryFixture f;
    EcsEntity e = f.make({f.b}, 42);
    struct Case {
        const char* what;
        // The first term of an OR run carries the run's length and the later ones carry 0, so {A
        // 2, B 0} is one run of two.
        std::vector<EcsResolvedTerm> terms;
        bool matches;
    } cases[] = {
        {"run of two, second present", {ecs_term_or((u32)f.a, 2), ecs_term_or((u32)f.b, 0)}, true},
        {"run cut off by the end", {ecs_term_with((u32)f.c, 0), ecs_term_or((u32)f.a, 2)}, false},
        {"run with neither present", {ecs_term_or((u32)f.a, 2), ecs_term_or((u32)f.c, 0)}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EcsQuery q;
        ecs_query_init_resolved(&q, f.w, c.terms.data(), (i32)c.terms.size());
        i16 cols[ECS_QUERY_MAX_TERMS];
        u32 mask;
        // The matcher is asked directly about one table, with no tracking or iteration involved,
        // and fills the columns and the mask for it.
        EXPECT_EQ(ecs_query_table_matches(&q, ecs_entity_table(f.w, e), cols, &mask), c.matches ? 1 : 0);
        // The iteration below asserts that a table comes out, so it is only meaningful for a
        // matching case.
        if (!c.matches) continue;
        ecs_query_track(&q);
        EcsIter it;
        ecs_query_iter(&it, &q);
        ASSERT_TRUE(ecs_query_next(&it));
        // A is absent and B holds 42, so column 0, which belongs to the whole run, has to point at
        // B's data.
        EXPECT_EQ(*(u32*)ecs_iter_column(&it, 0), 42u) << "the run's column is the present component's";
        ecs_query_untrack(&q);
    }
}

TEST(EcsQuery, optional_and_or_terms_read_and_write_whatever_was_declared) {
    QueryFixture f;
    EcsQueryTerm terms[] = {
        {4, 4, "A", ECS_ACCESS_IN, ECS_OP_OPTIONAL, 0},
        {4, 4, "B", ECS_ACCESS_NONE, ECS_OP_OR, 0},
        {4, 4, "C", ECS_ACCESS_IN, ECS_OP_AND, 0},
    };
    EcsQuery q;
    ecs_query_init(&q, f.w, terms, 3);
    // One bit per term: 7 is terms 0, 1 and 2, so B counts as read even though it is declared with
    // no access.
    EXPECT_EQ(q.read_mask, 7u);
    // 3 is terms 0 and 1: the optional and the OR term count as written whatever their access
    // says, while the plain AND term C, declared IN, is only read.
    EXPECT_EQ(q.write_mask, 3u);
    // An OR term with no OR neighbour forms a run of length 1.
    EXPECT_EQ(q.terms[1].or_run, 1);
}

TEST(EcsQuery, tracked_iteration_skips_empty_tables_and_sees_new_ones) {
    QueryFixture f;
    EcsEntity e = f.make({f.a});
    EcsQueryTerm term = {4, 4, "A", ECS_ACCESS_IN, ECS_OP_AND, 0};
    EcsQuery tracked, plain;
    ecs_query_init(&tracked, f.w, &term, 1);
    ecs_query_init(&plain, f.w, &term, 1);
    ecs_query_track(&tracked);
    ecs_add(f.w, e, f.b);  // A alone is now empty; A+B is new
    std::vector<EcsTable*> expect = {ecs_entity_table(f.w, e)};
    EXPECT_EQ(f.visit(&tracked), expect);
    EXPECT_EQ(f.visit(&plain), expect);
    EXPECT_EQ(ecs_query_count(&tracked), 1u);
    EXPECT_EQ(ecs_query_get_singleton_entity(&tracked), e);
    // This removes the last row of A+B. Both tables with A still exist but are empty, so there is
    // no entity to return.
    ecs_entity_destroy(f.w, e, nullptr);
    EXPECT_EQ(ecs_query_get_singleton_entity(&tracked), 0u) << "no rows: 0, no assertion";
    ecs_query_untrack(&tracked);
}

TEST(EcsQuery, refused_term_lists_log_and_match_nothing) {
    QueryFixture f;
    f.make({f.a});
    // One term more than the limit, so that the count of 17 still reads valid elements.
    std::vector<EcsQueryTerm> terms(17, EcsQueryTerm{4, 4, "A", ECS_ACCESS_IN, ECS_OP_AND, 0});
    struct Case {
        i32 count;
        u16 access;
    } cases[] = {{0, ECS_ACCESS_IN}, {17, ECS_ACCESS_IN}, {1, ECS_ACCESS_EXTERN_OUT}};
    for (const Case& c : cases) {
        // Set again for each case, so that the access of one case does not carry over into the
        // next.
        terms[0].access = c.access;
        TestLogCapture log;
        EcsQuery q;
        ecs_query_init(&q, f.w, terms.data(), c.count);
        EXPECT_EQ(q.term_count, 0);
        EXPECT_TRUE(f.visit(&q).empty());
        // The message ends in the count even when the access is the reason: the third case is
        // refused with "got 1".
        EXPECT_EQ(log.last(), "ecs: a query takes 1 to 16 terms and no EcsExtern* (they order systems), got " +
                                  std::to_string(c.count) + ": it matches nothing");
    }
}

TEST(EcsQuery, a_new_table_with_rows_reports_changed_until_synced) {
    QueryFixture f;
    EcsEntity e = f.make({f.a});
    EcsQueryTerm term = {4, 4, "A", ECS_ACCESS_IN, ECS_OP_AND, 0};
    EcsQuery q;
    ecs_query_init(&q, f.w, &term, 1);
    ecs_query_track(&q);
    EXPECT_EQ(ecs_query_changed(&q), 1);
    // Sync records the present state as seen; without it the next call would still report the new
    // table.
    ecs_query_sync(&q);
    EXPECT_EQ(ecs_query_changed(&q), 0);
    u32 v = 5;
    ecs_set(f.w, e, f.a, &v);
    EXPECT_EQ(ecs_query_changed(&q), 1) << "a read column was written";
    ecs_query_sync(&q);
    // Setting a component the entity lacks moves it from A to A+B, so the query sees a change
    // although the written column B is not one of its terms.
    ecs_set(f.w, e, f.b, &v);
    EXPECT_EQ(ecs_query_changed(&q), 1) << "the row left the table";
    ecs_query_untrack(&q);
}

const EcsQueryTerm kPosTerm[] = {{4, 4, "A", ECS_ACCESS_INOUT, ECS_OP_AND, 0}};

// One foreach site shared by every world the test runs it on.
u32 foreach_site_rows(EcsWorld* w) {
    // The foreach site belongs to this spot in the code, so calls with different worlds share one
    // site and one query. Two separate loops would have two sites and would not test the move.
    u32 rows = 0;
    ECS_FOREACH(w, it, kPosTerm, 1) {
        rows += (u32)it.row_count;
    }
    return rows;
}

TEST(EcsQuery, a_foreach_site_moved_to_another_world_leaves_the_first) {
    // The site's query stayed in the first world's tracked list: that world kept offering it
    // tables after the site served another world, and after its death the query held its matches.
    EcsWorld* first = ecs_world_create_default();
    u64 a1 = ecs_test_component(first, "A", 4);
    ecs_add(first, ecs_entity_create(first), a1);
    EXPECT_EQ(foreach_site_rows(first), 1u);
    EXPECT_EQ(first->query_count, 1u);

    EcsWorld* second = ecs_world_create_default();
    u64 a2 = ecs_test_component(second, "A", 4);
    // All three land in one table, so the second world's 3 rows cannot be confused with the first
    // world's 1.
    for (u32 i = 0; i < 3; i++) ecs_add(second, ecs_entity_create(second), a2);
    EXPECT_EQ(foreach_site_rows(second), 3u);
    EXPECT_EQ(first->query_count, 0u) << "unlinked from the first world on rebuild";
    EXPECT_EQ(second->query_count, 1u);

    u64 b1 = ecs_test_component(first, "B", 4);
    EcsEntity extra = ecs_entity_create(first);
    ecs_add(first, extra, a1);
    // The entity leaves A for A+B. A query still linked to the first world would be offered this
    // table.
    ecs_add(first, extra, b1);  // a new table in the first world
    // The first world dies before the site runs again, so a match kept from it would now point at
    // freed tables.
    ecs_world_destroy(first);
    EXPECT_EQ(foreach_site_rows(second), 3u) << "the second world's matches only";
    ecs_world_destroy(second);
}

// A foreach site resolved its OR terms without the run's length: the run was skipped, so the site
// visited A's tables holding neither B nor C and gave the run no column.
TEST(EcsQuery, a_foreach_site_with_an_or_run_visits_only_tables_holding_one_of_it) {
    QueryFixture f;
    // The values 1 to 4 tell the entities apart: only 2 and 3 may turn up, since 1 has neither B
    // nor C and 4 lacks A.
    f.make({f.a}, 1);
    EcsEntity ab = f.make({f.a, f.b}, 2);
    EcsEntity ac = f.make({f.a, f.c}, 3);
    f.make({f.b}, 4);
    static const EcsQueryTerm terms[] = {
        {4, 4, "A", ECS_ACCESS_IN, ECS_OP_AND, 0},
        {4, 4, "B", ECS_ACCESS_IN, ECS_OP_OR, 0},
        {4, 4, "C", ECS_ACCESS_IN, ECS_OP_OR, 0},
    };
    std::vector<std::pair<EcsEntity, u32>> seen;  // entity, the run's value
    // One lane, so the plain vector can be appended to without a lock.
    lane_test::run_lanes(1, [&](u32) {
        ECS_FOREACH_TABLES(f.w.world, it, terms, 3) {
            // Term 1 is the first of the run, and its column stands for the run: B's data in A+B
            // and C's in A+C.
            const u32* run = (const u32*)ecs_iter_column(&it, it_site.term_columns[1]);
            for (i32 r = 0; r < it.row_count; r++) seen.push_back({it.entities[r], run ? run[r] : 0});
        }
    });
    EXPECT_EQ(seen, (std::vector<std::pair<EcsEntity, u32>>{{ab, 2}, {ac, 3}}));
}

TEST(EcsQuery, lanes_split_each_table_four_three_three) {
    for (u32 rows : {10u, 2u}) {
        static std::atomic<u32> seen[3];
        // A value no lane can report, so a lane that never ran the body differs from one that ran
        // it with 0 rows.
        for (auto& s : seen) s = 0xFFFFFFFFu;
        ecs_test_lanes(3, [&](EcsWorld* w) {
            if (is_main_thread()) {
                u64 a = ecs_test_component(w, "A", 4);
                for (u32 i = 0; i < rows; i++) ecs_add(w, ecs_entity_create(w), a);
            }
            // The other lanes wait here until the main lane has created the rows.
            LANE_SYNC();
            u32 bodies = 0;
            ECS_FOREACH(w, it, kPosTerm, 1) {
                seen[tctx_current()->lane] = (u32)it.row_count;
                bodies++;
            }
            EXPECT_EQ(bodies, 1u) << "every lane runs the body, even with no rows";
        });
        // 10 rows on 3 lanes are 3 each with 1 left over, which goes to the first lane. 2 rows
        // give the first two lanes one each and the third none.
        if (rows == 10) EXPECT_EQ((std::vector<u32>{seen[0], seen[1], seen[2]}), (std::vector<u32>{4, 3, 3}));
        else EXPECT_EQ((std::vector<u32>{seen[0], seen[1], seen[2]}), (std::vector<u32>{1, 1, 0}));
    }
}

TEST(EcsQuery, a_foreach_over_resources_only_runs_once_per_lane) {
    static std::atomic<u32> runs;
    // The counter is static and would keep its total if the test were repeated in one process.
    runs = 0;
    static const EcsQueryTerm res[] = {{0, 0, "Settings", ECS_ACCESS_IN, ECS_OP_AND, ECS_TERM_RESOURCE}};
    ecs_test_lanes(4, [](EcsWorld* w) {
        ECS_FOREACH(w, it, res, 1) {
            // A resource has no table, so there are no rows, yet the body has to run.
            EXPECT_EQ(it.row_count, 0);
            runs++;
        }
    });
    EXPECT_EQ(runs.load(), 4u);
}

void foreach_with_break() {
    EcsWorld* w = ecs_world_create_default();
    ecs_add(w, ecs_entity_create(w), ecs_test_component(w, "A", 4));
    static const EcsQueryTerm any[] = {{4, 4, "A", ECS_ACCESS_IN, ECS_OP_AND, 0}};
    // The second round enters the same site again after the first was left halfway.
    for (int round = 0; round < 2; round++) {
        ECS_FOREACH_TABLES(w, it, any, 1) {
            break;
        }
    }
}

TEST(EcsQueryDeathTest, break_out_of_a_foreach_body_asserts) {
    // The statement runs in a child process, so the world it creates does not outlive the
    // assertion.
    EXPECT_DEATH(foreach_with_break(), "ecs_foreach: `break` out of body is unsupported");
}

}  // namespace
