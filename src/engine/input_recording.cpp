// Input recordings: the header, the writer's frame records and empty-frame runs, the event coding,
// and the reader that checks a whole file at open and then replays it frame by frame.
#include "engine/input_recording.h"

#include <string.h>

#include "lib/byte_order.h"
#include "lib/checksum.h"
#include "lib/fmt.h"
#include "lib/memory.h"
#include "lib/utf8.h"
#include "os/os_assert.h"
#include "os/os_file.h"
#include "os/os_log.h"
#include "os/os_time.h"

// Stores input as a byte stream that holds only what changed between frames, and plays it back
// frame by frame. input_recording_frame builds a record in the recorder's buffer and writes it in
// one go, or just counts the frame when nothing changed. replay_step reads the same fields in the
// same order, and both sides keep matching state (frame-time ring, pads, release flag, XR codec),
// so a format change has to be made on both. input_replay_open runs the whole stream once before
// input_replay_next hands out frames.
#define QV_RUN_BYTE 0x80u
// Bit 7 of a record's first byte marks a run and the low seven bits hold its length, so the record
// flags must stay below 0x80. Three empty frames become 0x83; a length of 0 is the end marker.
#define QV_RUN_MAX 127u
// Stands in place of a ring index and says that four raw bytes follow, so the ring may hold at
// most 255 times.
#define QV_TIME_LITERAL 0xFFu
// The joint size expected in a version 3 header, in place of this build's sizeof(XrHandJoints).
#define QV_XR_JOINT_RECORD_V3 844u

static const u8 g_magic[4] = {'1', 'R', 'E', 'C'};

// ---- Header ----

u32 xr_profile_hash(void) {
    // Folds the hash of each profile path into one with the FNV-1a step, xor then multiply. Order
    // counts, so adding, renaming or swapping profiles makes input_replay_open refuse XR
    // recordings made before the change.
    u32 h = 2166136261u;
    for (u32 i = 0; i < xr_interaction_profile_count(); i++)
        h = (h ^ fnv1a32_cstr(xr_interaction_profile_path(i))) * 16777619u;
    return h;
}

// The writer stores these values; the reader fills a second header the same way and compares the
// two.
void input_recording_xr_layout(InputRecordingHeader* header) {
    header->xr_hand_size = sizeof(XrHandInput);
    header->xr_joint_size = sizeof(XrHandJoints);
    header->xr_joints = QV_XR_HAND_JOINTS;
    header->xr_hands = 2;
    header->xr_profiles = xr_interaction_profile_count();
    header->xr_profile_hash = xr_profile_hash();
}

// The header is 15 little-endian words after the magic, whatever the host's order.
static void header_store(const InputRecordingHeader* h, u8 out[QV_INPUT_RECORDING_HEADER_SIZE]) {
    // The copy brings over the magic, which is plain bytes and has no byte order; the loop then
    // rewrites the words after it.
    memcpy(out, h, QV_INPUT_RECORDING_HEADER_SIZE);
    for (u32 i = 4; i < QV_INPUT_RECORDING_HEADER_SIZE; i += 4) {
        u32 word;
        memcpy(&word, out + i, 4);
        store_le32(out + i, word);
    }
}

// Checks nothing: callers have to compare the magic and the version before they rely on another
// field.
static void header_load(const u8* bytes, InputRecordingHeader* h) {
    memcpy(h, bytes, QV_INPUT_RECORDING_HEADER_SIZE);
    u8* words = (u8*)h;
    for (u32 i = 4; i < QV_INPUT_RECORDING_HEADER_SIZE; i += 4) {
        u32 word = load_le32(bytes + i);
        memcpy(words + i, &word, 4);
    }
}

// ---- Frame times ----

// The ring index of a time equal bit for bit, or -1.
static i32 times_find(const InputFrameTimes* t, f32 dt) {
    // Comparing bits lets a NaN match itself and keeps 0.0 and -0.0 apart, so the replay gets the
    // exact value.
    for (u32 i = 0; i < t->count; i++)
        if (memcmp(&t->times[i], &dt, 4) == 0) return (i32)i;
    return -1;
}

// Overwrites the oldest time once the ring is full. Writer and reader both add a time only when it
// is stored in full, which keeps their slots equal and lets one byte name a time.
static void times_add(InputFrameTimes* t, f32 dt) {
    t->times[t->next] = dt;
    t->next = (t->next + 1) % QV_INPUT_FRAME_TIMES;
    if (t->count < QV_INPUT_FRAME_TIMES) t->count++;
}

