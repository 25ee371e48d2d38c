// The XR block of input recordings: canonical records, pose lists, quantisation, prediction and the
// Rice-coded residuals, encoder and decoder side by side.
#include "engine/input_xr_codec.h"

#include <math.h>
#include <string.h>

#include "lib/bit_stream.h"
#include "lib/memory.h"

// The pose list is cut into five groups: the views, the poses of each hand, and the joints of each
// hand. Each non-empty group picks its own predictor and Rice parameters.
#define QV_XR_GROUPS 5u
#define QV_XR_JOINT_MASK 0x3FFFFFFu
// 2^24 - 1: integers up to this size are exact in an f32, so a clamped position survives the trip
// through the record's floats.
#define QV_XR_POSITION_LIMIT 16777215
// Both scales are powers of two, so dividing a quantised integer by them is exact, and quantising
// the result again gives the same integer.
#define QV_XR_ANALOG_SCALE 4096.0
#define QV_XR_RADIUS_SCALE 65536.0

// Nearest integer, halves away from zero, clamped; NaN gives 0.
static i32 quantise(f64 v, i32 low, i32 high) {
    // The NaN test comes first because NaN fails both range comparisons and would reach the cast,
    // which is undefined for it. Infinities end at the limits.
    if (v != v) return 0;
    v = round(v);
    if (v < (f64)low) return low;
    if (v > (f64)high) return high;
    return (i32)v;
}

// Any non-zero value becomes 1, because these fields are written as a single bit and compared
// bytewise.
static u32 flag(u32 v) {
    return v != 0;
}

static u32 f32_bits(f32 v) {
    u32 bits;
    memcpy(&bits, &v, 4);
    return bits;
}

static f32 f32_from_bits(u32 bits) {
    f32 v;
    memcpy(&v, &bits, 4);
    return v;
}

// Sums and differences of quantised values wrap instead of overflowing: a corrupt block decodes
// to nonsense values, never to undefined behaviour.
static i32 wrap_add(i32 a, i32 b) {
    return (i32)((u32)a + (u32)b);
}

static i32 wrap_sub(i32 a, i32 b) {
    return (i32)((u32)a - (u32)b);
}

// Maps a flat pose number to its place in the record: 0 and 1 are the views, 2 to 5 two poses per
// hand, 6 upwards 26 joints per hand. Pose 33 gives j = 27, which is joint 1 of hand 1. The caller
// keeps the number below QV_XR_CODEC_POSES.
XrPose* xr_record_pose(XrFrameRecord* record, u32 pose) {
    XrInputSnapshot* in = &record->input;
    if (pose < 2) return &in->views[pose].pose;
    if (pose < 6) return &in->hands[(pose - 2) / 2].poses[(pose - 2) % 2];
    u32 j = pose - 6;
    return &in->joints[j / QV_XR_HAND_JOINTS].joints[j % QV_XR_HAND_JOINTS];
}

// Returns null when the allocation fails. The zeroed state is the starting point encoder and
// decoder must share: no pose history, zero analog values and an all-zero previous record.
XrCodec* xr_codec_create(Allocator* allocator) {
    XrCodec* c = (XrCodec*)allocator->alloc(allocator->user, sizeof(XrCodec), 16, 1);
    if (c) memset(c, 0, sizeof *c);
    return c;
}

// Steps of 1/4096, clamped to -8..8. For example 0.3 becomes 1228.8, rounds to 1229 and is stored
// as about 0.30005.
static f32 canonical_analog(f32 a) {
    return (f32)quantise((f64)a * QV_XR_ANALOG_SCALE, -32768, 32768) / (f32)QV_XR_ANALOG_SCALE;
}

// The 16-bit code written to the file: 0.01 gives 655.36, so 655. A canonical radius yields its
// own code again, which lets encode_joints call this on the already rounded value.
static u32 radius_code(f32 r) {
    return (u32)quantise((f64)r * QV_XR_RADIUS_SCALE, -65535, 65535) & 0xFFFFu;
}

