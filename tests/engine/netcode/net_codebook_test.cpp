// Codebooks: counters per lane and half, the cook to .qvt text and to a blob, building codes from
// the blob and from bare keys and lengths, and the refusals that fall back to v1.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/netcode/net_codes.h"
#include "engine/netcode/net_ghost.h"
#include "lib/data/qvtext.h"
#include "lib/lane_test_util.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "net_test_types.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

namespace {

// Codes the shared registry's mover states and a message field with a recording NetCodes, in both
// halves, so that the cook has held-out data for each class it accepts.
void book_record(NetCodes* codes, const NetGhostType* types) {
    u8 buf[4096];
    u32 scratch[30];
    for (u32 half = 0; half < 2; half++) {
        // The half picks the table that the following writes count into. Filling just one would
        // leave the cook without held-out data.
        codes->half = half;
        for (u32 i = 0; i < 200; i++) {
            BitWriter w;
            bit_writer_init(&w, buf, sizeof buf);
            // Word 0 differs from its baseline by 0, 1 or 2 in turn (i = 4 gives 1001), word 2
            // always by 1, and the rest not at all. Such repetitive differences give the cook a
            // skewed distribution to shorten.
            u32 base[7] = {1000, 2000, 3000, 0, 0, 0, 65535}, now[7] = {1000 + i % 3, 2000, 3001, 0, 0, 0, 65535};
            NetBaselineWeights b = {base, nullptr, nullptr, 0, 0, 0};
            net_ghost_encode(&types[0], 0, now, &b, &w, scratch);
            // One 1 and 24 zeros per pass make 200 ones and 4,800 zeros in each half, so global
            // slot 0 is skewed enough to earn a code of its own.
            for (u32 k = 0; k < 25; k++) net_write_value(&w, codes->global_slots[0], k == 0);
        }
    }
}

// The recorded shared registry cooked to text, then to a blob.
struct BookCooked {
    // Declared first and therefore destroyed last. The blob is allocated from this arena, so it
    // stays valid for as long as the BookCooked does.
    TestArena arena;
    std::string text;
    NetCodebookAsset* blob = nullptr;
    u32 size = 0;
    BookCooked() {
        NetCodes rec;
        net_codes_init(&rec, &net_test::k_registry, nullptr, 0, 1, arena.get());
        // The types are built over the recording codes, which is how the ghost encodes in
        // book_record reach the counters.
        net_test::Types types(arena.get(), &rec);
        book_record(&rec, types.types);
        StringBuilder sb = sb_create(1 << 16, arena.get());
        TestLogCapture log;
        EXPECT_EQ(net_codes_cook(&rec, &sb, arena.arena), 1u);
        EXPECT_NE(log.last().find("netcode: codebook of "), std::string::npos) << log.last();
        text.assign(sb_cstr(&sb), sb_len(&sb));
        blob = (NetCodebookAsset*)qvtext_cook_blob(String{text.data(), (u32)text.size()}, &net_codebook_asset_type,
                                                   &size, arena.get());
        net_codes_free(&rec, arena.get());
    }
};

}  // namespace