// ---- Writer ----

static void put(InputRecorder* r, const void* bytes, u32 n) {
    // A piece that does not fit is left out whole. `overflow` stays set, so a smaller piece that
    // still fits afterwards cannot hide the gap: input_recording_frame stops instead of writing
    // the buffer.
    if (r->fill + n > QV_INPUT_RECORDING_BUFFER) {
        r->overflow = 1;
        return;
    }
    memcpy(r->buffer + r->fill, bytes, n);
    r->fill += n;
}

static void put_u8(InputRecorder* r, u32 v) {
    u8 b = (u8)v;
    put(r, &b, 1);
}

static void put_u32(InputRecorder* r, u32 v) {
    u8 b[4];
    store_le32(b, v);
    put(r, b, 4);
}

static void put_f32(InputRecorder* r, f32 v) {
    u32 bits;
    memcpy(&bits, &v, 4);
    put_u32(r, bits);
}

// The recording grows under this name and gets its real one in record_stop, after the file is
// closed.
static void tmp_path(const char* path, char* out, u32 capacity) {
    fmt_buf(out, capacity, "%.tmp", FMT_ARGS(path));
}

// A reported failure returns 0 with `active` still 0, which turns the later frame, checksum and
// stop calls into no-ops.
u32 input_recording_start(InputRecorder* r, const char* path, const InputRecordingDesc* desc) {
    memset(r, 0, sizeof *r);
    if ((desc->flags & INPUT_RECORDING_XR) && !desc->allocator) {
        QV_LOG_ERROR("engine", "input recording: an XR recording needs an allocator; not recording %", path);
        return 0;
    }
    u64 length = strlen(path);
    // Five bytes are kept back: four for ".tmp" and one for the terminator.
    if (length + 5 > QV_INPUT_RECORDING_PATH_SIZE) {
        QV_LOG_ERROR("engine", "input recording: the path % is longer than % bytes; not recording", path,
                     QV_INPUT_RECORDING_PATH_SIZE - 5);
        return 0;
    }
    memcpy(r->path, path, length + 1);
    char tmp[QV_INPUT_RECORDING_PATH_SIZE];
    tmp_path(path, tmp, sizeof tmp);
    r->file = os_append_open(tmp);
    if (!r->file) {
        QV_LOG_ERROR("engine", "input recording: could not open %", path);
        return 0;
    }
    InputRecordingHeader h = {};
    memcpy(h.magic, g_magic, 4);
    h.version = QV_INPUT_RECORDING_VERSION;
    h.width = desc->width;
    h.height = desc->height;
    h.pixel_ratio = desc->pixel_ratio;
    h.lanes = desc->lanes;
    h.event_size = sizeof(InputEvent);
    h.key_count = QV_INPUT_KEY_COUNT;
    h.flags = desc->flags;
    if (desc->flags & INPUT_RECORDING_XR) {
        input_recording_xr_layout(&h);
        r->xr = xr_codec_create(desc->allocator);
        QV_ASSERTF(r->xr, "input recording: no memory for the XR codec");
        // The reader sets this field from the file's header, so both codecs work to the same
        // version.
        r->xr->version = QV_INPUT_RECORDING_VERSION;
    }
    u8 bytes[QV_INPUT_RECORDING_HEADER_SIZE];
    header_store(&h, bytes);
    if (!os_append_write(r->file, bytes, sizeof bytes)) {
        QV_LOG_ERROR("engine", "input recording: header write failed for %", path);
        os_append_close(r->file);
        // A file without a whole header cannot be opened as a recording, so it is removed.
        os_delete_file(tmp);
        r->file = nullptr;
        r->xr = nullptr;
        return 0;
    }
    r->flags = desc->flags;
    r->active = 1;
    QV_LOG_INFO("engine", "input recording: writing % (%x% dpr % lanes % xr %)", path, desc->width, desc->height,
                desc->pixel_ratio, desc->lanes, (desc->flags & INPUT_RECORDING_XR) ? 1 : 0);
    return 1;
}

