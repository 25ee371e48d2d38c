// The H.264 slice header reader over headers written field by field: each case ends its header
// with a sentinel code, so a reader that reads one element too many or too few is caught.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "engine/video/video_h264.h"
#include "engine/video/video_test_bits.h"
#include "support/test_arena.h"

namespace {

// Checks the slice header reader against headers that a small writer here produces. A case adjusts
// one set of SPS, PPS and slice values; slice_payload turns them into a NAL unit, SliceStore
// passes the same SPS and PPS through the avcC parser, and slice_read reads the unit against that
// store. Both sides must get the same parameter sets, because these decide which fields exist and
// how wide they are. The value below ends every header and must be the next code read after a
// successful parse.
const u32 k_slice_sentinel = 0x2BAD;

// The defaults describe a P slice of a non-IDR reference picture, so a case sets only what it is
// about. Some fields are written only when another allows it: l0 and l1, both one less than the
// count, need override_counts, and mmcos needs adaptive.
struct VtSlice {
    u32 nal_type = 1, ref_idc = 2;
    u32 first_mb = 0, slice_type = 5, pps_id = 0, frame_num = 3;
    u32 field_pic = 0, bottom = 0, idr_pic_id = 0, poc_lsb = 6;
    i32 delta_bottom = 0, delta0 = 0, delta1 = 0;
    u32 redundant = 0;
    bool override_counts = false;
    u32 l0 = 0, l1 = 0;
    std::vector<u32> mods_l0, mods_l1;  // idc values (an argument follows each but 3); empty = flag 0
    bool mods_l1_flag = false;
    std::vector<std::array<u32, 3>> mmcos;  // op, first, second; terminated by 0
    bool adaptive = false;
    u32 no_output = 0, long_term = 0;
};

u32 slice_kind_of(u32 t) {
    return t >= 5 ? t - 5 : t;
}

// Writes the list as given and adds no end code, so the caller must finish it with 3. For {0, 2,
// 3} the output is flag 1, then the codes 0 1 2 1 3, where each 1 is an argument.
void slice_write_mods(VtBits* w, const std::vector<u32>& mods) {
    w->bit(!mods.empty());
    if (mods.empty()) return;
    for (u32 idc : mods) {
        w->ue(idc);
        if (idc != 3) w->ue(1);
    }
}

// Emits the fields in the order of the H.264 syntax, each under the condition the standard gives
// it. It does not validate: a case may ask for a header the reader must refuse. A condition that
// differs from the reader's shifts all later bits and shows up as a lost sentinel.
std::vector<u8> slice_payload(const VtSlice& s, const VtSps& sps, const VtPps& pps) {
    VtBits w;
    u32 kind = slice_kind_of(s.slice_type);
    w.ue(s.first_mb);
    w.ue(s.slice_type);
    w.ue(s.pps_id);
    if (sps.separate_colour_plane) w.put(2, 2);  // colour_plane_id
    // Fixed width taken from the SPS: a log2_max_frame_num_minus4 of 0 means 4 bits, so frame_num
    // must stay below 16 there.
    w.put(s.frame_num, sps.log2_max_frame_num_minus4 + 4);
    if (!sps.frame_mbs_only) {
        w.bit(s.field_pic);
        if (s.field_pic) w.bit(s.bottom);
    }
    // Only an IDR unit, type 5, carries this id.
    if (s.nal_type == 5) w.ue(s.idr_pic_id);
    if (sps.poc_type == 0) {
        w.put(s.poc_lsb, sps.log2_max_poc_lsb_minus4 + 4);
        // A field picture has no second field to give a delta for, so the value is left out even
        // when the PPS flag is set.
        if (pps.bottom_field_poc && !s.field_pic) w.se(s.delta_bottom);
    }
    if (sps.poc_type == 1 && !sps.delta_pic_order_always_zero) {
        w.se(s.delta0);
        if (pps.bottom_field_poc && !s.field_pic) w.se(s.delta1);
    }
    if (pps.redundant_pic_cnt) w.ue(s.redundant);
    // This is direct_spatial_mv_pred_flag, which only B slices have.
    if (kind == 1) w.bit(1);
    if (kind == 0 || kind == 1 || kind == 3) {
        w.bit(s.override_counts);
        if (s.override_counts) {
            w.ue(s.l0);
            if (kind == 1) w.ue(s.l1);
        }
    }
    if (kind != 2 && kind != 4) {
        slice_write_mods(&w, s.mods_l0);
        if (kind == 1) slice_write_mods(&w, s.mods_l1);
    }
    // The weight table carries no length of its own: it has one entry per active reference, so the
    // counts in force here must be those the reader ends up with, from the override or else from
    // the PPS.
    u32 l0 = s.override_counts ? s.l0 : pps.l0_default_minus1, l1 = s.override_counts ? s.l1 : pps.l1_default_minus1;
    // Only mode 1 of weighted_bipred sends a table; in mode 2 the decoder derives the weights
    // itself.
    if ((pps.weighted_pred && (kind == 0 || kind == 3)) || (pps.weighted_bipred == 1 && kind == 1)) {
        bool chroma = sps.chroma_format_idc != 0 && !sps.separate_colour_plane;  // ChromaArrayType != 0
        // The luma denominator comes first, and the chroma one follows only when chroma is coded
        // with the slice.
        w.ue(5);
        if (chroma) w.ue(4);
        for (u32 list = 0; list < (kind == 1 ? 2u : 1u); list++) {
            // The counts are stored less one, hence the <=: an l0 of 3 writes four entries.
            for (u32 i = 0; i <= (list ? l1 : l0); i++) {
                w.bit(1);
                w.se(-3);
                w.se(2);
                if (!chroma) continue;
                // Odd entries carry chroma weights and even ones do not, so a table of two or more
                // entries takes the reader through both paths. The four values are a weight and an
                // offset for each chroma component.
                w.bit(i & 1);
                if (i & 1)
                    for (u32 k = 0; k < 4; k++) w.se(k);
            }
        }
    }
    // A nal_ref_idc of 0 marks a picture that is not used for reference, so it has no marking
    // syntax at all.
    if (s.ref_idc) {
        if (s.nal_type == 5) {
            w.bit(s.no_output);
            w.bit(s.long_term);
        } else {
            w.bit(s.adaptive);
            if (s.adaptive) {
                for (const std::array<u32, 3>& m : s.mmcos) {
                    w.ue(m[0]);
                    // Operations 1 to 4 write the first argument, 3 and 6 the second. So 3 takes
                    // both, while 5 and unknown numbers take none: {6, 5, 6} writes just 6 and 6.
                    if (m[0] == 1 || m[0] == 2 || m[0] == 3 || m[0] == 4) w.ue(m[1]);
                    if (m[0] == 3 || m[0] == 6) w.ue(m[2]);
                }
                // Ends the operations, so mmcos itself must not contain a 0.
                w.ue(0);
            }
        }
    }
    // As an Exp-Golomb code this takes 27 bits, 13 of them leading zeros, so a reader that is off
    // by even a bit gets another value.
    w.ue(k_slice_sentinel);
    w.trailing();
    // The type and ref_idc that steered the conditions above go into the NAL header, where
    // slice_read finds them again.
    return w.nal(s.ref_idc, s.nal_type);
}

// Holds the parameter sets together with the arena they were parsed into, so it must outlive every
// read that uses params. The constructor uses EXPECT because gtest's fatal assertions cannot
// return from a constructor; a failed parse is recorded and the test goes on.
struct SliceStore {
    TestArena arena;
    H264ParamSets params;
    SliceStore(const VtSps& sps, const VtPps& pps) {
        std::vector<u8> rec = vt_avcc({vt_sps_payload(sps)}, {vt_pps_payload(pps)});
        EXPECT_TRUE(h264_parse_avcc(&params, rec.data(), rec.size(), arena.get()));
    }
};

// Reads the header; true when it parsed and the sentinel follows it exactly.
bool slice_read(const std::vector<u8>& nal, const H264ParamSets* params, H264SliceHeader* h, bool* sentinel) {
    H264BitReader r;
    h264_bits_init(&r, nal.data(), (u32)nal.size());
    H264NalHeader n;
    // Must come before the slice header: it moves the reader past the header byte and yields the
    // type and ref_idc that the next call depends on.
    h264_read_nal_header(&r, &n);
    bool ok = h264_read_slice_header(h, &n, params, &r);
    *sentinel = ok && h264_read_ue(&r) == k_slice_sentinel;
    return ok;
}

}  // namespace