// Each lane counts into its own tables, one per half, so no two lanes write the same counter. A
// symbol's index is (lane * 2 + half) * 360 + symbol.
TEST(NetCodebook, counters_sit_at_lane_half_and_symbol_on_1_and_4_lanes) {
    for (u32 lanes : {1u, 4u}) {
        TestArena arena;
        NetCodes codes = {};
        lane_test::run_lanes(lanes, [&](u32) {
            // Only the main thread initialises the shared codes, and the sync holds the other
            // lanes back until that is done. No lane count is passed in, yet codes.lanes must come
            // out as the number of running lanes.
            if (is_main_thread()) net_codes_init(&codes, &net_test::k_registry, nullptr, 0, 1, arena.get());
            LANE_SYNC();
            u32 lane = tctx_current()->lane;
            u8 buf[64];
            BitWriter w;
            bit_writer_init(&w, buf, sizeof buf);
            // The value depends on the lane, so a count that landed in another lane's table would
            // show. Lane 2 writes 7 in half 0, which is counter (2 * 2 + 0) * 360 + 7 = 1447.
            net_write_value(&w, codes.global_slots[3], 5 + lane);
            net_write_value(&w, codes.global_slots[3], 400);
            LANE_SYNC();
        });
        ASSERT_EQ(codes.lanes, lanes);
        const NetCodeClass* cls = codes.global_slots[3];
        ASSERT_NE(cls, nullptr);
        EXPECT_EQ(cls->encode, nullptr) << "recording without a codebook codes v1";
        for (u32 lane = 0; lane < lanes; lane++) {
            EXPECT_EQ(cls->counts[(lane * 2 + 0) * 360 + 5 + lane], 1u) << lane;
            // Values too large for a symbol of their own are counted under an escape symbol. For
            // lane 1 the 400 lands at 2 * 360 + 352 = 1072.
            EXPECT_EQ(cls->counts[(lane * 2 + 0) * 360 + 352], 1u) << "400 is class 8's escape, lane " << lane;
        }
        EXPECT_EQ(codes.class_count, net_types_list_classes(&net_test::k_registry, nullptr));
        net_codes_free(&codes, arena.get());
        EXPECT_EQ(codes.class_records, nullptr);
    }
}

TEST(NetCodebook, listed_classes_are_ascending_and_skip_raw_words) {
    // The first call passes null and only returns the count, which sizes the vector that the
    // second call fills.
    std::vector<u32> keys(net_types_list_classes(&net_test::k_registry, nullptr));
    net_types_list_classes(&net_test::k_registry, keys.data());
    // The strict comparison also rules out duplicate keys.
    for (size_t i = 1; i < keys.size(); i++) EXPECT_LT(keys[i - 1], keys[i]);
    // Player: presence + 7 + raw flag = 9 words, 1 change word: 11 slots per half; the flag's slot
    // (g = 1 + 1 + 8 = 10) is never listed, nor the mover's unused presence slot 0.
    auto has = [&](u32 key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); };
    EXPECT_TRUE(has(net_code_key(NET_CODE_KIND_STATE, 1, 0)));
    EXPECT_FALSE(has(net_code_key(NET_CODE_KIND_STATE, 1, 10)));
    // Slot 21 is 11 + 10, the raw flag again in the second half. Slot 20 is 11 + 9, a coded word
    // there, and so it is listed.
    EXPECT_FALSE(has(net_code_key(NET_CODE_KIND_STATE, 1, 21)));
    EXPECT_TRUE(has(net_code_key(NET_CODE_KIND_STATE, 1, 20)));
    EXPECT_FALSE(has(net_code_key(NET_CODE_KIND_STATE, 0, 0)));
    EXPECT_TRUE(has(net_code_key(NET_CODE_KIND_INPUT, 1, 1)));
    EXPECT_FALSE(has(net_code_key(NET_CODE_KIND_INPUT, 0, 0)));
    // The sum is 56. It pins the exact number of listed classes, so a change to the shared
    // registry's types has to be matched here.
    EXPECT_EQ(keys.size(), 9u + 2 * 8 + 2 * 9 + 11 + 2);
}

