// The command packet: its header (acknowledgements, input tick, epoch), bit sets of 64 or 128 bits,
// view records, and each owned ghost's input history against the newer input.
#include <string.h>

#include "engine/ecs/ecs_table.h"
#include "engine/netcode/net_block.h"
#include "engine/netcode/net_client.h"
#include "engine/netcode/net_lag.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

// Writes and reads the client's command packet and keeps the input rings it is built from.
// Sampling packs each owned ghost's input component into a ring slot chosen by tick; the packet
// writer samples once more, then writes the header, the view records when lag compensation is on,
// and one length-prefixed input history per ghost. Tick 0 stands for no tick throughout. Each read
// function must mirror its writer field by field, since the stream carries no field markers, and
// the readers refuse bad data by setting the reader's overrun flag.
#define NET_INPUT_TICK_CODE 8u  // the global code slot of the input tick distance

// ---- Bit sets ----

static u32 bit_of(const u64* words, u32 i) {
    return (u32)(words[i / 64] >> (i % 64)) & 1;
}

// Bits from `at` on that equal `value`, up to `end`.
static u32 run_length(const u64* words, u32 at, u32 end, u32 value) {
    // Gives 0 when the bit at `at` already differs, which is how a set with bit 0 clear gets its
    // empty first run.
    u32 n = 0;
    while (at + n < end && bit_of(words, at + n) == value) n++;
    return n;
}

// Prices the set as alternating run lengths, ones first, and sends the runs only if they beat the
// raw words; a leading bit tells which form follows. Example: one word with only its low 8 bits
// set has runs 8 and 56, costing 7 + 10 bits plus the flag, against 65 bits raw.
void net_bitset_write(BitWriter* w, const u64* words, u32 count) {
    const u32 total = 64 * count;
    u32 run_bits = 0;
    // Pricing stops as soon as the runs cost as much as the raw words, so a tie goes out raw.
    // Leaving with run_bits below total means that every run was priced.
    for (u32 at = 0, value = 1; at < total && run_bits < total; value ^= 1) {
        u32 n = run_length(words, at, total, value);
        run_bits += net_v1_value_bits(n);
        at += n;
    }
    if (run_bits < total) {
        bit_writer_write(w, 1, 1);
        for (u32 at = 0, value = 1; at < total; value ^= 1) {
            u32 n = run_length(words, at, total, value);
            net_write_v1(w, n);
            at += n;
        }
        return;
    }
    bit_writer_write(w, 0, 1);
    for (u32 i = 0; i < count; i++) bit_writer_write(w, words[i], 64);
}

void net_bitset_read(BitReader* r, u64* words, u32 count) {
    const u32 total = 64 * count;
    // The run form only sets bits, so the words have to start at zero.
    memset(words, 0, 8ull * count);
    if (!bit_reader_read_u32(r, 1)) {
        for (u32 i = 0; i < count; i++) words[i] = bit_reader_read(r, 64);
        return;
    }
    u32 at = 0;
    for (u32 value = 1, first = 1; at < total && !r->overrun; value ^= 1, first = 0) {
        // The bound is tested as n against total - at, because at + n could wrap: at 60 with n
        // 0xFFFFFFFF would come out as 59. An empty later run would not move `at` forward, and no
        // writer produces one.
        u32 n = net_value_read_v1(r);
        // Only the first run may be empty, and the runs end exactly at the set's last bit.
        if ((n == 0 && !first) || n > total - at) {
            r->overrun = 1;
            break;
        }
        for (u32 i = at; value && i < at + n; i++) words[i / 64] |= 1ull << (i % 64);
        at += n;
    }
    // A refused set comes out empty, so no half-read runs pass for real bits.
    if (r->overrun) memset(words, 0, 8ull * count);
}

// ---- Header ----