// Reduces a record to what the bit format can carry, so that the recording run and its replay see
// the same values. Poses are copied unrounded here; quantise_pose rounds them later. The result is
// built in a local, so source and destination may be the same record.
void xr_record_canonicalize(const XrFrameRecord* source, XrFrameRecord* destination) {
    XrFrameRecord out;
    memset(&out, 0, sizeof out);
    // An invalid frame comes out all zero whatever else the source held, which also leaves its
    // pose list empty.
    if (source->frame_valid) {
        const XrInputSnapshot* s = &source->input;
        XrInputSnapshot* d = &out.input;
        out.frame_valid = 1;
        out.begun = flag(source->begun);
        out.should_render = flag(source->should_render);
        // Four bits are written for this field.
        out.session_state = source->session_state & 15u;
        d->dt = s->dt;
        d->views_valid = flag(s->views_valid);
        d->recentered = flag(s->recentered);
        d->view_count = s->view_count < 2 ? s->view_count : 2;
        memcpy(d->views, s->views, sizeof d->views);
        for (u32 h = 0; h < 2; h++) {
            const XrHandInput* sh = &s->hands[h];
            XrHandInput* dh = &d->hands[h];
            memcpy(dh->poses, sh->poses, sizeof dh->poses);
            for (u32 i = 0; i < 2; i++) dh->pose_valid[i] = flag(sh->pose_valid[i]);
            for (u32 i = 0; i < 6; i++) dh->analog[i] = canonical_analog(sh->analog[i]);
            dh->buttons = sh->buttons;
            dh->pressed = sh->pressed;
            dh->released = sh->released;
            dh->button_mask = sh->button_mask;
            dh->axis_mask = sh->axis_mask;
            dh->profile_kind = sh->profile_kind & 0xFFu;
            // The profile is stored as profile + 1 in eight bits, so -1..254 is the whole range
            // that fits; anything else becomes -1.
            dh->profile = sh->profile >= -1 && sh->profile <= 254 ? sh->profile : -1;
            const XrHandJoints* sj = &s->joints[h];
            XrHandJoints* dj = &d->joints[h];
            dj->tracked = flag(sj->tracked);
            dj->from_controller = flag(sj->from_controller);
            dj->valid_mask = sj->valid_mask & QV_XR_JOINT_MASK;
            // A joint can count as tracked only if it is also valid.
            dj->tracked_mask = sj->tracked_mask & dj->valid_mask;
            memcpy(dj->joints, sj->joints, sizeof dj->joints);
            for (u32 i = 0; i < QV_XR_HAND_JOINTS; i++)
                dj->radii[i] = (f32)radius_code(sj->radii[i]) / (f32)QV_XR_RADIUS_SCALE;
        }
    }
    *destination = out;
}

static void list_add(XrCodec* c, u32 pose, i32 parent) {
    c->list_pose[c->list_count] = (i32)pose;
    c->list_parent[c->list_count] = parent;
    c->list_count++;
    c->present[pose] = 1;
}

// Derives the list of present poses from the validity fields alone, so the decoder can rebuild it
// without any list in the file. A parent is listed before its children, because a child's position
// is an offset from the parent's position of the same frame. Calling this also resets the history
// of absent poses.
void xr_codec_pose_list(XrCodec* c, const XrFrameRecord* record) {
    const XrInputSnapshot* in = &record->input;
    c->list_count = 0;
    memset(c->present, 0, sizeof c->present);
    c->groups[0] = 0;
    if (record->frame_valid && in->views_valid && in->view_count) {
        list_add(c, 0, -1);
        if (in->view_count == 2) list_add(c, 1, 0);
    }
    for (u32 h = 0; h < 2; h++) {
        c->groups[1 + h] = c->list_count;
        u32 first = 2 + 2 * h;
        if (in->hands[h].pose_valid[0]) list_add(c, first, -1);
        // The second pose is stored relative to the first when both are valid, and on its own
        // otherwise.
        if (in->hands[h].pose_valid[1]) list_add(c, first + 1, c->present[first] ? (i32)first : -1);
    }
    for (u32 h = 0; h < 2; h++) {
        c->groups[3 + h] = c->list_count;
        u32 base = 6 + QV_XR_HAND_JOINTS * h;
        u32 mask = in->joints[h].valid_mask;
        // Joint 1 (the palm's neighbour) goes first and parents the others.
        i32 parent = (mask >> 1) & 1 ? (i32)(base + 1) : -1;
        if (parent >= 0) list_add(c, base + 1, -1);
        if (mask & 1) list_add(c, base, parent);
        for (u32 j = 2; j < QV_XR_HAND_JOINTS; j++)
            if ((mask >> j) & 1) list_add(c, base + j, parent);
    }
    c->groups[5] = c->list_count;
    // A pose that drops out loses its history, so on its return it is predicted from zero. Both
    // sides must do this in the same frame, or their predictions diverge.
    for (u32 p = 0; p < QV_XR_CODEC_POSES; p++)
        if (!c->present[p]) c->poses[p].history = 0;
}