// Follows one codebook from recording to text, blob and working codes, then rebuilds the codes
// from keys and lengths alone, and last compares a ghost coded with the codebook against the same
// ghost in v1.
TEST(NetCodebook, cook_to_text_to_blob_and_back_into_codes) {
    BookCooked book;
    ASSERT_NE(book.text.find("type NetCodebookAsset"), std::string::npos) << book.text.substr(0, 200);
    ASSERT_NE(book.blob, nullptr) << book.text.substr(0, 400);
    EXPECT_EQ(book.blob->header.version, 23u);
    EXPECT_EQ(book.blob->symbols, 360u);
    // This hash ties the blob to the registry it was recorded with. net_codes_init refuses a blob
    // whose hash differs, as the other_types case below shows.
    EXPECT_EQ(book.blob->types_hash, netcode_schema_hash(&net_test::k_registry));
    NetCodes codes;
    TestLogCapture log;
    net_codes_init(&codes, &net_test::k_registry, book.blob, book.size, 0, book.arena.get());
    // A refusal writes a log line and falls back to v1 without failing, so an empty log is the
    // evidence that the codebook was accepted.
    EXPECT_TRUE(log.lines.empty()) << log.last();
    ASSERT_GT(codes.book_count, 0u);
    EXPECT_NE(codes.codebook_hash, 0u);
    // An accepted codebook changes the overall hash. With v1 codes it equals types_hash, which the
    // refusal test checks.
    EXPECT_NE(net_codes_hash(&codes), codes.types_hash);
    ASSERT_NE(codes.global_slots[0], nullptr);
    EXPECT_NE(codes.global_slots[0]->encode, nullptr) << "the skewed field got a code";

    // The same keys and lengths given bare build the same codes.
    NetCodes bare;
    ASSERT_EQ(net_codes_init_classes(&bare, &net_test::k_registry, codes.book_keys, codes.book_count, codes.book_lens,
                                     book.arena.get()),
              1u);
    EXPECT_EQ(bare.codebook_hash, codes.codebook_hash);

    // Ghosts coded with the codebook decode alike and take fewer bits than v1.
    net_test::Types types(book.arena.get(), &codes);
    // Built without codes, these types write v1 and give the size to beat.
    net_test::Types plain(book.arena.get());
    // Words 0 and 2 each differ by 1, differences that book_record has counted, so the trained
    // codes should be short for them.
    u32 base[7] = {1000, 2000, 3000, 0, 0, 0, 65535}, now[7] = {1001, 2000, 3001, 0, 0, 0, 65535};
    NetBaselineWeights b = {base, nullptr, nullptr, 0, 0, 0};
    u8 buf[256], buf_v1[256];
    u32 scratch[30], out[7], change[30];
    BitWriter w, w1;
    bit_writer_init(&w, buf, sizeof buf);
    bit_writer_init(&w1, buf_v1, sizeof buf_v1);
    net_ghost_encode(&types.types[0], 0, now, &b, &w, scratch);
    net_ghost_encode(&plain.types[0], 0, now, &b, &w1, scratch);
    EXPECT_LT(bit_writer_bits(&w), bit_writer_bits(&w1));
    BitReader r;
    bit_reader_init(&r, buf, bit_writer_flush(&w));
    // Decoding needs the same codes and the same baseline as the encoding, since the bits hold the
    // state relative to the baseline.
    ASSERT_EQ(net_ghost_decode(&types.types[0], 0, &b, &r, out, change), 1u);
    EXPECT_EQ(memcmp(out, now, sizeof now), 0);
    net_codes_free(&bare, book.arena.get());
    net_codes_free(&codes, book.arena.get());
}