TEST(VideoH264Slice, header_cases_read_exactly_their_syntax) {
    struct Case {
        const char* name;
        void (*setup)(VtSps*, VtPps*, VtSlice*);
        bool ok;
        // Runs for refused headers as well, so it may look only at fields that the reader has set
        // by the time it gives up.
        void (*check)(const H264SliceHeader&);
    };
    const Case cases[] = {
        {"P slice keeps the PPS default counts",
         [](VtSps*, VtPps* p, VtSlice*) {
             // Neither count is overridden, so both come from the PPS, the second one too,
             // although a P slice has no second list.
             p->l0_default_minus1 = 2;
             p->l1_default_minus1 = 1;
         },
         true,
         [](const H264SliceHeader& h) {
             EXPECT_EQ(h.num_ref_idx_l0_active_minus1, 2u);
             EXPECT_EQ(h.num_ref_idx_l1_active_minus1, 1u);
             EXPECT_EQ(h.frame_num, 3u);
             EXPECT_EQ(h.pic_order_cnt_lsb, 6u);
         }},
        {"B slice with override reads both counts",
         [](VtSps*, VtPps*, VtSlice* s) {
             s->slice_type = 6;
             s->override_counts = true;
             s->l0 = 3;
             s->l1 = 2;
         },
         true,
         [](const H264SliceHeader& h) {
             EXPECT_EQ(h.num_ref_idx_l0_active_minus1, 3u);
             EXPECT_EQ(h.num_ref_idx_l1_active_minus1, 2u);
         }},
        {"I slice reads no list modification or weights",
         [](VtSps*, VtPps* p, VtSlice* s) {
             s->slice_type = 7;
             // Weighting is switched on to show that the slice kind, not the PPS flag alone,
             // decides whether a table is read.
             p->weighted_pred = 1;
         },
         true, [](const H264SliceHeader& h) { EXPECT_EQ(h.slice_type, 7u); }},
        {"SI slice likewise",
         [](VtSps*, VtPps* p, VtSlice* s) {
             s->slice_type = 4;
             p->weighted_pred = 1;
         },
         true, [](const H264SliceHeader&) {}},
        {"64 list modifications then 3",
         [](VtSps*, VtPps*, VtSlice* s) {
             s->mods_l0.assign(64, 0);
             s->mods_l0.push_back(3);
         },
         true, [](const H264SliceHeader&) {}},
        {"a 65th list modification refuses",
         [](VtSps*, VtPps*, VtSlice* s) {
             // The limit counts modifications, not the closing 3, which was already the 65th code
             // in the case before.
             s->mods_l0.assign(65, 1);
             s->mods_l0.push_back(3);
         },
         false, [](const H264SliceHeader&) {}},
        {"B slice modifies both lists",
         [](VtSps*, VtPps*, VtSlice* s) {
             s->slice_type = 1;
             s->mods_l0 = {0, 2, 3};
             s->mods_l1 = {1, 3};
         },
         true, [](const H264SliceHeader&) {}},
        {"16 marking operations then 0",
         [](VtSps*, VtPps*, VtSlice* s) {
             s->adaptive = true;
             // The operations cycle through 1 to 6. Index 2 is {3, 2, 3} and keeps both arguments;
             // index 4 is operation 5, whose arguments are never written and read as 0; index 5 is
             // {6, 5, 6}, of which only the second is written.
             for (u32 i = 0; i < 16; i++) s->mmcos.push_back({1 + i % 6, i, i + 1});
         },
         true,
         [](const H264SliceHeader& h) {
             EXPECT_EQ(h.mmco_count, 16u);
             EXPECT_EQ(h.mmco_overflow, 0u);
             EXPECT_EQ(h.mmco[2].operation, 3u);
             EXPECT_EQ(h.mmco[2].value1, 2u);
             EXPECT_EQ(h.mmco[2].value2, 3u);
             EXPECT_EQ(h.mmco[4].operation, 5u);
             EXPECT_EQ(h.mmco[4].value1, 0u);
             EXPECT_EQ(h.mmco[5].operation, 6u);
             EXPECT_EQ(h.mmco[5].value1, 0u);
             EXPECT_EQ(h.mmco[5].value2, 6u);
             EXPECT_EQ(h.mmco5, 1u);
         }},
        {"a 17th marking operation overflows and refuses",
         [](VtSps*, VtPps*, VtSlice* s) {
             s->adaptive = true;
             // One more than the list holds: the count stays at 16 and the overflow flag tells why
             // the header was refused.
             for (u32 i = 0; i < 17; i++) s->mmcos.push_back({1, i, 0});
         },
         false,
         [](const H264SliceHeader& h) {
             EXPECT_EQ(h.mmco_count, 16u);
             EXPECT_EQ(h.mmco_overflow, 1u);
         }},
        {"an operation above 6 is listed with nothing more read",
         [](VtSps*, VtPps*, VtSlice* s) {
             s->adaptive = true;
             s->mmcos.push_back({9, 0, 0});
         },
         true, [](const H264SliceHeader& h) { EXPECT_EQ(h.mmco[0].operation, 9u); }},
        {"a non-reference slice reads no marking",
         [](VtSps*, VtPps*, VtSlice* s) {
             s->ref_idc = 0;
             // Left on purpose-built values, the operations flag would be written for a reference
             // slice; with ref_idc 0 the writer skips it and the reader must report 0.
             s->adaptive = true;
         },
         true,
         [](const H264SliceHeader& h) {
             EXPECT_EQ(h.adaptive_ref_pic_marking_mode_flag, 0u);
             EXPECT_EQ(h.mmco_count, 0u);
         }},
        {"IDR reads idr_pic_id and its two flags",
         [](VtSps*, VtPps*, VtSlice* s) {
             s->nal_type = 5;
             s->slice_type = 7;
             s->idr_pic_id = 9;
             s->no_output = 1;
             s->long_term = 1;
         },
         true,
         [](const H264SliceHeader& h) {
             EXPECT_EQ(h.idr_pic_id, 9u);
             EXPECT_EQ(h.no_output_of_prior_pics_flag, 1u);
             EXPECT_EQ(h.long_term_reference_flag, 1u);
         }},
        {"frames only: no field flags", [](VtSps*, VtPps*, VtSlice*) {}, true,
         [](const H264SliceHeader& h) { EXPECT_EQ(h.field_pic_flag, 0u); }},
        {"field pictures allowed, a frame: no bottom flag",
         [](VtSps* sp, VtPps* p, VtSlice* s) {
             sp->frame_mbs_only = 0;
             p->bottom_field_poc = 1;
             s->delta_bottom = -3;
         },
         true,
         [](const H264SliceHeader& h) {
             EXPECT_EQ(h.field_pic_flag, 0u);
             EXPECT_EQ(h.delta_pic_order_cnt_bottom, -3);
         }},
        {"a bottom field",
         [](VtSps* sp, VtPps* p, VtSlice* s) {
             sp->frame_mbs_only = 0;
             p->bottom_field_poc = 1;
             s->field_pic = 1;
             s->bottom = 1;
         },
         true,
         [](const H264SliceHeader& h) {
             EXPECT_EQ(h.field_pic_flag, 1u);
             EXPECT_EQ(h.bottom_field_flag, 1u);
         }},
        {"poc type 1 reads its two deltas",
         [](VtSps* sp, VtPps* p, VtSlice* s) {
             sp->poc_type = 1;
             sp->offset_for_ref_frame = {2, 2};
             // The second delta is sent only for a frame and only with this flag; without it
             // delta1 would not be written.
             p->bottom_field_poc = 1;
             s->delta0 = -7;
             s->delta1 = 5;
         },
         true,
         [](const H264SliceHeader& h) {
             EXPECT_EQ(h.delta_pic_order_cnt[0], -7);
             EXPECT_EQ(h.delta_pic_order_cnt[1], 5);
         }},
        {"poc type 2 reads no order count", [](VtSps* sp, VtPps*, VtSlice*) { sp->poc_type = 2; }, true,
         [](const H264SliceHeader& h) { EXPECT_EQ(h.pic_order_cnt_lsb, 0u); }},
        {"redundant_pic_cnt",
         [](VtSps*, VtPps* p, VtSlice* s) {
             p->redundant_pic_cnt = 1;
             s->redundant = 4;
         },
         true, [](const H264SliceHeader& h) { EXPECT_EQ(h.redundant_pic_cnt, 4u); }},
        {"weighted P slice skips its table",
         [](VtSps*, VtPps* p, VtSlice* s) {
             p->weighted_pred = 1;
             s->override_counts = true;
             s->l0 = 3;
         },
         true, [](const H264SliceHeader&) {}},
        {"weighted bipred B slice skips both lists",
         [](VtSps*, VtPps* p, VtSlice* s) {
             p->weighted_bipred = 1;
             s->slice_type = 1;
             s->override_counts = true;
             // Unequal counts, two entries and then three, so using one list's count for both
             // would miss the sentinel.
             s->l0 = 1;
             s->l1 = 2;
         },
         true, [](const H264SliceHeader&) {}},
        {"a PPS id that is not stored refuses", [](VtSps*, VtPps*, VtSlice* s) { s->pps_id = 4; }, false,
         [](const H264SliceHeader&) {}},
        // Colour planes coded apart: colour_plane_id comes before frame_num, and the weights are
        // luma's alone (ChromaArrayType 0).
        {"separate colour planes read colour_plane_id first",
         [](VtSps* sp, VtPps*, VtSlice* s) {
             sp->profile_idc = 244;
             // The separate plane flag exists in an SPS only for chroma format 3, and the format
             // itself is coded only for certain profiles, 244 among them.
             sp->chroma_format_idc = 3;
             sp->separate_colour_plane = 1;
             s->frame_num = 3;
         },
         true, [](const H264SliceHeader& h) { EXPECT_EQ(h.frame_num, 3u); }},
        {"separate colour planes weigh luma only",
         [](VtSps* sp, VtPps* p, VtSlice* s) {
             sp->profile_idc = 244;
             sp->chroma_format_idc = 3;
             sp->separate_colour_plane = 1;
             p->weighted_pred = 1;
             s->override_counts = true;
             // Three entries of flag, weight and offset; a reader that expected chroma flags here
             // would lose its place.
             s->l0 = 2;
         },
         true, [](const H264SliceHeader&) {}},
        {"monochrome weighs luma only",
         [](VtSps* sp, VtPps* p, VtSlice* s) {
             sp->profile_idc = 100;
             sp->chroma_format_idc = 0;
             p->weighted_pred = 1;
             s->override_counts = true;
             s->l0 = 2;
         },
         true, [](const H264SliceHeader&) {}},
    };
    for (const Case& c : cases) {
        VtSps sps;
        VtPps pps;
        VtSlice slice;
        // Must run before the store and the payload are built, since both are made from these
        // values.
        c.setup(&sps, &pps, &slice);
        SliceStore store(sps, pps);
        H264SliceHeader h;
        bool sentinel = false;
        EXPECT_EQ(slice_read(slice_payload(slice, sps, pps), &store.params, &h, &sentinel), c.ok) << c.name;
        // A refused header stops somewhere in the middle, so its sentinel means nothing.
        if (c.ok) {
            EXPECT_TRUE(sentinel) << c.name;
        }
        c.check(h);
    }
}