// Steps per position unit: views and hands are twice as fine as joints. With the position limit
// this reaches just under 2048 units for the former and 4096 for joints.
static f64 position_scale(u32 pose) {
    return pose < 6 ? 8192.0 : 4096.0;
}

// Turns one entry's seven integers (position offset, then quaternion) into the record's floats.
// Encoder and decoder both go through here, so they produce the same pose from the same integers.
// The parent must have been stored for this frame already. Only positions are relative: with a
// parent at 8192 an offset of 100 gives absolute 8292.
void xr_codec_store_pose(XrCodec* c, XrFrameRecord* record, u32 entry, const i32 values[QV_XR_CODEC_VALUES]) {
    u32 p = (u32)c->list_pose[entry];
    i32 parent = c->list_parent[entry];
    XrCodecPose* cp = &c->poses[p];
    XrPose* pose = xr_record_pose(record, p);
    f64 s = position_scale(p);
    for (u32 k = 0; k < 3; k++) {
        cp->absolute[k] = parent >= 0 ? wrap_add(values[k], c->poses[parent].absolute[k]) : values[k];
        pose->position[k] = (f32)((f64)cp->absolute[k] / s);
    }
    // Summed in f64 because squares of these integers can exceed 32 bits. A quaternion whose four
    // integers are all zero has no direction and becomes the identity.
    f64 length = 0;
    for (u32 k = 0; k < 4; k++) length += (f64)values[3 + k] * (f64)values[3 + k];
    length = sqrt(length);
    for (u32 k = 0; k < 4; k++)
        pose->orientation[k] = length > 0 ? (f32)((f64)values[3 + k] / length) : (k == 3 ? 1.0f : 0.0f);
}

// Absent poses are not in the file, so both sides set them to the identity. Without this, leftover
// values in an invalid pose would make two otherwise equal records compare as different.
void xr_codec_clear_absent(XrCodec* c, XrFrameRecord* record) {
    static const XrPose identity = {{0, 0, 0, 1}, {0, 0, 0}};
    for (u32 p = 0; p < QV_XR_CODEC_POSES; p++)
        if (!c->present[p]) *xr_record_pose(record, p) = identity;
}