// Each case damages one place in a good blob. The refused codes must then look exactly as if no
// codebook had been given, and one log line must name the reason.
TEST(NetCodebook, refused_codebooks_log_the_reason_and_code_v1) {
    BookCooked book;
    ASSERT_NE(book.blob, nullptr);
    std::vector<u8> good((u8*)book.blob, (u8*)book.blob + book.size);
    // Byte offsets into the cooked blob. They and the literal offsets in the cases depend on the
    // layout of NetCodebookAsset, so a change to that struct has to be carried over here. Setting
    // byte 64 to 1, for example, turns 360 symbols (0x168) into 257 (0x101).
    const u32 lens_at = 88, keys_at = 72;
    struct Case {
        const char* name;
        void (*corrupt)(std::vector<u8>* blob);
        // Null means that any refusal will do. The general prefix of the log line is checked in
        // every case.
        const char* reason;
    } cases[] = {
        {"other_types", [](std::vector<u8>* b) { (*b)[56] ^= 1; },
         "recorded with other netcode types (record it again)"},
        {"other_symbols", [](std::vector<u8>* b) { (*b)[64] = 1; }, "made for another symbol set"},
        {"not_a_codebook", [](std::vector<u8>* b) { (*b)[16] ^= 1; }, "not a NetCodebookAsset"},
        {"zero_length", [](std::vector<u8>* b) { (*b)[b->size() - 1] = 0; }, "a class's code is not complete"},
        {"keys_out_of_order",
         [](std::vector<u8>* b) {
             u32 key = net_code_key(NET_CODE_KIND_FIELD, 0, 0);
             memcpy(b->data() + 104, &key, 4);
         },
         nullptr},
        {"lens_outside_the_blob", [](std::vector<u8>* b) { (*b)[lens_at] = 0x7F; }, nullptr},
        {"keys_counted_past_the_end", [](std::vector<u8>* b) { (*b)[keys_at + 6] = 0x7F; }, nullptr},
    };
    for (const Case& c : cases) {
        // Every case starts from a fresh copy, so an earlier case's damage cannot cause the
        // refusal.
        std::vector<u8> bad = good;
        c.corrupt(&bad);
        NetCodes codes;
        TestLogCapture log;
        net_codes_init(&codes, &net_test::k_registry, (const NetCodebookAsset*)bad.data(), bad.size(), 0,
                       book.arena.get());
        ASSERT_EQ(log.lines.size(), 1u) << c.name;
        EXPECT_EQ(log.lines[0].level, 3) << c.name;
        // rfind with position 0 matches only at the start, so the line has to begin with this
        // prefix.
        EXPECT_EQ(log.last().rfind("netcode: the codebook is not used, v1 codes instead: ", 0), 0u) << log.last();
        if (c.reason) {
            EXPECT_NE(log.last().find(c.reason), std::string::npos) << c.name << ": " << log.last();
        }
        EXPECT_EQ(codes.codebook_hash, 0u) << c.name;
        EXPECT_EQ(codes.book_count, 0u) << c.name;
        EXPECT_EQ(net_codes_hash(&codes), codes.types_hash) << c.name;
        net_codes_free(&codes, book.arena.get());
    }
    NetCodes codes;
    TestLogCapture log;
    // 40 bytes end before the types hash at byte 56, so the size has to be checked before the
    // root's fields are read.
    net_codes_init(&codes, &net_test::k_registry, book.blob, 40, 0, book.arena.get());
    EXPECT_NE(log.last().find("not a NetCodebookAsset"), std::string::npos) << "a blob shorter than its root";
    net_codes_free(&codes, book.arena.get());
}

