// Coding of one ghost's state words against the receiver's baselines: presence delta, change-mask
// deltas against the predicted mask, then each changed word raw or as a coded prediction error.
#include "engine/netcode/internal/net_flat_decode.h"
#include "engine/netcode/net_codes.h"
#include "engine/netcode/net_ghost.h"

// The slots of one half: 0 presence delta, 1.. change words, then one per state word.
static NetCodeClass* const* net_ghost_slots(NetCodeClass* const* codes, const NetGhostType* t, u32 half) {
    return codes ? codes + half * (t->value_count + t->mask_words + 1) : nullptr;
}

static inline const NetCodeClass* net_slot(NetCodeClass* const* slots, u32 i) {
    return slots ? slots[i] : nullptr;
}

static inline u32 net_presence_bit(const NetGhostType* t, u32 j) {
    return 1u << (t->value_component[j] % 32);
}

void net_ghost_change_mask(const NetGhostType* t, u32 filter, const NetBaselineWeights* b, u32 presence, u32* out) {
    const u32 mask_words = t->mask_words;
    // Built in locals (stores through `out` could alias the type's fields); up to 32 fields, the
    // usual case, in one register.
    u32 word0 = 0, acc[NET_MAX_MASK_WORDS];
    for (u32 k = 0; mask_words > 1 && k < mask_words; k++) acc[k] = 0;
    const u32 *s0 = b->state0, *s1 = b->state1;
    if (s0 && s1) {
        const u32 first_value = t->first_value, value_count = t->value_count;
        const u16* const value_field = t->value_field;
        const u8* const value_component = t->value_component;
        const u32 m = presence & (first_value ? s0[0] & s1[0] : t->all_components);
        for (u32 j = first_value; j < value_count; j++) {
            if (!((m >> (value_component[j] % 32)) & 1) || s0[j] == s1[j]) continue;
            const u32 f = value_field[j];
            if (mask_words == 1)
                word0 |= 1u << f;
            else
                acc[f / 32] |= 1u << (f % 32);
        }
    }
    if (mask_words == 1) {
        out[0] = word0 & t->field_masks[filter][0];
        return;
    }
    for (u32 k = 0; k < mask_words; k++) out[k] = acc[k] & t->field_masks[filter][k];
}

// The components whose words are extrapolated: those present in all three baselines and now.
static u32 net_extrapolated(const NetGhostType* t, const NetBaselineWeights* b, u32 now, u32 before) {
    if (!b->use_weights || !b->state0 || !b->state1 || !b->state2) return 0;
    return now & before & (t->first_value ? b->state2[0] & b->state1[0] : t->all_components);
}

void net_ghost_encode(const NetGhostType* t, u32 filter, const u32* words, const NetBaselineWeights* b, BitWriter* w,
                      u32* scratch) {
    u32 half = b->state0 ? 0 : 1;
    NetCodeClass* const* slots = net_ghost_slots(t->value_codes, t, half);
    u32 now = t->first_value ? words[0] : t->all_components;
    u32 before = !b->state0 ? 0 : t->first_value ? b->state0[0] : t->all_components;
    u32 extrapolate = net_extrapolated(t, b, now, before);
    if (t->first_value) net_write_delta(w, net_slot(slots, 0), now, before);
    u32* change = scratch;
    u32* predicted = scratch + NET_MAX_MASK_WORDS;
    for (u32 k = 0; k < t->mask_words; k++) change[k] = 0;
    for (u32 j = t->first_value; j < t->value_count; j++) {
        u32 bit = net_presence_bit(t, j);
        u32 base = (before & bit) ? b->state0[j] : 0;
        if ((now & bit) && words[j] != base) change[t->value_field[j] / 32] |= 1u << (t->value_field[j] % 32);
    }
    for (u32 k = 0; k < t->mask_words; k++) change[k] &= t->field_masks[filter][k];
    net_ghost_change_mask(t, filter, b, now, predicted);
    for (u32 k = 0; k < t->mask_words; k++) net_write_delta(w, net_slot(slots, 1 + k), change[k], predicted[k]);
    u32 word_slot = t->mask_words + 1;
    for (u32 j = t->first_value; j < t->value_count; j++) {
        u32 f = t->value_field[j];
        if (!(change[f / 32] & (1u << (f % 32)))) continue;
        u32 bit = net_presence_bit(t, j);
        u32 base = (before & bit) ? b->state0[j] : 0;
        if (t->value_class[j]) {
            u32 differs = words[j] != base;
            bit_writer_write_u32_fast(w, differs, 1);
            if (differs) bit_writer_write_u32_fast(w, words[j], 32);
            continue;
        }
        u32 p = (extrapolate & bit) ? net_extrapolate(b->state0[j], b->state1[j], b->state2[j], b->weight0, b->weight1)
                                    : base;
        net_write_delta(w, net_slot(slots, word_slot + j), words[j], p);
    }
}