// Writes a kind byte and only the payload that the kind uses: a key takes 2 bytes and a touch 13,
// where the struct takes 24. Text has a 16-bit length before it and no terminator.
// input_event_read has to match this layout.
void input_event_write(InputRecorder* r, const InputEvent* e) {
    put_u8(r, e->kind);
    switch (e->kind) {
        case INPUT_EVENT_KEY_DOWN:
        case INPUT_EVENT_KEY_UP:
            put_u8(r, (u32)e->key);
            break;
        case INPUT_EVENT_TOUCH_DOWN:
        case INPUT_EVENT_TOUCH_UP:
        case INPUT_EVENT_TOUCH_MOVE:
            put_u32(r, e->touch.id);
            put_f32(r, e->touch.x);
            put_f32(r, e->touch.y);
            break;
        case INPUT_EVENT_WHEEL:
            put_f32(r, e->wheel.x);
            put_f32(r, e->wheel.y);
            break;
        case INPUT_EVENT_CHAR:
            put_u32(r, e->codepoint);
            break;
        case INPUT_EVENT_TEXT: {
            // A longer text is cut before the character that byte QV_INPUT_TEXT_MAX falls in, so the
            // replay hands text fields whole UTF-8 characters only.
            const char* text = e->text.text ? e->text.text : "";
            // strnlen may go one byte past the limit, so a text that just fits can be told from
            // one that has to be cut.
            u32 n = utf8_cut(text, (u32)strnlen(text, QV_INPUT_TEXT_MAX + 1), QV_INPUT_TEXT_MAX);
            u8 len[2];
            store_le16(len, (u16)n);
            put(r, len, 2);
            if (n) put(r, text, n);
            put_u32(r, e->text.value);
            put_u32(r, e->text.value2);
            break;
        }
        default:
            break;
    }
}

// Compares raw bytes, so a change in one field sends the whole pad. Both sides start from zeroed
// pads, so a pad that stays all zero costs nothing. Changes in pads 0 and 2 give the mask 0b101 =
// 5.
static u32 pads_changed(const InputRecorder* r, const InputFrame* frame) {
    u32 mask = 0;
    for (u32 i = 0; i < QV_INPUT_MAX_PADS; i++)
        if (memcmp(&frame->pads[i], &r->last_pads[i], sizeof(InputFramePad)) != 0) mask |= 1u << i;
    return mask;
}

static u32 same_bits(f32 a, f32 b) {
    return memcmp(&a, &b, 4) == 0;
}

static void record_stop(InputRecorder* r);