// Quantises one listed pose into c->quantised and writes the rounded pose back into the record.
// Entries must be taken in list order, since the offset is measured from the parent's absolute
// position as just rounded in this frame; rounding errors therefore don't add up from parent to
// child.
static void quantise_pose(XrCodec* c, XrFrameRecord* record, u32 entry) {
    u32 p = (u32)c->list_pose[entry];
    i32 parent = c->list_parent[entry];
    const XrCodecPose* cp = &c->poses[p];
    const XrPose* pose = xr_record_pose(record, p);
    i32* v = c->quantised[entry];
    f64 s = position_scale(p);
    for (u32 k = 0; k < 3; k++) {
        v[k] = quantise((f64)pose->position[k] * s, -QV_XR_POSITION_LIMIT, QV_XR_POSITION_LIMIT);
        if (parent >= 0) v[k] = wrap_sub(v[k], c->poses[parent].absolute[k]);
    }
    f64 q[4];
    for (u32 k = 0; k < 4; k++) q[k] = (f64)pose->orientation[k];
    if (cp->history) {
        // q and -q are one rotation: keep the sign that predicts well from the last frame.
        f64 dot = 0;
        for (u32 k = 0; k < 4; k++) dot += (f64)cp->current[3 + k] * q[k];
        if (dot < 0)
            for (u32 k = 0; k < 4; k++) q[k] = -q[k];
    }
    // The limits are twice the scale, so components up to 2 pass unclamped. store_pose then
    // normalises the rounded quaternion.
    f64 r = p < 6 ? 16384.0 : 4096.0;
    i32 m = p < 6 ? 32768 : 8192;
    for (u32 k = 0; k < 4; k++) v[3 + k] = quantise(q[k] * r, -m, m);
    xr_codec_store_pose(c, record, entry, v);
}

// The first- and second-order predictions of one component.
static void predict(const XrCodecPose* cp, u32 k, i32* first, i32* second) {
    // With previous 100 and current 110 the first-order prediction is 110 and the second-order one
    // 120, the same step again. With one frame of history both give the current value, with none
    // both give 0.
    i32 cur = cp->current[k], prev = cp->previous[k];
    *first = cp->history ? cur : 0;
    *second = cp->history == 0 ? 0 : cp->history == 1 ? cur : wrap_sub(wrap_add(cur, cur), prev);
}

// `entry` indexes the list, while the history belongs to the pose and outlives the list's order.
// The count stops at 2, all that predict needs.
static void shift_history(XrCodec* c, u32 entry, const i32 values[QV_XR_CODEC_VALUES]) {
    XrCodecPose* cp = &c->poses[c->list_pose[entry]];
    memcpy(cp->previous, cp->current, sizeof cp->previous);
    memcpy(cp->current, values, sizeof cp->current);
    if (cp->history < 2) cp->history++;
    cp->parent = c->list_parent[entry];
}

// Advances the history for a frame that repeats the previous record and has no block. It uses only
// state both sides hold, not c->quantised. Afterwards current and previous are equal, so the
// second-order prediction also expects no movement.
void xr_codec_hold(XrCodec* c) {
    xr_codec_pose_list(c, &c->previous);
    for (u32 i = 0; i < c->list_count; i++) {
        const XrCodecPose* cp = &c->poses[c->list_pose[i]];
        // A copy is needed because shift_history copies into cp->current, and memcpy must not be
        // given overlapping memory.
        i32 values[QV_XR_CODEC_VALUES] = {};
        if (cp->history) memcpy(values, cp->current, sizeof values);
        shift_history(c, i, values);
    }
}

// Picks the Rice parameter for a block of `rows` rows, taking n columns from column `first`. It is
// the floor of log2 of the mean zigzag value: a mean of 20 gives 4. The cap of 30 fits the five
// bits it is written in.
u32 rice_parameter(const i32* values, u32 rows, u32 stride, u32 first, u32 n) {
    u64 count = (u64)rows * n;
    if (count == 0) return 0;
    u64 sum = 0;
    for (u32 r = 0; r < rows; r++)
        for (u32 i = 0; i < n; i++) sum += zigzag32(values[(u64)r * stride + first + i]);
    u64 mean = sum / count;
    // Also keeps zero away from __builtin_clzll, whose result is undefined for it.
    if (mean < 2) return 0;
    u32 k = 63u - (u32)__builtin_clzll(mean);
    return k < 30 ? k : 30;
}

// The raw bits are kept, so values such as -0 and NaN replay unchanged.
static void write_f32(BitWriter* w, f32 v) {
    bit_writer_write_u32(w, f32_bits(v), 32);
}

static f32 read_f32(BitReader* r) {
    return f32_from_bits(bit_reader_read_u32(r, 32));
}

