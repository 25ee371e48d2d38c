// input_recording.h: input recordings, files that hold frame by frame everything the platform
// handed the application (frame time, pointer, events, gamepads, XR head and hands, an optional
// state checksum), so that a run can be replayed exactly. The writer (InputRecorder) appends one
// record per frame; the reader (InputReplay) checks a whole file and then feeds its frames back.
//
// The file: a 60-byte little-endian header ("1REC", version 4; versions 3 and 4 are read) and
// frame records. A record starts with a byte: bit 7 set is a run of n = byte & 0x7F empty frames
// (0x80 ends the stream); else it is the record's flags byte (INPUT_RECORD_*) and the payloads
// follow in the flags' order. An empty frame repeats the last written state with no events.
//
// A file cut off inside a record (a crash or a full disk while recording) replays its whole
// records and then reports the cut; a record holding a value the format does not allow refuses
// the file at open.
//
// Callers: the engine's replay control (record each frame, replay each frame), engine start-up
// (peeks at a recording's lane count), tests.
// Threads: main thread; plain records, no locks. A recorder holds one of the platform's append
// slots for its whole life.
// Never: replays part of a file as if it were whole (a cut is reported at open and where the
// replay reaches it; a corrupt record refuses the file at open, before its first frame); reads
// past the file's size (every count and length is checked against the bytes left, in 64-bit
// arithmetic); leaves a half-written file under the recording's name (it is written to
// "<path>.tmp" and renamed when the recording stops).
#pragma once

#include "engine/input/input_frame.h"
#include "engine/input_xr_codec.h"
#include "lib/base.h"

struct Allocator;
struct OsAppendFile;

#define QV_INPUT_RECORDING_VERSION 4u
#define QV_INPUT_RECORDING_HEADER_SIZE 60u
#define QV_INPUT_RECORDING_BUFFER 10240u
#define QV_INPUT_FRAME_TIMES 16u
#define QV_INPUT_TEXT_MAX 255u
#define QV_INPUT_RECORDING_PATH_SIZE 512u

// Header flags.
enum {
    INPUT_RECORDING_XR = 1u << 0,         // an XR block may follow in frame records
    INPUT_RECORDING_NO_WINDOW = 1u << 1,  // the recording run had no window of its own
    INPUT_RECORDING_XR_SIMULATOR = 1u << 2,
};

// Bits of a record's flags byte.
enum {
    INPUT_RECORD_FRAME_TIME = 0x01,
    INPUT_RECORD_POINTER = 0x02,
    INPUT_RECORD_MOTION = 0x04,
    INPUT_RECORD_RELEASE_ALL = 0x08,  // the release_all state toggles
    INPUT_RECORD_EVENTS = 0x10,
    INPUT_RECORD_PADS = 0x20,
    INPUT_RECORD_EXTRA = 0x40,
};

// Bits of the extra flags byte.
enum {
    INPUT_RECORD_EXTRA_XR = 0x01,
    INPUT_RECORD_EXTRA_CHECKSUM = 0x02,
};

struct InputRecordingHeader {
    u8 magic[4];  // "1REC"
    u32 version;
    u32 width, height;  // points
    f32 pixel_ratio;
    u32 lanes;
    u32 event_size;  // 24
    u32 key_count;   // 83
    u32 flags;
    u32 xr_hand_size;     // 116
    u32 xr_joint_size;    // 848 (844 in version 3)
    u32 xr_joints;        // 26
    u32 xr_hands;         // 2
    u32 xr_profiles;      // interaction profiles known to the build
    u32 xr_profile_hash;  // binds the file to the list of profile paths
};
static_assert(sizeof(InputRecordingHeader) == QV_INPUT_RECORDING_HEADER_SIZE &&
                  offsetof(InputRecordingHeader, flags) == 32 && offsetof(InputRecordingHeader, xr_profile_hash) == 56,
              "recording header layout");