// Encodes one frame as a record or adds it to the current run. The first frame is a record in any
// case, because have_previous is 0 and forces the time and the pointer in.
void input_recording_frame(InputRecorder* r, const InputFrame* frame, f32 frame_time, XrFrameRecord* xr) {
    if (!r->active) return;
    u64 start = os_now_ns();
    r->fill = 0;
    u32 xr_length = 0;
    if (r->xr) {
        XrFrameRecord zero;
        // The codec is fed on each frame so that its history keeps step with the reader's; a frame
        // without XR data goes in as a zeroed record.
        if (!xr) {
            memset(&zero, 0, sizeof zero);
            xr = &zero;
        }
        xr_codec_encode(r->xr, xr, frame_time);
        if (r->xr->out_length > QV_XR_BLOCK_MAX)
            r->overflow = 1;
        else
            xr_length = r->xr->out_length;
    }
    // Frames counted in a run differ in none of the compared values, so the last_ fields need an
    // update only when a record is written.
    u32 flags = 0;
    if (!r->have_previous || !same_bits(frame_time, r->last_dt)) flags |= INPUT_RECORD_FRAME_TIME;
    if (!r->have_previous || !same_bits(frame->x, r->last_x) || !same_bits(frame->y, r->last_y))
        flags |= INPUT_RECORD_POINTER;
    // Compared with zero and not with the last frame, because the reader clears the motion before
    // each frame.
    if (!same_bits(frame->dx, 0.0f) || !same_bits(frame->dy, 0.0f)) flags |= INPUT_RECORD_MOTION;
    u32 release_all = frame->release_all != 0;
    // The flag means that release_all flipped and has no payload; the reader toggles its own copy.
    if (release_all != r->last_release_all) flags |= INPUT_RECORD_RELEASE_ALL;
    u32 events = frame->event_count < QV_INPUT_MAX_EVENTS ? frame->event_count : QV_INPUT_MAX_EVENTS;
    if (events) flags |= INPUT_RECORD_EVENTS;
    u32 pad_mask = pads_changed(r, frame);
    if (pad_mask) flags |= INPUT_RECORD_PADS;
    u32 extra =
        (xr_length ? (u32)INPUT_RECORD_EXTRA_XR : 0u) | (r->checksum_pending ? (u32)INPUT_RECORD_EXTRA_CHECKSUM : 0u);
    if (extra) flags |= INPUT_RECORD_EXTRA;

    if (!r->overflow && flags == 0) {
        // An empty frame: counted in the run, which is written once it is full or a record follows.
        r->run++;
        // Seven bits hold no more than 127. For 200 empty frames followed by a key, 0xFF goes out
        // at the 127th frame and 0xC9 (73 more) just ahead of the key's record.
        if (r->run == QV_RUN_MAX) {
            put_u8(r, QV_RUN_BYTE | QV_RUN_MAX);
            r->run = 0;
        }
    } else if (!r->overflow) {
        // The counted frames came first, so their byte has to precede this record.
        if (r->run) {
            put_u8(r, QV_RUN_BYTE | r->run);
            r->run = 0;
        }
        put_u8(r, flags);
        if (extra) put_u8(r, extra);
        if (flags & INPUT_RECORD_FRAME_TIME) {
            // A first time of 0.016 is written as 0xFF plus four bytes and takes slot 0. If the
            // time changes to 0.033 (slot 1) and then back, the return costs one byte, the index
            // 0.
            i32 index = times_find(&r->times, frame_time);
            if (index >= 0) {
                put_u8(r, (u32)index);
            } else {
                put_u8(r, QV_TIME_LITERAL);
                put_f32(r, frame_time);
                times_add(&r->times, frame_time);
            }
        }
        if (flags & INPUT_RECORD_POINTER) {
            put_f32(r, frame->x);
            put_f32(r, frame->y);
        }
        if (flags & INPUT_RECORD_MOTION) {
            put_f32(r, frame->dx);
            put_f32(r, frame->dy);
        }
        if (events) {
            put_u8(r, events);
            for (u32 i = 0; i < events; i++) input_event_write(r, &frame->events[i]);
        }
        if (pad_mask) {
            put_u8(r, pad_mask);
            for (u32 i = 0; i < QV_INPUT_MAX_PADS; i++) {
                if (!((pad_mask >> i) & 1)) continue;
                u8 pad[32];
                const u32* words = (const u32*)&frame->pads[i];
                // The pad struct is eight 4-byte fields without gaps, so it is stored as eight
                // little-endian words, the floats by their bits.
                for (u32 k = 0; k < 8; k++) store_le32(pad + 4 * k, words[k]);
                put(r, pad, sizeof pad);
                r->last_pads[i] = frame->pads[i];
            }
        }
        if (xr_length) {
            put(r, r->xr->out, xr_length);
            r->xr_bytes += xr_length;
        }
        if (r->checksum_pending) {
            u8 sum[8];
            store_le64(sum, r->checksum);
            put(r, sum, 8);
        }
        r->last_dt = frame_time;
        r->last_x = frame->x;
        r->last_y = frame->y;
        r->last_release_all = release_all;
        r->have_previous = 1;
        r->checksum_pending = 0;
    }
    // The buffer is not written for a frame that did not fit, so no half record of it reaches the
    // file.
    if (r->overflow) {
        QV_LOG_ERROR("engine", "input recording: frame % overflowed the % byte encode buffer, stopping", r->frames,
                     QV_INPUT_RECORDING_BUFFER);
        record_stop(r);
        return;
    }
    u64 encoded = os_now_ns();
    r->encode_ns += os_ns_elapsed(encoded, start);
    // A frame that was only counted in the run leaves `fill` at 0 and needs no write.
    if (r->fill && !os_append_write(r->file, r->buffer, r->fill)) {
        QV_LOG_ERROR("engine", "input recording: write failed at frame %, stopping", r->frames);
        record_stop(r);
        return;
    }
    r->bytes += r->fill;
    r->frames++;
    r->write_ns += os_ns_elapsed(os_now_ns(), encoded);
}

// The value waits for the next input_recording_frame call and goes into that record; a second call
// before then replaces it. A pending checksum also keeps the frame out of a run, so one per frame
// means one record per frame.
void input_recording_set_checksum(InputRecorder* r, u64 value) {
    if (!r->active) return;
    r->checksum_pending = 1;
    r->checksum = value;
}