void net_client_header_write(BitWriter* w, const NetCommandHeader* h) {
    bit_writer_write(w, h->input_tick, 32);
    bit_writer_write(w, h->epoch, 8);
    bit_writer_write(w, h->final, 1);
    bit_writer_write(w, h->has_snapshot, 1);
    if (h->has_snapshot) {
        // The snapshot tick goes out relative to the input tick, which is short when the two are
        // close: 1000 against 990 is zigzag 20, 8 bits instead of 32. Without an input tick there
        // is nothing to measure from, so the full tick is sent. The reader makes the same choice
        // from input_tick, which therefore has to come first.
        if (h->input_tick)
            net_write_v1(w, zigzag32((i32)(h->input_tick - h->snapshot_tick)));
        else
            bit_writer_write(w, h->snapshot_tick, 32);
        net_bitset_write(w, h->receipts, 2);
    }
    bit_writer_write(w, h->has_blocks, 1);
    if (h->has_blocks) bit_writer_write(w, h->blocks & 0xFFFF, 16);
    bit_writer_write(w, h->has_field, 1);
    if (h->has_field) {
        bit_writer_write(w, h->field.sequence, 32);
        net_bitset_write(w, &h->field.mask, 1);
        // The count is capped before it is written, so the number sent matches the requests that
        // follow and fits the reader's list.
        u32 n = h->field.request_count < NET_FIELD_REQUESTS_MAX ? h->field.request_count : NET_FIELD_REQUESTS_MAX;
        net_write_v1(w, n);
        for (u32 i = 0; i < n; i++) net_write_v1(w, h->field.requests[i]);
    }
}

u32 net_client_header_read(BitReader* r, NetCommandHeader* h) {
    // Optional parts that the packet leaves out read as zero.
    memset(h, 0, sizeof(*h));
    h->input_tick = bit_reader_read_u32(r, 32);
    h->epoch = (u8)bit_reader_read_u32(r, 8);
    h->final = (u8)bit_reader_read_u32(r, 1);
    h->has_snapshot = (u8)bit_reader_read_u32(r, 1);
    if (h->has_snapshot) {
        if (h->input_tick)
            h->snapshot_tick = h->input_tick - (u32)unzigzag32(net_value_read_v1(r));
        else
            h->snapshot_tick = bit_reader_read_u32(r, 32);
        // Tick 0 means that no snapshot was acknowledged, which contradicts has_snapshot, so such
        // a header is refused.
        if (h->snapshot_tick == 0) r->overrun = 1;
        net_bitset_read(r, h->receipts, 2);
    }
    h->has_blocks = (u8)bit_reader_read_u32(r, 1);
    if (h->has_blocks) h->blocks = bit_reader_read_u32(r, 16);
    h->has_field = bit_reader_read_u32(r, 1);
    if (h->has_field) {
        h->field.sequence = bit_reader_read_u32(r, 32);
        net_bitset_read(r, &h->field.mask, 1);
        u32 n = net_value_read_v1(r);
        // A writer sends at most 16; more would be stored past the list, so the packet is refused.
        if (n > NET_FIELD_REQUESTS_MAX) {
            r->overrun = 1;
        } else {
            h->field.request_count = n;
            for (u32 i = 0; i < n; i++) h->field.requests[i] = net_value_read_v1(r);
        }
    }
    // On 0 the header may be partly filled and must not be used.
    return !r->overrun;
}

// ---- Input words and histories ----

static const NetCodeClass* input_code(const NetGhostType* type, u32 i) {
    return type->input_codes ? type->input_codes[i] : nullptr;
}

// A raw word is sent whole behind a change bit instead of as a numeric difference, and
// inputs_capture treats it as a one-time event. A type without word classes has no raw words.
static u32 input_word_raw(const NetGhostType* type, u32 i) {
    const u8* classes = type->desc.input->word_class;
    return classes && classes[i] != 0;
}

