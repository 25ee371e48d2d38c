// record_channel: fixed-size binary records read from a pipe without blocking. A channel knows one
// layout, or two told apart by a leading 32-bit magic; each read takes what the pipe has ready,
// never past the record being assembled, and hands back the newest complete record. Bytes that
// match no layout (a writer with another layout on the same pipe) are skipped one at a time until
// a known magic lines up, with one warning.
// Callers: the progress channel's reader in a parent process. One reader per channel, no locks;
// writers sharing the pipe must write whole records with single writes. Never allocates.
#pragma once

#include "lib/base.h"
#include "os/os_file.h"

#define RECORD_CHANNEL_MAX_SIZE 512u
#define RECORD_CHANNEL_MAX_LAYOUTS 2u

struct RecordLayout {
    u32 size;   // bytes, 1 to 512
    u32 magic;  // first four bytes, little-endian; 0 for none
};

struct RecordChannel {
    OsHandle pipe;  // read end
    RecordLayout layouts[RECORD_CHANNEL_MAX_LAYOUTS];
    u32 layout_count;
    u32 last_layout;  // layout of the record most recently delivered
    u32 held;         // bytes of the record being assembled
    u32 desync_warned;
    u8 buffer[RECORD_CHANNEL_MAX_SIZE];
};

// Asserts on a count outside 1..2, a size outside 1..512, a magic in a size below 4, and with two
// layouts a missing magic.
RecordChannel record_channel_init(OsHandle pipe, const RecordLayout* layouts, u32 count);
RecordChannel record_channel_init_one(OsHandle pipe, u32 record_size);
RecordChannel record_channel_init_magic(OsHandle pipe, u32 record_size, u32 magic);
// 1 when at least one record completed during this call: out (room for the largest record)
// holds the newest and last_layout names its layout. 0 otherwise; a broken pipe reads as empty.
u32 record_channel_read(RecordChannel* ch, void* out);
i32 record_channel_match(const RecordChannel* ch);  // layout whose magic leads the held bytes, or -1
u32 record_channel_has_magic(const RecordChannel* ch);