// Closes the file and moves it to its name: the records written so far are every complete one.
static void record_stop(InputRecorder* r) {
    // Frames in the current run are known only in memory so far; without this byte the recording
    // would end too early. No end marker follows, since the reader accepts the end of the file at
    // a record boundary.
    if (r->run) {
        u8 run = (u8)(QV_RUN_BYTE | r->run);
        if (os_append_write(r->file, &run, 1)) r->bytes++;
        r->run = 0;
    }
    os_append_close(r->file);
    r->file = nullptr;
    // input_recording_frame also gets here after an error, and its next call must find the
    // recorder idle.
    r->active = 0;
    char tmp[QV_INPUT_RECORDING_PATH_SIZE];
    tmp_path(r->path, tmp, sizeof tmp);
    if (!os_rename_file(tmp, r->path))
        QV_LOG_ERROR("engine", "input recording: could not move % to %; the recording stays there", tmp, r->path);
}

void input_recording_stop(InputRecorder* r) {
    if (!r->active) return;
    record_stop(r);
    // Keeps the averages below from dividing by zero when no frame was written.
    f64 frames = r->frames ? (f64)r->frames : 1.0;
    QV_LOG_INFO("engine",
                "input recording: % frames written, % bytes (% B/frame, xr % B/frame), encode % us/frame, write % "
                "us/frame",
                r->frames, r->bytes, fmt_arg_f64_exact((f64)r->bytes / frames, 2),
                fmt_arg_f64_exact((f64)r->xr_bytes / frames, 2),
                fmt_arg_f64_exact((f64)r->encode_ns / 1000.0 / frames, 3),
                fmt_arg_f64_exact((f64)r->write_ns / 1000.0 / frames, 3));
}

// Reads the header alone, so the lane count is known without loading the file. 0 covers every
// failure: too few bytes, a wrong magic or an unsupported version.
u32 input_recording_peek_lanes(const char* path) {
    u8 bytes[QV_INPUT_RECORDING_HEADER_SIZE];
    if (os_read_file_range(path, 0, sizeof bytes, bytes) != sizeof bytes) return 0;  // a short file has no lanes
    InputRecordingHeader h;
    header_load(bytes, &h);
    if (memcmp(h.magic, g_magic, 4) != 0 || (h.version != 3 && h.version != 4)) return 0;
    return h.lanes;
}

// ---- Reader ----

enum ReplayStep {
    REPLAY_FRAME = 0,
    REPLAY_END = 1,        // the end marker
    REPLAY_EXHAUSTED = 2,  // no byte left at a record boundary
    REPLAY_CUT = 3,        // the file ends inside a record
    REPLAY_INVALID = 4,    // a record holds a value the format does not allow
};

// 1 when n more bytes lie in the file; the position never passes the size.
static u32 have(const InputReplay* r, u64 n) {
    // Subtracts from the size instead of adding to the position, so a large n cannot wrap around.
    return n <= r->size - r->position;
}

// The take functions do not check bounds; a caller first asks `have` for the bytes it is about to
// take.
static u32 take_u8(InputReplay* r) {
    return r->data[r->position++];
}

static u32 take_u32(InputReplay* r) {
    u32 v = load_le32(r->data + r->position);
    r->position += 4;
    return v;
}

static f32 take_f32(InputReplay* r) {
    u32 bits = take_u32(r);
    f32 v;
    memcpy(&v, &bits, 4);
    return v;
}