void net_input_words_write(BitWriter* w, const NetGhostType* type, const u32* words, const u32* baseline) {
    const u32 n = type->desc.input->word_count;
    for (u32 i = 0; i < n; i++) {
        // Without a baseline the words are coded against zero, as the newest input of a history
        // is.
        u32 b = baseline ? baseline[i] : 0;
        if (input_word_raw(type, i)) {
            bit_writer_write(w, words[i] != b, 1);
            if (words[i] != b) bit_writer_write(w, words[i], 32);
        } else {
            // The difference sent is baseline minus word: 100 and 97 give 3, sent as zigzag 6, and
            // the reader takes 3 from 100 again. It wraps in 32 bits, so any pair of words
            // survives the trip.
            net_write_delta(w, input_code(type, i), words[i], b);
        }
    }
}

void net_input_words_read(BitReader* r, const NetGhostType* type, u32* words, const u32* baseline) {
    const u32 n = type->desc.input->word_count;
    for (u32 i = 0; i < n; i++) {
        u32 b = baseline ? baseline[i] : 0;
        if (input_word_raw(type, i)) {
            words[i] = bit_reader_read_u32(r, 1) ? bit_reader_read_u32(r, 32) : b;
        } else {
            words[i] = net_value_read_delta(r, input_code(type, i), b);
        }
    }
}

// Finds the input for a tick, or the newest older one when that tick is not in the ring. The
// result points into the caller's ring and is not a copy, so it changes when that slot is stored
// again.
const u32* net_input_ring_find(const u32* ticks, const u32* words, u32 n, u32 tick, u32* out_tick) {
    u32 slot = tick % NET_INPUT_RING;
    // The slot alone proves nothing, since ticks a full ring apart share it: in a ring of 64, tick
    // 130 and tick 66 both use slot 2.
    const u32 exact = tick && ticks[slot] == tick;
    i32 best = exact ? (i32)slot : -1;
    for (u32 k = 0; !exact && k < NET_INPUT_RING; k++) {
        // Empty slots hold tick 0. Slots at or after the wanted tick are skipped, so a later input
        // never stands in for an earlier one.
        if (!ticks[k] || net_tick_distance(tick, ticks[k]) <= 0) continue;
        if (best < 0 || net_tick_distance(ticks[k], ticks[best]) > 0) best = (i32)k;
    }
    if (best < 0) return nullptr;
    if (out_tick) *out_tick = ticks[best];
    return words + (u64)best * n;
}

// Writes up to count inputs, newest first, each older one coded against its newer neighbour.
// Returns how many were written; 0 means that nothing went into the stream, and the caller then
// leaves the ghost out.
u32 net_input_stream_write(BitWriter* w, const NetCodes* codes, const NetGhostType* type, const u32* ticks,
                           const u32* words, u32 tick, u32 count) {
    const u32 n = type->desc.input->word_count;
    const u32* found_words[NET_HISTORY_MAX];
    u32 found_ticks[NET_HISTORY_MAX];
    u32 found = 0;
    if (count > NET_HISTORY_MAX) count = NET_HISTORY_MAX;
    // Each search starts one tick before the last find, so ticks without a sample are stepped over
    // and the found ticks strictly descend. That keeps each gap at 1 or more, as the gap code
    // below requires.
    for (u32 at = tick; found < count; at = net_tick_sub(found_ticks[found - 1], 1)) {
        const u32* input = net_input_ring_find(ticks, words, n, at, &found_ticks[found]);
        // The newest must be less than 64 ticks old; older ones follow it wherever they lie.
        if (!input || (found == 0 && net_tick_distance(tick, found_ticks[0]) >= (i32)NET_INPUT_RING)) break;
        found_words[found++] = input;
    }
    if (!found) return 0;
    // At least one input exists here, so the count goes out less one and 5 bits cover 1 to 32.
    bit_writer_write(w, found - 1, 5);
    net_write_value(w, codes->global_slots[NET_INPUT_TICK_CODE], (u32)net_tick_distance(tick, found_ticks[0]));
    net_input_words_write(w, type, found_words[0], nullptr);
    for (u32 i = 1; i < found; i++) {
        const u32* newer = found_words[i - 1];
        const u32* older = found_words[i];
        u32 gap = (u32)net_tick_distance(found_ticks[i - 1], found_ticks[i]);
        // Gaps 1 to 3 take two bits as 0 to 2; the value 3 announces a longer gap sent as v1 of
        // gap - 4. Gap 6 is written as 3, then 2.
        if (gap <= 3) {
            bit_writer_write(w, gap - 1, 2);
        } else {
            bit_writer_write(w, 3, 2);
            net_write_v1(w, gap - 4);
        }
        // Held input often repeats from tick to tick, and a repeat costs this one bit instead of a
        // code per word.
        u32 changed = memcmp(newer, older, 4ull * n) != 0;
        bit_writer_write(w, changed, 1);
        if (changed) net_input_words_write(w, type, older, newer);
    }
    return found;
}