struct InputRecordingDesc {
    u32 width, height;  // points
    f32 pixel_ratio;
    u32 lanes;
    u32 flags;             // the header's
    Allocator* allocator;  // required with INPUT_RECORDING_XR (the XR codec lives in it)
};

// The last 16 distinct frame times, shared in step by writer and reader.
struct InputFrameTimes {
    f32 times[QV_INPUT_FRAME_TIMES];
    u32 count;
    u32 next;
};

struct InputRecorder {
    OsAppendFile* file;
    u32 active;
    u32 overflow;
    InputFrameTimes times;
    f32 last_dt;
    f32 last_x, last_y;
    u32 last_release_all;
    InputFramePad last_pads[QV_INPUT_MAX_PADS];
    u32 have_previous;
    u32 run;  // pending empty frames, 0..126
    u32 frames;
    u32 flags;
    XrCodec* xr;
    u32 checksum_pending;
    u64 checksum;
    u64 bytes, xr_bytes, encode_ns, write_ns;
    char path[QV_INPUT_RECORDING_PATH_SIZE];  // the final name; the file is written beside it as "%.tmp"
    u8 buffer[QV_INPUT_RECORDING_BUFFER];
    u32 fill;
};

struct InputReplay {
    const u8* data;  // the file, from the allocator given at open
    u64 size;
    u64 position;
    u32 active;
    u32 ended;
    InputRecordingHeader header;
    InputFrameTimes times;
    f32 dt;
    f32 x, y;
    u32 release_all;
    InputFramePad pads[QV_INPUT_MAX_PADS];
    u32 run;  // empty frames left in the current run
    u32 frames;
    XrCodec* xr;
    u32 checksum_present;
    u64 checksum;
    // The texts of the replayed frame's text events, one per event slot: a frame may hold several.
    char text[QV_INPUT_MAX_EVENTS][QV_INPUT_TEXT_MAX + 1];
};

// Recording. start: 1 when the file is open and its header written (the recorder is active).
u32 input_recording_start(InputRecorder* recorder, const char* path, const InputRecordingDesc* desc);
// Appends one frame (a no-op when inactive). With XR the snapshot is coded (an all-zero one when
// null) and replaced by its canonical form.
void input_recording_frame(InputRecorder* recorder, const InputFrame* frame, f32 frame_time, XrFrameRecord* xr);
// A 64-bit value written into the next frame's record.
void input_recording_set_checksum(InputRecorder* recorder, u64 value);
// Flushes, closes, moves the file to its name and logs the statistics (a no-op when inactive).
void input_recording_stop(InputRecorder* recorder);
// The lanes field of a version 3 or 4 recording's header, else 0.
u32 input_recording_peek_lanes(const char* path);
// The six XR fields of a header for this build.
void input_recording_xr_layout(InputRecordingHeader* header);
u32 xr_profile_hash(void);

// Replay. open: reads the whole file from the allocator and checks it, header and every record;
// 1 on success (a file cut inside a record included, with a WARN), 0 (logged) otherwise.
u32 input_replay_open(InputReplay* reader, const char* path, Allocator* allocator);
// The next frame: 1 when one was produced, 0 once the stream is over.
u32 input_replay_next(InputReplay* reader, InputFrame* frame, f32* frame_time, XrFrameRecord* xr);
void input_replay_clear(InputReplay* reader);

// Results of input_event_read.
enum {
    INPUT_EVENT_READ_INVALID = 0,  // a kind, key code or text length the format does not allow
    INPUT_EVENT_READ_OK = 1,
    INPUT_EVENT_READ_CUT = 2,  // the data ends inside the event
};

// One event into the recorder's buffer, or out of the replay data (an INPUT_EVENT_READ_* result);
// `slot` is the event's place in its frame, which picks the buffer its text is read into.
void input_event_write(InputRecorder* recorder, const InputEvent* event);
u32 input_event_read(InputReplay* reader, InputEvent* event, u32 slot);