static u32 header_changed(const XrFrameRecord* a, const XrFrameRecord* b) {
    return a->begun != b->begun || a->should_render != b->should_render || a->session_state != b->session_state ||
           a->input.views_valid != b->input.views_valid || a->input.recentered != b->input.recentered ||
           a->input.view_count != b->input.view_count;
}

// Compares bytes, not floats, so an unchanged NaN isn't written again each frame.
static u32 fov_changed(const XrInputSnapshot* a, const XrInputSnapshot* b) {
    return memcmp(a->views[0].fov, b->views[0].fov, sizeof a->views[0].fov) != 0 ||
           memcmp(a->views[1].fov, b->views[1].fov, sizeof a->views[1].fov) != 0;
}

// Leaves out pressed, released and analog, which xr_codec_encode_hand codes separately.
static u32 hand_fields_changed(const XrHandInput* a, const XrHandInput* b) {
    return a->buttons != b->buttons || a->button_mask != b->button_mask || a->axis_mask != b->axis_mask || a->profile_kind != b->profile_kind ||
           a->profile != b->profile || a->pose_valid[0] != b->pose_valid[0] || a->pose_valid[1] != b->pose_valid[1];
}

// Writes one hand as differences from the previous record. A hand at rest costs three bits:
// nothing changed, edges derived, no analog movement. The field order must match decode_hand.
void xr_codec_encode_hand(XrCodec* c, BitWriter* w, u32 hand, const XrHandInput* cur, const XrHandInput* prev) {
    u32 changed = hand_fields_changed(cur, prev);
    bit_writer_write_u32(w, changed, 1);
    if (changed) {
        bit_writer_write_u32(w, cur->buttons, 32);
        bit_writer_write_u32(w, cur->button_mask, 32);
        bit_writer_write_u32(w, cur->axis_mask, 32);
        bit_writer_write_u32(w, cur->profile_kind, 8);
        bit_writer_write_u32(w, (u32)(cur->profile + 1), 8);
        bit_writer_write_u32(w, cur->pose_valid[0], 1);
        bit_writer_write_u32(w, cur->pose_valid[1], 1);
    }
    // The edges usually follow from the button states: buttons going from 0011 to 0110 give
    // pressed 0100 and released 0001. They are written out only when the snapshot says otherwise,
    // for instance a press and release within one frame.
    u32 derived = cur->pressed == (cur->buttons & ~prev->buttons) && cur->released == (prev->buttons & ~cur->buttons);
    bit_writer_write_u32(w, derived, 1);
    if (!derived) {
        bit_writer_write_u32(w, cur->pressed, 32);
        bit_writer_write_u32(w, cur->released, 32);
    }
    i32 deltas[6];
    u32 any = 0;
    for (u32 i = 0; i < 6; i++) {
        i32 q = quantise((f64)cur->analog[i] * QV_XR_ANALOG_SCALE, -32768, 32768);
        // Both values lie within -32768..32768, so the difference can't overflow. hand_q is kept
        // across invalid frames on both sides, so the next valid frame's deltas still fit.
        deltas[i] = q - c->hand_q[hand][i];
        c->hand_q[hand][i] = q;
        any |= deltas[i] != 0;
    }
    bit_writer_write_u32(w, any, 1);
    if (any) {
        u32 k = rice_parameter(deltas, 1, 6, 0, 6);
        bit_writer_write_u32(w, k, 5);
        for (u32 i = 0; i < 6; i++) bit_writer_write_rice(w, deltas[i], k);
    }
}