// net_codes_init_classes returns 0 for classes it cannot use, where net_codes_init falls back to
// v1. The second part checks that cooking fails with a different message when recording was off
// and when it was on but counted nothing.
TEST(NetCodebook, bare_classes_are_checked_and_the_cook_needs_a_recording) {
    TestArena arena;
    // Two rows of 360 lengths, because one case passes two keys and each key takes a row.
    std::vector<u8> lens(2 * 360, 9);
    for (u32 s = 0; s < 360; s++) lens[s] = lens[360 + s] = s < 152 ? 8 : 9;  // 152 x 2^-8 + 208 x 2^-9 = 1
    struct Case {
        u32 keys[2];
        u32 count;
        const char* reason;
    } cases[] = {
        {{net_code_key(1, 0, 8)}, 1, nullptr},
        {{net_code_key(1, 0, 9)}, 1, "a class these types do not code"},
        {{net_code_key(3, 0, 10), net_code_key(1, 0, 1)}, 2, "its classes are not ascending"},
        {{net_code_key(2, 2, 0)}, 1, "a class these types do not code"},
        {{net_code_key(5, 0, 0)}, 1, "a class these types do not code"},
    };
    for (const Case& c : cases) {
        NetCodes codes;
        TestLogCapture log;
        u32 ok = net_codes_init_classes(&codes, &net_test::k_registry, c.keys, c.count, lens.data(), arena.get());
        EXPECT_EQ(ok, c.reason ? 0u : 1u) << c.keys[0];
        if (c.reason) {
            EXPECT_EQ(log.last(), std::string("netcode: codes that cannot code these types: ") + c.reason);
            // A refusal has already released everything, so only the accepted case calls
            // net_codes_free.
            EXPECT_EQ(codes.type_slots, nullptr) << "refused codes are freed";
        } else {
            EXPECT_NE(codes.global_slots[8]->encode, nullptr);
            net_codes_free(&codes, arena.get());
        }
    }
    NetCodes v1;
    net_codes_init(&v1, &net_test::k_registry, nullptr, 0, 0, arena.get());
    StringBuilder sb = sb_create(256, arena.get());
    TestLogCapture log;
    EXPECT_EQ(net_codes_cook(&v1, &sb, arena.arena), 0u);
    EXPECT_EQ(log.last(), "netcode: no codebook was recorded (NetcodeServerDesc.codebook_record)");
    // A failed cook leaves the builder empty, so no partial text can be taken for a codebook.
    EXPECT_EQ(sb_len(&sb), 0u);
    net_codes_free(&v1, arena.get());
    NetCodes idle;
    net_codes_init(&idle, &net_test::k_registry, nullptr, 0, 1, arena.get());
    EXPECT_EQ(net_codes_cook(&idle, &sb, arena.arena), 0u);
    EXPECT_EQ(log.last(), "netcode: the codebook recorder counted nothing");
    net_codes_free(&idle, arena.get());
}

// A registry of many coded words records many classes: the cook trains three codes for each, and
// the scratch of every training goes back before the next (they would not fit at once).
TEST(NetCodebook, a_recording_of_many_classes_cooks) {
    // One entry for each of the 300 words. They are static because the static component
    // description below keeps pointers to them.
    static u8 fields[300] = {}, classes[300] = {};
    static const NetComponentDesc wide = {.name = "NetBookWide",
                                          .type_hash = 0x7701,
                                          .size = 4 * 300,
                                          .align = 4,
                                          .word_count = 300,
                                          .field_count = 1,
                                          .word_field = fields,
                                          .word_class = classes,
                                          .layout_hash = 0x7702};
    static NET_GHOST(wide_ghost, .name = "Wide", .components = {&wide}, .component_count = 1);
    static const NetGhostDesc* const descs[1] = {&wide_ghost};
    const NetcodeRegistry registry = {descs, 1, nullptr, 0};
    TestArena arena;
    NetCodes rec;
    net_codes_init(&rec, &registry, nullptr, 0, 1, arena.get());
    // Each word has a slot in both halves of a type's slots, so 300 words already make 600
    // classes, and the change words add more.
    ASSERT_GT(rec.class_count, 600u);
    for (u32 half = 0; half < 2; half++) {
        rec.half = half;
        // Every class gets 40 counts over 3 to 7 symbols, depending on its index. Class 0 counts
        // symbols 0, 1 and 2 for 14, 13 and 13 times. Both halves are filled, so each class has
        // held-out data too.
        for (u32 i = 0; i < rec.class_count; i++)
            for (u32 v = 0; v < 40; v++) net_count_symbol(&rec.class_records[i], v % (3 + i % 5));
    }
    // The text holds 360 lengths for each class that gets a code, more than 216,000 if all do,
    // hence a far larger builder than in the other tests.
    StringBuilder sb = sb_create(1 << 22, arena.get());
    TestLogCapture log;
    EXPECT_EQ(net_codes_cook(&rec, &sb, arena.arena), 1u);
    EXPECT_NE(log.last().find("netcode: codebook of "), std::string::npos) << log.last();
    net_codes_free(&rec, arena.get());
}