// The type's runs of words of one field and class (worked out at registration) take the place of
// the presence tests, the per-word code lookups and the mask words' loops, and no read can pass
// the end; the words come out as the general loop gives them.
u32 net_ghost_decode_flat(const NetGhostType* t, u32 filter, const NetBaselineWeights* b, const u8* data, u32 size,
                          u32 start, u32* out, u32* change, u32* end) {
    if (!net_flat_fits(t, b->state0 != nullptr, size, start)) return 0;
    const u32 field_mask = t->field_masks[filter][0];
    const u32 predicted = net_flat_predicted(t, b->state0, b->state1, field_mask);
    change[NET_MAX_MASK_WORDS] = predicted;
    *end = (u32)net_flat_record(t, field_mask, predicted, b, data, start, out, &change[0]);
    return 1;
}

// The reader and the type's fields are copied to locals: `out` is a u32 array that the compiler
// must otherwise assume may alias them, reloading every one after each word stored.
u32 net_ghost_decode(const NetGhostType* t, u32 filter, const NetBaselineWeights* b, BitReader* reader, u32* out,
                     u32* change) {
    u32 end = 0;
    if (!reader->overrun &&
        net_ghost_decode_flat(t, filter, b, reader->data, reader->size, reader->consumed, out, change, &end)) {
        // Where the buffered reader would stand (8 bytes remain at the end's byte, so one wide load).
        bit_reader_init_at(reader, reader->data, reader->size, end);
        return 1;
    }
    BitReader rd = *reader;
    BitReader* r = &rd;
    const u32 half = b->state0 ? 0 : 1;
    NetCodeClass* const* slots = net_ghost_slots(t->value_codes, t, half);
    const u32* const s0 = b->state0;
    const u32 first_value = t->first_value, value_count = t->value_count, mask_words = t->mask_words;
    const u32 all = t->all_components;
    const u16* const value_field = t->value_field;
    const u8* const value_class = t->value_class;
    const u8* const value_component = t->value_component;
    u32 before = !s0 ? 0 : first_value ? s0[0] : all;
    u32 now = all;
    if (first_value) {
        now = net_value_read_delta(r, net_slot(slots, 0), s0 ? s0[0] : 0) & all;
        out[0] = now;
    }
    const u32 extrapolate = net_extrapolated(t, b, now, before);
    u32* predicted = change + NET_MAX_MASK_WORDS;
    net_ghost_change_mask(t, filter, b, now, predicted);
    u32 mask[NET_MAX_MASK_WORDS];
    for (u32 k = 0; k < mask_words; k++) {
        mask[k] = net_value_read_delta(r, net_slot(slots, 1 + k), predicted[k]) & t->field_masks[filter][k];
        change[k] = mask[k];
    }
    const u32 word_slot = mask_words + 1;
    const i32 weight0 = b->weight0, weight1 = b->weight1;
    for (u32 j = first_value; j < value_count; j++) {
        const u32 bit = 1u << (value_component[j] % 32);
        if (!(now & bit)) {
            out[j] = 0;
            continue;
        }
        const u32 base = (before & bit) ? s0[j] : 0;
        const u32 f = value_field[j];
        if (!(mask[f / 32] & (1u << (f % 32)))) {
            out[j] = base;
        } else if (value_class[j]) {
            out[j] = bit_reader_read_u32(r, 1) ? bit_reader_read_u32(r, 32) : base;
        } else {
            const u32 p =
                (extrapolate & bit) ? net_extrapolate(s0[j], b->state1[j], b->state2[j], weight0, weight1) : base;
            out[j] = net_value_read_delta(r, net_slot(slots, word_slot + j), p);
        }
    }
    *reader = rd;
    return rd.overrun ? 0 : 1;
}
