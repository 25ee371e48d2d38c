// proc_progress: a one-way pipe from a child process to the parent that started it, carrying
// fixed-size progress records (a state, two counters, two 64-bit values and a short message).
// The child opens it from the environment at start, reports stages and failures, closes it at
// shutdown; the parent reads it through a record channel.
// Callers: the engine (child side, any thread: each record is one pipe write, so records from
// several threads never interleave); a launcher or tool (parent side, one reader thread).
//
// QV_PROGRESS holds the write end's handle value in decimal. It is accepted only when it names a
// pipe, and it is removed from the environment once read so that processes this one starts do not
// inherit a number that means something else to them. QV_PROGRESS_LAYOUT "3" selects the long
// layout (255-character messages); anything else the short one (63).
#pragma once

#include "lib/base.h"
#include "lib/record_channel.h"
#include "os/os_env.h"
#include "os/os_file.h"

#define QV_PROGRESS_MAGIC_LONG 0x51765003u   // "QvP" and layout 3
#define QV_PROGRESS_MAGIC_SHORT 0x51765002u  // "QvP" and layout 2
#define QV_PROGRESS_LONG_SIZE 296u
#define QV_PROGRESS_SHORT_SIZE 104u
#define QV_PROGRESS_STATE_FAILED 8u  // first counter: failure code; message: what failed

// Both layouts share the first 40 bytes; the long one is also the in-memory form.
struct ProgressRecord {
    u32 magic;
    u32 state;
    i32 counter1;
    i32 counter2;
    u64 value1;
    u64 value2;
    i32 counter1_repeat;  // zero in records sent without values
    i32 counter2_repeat;
    char message[256];  // zero-terminated, the bytes after the text zero
};
static_assert(sizeof(ProgressRecord) == QV_PROGRESS_LONG_SIZE, "long progress record is 296 bytes");
static_assert(offsetof(ProgressRecord, state) == 4 && offsetof(ProgressRecord, counter1) == 8 &&
                  offsetof(ProgressRecord, counter2) == 12,
              "progress record layout");
static_assert(offsetof(ProgressRecord, value1) == 16 && offsetof(ProgressRecord, value2) == 24 &&
                  offsetof(ProgressRecord, counter1_repeat) == 32 && offsetof(ProgressRecord, counter2_repeat) == 36,
              "progress record layout");
static_assert(offsetof(ProgressRecord, message) == 40, "progress record layout");

struct ProgressRecordShort {
    u8 head[40];  // bytes 0 to 39 of the long form, with the short magic
    char message[64];
};
static_assert(sizeof(ProgressRecordShort) == QV_PROGRESS_SHORT_SIZE, "short progress record is 104 bytes");
static_assert(offsetof(ProgressRecordShort, message) == 40, "short progress record layout");

struct ProgressChannel {
    OsHandle pipe;
    u32 open;
    u32 long_layout;
    u32 last_state;  // the last state reported other than 0, 7 and 8
};

// Child side.
void qv_progress_open(ProgressChannel* ch);
void qv_progress_report(ProgressChannel* ch, u32 state, u64 value1, u64 value2, i32 counter1, i32 counter2,
                        const char* message);
void qv_progress_send(ProgressChannel* ch, u32 state, i32 counter1, i32 counter2, const char* message);
u32 qv_progress_write(ProgressChannel* ch, const ProgressRecord* record);  // 1 when all of it went
void qv_progress_close(ProgressChannel* ch);

// Parent side. The environment pair that asks a child for long records.
OsEnvPair qv_progress_layout_env(void);
RecordChannel qv_progress_reader_init(OsHandle read_end);
// 1 and the newest record in long form whatever layout it came in; 0 when none completed.
u32 qv_progress_read(RecordChannel* ch, ProgressRecord* out);