// Rebuilds the history newest first. The count comes straight from 5 bits, so ticks must have room
// for 32 entries and words for 32 times the type's word count. When it returns 0 the arrays may be
// partly filled and are to be ignored.
u32 net_input_stream_read(BitReader* r, const NetCodes* codes, const NetGhostType* type, u32 tick, u32* ticks,
                          u32* words) {
    const u32 n = type->desc.input->word_count;
    u32 count = bit_reader_read_u32(r, 5) + 1;
    u32 age = net_value_read(r, codes->global_slots[NET_INPUT_TICK_CODE]);
    ticks[0] = net_tick_sub(tick, age);
    net_input_words_read(r, type, words, nullptr);
    for (u32 i = 1; i < count && !r->overrun; i++) {
        u32 g = bit_reader_read_u32(r, 2);
        // Added in 64 bits, because a v1 value near the 32-bit limit plus 4 would wrap to a tiny
        // gap and slip past the check below.
        u64 gap = g < 3 ? g + 1 : (u64)net_value_read_v1(r) + 4;
        if (gap > 0x7FFFFFFF) r->overrun = 1;  // no writer steps back half the tick cycle
        ticks[i] = net_tick_sub(ticks[i - 1], (u32)gap);
        u32* newer = words + (u64)(i - 1) * n;
        u32* out = words + (u64)i * n;
        if (bit_reader_read_u32(r, 1))
            net_input_words_read(r, type, out, newer);
        else
            memcpy(out, newer, 4ull * n);
    }
    return r->overrun || tick == 0 ? 0 : count;
}

// ---- The packet ----

// Packs each owned ghost's input component into its ring at tick. Relative words (pointer motion)
// are consumed: the component's relative words go back to 0 and the ring keeps their running
// totals; raw words that were set are cleared in the component once captured, so a press counts
// once. Re-sampling a tick that prediction already simulated with other words marks it for
// rollback (the oldest such tick is kept).
static void inputs_capture(NetcodeClient* c, u32 tick) {
    if (!c->world) return;
    u32 words[NET_INPUT_WORDS_MAX];
    for (u32 i = 0; i < c->owned_count; i++) {
        NetClientOwned* o = &c->owned[i];
        const NetGhostType* type = &c->types[o->type];
        const NetComponentDesc* d = type->desc.input;
        // The word arrays on the stack hold NET_INPUT_WORDS_MAX entries, so a larger component is
        // skipped.
        if (!o->entity || !type->input_id || d->word_count > NET_INPUT_WORDS_MAX) continue;
        void* component = ecs_get(c->world, o->entity, type->input_id);
        if (!component) continue;
        if (d->pack)
            d->pack(c, component, words, d);
        else
            memcpy(words, component, 4ull * d->word_count);
        const u32 slot = tick % NET_INPUT_RING;
        // Points at what the slot holds before this sample, which both the raw word rule and the
        // rollback test compare with.
        const u32* held = o->words + (u64)slot * d->word_count;
        // A later frame inside the same input tick samples it again: a raw word an earlier sample
        // of the tick took (and cleared) stays the tick's until a new one is set.
        const u32 again = o->ticks[slot] == tick;
        u32 cleared = 0;
        u32 clean[NET_INPUT_WORDS_MAX];
        for (u32 k = 0; k < d->word_count; k++) {
            clean[k] = words[k];
            u32 relative = d->word_relative && d->word_relative[k];
            u32 raw = input_word_raw(type, k);
            if ((relative || raw) && words[k])
                clean[k] = 0, cleared = 1;
            else if (raw && again)
                words[k] = held[k];
            // Example: with a total of 100, a motion of 5 stores 105; a second sample of the same
            // tick with motion 2 stores 107. Nothing is counted twice, because the component went
            // back to 0 in between.
            if (relative) words[k] = o->sums[k] += words[k];
        }
        // This has to come before the store below, since held points into the ring that the store
        // is given. With a mark at 120, a changed tick 118 moves it to 118, while 121 leaves it
        // alone.
        if (c->predicted_tick && net_tick_distance(tick, c->predicted_tick) <= 0 &&
            (o->ticks[slot] != tick || memcmp(held, words, 4ull * d->word_count) != 0) &&
            (!c->rollback_mark || net_tick_distance(c->rollback_mark, tick) > 0))
            c->rollback_mark = tick;
        net_client_input_store(c, o, tick, words);
        // When nothing was consumed the component is left untouched; otherwise it is written back
        // with only the consumed words at 0.
        if (!cleared) continue;
        if (d->unpack)
            d->unpack(c, clean, component);
        else
            memcpy(component, clean, 4ull * d->word_count);
    }
}

