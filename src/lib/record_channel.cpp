// Non-blocking reads of fixed-size records from a pipe, with one layout or two told by a magic.
#include "lib/record_channel.h"

#include <string.h>

#include "os/os_assert.h"
#include "os/os_log.h"
#include "os/os_pipe.h"

// Assembles fixed-size records from a pipe in the channel's own buffer, across as many calls as
// the bytes need. The init functions check the layouts and start with nothing held;
// record_channel_read then asks the pipe for just the bytes still missing, using
// record_channel_match to learn the size once the leading magic is in. A partial record stays in
// the buffer between calls, so the same channel must be passed each time.
RecordChannel record_channel_init(OsHandle pipe, const RecordLayout* layouts, u32 count) {
    QV_ASSERTF(count >= 1 && count <= RECORD_CHANNEL_MAX_LAYOUTS, "layout count % out of bounds (1..%)", count,
               RECORD_CHANNEL_MAX_LAYOUTS);
    for (u32 i = 0; i < count; i++) {
        QV_ASSERTF(layouts[i].size >= 1 && layouts[i].size <= RECORD_CHANNEL_MAX_SIZE,
                   "rec_size % out of bounds (1..%)", layouts[i].size, RECORD_CHANNEL_MAX_SIZE);
        // The reader takes the 4 magic bytes before it knows the layout: a shorter record would
        // leave it holding more than the record and reading a wrapped-around count.
        QV_ASSERTF(layouts[i].magic == 0 || layouts[i].size >= 4, "rec_size % cannot hold its 4-byte magic",
                   layouts[i].size);
    }
    if (count == 2) {
        for (u32 i = 0; i < 2; i++) {
            QV_ASSERTF(layouts[i].magic != 0 && layouts[i].size >= 4, "several layouts need a leading magic each");
        }
    }
    RecordChannel ch;
    memset(&ch, 0, sizeof(ch));
    ch.pipe = pipe;
    ch.layout_count = count;
    for (u32 i = 0; i < count; i++) ch.layouts[i] = layouts[i];
    return ch;
}

// With no magic, record borders follow from the byte count alone, so nothing is matched or
// skipped.
RecordChannel record_channel_init_one(OsHandle pipe, u32 record_size) {
    RecordLayout layout = {record_size, 0};
    return record_channel_init(pipe, &layout, 1);
}

RecordChannel record_channel_init_magic(OsHandle pipe, u32 record_size, u32 magic) {
    RecordLayout layout = {record_size, magic};
    return record_channel_init(pipe, &layout, 1);
}

// Looking at the first layout is enough, because init requires a magic in both when there are two.
u32 record_channel_has_magic(const RecordChannel* ch) {
    return ch->layouts[0].magic != 0 ? 1 : 0;
}

i32 record_channel_match(const RecordChannel* ch) {
    if (ch->held < 4) return -1;
    u32 magic;
    memcpy(&magic, ch->buffer, 4);
    for (u32 i = 0; i < ch->layout_count; i++) {
        if (ch->layouts[i].magic != 0 && ch->layouts[i].magic == magic) return (i32)i;
    }
    return -1;
}

u32 record_channel_read(RecordChannel* ch, void* out) {
    // A zero-filled channel that was never initialised reads as empty.
    if (ch->layout_count < 1 || ch->layout_count > RECORD_CHANNEL_MAX_LAYOUTS) return 0;
    u32 delivered = 0;
    u32 has_magic = record_channel_has_magic(ch);
    for (;;) {
        u32 wanted;
        i32 layout = 0;
        if (has_magic && ch->held < 4) {
            wanted = 4;
        } else if (has_magic) {
            layout = record_channel_match(ch);
            if (layout < 0) {
                if (!ch->desync_warned) {
                    QV_LOG_WARN(
                        "lib",
                        "record channel: desynchronized \xE2\x80\x94 a writer with a different record layout is "
                        "sharing this pipe; resyncing");
                    ch->desync_warned = 1;
                }
                // Exactly 4 bytes are held here, as no more are requested before a magic matches.
                // Dropping one and reading one slides the window: X A B C becomes A B C, then A B
                // C D.
                memmove(ch->buffer, ch->buffer + 1, ch->held - 1);
                ch->held--;
                continue;
            }
            wanted = ch->layouts[layout].size;
        } else {
            wanted = ch->layouts[0].size;
        }
        // Tested before reading, so a 4-byte record that is only its magic is delivered without a
        // zero-length read.
        if (ch->held == wanted) {
            memcpy(out, ch->buffer, wanted);
            ch->last_layout = (u32)layout;
            ch->held = 0;
            delivered = 1;
            // Keeps draining, so a later complete record overwrites this one in out.
            continue;
        }
        u32 n = os_pipe_read(ch->pipe, ch->buffer + ch->held, wanted - ch->held);
        // Nothing more is ready. Bytes of an unfinished record stay held for the next call, while
        // delivered still reports a record completed earlier in this one.
        if (n == 0) return delivered;
        ch->held += n;
    }
}
