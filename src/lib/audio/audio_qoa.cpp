// The QOA codec: its tables, the frame decoder and encoder, whole-stream calls and the reader.
#include "lib/audio/audio_qoa.h"

#include <math.h>
#include <string.h>

#include "lib/byte_order.h"

namespace {

// Scale factors round((s + 1)^2.75); dequantised values round(sf x m) for the eight multipliers
// (halves away from zero); the quantiser maps a scaled residual -8..8 to the code whose
// multiplier is nearest (ties to the lower code); the reciprocal is ceil(65536 / sf), which makes
// (r x reciprocal + 32768) >> 16 the rounded quotient that the encoder then corrects.
struct QoaTables {
    i32 scale[16];
    i32 reciprocal[16];
    // Indexed by scale factor, then by 3-bit code. Encoder and decoder both read it, so their
    // reconstructed samples match exactly.
    i32 dequant[16][8];
    // The index is the quotient plus 8, so callers must hold the quotient within -8..8.
    u8 quant[17];
};

const f64 k_multipliers[8] = {0.75, -0.75, 2.5, -2.5, 4.5, -4.5, 7.0, -7.0};

QoaTables make_tables() {
    QoaTables t = {};
    for (i32 s = 0; s < 16; s++) {
        // For s = 1, 2^2.75 is about 6.73, so the scale is 7 and the reciprocal is (65536 + 6) / 7
        // = 9363.
        t.scale[s] = (i32)floor(pow((f64)(s + 1), 2.75) + 0.5);
        t.reciprocal[s] = (65536 + t.scale[s] - 1) / t.scale[s];
        for (i32 q = 0; q < 8; q++) {
            f64 v = t.scale[s] * k_multipliers[q];
            // Negative values are rounded on their magnitude: floor(v + 0.5) alone would turn -2.5
            // into -2, while 2.5 becomes 3.
            t.dequant[s][q] = (i32)(v < 0 ? -floor(-v + 0.5) : floor(v + 0.5));
        }
    }
    for (i32 v = -8; v <= 8; v++) {
        u8 best = 0;
        // The strict comparison keeps the earlier code on a tie, so 0, equally far from 0.75 and
        // -0.75, maps to code 0. No code stands for a zero residual.
        for (u8 q = 1; q < 8; q++)
            if (fabs(v - k_multipliers[q]) < fabs(v - k_multipliers[best])) best = q;
        t.quant[v + 8] = best;
    }
    return t;
}

const QoaTables& tables() {
    // Built on the first call. C++ makes the initialisation of a local static thread-safe, and the
    // tables are const from then on.
    static const QoaTables t = make_tables();
    return t;
}

// Weights are fixed point with 13 fraction bits, so 8192 means 1.0. The products and their sum are
// taken in 64 bits because neither factor is limited to 16 bits here.
i64 lms_predict(const AudioQoaLms* lms) {
    i64 sum = 0;
    for (i32 i = 0; i < 4; i++) sum += (i64)lms->history[i] * lms->weights[i];
    return sum >> 13;
}

// Each weight moves by a sixteenth of the residual, in the direction of the sign of its history
// sample; zero counts as positive. A residual of 48 moves each weight by 3. The weights must
// change before the history shifts, since they are judged against the samples that made the
// prediction.
void lms_update(AudioQoaLms* lms, i32 sample, i32 residual) {
    i32 delta = residual >> 4;
    for (i32 i = 0; i < 4; i++) lms->weights[i] += lms->history[i] < 0 ? -delta : delta;
    lms->history[0] = lms->history[1];
    lms->history[1] = lms->history[2];
    lms->history[2] = lms->history[3];
    lms->history[3] = sample;
}

i32 clamp16(i64 v) {
    return v < -32768 ? -32768 : v > 32767 ? 32767 : (i32)v;
}

// Decodes one frame at `bytes` (`left` bytes remain) with the expected channels and rate into
// out (interleaved, room for `room` samples per channel); 0 on failure, else the bytes used.
u32 frame_decode(const u8* bytes, u64 left, u32 channels, u32 rate, AudioQoaLms* lms, i16* out, u32 room,
                 u32* out_samples) {
    // Ensures the 8-byte header and 16 bytes of predictor state per channel are present before
    // either is read; for stereo that is 40 bytes.
    if (left < 8 + 16ull * channels) return 0;
    u32 fchannels = bytes[0];
    u32 frate = (u32)bytes[1] << 16 | (u32)bytes[2] << 8 | bytes[3];
    u32 samples = load_be16(bytes + 4);
    u32 fsize = load_be16(bytes + 6);
    // The lower limit on fsize also keeps the unsigned subtraction below from wrapping, and the
    // channel match keeps the state array within its bounds.
    if (fchannels != channels || frate != rate || fsize < 8 + 16 * channels || fsize > left ||
        samples > AUDIO_QOA_FRAME_SAMPLES || samples > room)
        return 0;
    u32 slices = (fsize - 8 - 16 * channels) / 8;
    // Rounded up, because a partial group still takes a whole slice per channel: 21 samples need 2
    // groups.
    u32 groups = (samples + AUDIO_QOA_SLICE_SAMPLES - 1) / AUDIO_QOA_SLICE_SAMPLES;
    if (slices < channels * groups) return 0;
    AudioQoaLms state[AUDIO_QOA_MAX_CHANNELS];
    const u8* p = bytes + 8;
    for (u32 c = 0; c < channels; c++, p += 16) {
        for (i32 i = 0; i < 4; i++) {
            // The predictor is loaded from the frame itself, so a frame decodes without the one
            // before it. The cast to i16 restores the sign of the stored 16-bit value.
            state[c].history[i] = (i16)load_be16(p + 2 * i);
            state[c].weights[i] = (i16)load_be16(p + 8 + 2 * i);
        }
    }
    const QoaTables& t = tables();
    for (u32 g = 0; g < groups; g++) {
        u32 first = g * AUDIO_QOA_SLICE_SAMPLES;
        // The last group may be short: with 30 samples the second group yields 10, and the rest of
        // its slice is ignored.
        u32 n = samples - first < AUDIO_QOA_SLICE_SAMPLES ? samples - first : AUDIO_QOA_SLICE_SAMPLES;
        for (u32 c = 0; c < channels; c++, p += 8) {
            u64 slice = load_be64(p);
            // The top 4 bits choose the scale factor. Twenty 3-bit codes follow from the high end:
            // j = 0 is shifted by 57 and j = 19 by 0.
            const i32* dq = t.dequant[slice >> 60];
            for (u32 j = 0; j < n; j++) {
                i32 r = dq[(slice >> (57 - 3 * j)) & 7];
                i32 s = clamp16(lms_predict(&state[c]) + r);
                out[(u64)(first + j) * channels + c] = (i16)s;
                // The history takes the clamped sample, while the weights learn from the unclamped
                // residual. The encoder does the same, and any difference here would make the two
                // drift apart.
                lms_update(&state[c], s, r);
            }
        }
    }
    // Every refusal returns above this point, so a failed frame leaves the caller's state
    // untouched.
    memcpy(lms, state, sizeof(AudioQoaLms) * channels);
    *out_samples = samples;
    return 8 + 16 * channels + 8 * channels * groups;
}

u32 header_check(const u8* b, u64 size) {
    // Sixteen bytes cover the file header and the first frame's header. Channels and rate are read
    // from the latter, as the file header holds only the magic and the sample count.
    if (!b || size < 16 || memcmp(b, "qoaf", 4) != 0 || load_be32(b + 4) == 0) return 0;
    u32 channels = b[8];
    u32 rate = (u32)b[9] << 16 | (u32)b[10] << 8 | b[11];
    if (channels < 1 || channels > AUDIO_QOA_MAX_CHANNELS || rate == 0) return 0;
    return AUDIO_QOA_HEADER_SIZE;
}

// Adds v squared to a, sticking at the largest u64 instead of wrapping. A wrapped error would look
// small and could win the scale factor search.
u64 sat_add_sq(u64 a, i64 v) {
    u64 sq = (u64)(v < 0 ? -v : v);
    sq = sq > 0xffffffffull ? ~0ull : sq * sq;
    return a + sq < a ? ~0ull : a + sq;
}

// Encodes one frame of n samples per channel starting at `samples`; returns the bytes written.
u32 frame_encode(const i16* samples, u32 channels, u32 rate, u32 n, AudioQoaLms* lms, u8* out) {
    const QoaTables& t = tables();
    u32 size = audio_qoa_frame_bytes(channels, n);
    out[0] = (u8)channels;
    out[1] = (u8)(rate >> 16);
    out[2] = (u8)(rate >> 8);
    out[3] = (u8)rate;
    store_be16(out + 4, (u16)n);
    // The size fits 16 bits: the largest frame, 8 channels of 5120 samples, takes 8 + 8 x 2064 =
    // 16520 bytes.
    store_be16(out + 6, (u16)size);
    u8* p = out + 8;
    for (u32 c = 0; c < channels; c++, p += 16) {
        for (i32 i = 0; i < 4; i++) {
            store_be16(p + 2 * i, (u16)lms[c].history[i]);
            store_be16(p + 8 + 2 * i, (u16)lms[c].weights[i]);
        }
    }
    i32 prev_best[AUDIO_QOA_MAX_CHANNELS] = {};
    for (u32 first = 0; first < n; first += AUDIO_QOA_SLICE_SAMPLES) {
        u32 len = n - first < AUDIO_QOA_SLICE_SAMPLES ? n - first : AUDIO_QOA_SLICE_SAMPLES;
        for (u32 c = 0; c < channels; c++, p += 8) {
            u64 best_error = ~0ull, best_slice = 0;
            AudioQoaLms best_lms = lms[c];
            i32 best_sf = 0;
            // All 16 scale factors are tried, starting from the channel's last winner: after 5 the
            // order is 5 to 15, then 0 to 4. A good early candidate lets later ones be abandoned
            // sooner, and on equal error the first tried stays.
            for (i32 k = 0; k < 16; k++) {
                i32 sf = (prev_best[c] + k) % 16;
                // Each candidate advances its own copy of the predictor; the channel's state moves
                // on only with the winner.
                AudioQoaLms cand = lms[c];
                u64 slice = (u64)sf << 60, error = 0;
                bool abandoned = false;
                for (u32 j = 0; j < len; j++) {
                    i32 sample = samples[(u64)(first + j) * channels + c];
                    i64 predicted = lms_predict(&cand);
                    i64 residual = sample - predicted;
                    i64 q = (residual * t.reciprocal[sf] + 32768) >> 16;
                    // Corrects the quotient's sign to the residual's. At scale 7 a residual of 3
                    // rounds to 0 and is raised to 1, giving code 0 and a dequantised value of 5.
                    q += (residual > 0) - (residual < 0) - ((q > 0) - (q < 0));
                    if (q < -8) q = -8;
                    if (q > 8) q = 8;
                    u8 code = t.quant[q + 8];
                    i32 dq = t.dequant[sf][code];
                    i32 recon = clamp16(predicted + dq);
                    i64 wsum = 0;
                    for (i32 i = 0; i < 4; i++) wsum += (i64)cand.weights[i] * cand.weights[i];
                    // Large weights add to the error, steering the search away from them, as the
                    // frame header stores weights in 16 bits. The penalty starts once the sum of
                    // squares reaches 2304 x 2^18, which is 24576 squared.
                    i64 penalty = (wsum >> 18) - 2303;
                    if (penalty < 0) penalty = 0;
                    error = sat_add_sq(sat_add_sq(error, (i64)sample - recon), penalty);
                    if (error > best_error) {
                        abandoned = true;
                        break;
                    }
                    // The predictor is fed the reconstructed sample, not the original, because
                    // that is all the decoder will have.
                    lms_update(&cand, recon, dq);
                    slice |= (u64)code << (57 - 3 * j);
                }
                if (!abandoned && error < best_error) {
                    best_error = error;
                    best_slice = slice;
                    best_lms = cand;
                    best_sf = sf;
                }
            }
            prev_best[c] = best_sf;
            lms[c] = best_lms;
            store_be64(p, best_slice);
        }
    }
    return size;
}

void lms_initial(AudioQoaLms* lms, u32 channels) {
    // These weights are -1.0 and 2.0, so the first predictions extend a straight line: after 100
    // and 110 the next is 120.
    for (u32 c = 0; c < channels; c++) lms[c] = {{0, 0, 0, 0}, {0, 0, -(1 << 13), 1 << 14}};
}

}  // namespace