void net_client_inputs_sample(NetcodeClient* c, u32 tick) {
    if (tick) inputs_capture(c, tick);
}

// Puts the last sent tick's input, or the newest one before it, back into each owned ghost's
// component. Components without any stored input keep their contents.
void net_client_inputs_replay(NetcodeClient* c) {
    const u32 tick = c->last_input_tick;
    if (!tick || !c->world) return;
    for (u32 i = 0; i < c->owned_count; i++) {
        const NetClientOwned* o = &c->owned[i];
        const NetGhostType* type = &c->types[o->type];
        const NetComponentDesc* d = type->desc.input;
        if (!o->entity || !type->input_id) continue;
        const u32* found = net_input_ring_find(o->ticks, o->words, d->word_count, tick, nullptr);
        void* component = found ? ecs_get(c->world, o->entity, type->input_id) : nullptr;
        if (!component) continue;
        u32 words[NET_INPUT_WORDS_MAX];
        // The ring holds running totals for relative words, not the motion of one tick; restoring
        // a total would apply all past motion at once, so these words go back as 0.
        for (u32 k = 0; k < d->word_count && k < NET_INPUT_WORDS_MAX; k++)
            words[k] = d->word_relative && d->word_relative[k] ? 0 : found[k];
        if (d->unpack)
            d->unpack(c, words, component);
        else
            memcpy(component, words, 4ull * d->word_count);
        ecs_modified(c->world, o->entity, type->input_id);
    }
}