// Reads one event and checks it: CUT means the bytes ran out, INVALID that a value is not allowed.
// After either, the position may lie inside the event, so the caller has to stop reading the
// stream.
u32 input_event_read(InputReplay* r, InputEvent* e, u32 slot) {
    memset(e, 0, sizeof *e);
    if (!have(r, 1)) return INPUT_EVENT_READ_CUT;
    u32 kind = take_u8(r);
    if (kind > INPUT_EVENT_TEXT) return INPUT_EVENT_READ_INVALID;
    e->kind = kind;
    switch (kind) {
        case INPUT_EVENT_KEY_DOWN:
        case INPUT_EVENT_KEY_UP:
            if (!have(r, 1)) return INPUT_EVENT_READ_CUT;
            e->key = (i32)take_u8(r);
            return e->key < (i32)QV_INPUT_KEY_COUNT ? INPUT_EVENT_READ_OK : INPUT_EVENT_READ_INVALID;
        case INPUT_EVENT_TOUCH_DOWN:
        case INPUT_EVENT_TOUCH_UP:
        case INPUT_EVENT_TOUCH_MOVE:
            if (!have(r, 12)) return INPUT_EVENT_READ_CUT;
            e->touch.id = take_u32(r);
            e->touch.x = take_f32(r);
            e->touch.y = take_f32(r);
            return INPUT_EVENT_READ_OK;
        case INPUT_EVENT_WHEEL:
            if (!have(r, 8)) return INPUT_EVENT_READ_CUT;
            e->wheel.x = take_f32(r);
            e->wheel.y = take_f32(r);
            return INPUT_EVENT_READ_OK;
        case INPUT_EVENT_CHAR:
            if (!have(r, 4)) return INPUT_EVENT_READ_CUT;
            e->codepoint = take_u32(r);
            return INPUT_EVENT_READ_OK;
        // Only INPUT_EVENT_TEXT gets here, since larger kinds were refused above.
        default: {
            if (!have(r, 2)) return INPUT_EVENT_READ_CUT;
            u32 n = load_le16(r->data + r->position);
            r->position += 2;
            if (n > QV_INPUT_TEXT_MAX) return INPUT_EVENT_READ_INVALID;
            // One check covers the text and the two 4-byte values after it.
            if (!have(r, (u64)n + 8)) return INPUT_EVENT_READ_CUT;
            // Each slot has its own buffer in the reader, so the texts of one frame do not
            // overwrite each other. A pointer handed out holds its text only until a later read
            // fills the same slot.
            char* text = r->text[slot < QV_INPUT_MAX_EVENTS ? slot : 0];
            memcpy(text, r->data + r->position, n);
            text[n] = 0;
            r->position += n;
            e->text.text = text;
            e->text.value = take_u32(r);
            e->text.value2 = take_u32(r);
            return INPUT_EVENT_READ_OK;
        }
    }
}

// Decodes the next record into the reader's state and `frame` (events and motion); *coded is set
// when the record carried an XR block. The reader's state stays valid on every result.
static u32 replay_step(InputReplay* r, InputFrame* frame, u32* coded) {
    *coded = 0;
    // These values belong to a single frame and are cleared before any return; time, pointer, pads
    // and the release flag carry over in `r`.
    r->checksum_present = 0;
    frame->dx = 0;
    frame->dy = 0;
    frame->event_count = 0;
    // A run is handed out one frame per call: 0x83 returns a frame at once and leaves 2 to count
    // down here.
    if (r->run) {
        r->run--;
        return REPLAY_FRAME;
    }
    if (!have(r, 1)) return REPLAY_EXHAUSTED;
    u32 flags = take_u8(r);
    if (flags & QV_RUN_BYTE) {
        u32 n = flags & QV_RUN_MAX;
        if (n == 0) return REPLAY_END;
        r->run = n - 1;
        return REPLAY_FRAME;
    }
    u32 extra = 0;
    if (flags & INPUT_RECORD_EXTRA) {
        if (!have(r, 1)) return REPLAY_CUT;
        extra = take_u8(r);
        // Without a codec the block cannot be stepped over, so nothing after it could be read.
        if ((extra & INPUT_RECORD_EXTRA_XR) && !r->xr) return REPLAY_INVALID;
    }
    if (flags & INPUT_RECORD_FRAME_TIME) {
        if (!have(r, 1)) return REPLAY_CUT;
        u32 index = take_u8(r);
        if (index == QV_TIME_LITERAL) {
            if (!have(r, 4)) return REPLAY_CUT;
            r->dt = take_f32(r);
            // Mirrors the writer's times_add; without it later indices would name the wrong times.
            times_add(&r->times, r->dt);
        } else {
            // Slots fill from 0 upward, so an index at or past `count` names a time that was not
            // stored yet.
            if (index >= r->times.count) return REPLAY_INVALID;
            r->dt = r->times.times[index];
        }
    }
    if (flags & INPUT_RECORD_POINTER) {
        if (!have(r, 8)) return REPLAY_CUT;
        r->x = take_f32(r);
        r->y = take_f32(r);
    }
    if (flags & INPUT_RECORD_MOTION) {
        if (!have(r, 8)) return REPLAY_CUT;
        frame->dx = take_f32(r);
        frame->dy = take_f32(r);
    }
    if (flags & INPUT_RECORD_RELEASE_ALL) r->release_all ^= 1u;
    if (flags & INPUT_RECORD_EVENTS) {
        if (!have(r, 1)) return REPLAY_CUT;
        u32 n = take_u8(r);
        if (n > QV_INPUT_MAX_EVENTS) return REPLAY_INVALID;
        for (u32 i = 0; i < n; i++) {
            u32 read = input_event_read(r, &frame->events[i], i);
            if (read != INPUT_EVENT_READ_OK) return read == INPUT_EVENT_READ_CUT ? REPLAY_CUT : REPLAY_INVALID;
        }
        // Set only after all events were read, so a record that fails among its events leaves the
        // count at 0.
        frame->event_count = n;
    }
    if (flags & INPUT_RECORD_PADS) {
        if (!have(r, 1)) return REPLAY_CUT;
        u32 mask = take_u8(r);
        if (mask >> QV_INPUT_MAX_PADS) return REPLAY_INVALID;
        for (u32 i = 0; i < QV_INPUT_MAX_PADS; i++) {
            if (!((mask >> i) & 1)) continue;
            if (!have(r, 32)) return REPLAY_CUT;
            u32 words[8];
            for (u32 k = 0; k < 8; k++) words[k] = take_u32(r);
            memcpy(&r->pads[i], words, sizeof words);
        }
    }
    if (extra & INPUT_RECORD_EXTRA_XR) {
        // Any bits are a block: it fails only by running past the end of the file.
        if (!xr_codec_decode(r->xr, r->data, r->size, &r->position, r->dt)) return REPLAY_CUT;
        *coded = 1;
    }
    if (extra & INPUT_RECORD_EXTRA_CHECKSUM) {
        if (!have(r, 8)) return REPLAY_CUT;
        r->checksum = load_le64(r->data + r->position);
        r->position += 8;
        r->checksum_present = 1;
    }
    return REPLAY_FRAME;
}