u8* audio_qoa_encode(const i16* samples, u32 frames, u32 channels, u32 sample_rate, Allocator* allocator,
                     u32* out_size) {
    // The rate's upper limit is the largest value the header's 24 bits can hold.
    if (!samples || frames == 0 || sample_rate < 1 || sample_rate > 16777215 || channels < 1 ||
        channels > AUDIO_QOA_MAX_CHANNELS)
        return nullptr;
    u64 f = (frames + (u64)AUDIO_QOA_FRAME_SAMPLES - 1) / AUDIO_QOA_FRAME_SAMPLES;
    u64 s = (frames + (u64)AUDIO_QOA_SLICE_SAMPLES - 1) / AUDIO_QOA_SLICE_SAMPLES;
    // Slices can be counted over the whole stream because a full frame is exactly 256 of them.
    // Mono with 6000 samples has 2 frames and 300 slices: 8 + 16 + 32 + 2400 = 2456 bytes.
    u64 size = 8 + f * 8 + channels * (f * 16 + s * 8);
    if (size > 0xffffffffull) return nullptr;
    u8* out = (u8*)allocator->alloc(allocator->user, size, 16, 1);
    if (!out) return nullptr;
    memcpy(out, "qoaf", 4);
    store_be32(out + 4, frames);
    // The state carries over from frame to frame, and each frame's header records it as it stood
    // at that frame's start.
    AudioQoaLms lms[AUDIO_QOA_MAX_CHANNELS];
    lms_initial(lms, channels);
    u64 pos = 8;
    for (u32 first = 0; first < frames; first += AUDIO_QOA_FRAME_SAMPLES) {
        u32 n = frames - first < AUDIO_QOA_FRAME_SAMPLES ? frames - first : AUDIO_QOA_FRAME_SAMPLES;
        pos += frame_encode(samples + (u64)first * channels, channels, sample_rate, n, lms, out + pos);
    }
    if (out_size) *out_size = (u32)pos;
    return out;
}

