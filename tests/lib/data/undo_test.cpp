// Tests of the undo history.
#include "lib/data/undo.h"

#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "data_fixture.h"
#include "lib/data/reflect_clone.h"
#include "lib/rng.h"
#include "os/os_memory.h"
#include "support/test_arena.h"

namespace {

UndoTarget at(void* p) {
    UndoTarget t = {};
    t.ptr = p;
    return t;
}

// A container of byte values under two keys, reached through the history's operations.
struct Store {
    std::map<std::pair<u64, u64>, std::vector<u8>> values;
    static void* get(void* user, u64 k1, u64 k2) {
        auto& v = ((Store*)user)->values;
        auto it = v.find({k1, k2});
        return it == v.end() ? nullptr : it->second.data();
    }
    static void set(void* user, u64 k1, u64 k2, const void* bytes, u32 size) {
        ((Store*)user)->values[{k1, k2}].assign((const u8*)bytes, (const u8*)bytes + size);
    }
    static void remove(void* user, u64 k1, u64 k2) { ((Store*)user)->values.erase({k1, k2}); }
    static constexpr UndoTargetOps ops = {get, set, remove};
    UndoTarget target(u64 k1, u64 k2) { return UndoTarget{1, nullptr, &ops, this, k1, k2}; }
    u32 u32_at(u64 k1, u64 k2) {
        u32 v;
        memcpy(&v, values.at({k1, k2}).data(), 4);
        return v;
    }
    void put_u32(u64 k1, u64 k2, u32 v) { set(this, k1, k2, &v, 4); }
};

struct History {
    TestArena a;
    UndoHistory* h;
    explicit History(u32 ring = 0, u32 steps = 0, u64* selection = nullptr, u32* count = nullptr, u32 capacity = 0) {
        UndoHistoryDesc d = {};
        d.alloc = &a.alloc;
        d.ring_size = ring;
        d.step_capacity = steps;
        d.selection = selection;
        d.selection_count = count;
        d.selection_capacity = capacity;
        h = undo_history_create(&d);
    }
    ~History() { undo_history_destroy(h); }
    // One value edit of a pair.
    i32 edit(FxPair* p, u32 id) {
        undo_begin_value(h, at(p), &fx_types().pair, p);
        p->id = id;
        return undo_end_value(h);
    }
};

TEST(Undo, a_group_undoes_and_redoes_as_one) {
    History hist;
    UndoHistory* h = hist.h;
    FxPair p = {1, 0};
    undo_group_begin(h);
    undo_group_begin(h);  // nested groups share the outer id
    EXPECT_EQ(hist.edit(&p, 2), 1);
    undo_group_end(h);
    EXPECT_EQ(hist.edit(&p, 3), 1);
    EXPECT_EQ(hist.edit(&p, 4), 1);
    undo_group_end(h);
    undo_group_end(h);  // never below zero
    EXPECT_EQ(undo_newest_step_id(h), 1u);
    EXPECT_EQ(hist.edit(&p, 5), 1);  // outside a group: a group of its own
    EXPECT_EQ(undo_newest_step_id(h), 2u);
    undo_undo(h);
    EXPECT_EQ(p.id, 4u);
    undo_undo(h);
    EXPECT_EQ(p.id, 1u);
    EXPECT_EQ(undo_newest_step_id(h), 0u);
    EXPECT_EQ(undo_can_undo(h), 0);
    undo_undo(h);  // nothing left
    EXPECT_EQ(p.id, 1u);
    undo_redo(h);
    EXPECT_EQ(p.id, 4u);
    EXPECT_EQ(undo_newest_step_id(h), 1u);
    undo_undo_step(h);
    EXPECT_EQ(p.id, 3u);
    EXPECT_EQ(h->applied_was_undo, 1u);
    undo_redo_step(h);
    undo_redo(h);
    EXPECT_EQ(p.id, 5u);
    EXPECT_EQ(undo_can_redo(h), 0);
    EXPECT_EQ(h->applied_was_undo, 0u);
}

TEST(Undo, a_new_edit_drops_what_was_undone) {
    History hist;
    FxPair p = {1, 0};
    hist.edit(&p, 2);
    hist.edit(&p, 3);
    undo_undo(hist.h);
    EXPECT_EQ(undo_can_redo(hist.h), 1);
    hist.edit(&p, 9);
    EXPECT_EQ(undo_can_redo(hist.h), 0);
    EXPECT_EQ(hist.h->count, 2u);
    undo_undo(hist.h);
    EXPECT_EQ(p.id, 2u);
}

TEST(Undo, an_unchanged_value_records_nothing_and_leaves_the_ring_alone) {
    History hist;
    FxPair p = {1, 0};
    hist.edit(&p, 2);
    UndoRing before = hist.h->ring;
    undo_set_label(hist.h, String{"noop", 4});
    EXPECT_EQ(hist.edit(&p, 2), 0);
    EXPECT_EQ(hist.h->ring.head, before.head);
    EXPECT_EQ(hist.h->ring.used, before.used);
    EXPECT_EQ(hist.h->count, 1u);
    EXPECT_EQ(hist.h->label.len, 0u);  // the after snapshot was taken: the label is spent
    undo_begin_value(hist.h, at(&p), &fx_types().pair, &p);
    p.id = 7;
    undo_cancel_value(hist.h);
    EXPECT_EQ(hist.h->ring.used, before.used);
    EXPECT_EQ(undo_end_value(hist.h), 0);  // nothing pending
}

TEST(Undo, full_ring_or_table_forgets_the_oldest_group_unless_it_is_open) {
    // Each pair edit stores two 8-byte snapshots, 24 ring bytes.
    {
        History hist(40);
        FxPair p = {1, 0};
        EXPECT_EQ(hist.edit(&p, 2), 1);
        FxRecord big = {};
        undo_begin_value(hist.h, at(&big), &fx_types().record, &big);  // larger than the whole ring
        big.u32v = 1;
        EXPECT_EQ(undo_end_value(hist.h), 0);
        EXPECT_EQ(hist.h->count, 1u);  // and nothing was forgotten for it
        EXPECT_EQ(hist.edit(&p, 3), 1);
        EXPECT_EQ(hist.h->count, 1u);  // the first was forgotten
        undo_undo(hist.h);
        EXPECT_EQ(p.id, 2u);
        EXPECT_EQ(undo_can_undo(hist.h), 0);
    }
    {
        History hist(40);
        FxPair p = {1, 0};
        undo_group_begin(hist.h);
        EXPECT_EQ(hist.edit(&p, 2), 1);
        EXPECT_EQ(hist.edit(&p, 3), 0);  // the open group is the oldest: no room
        undo_group_end(hist.h);
        EXPECT_EQ(hist.h->count, 1u);
        undo_undo(hist.h);
        EXPECT_EQ(p.id, 1u);
    }
    {
        // A step that cannot fit even once every other group is forgotten forgets none of them.
        struct Case {
            const char* what;
            u32 ring;
            bool in_group;  // recorded in an open group that holds an edit already
            u32 ids;        // a selection of this many ids before and after; 0: a custom step of 16-byte blocks
        };
        const Case cases[] = {
            {"blocks that fit the ring only without their size prefixes", 40, false, 2},
            {"an open group that leaves too little room", 64, true, 0},
        };
        for (const Case& c : cases) {
            History hist(c.ring);
            FxPair p = {1, 0};
            EXPECT_EQ(hist.edit(&p, 2), 1);
            if (c.in_group) {
                undo_group_begin(hist.h);
                EXPECT_EQ(hist.edit(&p, 3), 1);
            }
            u32 kept = hist.h->count;
            if (c.ids) {
                u64 before[2] = {1, 2}, after[2] = {3, 4};
                undo_record_selection(hist.h, before, c.ids, after, c.ids);
            } else {
                u8 bytes[16] = {};
                EXPECT_EQ(undo_record_custom(hist.h, at(bytes), String{}, bytes, 16, bytes, 16), 0) << c.what;
            }
            if (c.in_group) undo_group_end(hist.h);
            EXPECT_EQ(hist.h->count, kept) << c.what;
            while (undo_can_undo(hist.h)) undo_undo(hist.h);
            EXPECT_EQ(p.id, 1u) << c.what << ": the first edit is still there";
        }
    }
    {
        History hist(0, 2);
        FxPair p = {1, 0};
        for (u32 id : {2u, 3u, 4u}) hist.edit(&p, id);
        EXPECT_EQ(hist.h->count, 2u);
        undo_undo(hist.h);
        undo_undo(hist.h);
        EXPECT_EQ(p.id, 2u);
        EXPECT_EQ(undo_can_undo(hist.h), 0);
    }
}

// Blocks within a few bytes of 4 GiB can never fit a ring: refused without a byte copied, and the
// history keeps what it had. The source is a real 4 GiB mapping, never touched when refused.
TEST(Undo, blocks_near_4_gib_are_refused_and_the_history_kept) {
    const u64 undo_huge_bytes = 1ull << 32;
    u8* huge = (u8*)os_alloc(undo_huge_bytes);
    ASSERT_NE(huge, nullptr);
    struct Case {
        const char* what;
        u32 before_size;  // custom step blocks; 0: an element edit of element_size bytes
        u32 after_size;
        u32 element_size;
    };
    const Case cases[] = {
        {"custom step, before block of 4 GiB less a byte", 0xFFFFFFFFu, 16, 0},
        {"custom step, after block of 4 GiB less three bytes", 16, 0xFFFFFFFDu, 0},
        {"element edit of 4 GiB less two bytes", 0, 0, 0xFFFFFFFEu},
    };
    for (const Case& c : cases) {
        History hist;
        FxPair p = {1, 0};
        EXPECT_EQ(hist.edit(&p, 2), 1);
        if (c.element_size) {
            Store store;
            UndoTarget t = store.target(1, 2);
            undo_begin_elements(hist.h, &t, 1, huge, c.element_size);
            EXPECT_EQ(hist.h->elements_pending, 0u) << c.what;
            undo_end_elements(hist.h);
        } else {
            EXPECT_EQ(undo_record_custom(hist.h, at(huge), String{}, huge, c.before_size, huge, c.after_size), 0)
                << c.what;
        }
        EXPECT_EQ(hist.h->count, 1u) << c.what;
        EXPECT_LE(hist.h->ring.used, hist.h->ring.size) << c.what;
        undo_undo(hist.h);
        EXPECT_EQ(p.id, 1u) << c.what;
    }
    os_free(huge, undo_huge_bytes);
}

// The capture keeps its values in an arena of its own, of fixed size: a value past its room is left
// out of the capture (its changes go unrecorded), and the others are still captured.
TEST(Undo, a_captured_value_past_the_capture_room_is_left_out) {
    History hist;
    Store s;
    s.values[{1, 1}].assign(2u << 20, 7);
    s.put_u32(1, 2, 20);
    undo_capture_begin(hist.h);
    undo_capture_add(hist.h, s.target(1, 1), 2u << 20);
    undo_capture_add(hist.h, s.target(1, 2), 4);
    s.put_u32(1, 2, 21);
    EXPECT_EQ(undo_capture_changed(hist.h), 1);
    undo_capture_end(hist.h);
    ASSERT_EQ(hist.h->count, 1u);
    undo_undo(hist.h);
    EXPECT_EQ(s.u32_at(1, 2), 20u);
    EXPECT_EQ(s.values.at({1, 1}).size(), 2u << 20);
}

TEST(Undo, a_small_ring_wraps_and_keeps_every_remaining_step_intact) {
    for (u32 ring : {100u, 128u, 212u, 4096u}) {
        History hist(ring, 7);
        FxPair p = {0, 0};
        for (u32 i = 1; i <= 200; ++i) {
            ASSERT_EQ(hist.edit(&p, i), 1) << ring << " " << i;
            u32 kept = hist.h->count;
            ASSERT_GE(kept, 1u);
            for (u32 k = 1; k <= kept; ++k) {
                undo_undo(hist.h);
                ASSERT_EQ(p.id, i - k) << ring << " " << i;
            }
            for (u32 k = 1; k <= kept; ++k) undo_redo(hist.h);
            ASSERT_EQ(p.id, i);
            ASSERT_LE(hist.h->ring.used, ring);
        }
    }
}

// Random edits of varying sizes, groups, undos and redos against a plain list of states, with
// small rings and tables. The history may forget old groups, but the newest edit is kept whenever
// its two blocks fit in the ring, and every undo and redo lands on the state the model has there.
TEST(Undo, random_edits_undo_and_redo_to_the_model_states) {
    for (u32 ring : {64u, 100u, 148u, 300u}) {
        for (u32 steps : {2u, 5u, 64u}) {
            History hist(ring, steps);
            UndoHistory* h = hist.h;
            Rng rng;
            rng_init_xorshift(&rng, ring * 131 + steps);
            std::vector<u8> live(64, 0);
            std::vector<std::vector<u8>> states = {live};  // one per group boundary
            u32 cursor = 0, oldest = 0;                    // the model's position; states before oldest are forgotten
            for (u32 op = 0; op < 2000; ++op) {
                u32 pick = rng_range_u32(&rng, 0, 10);
                if (pick < 5) {
                    u32 edits = pick < 3 ? 1 : rng_range_u32(&rng, 1, 4);
                    bool any = false;
                    undo_group_begin(h);
                    for (u32 e = 0; e < edits; ++e) {
                        u32 len = rng_range_u32(&rng, 1, 65);
                        std::vector<u8> before(live.begin(), live.begin() + len);
                        for (u32 i = 0; i < len; ++i) live[i] = (u8)rng_next_u32(&rng);
                        u32 had = h->cursor;  // the steps an edit keeps: what could be redone goes
                        i32 kept = undo_record_custom(h, at(live.data()), String{}, before.data(), len, live.data(), len);
                        if (!kept) {
                            ASSERT_EQ(h->count, had) << "an edit not recorded forgets nothing: " << ring << " " << steps
                                                     << " op " << op << " len " << len;
                        }
                        if (e == 0 && 2 * ((4 + len + 3) & ~3u) <= ring) {
                            ASSERT_EQ(kept, 1) << ring << " " << steps << " op " << op << " len " << len;
                        }
                        if (!kept) memcpy(live.data(), before.data(), len);  // not recorded: not done
                        any |= kept != 0;
                    }
                    undo_group_end(h);
                    states.resize(cursor + 1);  // an edit, kept or not, ends what could be redone
                    if (any) {
                        states.push_back(live);
                        cursor++;
                    }
                } else if (pick < 8) {
                    if (!undo_can_undo(h)) {
                        ASSERT_GE(cursor, oldest);
                        oldest = cursor;  // forgotten
                        continue;
                    }
                    ASSERT_GT(cursor, oldest) << "undid past what the model holds";
                    undo_undo(h);
                    cursor--;
                } else {
                    ASSERT_EQ(undo_can_redo(h) != 0, cursor + 1 < states.size());
                    if (!undo_can_redo(h)) continue;
                    undo_redo(h);
                    cursor++;
                }
                ASSERT_EQ(live, states[cursor]) << ring << " " << steps << " op " << op;
            }
        }
    }
}

TEST(Undo, reflected_texts_come_back_after_the_live_text_is_freed) {
    History hist;
    const FxTypes& fx = fx_types();
    FxRecord r = {};
    std::string* text = new std::string("hero");
    r.name = text->c_str();
    undo_set_label(hist.h, String{"rename", 6});
    undo_begin_value(hist.h, at(&r), &fx.record, &r);
    r.name = "villain";
    delete text;  // the text the before state had is gone
    EXPECT_EQ(undo_end_value(hist.h), 1);
    undo_undo(hist.h);
    EXPECT_STREQ(r.name, "hero");
    EXPECT_EQ(std::string(hist.h->applied_label.value, hist.h->applied_label.len), "rename");
    EXPECT_EQ(hist.h->applied_target.ptr, &r);
    undo_redo(hist.h);
    EXPECT_STREQ(r.name, "villain");
}

TEST(Undo, values_found_through_a_container_survive_moves_and_removals) {
    History hist;
    Store s;
    s.put_u32(1, 10, 100);
    s.put_u32(1, 11, 110);
    // Element values.
    UndoTarget targets[2] = {s.target(1, 10), s.target(1, 11)};
    u32 current[2] = {100, 110};
    undo_begin_elements(hist.h, targets, 2, current, 4);
    s.put_u32(1, 10, 101);
    undo_end_elements(hist.h);
    EXPECT_EQ(hist.h->count, 1u);
    undo_undo(hist.h);
    EXPECT_EQ(s.u32_at(1, 10), 100u);
    undo_redo(hist.h);
    EXPECT_EQ(s.u32_at(1, 10), 101u);
    u32 again[2] = {101, 110};
    undo_begin_elements(hist.h, targets, 2, again, 4);
    undo_end_elements(hist.h);  // nothing changed
    EXPECT_EQ(hist.h->count, 1u);

    // Captured values: one removed, one changed, one added in between.
    undo_capture_begin(hist.h);
    undo_capture_add(hist.h, s.target(1, 10), 4);
    undo_capture_add(hist.h, s.target(1, 11), 4);
    undo_capture_add(hist.h, s.target(1, 12), 4);
    EXPECT_EQ(undo_capture_changed(hist.h), 0);
    s.values.erase({1, 10});
    s.put_u32(1, 11, 111);
    s.put_u32(1, 12, 120);
    EXPECT_EQ(undo_capture_changed(hist.h), 1);
    undo_capture_end(hist.h);
    ASSERT_EQ(hist.h->count, 2u);
    undo_undo(hist.h);
    EXPECT_EQ(s.u32_at(1, 10), 101u);  // set again
    EXPECT_EQ(s.u32_at(1, 11), 110u);
    EXPECT_EQ(s.values.count({1, 12}), 0u);  // did not exist before
    undo_redo(hist.h);
    EXPECT_EQ(s.values.count({1, 10}), 0u);  // removed again
    EXPECT_EQ(s.u32_at(1, 12), 120u);

    // Custom steps set through the target's operations.
    u32 b = 5, a = 6;
    EXPECT_EQ(undo_record_custom(hist.h, s.target(2, 0), String{"c", 1}, &b, 4, &a, 4), 1);
    EXPECT_EQ(undo_record_custom(hist.h, s.target(2, 0), String{}, &b, 0, &a, 4), 0);
    undo_undo(hist.h);
    EXPECT_EQ(s.u32_at(2, 0), 5u);
    undo_redo(hist.h);
    EXPECT_EQ(s.u32_at(2, 0), 6u);
}

TEST(Undo, selections_restore_up_to_their_capacity) {
    u64 selection[2] = {};
    u32 count = 0;
    History hist(0, 0, selection, &count, 2);
    u64 before[3] = {7, 8, 9}, after[1] = {4};
    undo_record_selection(hist.h, before, 3, before, 3);  // unchanged: nothing
    EXPECT_EQ(hist.h->count, 0u);
    undo_record_selection(hist.h, before, 3, after, 1);
    undo_undo(hist.h);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(selection[0], 7u);
    EXPECT_EQ(selection[1], 8u);
    undo_redo(hist.h);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(selection[0], 4u);
}

TEST(Undo, a_history_on_its_own_arena_cleans_up) {
    UndoHistory* h = undo_history_create(nullptr);
    FxPair p = {1, 0};
    undo_begin_value(h, at(&p), &fx_types().pair, &p);
    p.id = 2;
    EXPECT_EQ(undo_end_value(h), 1);
    undo_undo(h);
    EXPECT_EQ(p.id, 1u);
    undo_history_destroy(h);
}

}  // namespace