// The reader's frame state at the first record: the table, the pointer, the pads and the XR codec.
static void replay_rewind(InputReplay* r) {
    // Runs before the check at open and again after it, because the check leaves the state at the
    // end of the stream. Starting from a leftover ring, pads or codec history would decode other
    // values.
    r->position = QV_INPUT_RECORDING_HEADER_SIZE;
    memset(&r->times, 0, sizeof r->times);
    r->dt = 0;
    r->x = r->y = 0;
    r->release_all = 0;
    memset(r->pads, 0, sizeof r->pads);
    r->run = 0;
    r->frames = 0;
    r->checksum_present = 0;
    if (r->xr) {
        memset(r->xr, 0, sizeof *r->xr);
        // The memset wiped the version along with the history.
        r->xr->version = r->header.version;
    }
}

// Runs every record once. A file that holds an invalid record is refused here. A file that ends
// inside a record (the recording was cut short, by a crash or a full disk) replays the whole
// records before the cut: that is said here and again where the replay reaches the cut.
static u32 replay_check_stream(InputReplay* r, const char* path) {
    InputFrame frame;
    for (;;) {
        u32 coded;
        u32 step = replay_step(r, &frame, &coded);
        if (step == REPLAY_END || step == REPLAY_EXHAUSTED) return 1;
        if (step == REPLAY_CUT) {
            QV_LOG_WARN("engine",
                        "input replay: % ends inside the record of frame % (the file is cut off at byte %, likely by "
                        "a crash while recording): replaying the % whole frames before it",
                        path, r->frames, r->size, r->frames);
            return 1;
        }
        if (step == REPLAY_INVALID) {
            QV_LOG_ERROR("engine", "input replay: % is corrupt at frame % (byte %): not replaying a part of it", path,
                         r->frames, r->position);
            return 0;
        }
        // A frame without a block has to advance the codec as it does in input_replay_next, so
        // that the check decodes the same way as the replay.
        if (!coded && r->xr) xr_codec_hold(r->xr);
        r->frames++;
    }
}