// `cur` starts as a copy of the previous record, so fields whose change bit is clear keep their
// old values. The buttons must be read before the edges are derived from them.
static void decode_hand(XrCodec* c, BitReader* r, u32 hand, XrHandInput* cur, const XrHandInput* prev) {
    if (bit_reader_read_u32(r, 1)) {
        cur->buttons = bit_reader_read_u32(r, 32);
        cur->button_mask = bit_reader_read_u32(r, 32);
        cur->axis_mask = bit_reader_read_u32(r, 32);
        cur->profile_kind = bit_reader_read_u32(r, 8);
        cur->profile = (i32)bit_reader_read_u32(r, 8) - 1;
        cur->pose_valid[0] = bit_reader_read_u32(r, 1);
        cur->pose_valid[1] = bit_reader_read_u32(r, 1);
    }
    if (bit_reader_read_u32(r, 1)) {
        cur->pressed = cur->buttons & ~prev->buttons;
        cur->released = prev->buttons & ~cur->buttons;
    } else {
        cur->pressed = bit_reader_read_u32(r, 32);
        cur->released = bit_reader_read_u32(r, 32);
    }
    i32 deltas[6] = {};
    if (bit_reader_read_u32(r, 1)) {
        u32 k = bit_reader_read_u32(r, 5);
        for (u32 i = 0; i < 6; i++) deltas[i] = bit_reader_read_rice(r, k);
    }
    for (u32 i = 0; i < 6; i++) {
        // The deltas come from the file and have no range check, hence the wrapping sum.
        c->hand_q[hand][i] = wrap_add(c->hand_q[hand][i], deltas[i]);
        cur->analog[i] = (f32)c->hand_q[hand][i] / (f32)QV_XR_ANALOG_SCALE;
    }
}

static u32 joint_header_changed(const XrHandJoints* a, const XrHandJoints* b) {
    return a->tracked != b->tracked || a->from_controller != b->from_controller || a->valid_mask != b->valid_mask ||
           a->tracked_mask != b->tracked_mask;
}

// The radii are sent as a set: one changed radius writes all 26, 416 bits. The two masks have one
// bit per joint.
static void encode_joints(BitWriter* w, const XrHandJoints* cur, const XrHandJoints* prev) {
    u32 changed = joint_header_changed(cur, prev);
    bit_writer_write_u32(w, changed, 1);
    if (changed) {
        bit_writer_write_u32(w, cur->tracked, 1);
        bit_writer_write_u32(w, cur->from_controller, 1);
        bit_writer_write_u32(w, cur->valid_mask, 26);
        bit_writer_write_u32(w, cur->tracked_mask, 26);
    }
    u32 radii = memcmp(cur->radii, prev->radii, sizeof cur->radii) != 0;
    bit_writer_write_u32(w, radii, 1);
    if (radii)
        for (u32 i = 0; i < QV_XR_HAND_JOINTS; i++) bit_writer_write_u32(w, radius_code(cur->radii[i]), 16);
}

static void decode_joints(BitReader* r, XrHandJoints* cur, u32 version) {
    if (bit_reader_read_u32(r, 1)) {
        cur->tracked = bit_reader_read_u32(r, 1);
        cur->from_controller = bit_reader_read_u32(r, 1);
        cur->valid_mask = bit_reader_read_u32(r, 26);
        // Version 3 files carry no tracked mask: every valid joint counts as tracked.
        cur->tracked_mask = version == 3 ? cur->valid_mask : bit_reader_read_u32(r, 26);
    }
    if (bit_reader_read_u32(r, 1))
        for (u32 i = 0; i < QV_XR_HAND_JOINTS; i++)
            cur->radii[i] = (f32)bit_reader_read_u32(r, 16) / (f32)QV_XR_RADIUS_SCALE;
}