i16* audio_qoa_decode(const void* bytes, u64 size, Allocator* allocator, u32* out_frames, u32* out_channels,
                      u32* out_sample_rate) {
    const u8* b = (const u8*)bytes;
    if (!header_check(b, size)) return nullptr;
    u32 total = load_be32(b + 4), channels = b[8];
    u32 rate = (u32)b[9] << 16 | (u32)b[10] << 8 | b[11];
    // Every 20 samples of a channel take at least one 8-byte slice, so the bytes present bound
    // how many samples the stream can hold; the header's total is believed only up to that.
    u64 bound = (size - 8) / (8ull * channels) * AUDIO_QOA_SLICE_SAMPLES;
    u64 want = total < bound ? total : bound;
    // Rounded up to whole frames, so that a full last frame has room even when fewer samples are
    // wanted: 6000 becomes 10240.
    u64 room = (want + AUDIO_QOA_FRAME_SAMPLES - 1) / AUDIO_QOA_FRAME_SAMPLES * AUDIO_QOA_FRAME_SAMPLES;
    i16* out = (i16*)allocator->alloc(allocator->user, room ? room * channels * 2 : 16, 16, 1);
    if (!out) return nullptr;
    AudioQoaLms lms[AUDIO_QOA_MAX_CHANNELS] = {};
    u64 pos = 8, done = 0;
    while (done < want) {
        u32 n = 0;
        u32 used =
            frame_decode(b + pos, size - pos, channels, rate, lms, out + done * channels, (u32)(room - done), &n);
        // A bad frame ends the decode but keeps what came before it. An empty frame would not
        // advance the count, so it ends the loop too.
        if (!used || n == 0) break;
        pos += used;
        done += n;
    }
    if (done > want) done = want;
    if (out_frames) *out_frames = (u32)done;
    if (out_channels) *out_channels = channels;
    if (out_sample_rate) *out_sample_rate = rate;
    return out;
}