TEST(VideoH264Slice, a_pps_naming_a_missing_or_failed_sps_refuses_and_types_compare_mod_5) {
    VtSps sps;
    VtPps pps;
    // Only the writer uses this PPS, and a slice header does not contain sps_id; the PPS that is
    // looked up comes from the record below.
    pps.sps_id = 3;  // stored PPS, no SPS 3
    SliceStore store(sps, VtPps{});
    std::vector<u8> rec = vt_avcc({vt_sps_payload(sps)}, {vt_pps_payload(VtPps{}), vt_pps_payload([] {
                                                              VtPps p;
                                                              p.id = 1;
                                                              p.sps_id = 3;
                                                              return p;
                                                          }())});
    H264ParamSets ps;
    // The record itself parses although PPS 1 names an absent SPS; the refusal comes only when a
    // slice uses that PPS.
    ASSERT_TRUE(h264_parse_avcc(&ps, rec.data(), rec.size(), store.arena.get()));
    VtSlice s;
    s.pps_id = 1;
    H264SliceHeader h;
    bool sentinel;
    EXPECT_FALSE(slice_read(slice_payload(s, sps, pps), &ps, &h, &sentinel));
    // With no store at all the reader refuses instead of reading through the null pointer.
    EXPECT_FALSE(slice_read(slice_payload(VtSlice{}, sps, VtPps{}), nullptr, &h, &sentinel));
    // A header cut short fails.
    std::vector<u8> nal = slice_payload(VtSlice{}, sps, VtPps{});
    // Keeps the NAL header and one more byte. The codes for 0, 5 and 0 are 1, 00110 and 1, seven
    // bits, which leaves one bit for a frame_num of at least four.
    nal.resize(2);
    EXPECT_FALSE(slice_read(nal, &store.params, &h, &sentinel));

    // Types five apart are the same kind, in either argument order; 1 and 5 are B and P and so
    // differ.
    EXPECT_TRUE(h264_same_slice_type(0, 5));
    EXPECT_TRUE(h264_same_slice_type(7, 2));
    EXPECT_FALSE(h264_same_slice_type(1, 5));
}