// Computes the residuals of both predictors for every pose in a group and writes those with the
// smaller zigzag sum; a tie goes to the first order. For steady motion 100, 110, 120 the last
// residual is 10 at first order and 0 at second.
static void encode_groups(XrCodec* c, BitWriter* w) {
    for (u32 g = 0; g < QV_XR_GROUPS; g++) {
        u32 a = c->groups[g], b = c->groups[g + 1];
        // Nothing is written for an empty group; the decoder finds the same group empty in its own
        // list.
        if (a == b) continue;
        u64 sum1 = 0, sum2 = 0;
        for (u32 i = a; i < b; i++) {
            const XrCodecPose* cp = &c->poses[c->list_pose[i]];
            for (u32 k = 0; k < QV_XR_CODEC_VALUES; k++) {
                i32 p1, p2;
                predict(cp, k, &p1, &p2);
                c->residual1[i][k] = wrap_sub(c->quantised[i][k], p1);
                c->residual2[i][k] = wrap_sub(c->quantised[i][k], p2);
                sum1 += zigzag32(c->residual1[i][k]);
                sum2 += zigzag32(c->residual2[i][k]);
            }
        }
        u32 second = sum2 < sum1;
        // The rows lie one after another in the array, so the group is read as a flat block with a
        // stride of QV_XR_CODEC_VALUES.
        const i32* res = second ? &c->residual2[a][0] : &c->residual1[a][0];
        // Positions and quaternion components differ in scale, so each gets its own parameter.
        u32 kp = rice_parameter(res, b - a, QV_XR_CODEC_VALUES, 0, 3);
        u32 kr = rice_parameter(res, b - a, QV_XR_CODEC_VALUES, 3, 4);
        bit_writer_write_u32(w, second, 1);
        bit_writer_write_u32(w, kp, 5);
        bit_writer_write_u32(w, kr, 5);
        for (u32 i = 0; i < b - a; i++)
            for (u32 k = 0; k < QV_XR_CODEC_VALUES; k++)
                bit_writer_write_rice(w, res[i * QV_XR_CODEC_VALUES + k], k < 3 ? kp : kr);
        // The history moves on only after the residuals are computed, because predict reads it.
        for (u32 i = a; i < b; i++) shift_history(c, i, c->quantised[i]);
    }
}

// Mirrors encode_groups: prediction plus residual gives back the encoder's quantised values.
// c->groups must already describe this frame.
static void decode_groups(XrCodec* c, BitReader* r, XrFrameRecord* record) {
    for (u32 g = 0; g < QV_XR_GROUPS; g++) {
        u32 a = c->groups[g], b = c->groups[g + 1];
        if (a == b) continue;
        u32 second = bit_reader_read_u32(r, 1);
        u32 kp = bit_reader_read_u32(r, 5);
        u32 kr = bit_reader_read_u32(r, 5);
        for (u32 i = a; i < b; i++) {
            const XrCodecPose* cp = &c->poses[c->list_pose[i]];
            i32* v = c->quantised[i];
            for (u32 k = 0; k < QV_XR_CODEC_VALUES; k++) {
                i32 p1, p2;
                predict(cp, k, &p1, &p2);
                v[k] = wrap_add(second ? p2 : p1, bit_reader_read_rice(r, k < 3 ? kp : kr));
            }
            // Each pose's prediction reads only its own history, and its parent comes earlier in the
            // list, so storing and shifting pose by pose matches the encoder's order.
            xr_codec_store_pose(c, record, i, v);
            shift_history(c, i, v);
        }
    }
}