// Checks the header against this build, then the whole stream. `r->data` keeps pointing into the
// loaded bytes, so they have to stay alive until the replay is cleared.
u32 input_replay_open(InputReplay* r, const char* path, Allocator* allocator) {
    memset(r, 0, sizeof *r);
    OsFileData file = os_read_file(path, allocator);
    if (!file.ok || file.size < QV_INPUT_RECORDING_HEADER_SIZE) {
        QV_LOG_ERROR("engine", "input replay: could not read %", path);
        return 0;
    }
    InputRecordingHeader* h = &r->header;
    header_load((const u8*)file.data, h);
    if (memcmp(h->magic, g_magic, 4) != 0) {
        QV_LOG_ERROR("engine", "input replay: % is not a recording", path);
        return 0;
    }
    if (h->version != 3 && h->version != 4) {
        QV_LOG_ERROR("engine", "input replay: % is version %, this build reads 3 and %", path, h->version,
                     QV_INPUT_RECORDING_VERSION);
        return 0;
    }
    // Events must match in size, but a lower key count is accepted: its codes all lie inside this
    // build's range.
    if (h->event_size != sizeof(InputEvent) || h->key_count > QV_INPUT_KEY_COUNT) {
        QV_LOG_ERROR("engine",
                     "input replay: % was recorded against a different input layout (event size %/%, key count %/%)",
                     path, h->event_size, (u32)sizeof(InputEvent), h->key_count, QV_INPUT_KEY_COUNT);
        return 0;
    }
    if (h->flags & INPUT_RECORDING_XR) {
        InputRecordingHeader build = {};
        input_recording_xr_layout(&build);
        if (h->version == 3) build.xr_joint_size = QV_XR_JOINT_RECORD_V3;
        // The blocks are decoded with this build's XR types, so a difference in one of these
        // fields refuses the file.
        if (h->xr_hand_size != build.xr_hand_size || h->xr_joint_size != build.xr_joint_size ||
            h->xr_joints != build.xr_joints || h->xr_hands != build.xr_hands || h->xr_profiles != build.xr_profiles ||
            h->xr_profile_hash != build.xr_profile_hash) {
            QV_LOG_ERROR("engine",
                         "input replay: % was recorded against a different XR layout (hand %/%, joints %/%, profiles "
                         "%/% hash %/%)",
                         path, h->xr_hand_size, build.xr_hand_size, h->xr_joint_size, build.xr_joint_size,
                         h->xr_profiles, build.xr_profiles, fmt_arg_hex(h->xr_profile_hash),
                         fmt_arg_hex(build.xr_profile_hash));
            return 0;
        }
        r->xr = xr_codec_create(allocator);
        if (!r->xr) {
            QV_LOG_ERROR("engine", "input replay: no memory to replay %", path);
            return 0;
        }
    }
    r->data = (const u8*)file.data;
    r->size = file.size;
    replay_rewind(r);
    if (!replay_check_stream(r, path)) {
        // A refused replay keeps no pointer to the file's bytes or the codec.
        memset(r, 0, sizeof *r);
        return 0;
    }
    replay_rewind(r);
    r->active = 1;
    QV_LOG_INFO("engine", "input replay: % (%x% dpr % lanes %)", path, h->width, h->height, h->pixel_ratio, h->lanes);
    return 1;
}

// When this returns 0, `frame` may already have lost its motion and events, so the caller must not
// apply it.
u32 input_replay_next(InputReplay* r, InputFrame* frame, f32* frame_time, XrFrameRecord* xr) {
    // Once the end was reported, later calls return 0 without reading or logging again.
    if (!r->active || r->ended) return 0;
    u32 coded;
    u32 step = replay_step(r, frame, &coded);
    if (step != REPLAY_FRAME) {
        // The stream was checked at open: past its whole records only the cut found there remains.
        if (step == REPLAY_EXHAUSTED)
            QV_LOG_INFO("engine", "input replay: stream exhausted after % frames", r->frames);
        else if (step != REPLAY_END)
            QV_LOG_WARN("engine", "input replay: truncated record at frame % (recording likely ended in a crash)",
                        r->frames);
        r->ended = 1;
        return 0;
    }
    // Records carry the pointer, release flag and pads only on a change, so each frame gets them
    // from the reader's state.
    frame->x = r->x;
    frame->y = r->y;
    frame->release_all = r->release_all;
    memcpy(frame->pads, r->pads, sizeof frame->pads);
    *frame_time = r->dt;
    if (r->xr) {
        if (!coded) xr_codec_hold(r->xr);
        // `xr` may be null; the codec has advanced either way. Without a codec, `xr` keeps what
        // the caller put there.
        if (xr) *xr = r->xr->previous;
    }
    r->frames++;
    return 1;
}

// Ends the replay and drops the pointer to the file's bytes without freeing them.
void input_replay_clear(InputReplay* r) {
    r->active = 0;
    r->data = nullptr;
}