// Builds one packet into buffer and returns its bytes. 0 means either that this input tick already
// had its packet or that the packet did not fit.
u32 net_command_packet_write(NetcodeClient* c, u8* buffer, u32 capacity) {
    f32 fraction = c->time.predicted_frac;
    const u32 T = net_time_input_tick(&c->time);
    // Set when the predicted fraction lies within 0.05 of a tick boundary: 0.97 gives 1, 0.5 gives
    // 0.
    const u32 final = T != 0 && (fraction < 0.05f || fraction > 0.95f);
    if (T) {
        if (c->lag_compensated) {
            NetLagViewRecord* v = &c->views[T % NET_INPUT_RING];
            // The fraction is stored in 16 bits: 0.5 becomes 32768, and 1.0 is held at 65535
            // instead of wrapping to 0. The test is written as !(f > 0) so that a NaN also ends up
            // as 0.
            f32 f = c->time.interp_frac * 65536.0f;
            u32 fixed = !(f > 0) ? 0 : f >= 65535.0f ? 65535 : (u32)f;
            *v = {T, c->newest_snapshot_tick, c->time.interp_tick, fixed, 0};
        }
        // Sampling comes before the early return, so further frames in the same tick still reach
        // the ring. Their input travels in a later packet whose history reaches back to this tick.
        // Without an input tick the return is not taken and each call writes a packet.
        inputs_capture(c, T);
        if (T == c->last_input_tick) return 0;
    }
    // net_client_inputs_replay restores from this tick; storing 0 here makes it do nothing.
    c->last_input_tick = T;
    BitWriter w;
    bit_writer_init(&w, buffer, capacity);
    bit_writer_write(&w, NET_MESSAGE_COMMAND, 8);
    NetCommandHeader h = {};
    h.input_tick = T;
    h.epoch = c->epoch;
    h.final = (u8) final;
    h.has_snapshot = c->acked_tick != 0;
    h.snapshot_tick = c->acked_tick;
    h.receipts[0] = c->acked_window[0];
    h.receipts[1] = c->acked_window[1];
    h.has_blocks = c->blocks_finished != 0;
    h.blocks = c->blocks_finished;
    h.has_field = c->field_acks.sequence != 0;
    if (h.has_field) {
        h.field = c->field_acks;
        // Only the list is emptied: the sequence stays, so later packets repeat the
        // acknowledgement without the requests.
        c->field_acks.request_count = 0;  // the requests go out once
    }
    net_client_header_write(&w, &h);
    if (T) {
        if (c->lag_compensated) net_lag_views_write(&w, c->views, T, h.snapshot_tick, c->history_count, c->view_mode);
        Arena* scratch = temp_arena_get(nullptr);
        TempScope scope = temp_scope_begin(scratch);
        u32 room = capacity + 16;
        // Two buffers are needed because lengths come before contents: a history's bit count
        // precedes it, and the number of entries precedes them all but is known only once ghosts
        // without input have dropped out.
        u8* one = (u8*)arena_push(scratch, room, 16, 0);
        u8* all = (u8*)arena_push(scratch, room, 16, 0);
        BitWriter entries;
        bit_writer_init(&entries, all, room);
        u32 count = 0;
        for (u32 i = 0; i < c->owned_count; i++) {
            const NetClientOwned* o = &c->owned[i];
            BitWriter history;
            bit_writer_init(&history, one, room);
            if (!net_input_stream_write(&history, &c->codes, &c->types[o->type], o->ticks, o->words, T,
                                        c->history_count))
                continue;
            u32 bits = bit_writer_bits(&history);
            if (!bit_writer_flush(&history)) {
                entries.overflow = 1;
                break;
            }
            net_write_v1(&entries, o->id);
            // The spawn tick goes out relative to T, so recent ghosts cost little: T 500 and spawn
            // tick 480 give zigzag 40, which is 10 bits.
            net_write_v1(&entries, zigzag32(net_tick_distance(T, o->spawn_tick)));
            // The length is in bits, as the histories are packed without byte alignment; with it a
            // reader can step over a history without decoding it.
            net_write_v1(&entries, bits);
            net_bits_copy(&entries, one, bits);
            count++;
        }
        u32 entry_bits = bit_writer_bits(&entries);
        u32 entries_ok = bit_writer_flush(&entries) != 0 || entry_bits == 0;
        // The count is written even when it is 0, so a packet with an input tick has the same
        // layout whether or not any ghost has input.
        net_write_v1(&w, count);
        if (entries_ok)
            net_bits_copy(&w, all, entry_bits);
        else
            w.overflow = 1;
        temp_scope_end(scope);
    }
    u32 bytes = bit_writer_flush(&w);
    if (!bytes) {
        QV_LOG_ERROR("netcode", "netcode: the command packet does not fit in % bytes (% owned ghosts)", capacity,
                     c->owned_count);
        return 0;
    }
    return bytes;
}