// Codes one frame into c->out and replaces `record` with the rounded form a replay will produce.
// An out_length of 0 means the record equals the previous one and needs no block; QV_XR_BLOCK_MAX
// + 1 means the block did not fit.
void xr_codec_encode(XrCodec* c, XrFrameRecord* record, f32 frame_time) {
    c->out_length = 0;
    c->current = *record;
    xr_record_canonicalize(&c->current, record);
    xr_codec_pose_list(c, record);
    for (u32 i = 0; i < c->list_count; i++) quantise_pose(c, record, i);
    xr_codec_clear_absent(c, record);
    // Compared only after rounding and clearing, so movement below one quantisation step counts as
    // no change.
    if (memcmp(record, &c->previous, sizeof *record) == 0) {
        xr_codec_hold(c);
        return;
    }
    const XrFrameRecord* prev = &c->previous;
    const XrInputSnapshot* in = &record->input;
    BitWriter w;
    bit_writer_init(&w, c->out, QV_XR_BLOCK_MAX);
    bit_writer_write_u32(&w, record->frame_valid, 1);
    if (record->frame_valid) {
        u32 header = header_changed(record, prev);
        bit_writer_write_u32(&w, header, 1);
        if (header) {
            bit_writer_write_u32(&w, in->views_valid, 1);
            bit_writer_write_u32(&w, in->recentered, 1);
            bit_writer_write_u32(&w, in->view_count, 2);
            bit_writer_write_u32(&w, record->begun, 1);
            bit_writer_write_u32(&w, record->should_render, 1);
            bit_writer_write_u32(&w, record->session_state, 4);
        }
        // When the snapshot's dt has the same bits as the frame time, which the decoder is handed
        // too, one bit replaces the 32-bit value.
        u32 same_time = f32_bits(in->dt) == f32_bits(frame_time);
        bit_writer_write_u32(&w, same_time, 1);
        if (!same_time) write_f32(&w, in->dt);
        u32 fov = fov_changed(in, &prev->input);
        bit_writer_write_u32(&w, fov, 1);
        if (fov)
            for (u32 v = 0; v < 2; v++)
                for (u32 i = 0; i < 4; i++) write_f32(&w, in->views[v].fov[i]);
        for (u32 h = 0; h < 2; h++) xr_codec_encode_hand(c, &w, h, &in->hands[h], &prev->input.hands[h]);
        for (u32 h = 0; h < 2; h++) encode_joints(&w, &in->joints[h], &prev->input.joints[h]);
        encode_groups(c, &w);
    }
    u32 written = bit_writer_flush(&w);
    c->out_length = w.overflow ? QV_XR_BLOCK_MAX + 1 : written;
    c->previous = *record;
}

// Reads one block at *position, leaving the frame in c->current and c->previous. It returns 0 when
// no data is left or the block runs past the end; then *position and c->previous stay put, but
// pose histories and analog state may already have moved, so decoding can't resume from there.
u32 xr_codec_decode(XrCodec* c, const u8* data, u64 size, u64* position, f32 frame_time) {
    if (*position >= size) return 0;
    u64 left = size - *position;
    BitReader r;
    // The bit reader takes a 32-bit length, so a larger remainder is clamped rather than
    // truncated.
    bit_reader_init(&r, data + *position, left > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)left);
    XrFrameRecord* cur = &c->current;
    const XrFrameRecord* prev = &c->previous;
    *cur = *prev;
    if (!bit_reader_read_u32(&r, 1)) {
        // An invalid frame is a single 0 bit. The zeroed record also clears the buttons, so the
        // next valid frame derives its edges from none held, as in the encoder.
        memset(cur, 0, sizeof *cur);
    } else {
        XrInputSnapshot* in = &cur->input;
        cur->frame_valid = 1;
        if (bit_reader_read_u32(&r, 1)) {
            in->views_valid = bit_reader_read_u32(&r, 1);
            in->recentered = bit_reader_read_u32(&r, 1);
            in->view_count = bit_reader_read_u32(&r, 2);
            cur->begun = bit_reader_read_u32(&r, 1);
            cur->should_render = bit_reader_read_u32(&r, 1);
            cur->session_state = bit_reader_read_u32(&r, 4);
        }
        in->dt = bit_reader_read_u32(&r, 1) ? frame_time : read_f32(&r);
        if (bit_reader_read_u32(&r, 1))
            for (u32 v = 0; v < 2; v++)
                for (u32 i = 0; i < 4; i++) in->views[v].fov[i] = read_f32(&r);
        for (u32 h = 0; h < 2; h++) decode_hand(c, &r, h, &in->hands[h], &prev->input.hands[h]);
        for (u32 h = 0; h < 2; h++) decode_joints(&r, &in->joints[h], c->version);
    }
    // Must follow the header, hand and joint fields, which decide the poses present and so how
    // many residuals come next.
    xr_codec_pose_list(c, cur);
    decode_groups(c, &r, cur);
    xr_codec_clear_absent(c, cur);
    if (r.overrun) return 0;
    // Becomes the base for the next block's differences. The position then advances by whole
    // bytes, as blocks start on byte boundaries: 13 bits read count as 2 bytes.
    c->previous = *cur;
    *position += (bit_reader_bits_read(&r) + 7) / 8;
    return 1;
}