u32 audio_qoa_stream_open(AudioQoaStream* stream, const void* bytes, u64 size) {
    *stream = {};
    const u8* b = (const u8*)bytes;
    // The stream was cleared first, so a refusal leaves data null and later seeks and reads give
    // 0. The size limit is there because size and position are 32 bits.
    if (!header_check(b, size) || size > 0xffffffffull) return 0;
    stream->data = b;
    stream->size = (u32)size;
    stream->position = AUDIO_QOA_HEADER_SIZE;
    stream->channels = b[8];
    stream->sample_rate = (u32)b[9] << 16 | (u32)b[10] << 8 | b[11];
    stream->samples = load_be32(b + 4);
    stream->frame_count = (u32)(((u64)stream->samples + AUDIO_QOA_FRAME_SAMPLES - 1) / AUDIO_QOA_FRAME_SAMPLES);
    stream->frame_size = audio_qoa_frame_bytes(stream->channels, AUDIO_QOA_FRAME_SAMPLES);
    return 1;
}

u32 audio_qoa_stream_seek(AudioQoaStream* stream, u32 frame_index) {
    if (!stream->data || frame_index >= stream->frame_count) return 0;
    // Found by arithmetic alone, which relies on every earlier frame being full. In stereo a frame
    // is 4136 bytes, so frame 3 starts at 8 + 3 x 4136 = 12416.
    u64 offset = AUDIO_QOA_HEADER_SIZE + (u64)frame_index * stream->frame_size;
    if (offset >= stream->size) return 0;
    stream->position = (u32)offset;
    stream->frame_index = frame_index;
    // Zeroes suffice, because decoding loads the predictor from the frame's own header.
    memset(stream->lms, 0, sizeof stream->lms);
    return 1;
}

u32 audio_qoa_stream_read_frame(AudioQoaStream* stream, i16* out, u32 capacity) {
    if (!stream->data || stream->frame_index >= stream->frame_count || capacity < AUDIO_QOA_FRAME_SAMPLES ||
        stream->position >= stream->size || stream->channels < 1 || stream->channels > AUDIO_QOA_MAX_CHANNELS)
        return 0;
    AudioQoaLms lms[AUDIO_QOA_MAX_CHANNELS];
    memcpy(lms, stream->lms, sizeof lms);
    u32 n = 0;
    u32 used = frame_decode(stream->data + stream->position, stream->size - stream->position, stream->channels,
                            stream->sample_rate, lms, out, capacity, &n);
    // A frame of no samples gives nothing to play: it fails like any other, the stream unmoved.
    if (!used || n == 0) return 0;
    memcpy(stream->lms, lms, sizeof lms);
    stream->position += used;
    stream->frame_index++;
    return n;
}
