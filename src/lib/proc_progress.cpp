// The progress channel from a child process to its parent: both ends and the record layouts.
#include "lib/proc_progress.h"

#include <string.h>

#include "lib/string_builder.h"
#include "os/os_handle_kind.h"
#include "os/os_log.h"
#include "os/os_pipe.h"

static const char PROGRESS_VAR[] = "QV_PROGRESS";
static const char PROGRESS_LAYOUT_VAR[] = "QV_PROGRESS_LAYOUT";

// Every early return leaves the channel zeroed and therefore closed, and the other calls accept a
// closed channel, so a process started without a parent listening needs no special handling.
void qv_progress_open(ProgressChannel* ch) {
    memset(ch, 0, sizeof(*ch));
    char value[64];
    // Length and text are both read before the variable is removed below; the length tells an
    // absent variable from one that is present but unusable.
    i64 length = os_env_length(PROGRESS_VAR);
    u32 len = os_env_get(PROGRESS_VAR, value, sizeof(value));
    // Whatever it holds, the number is ours alone: children must not inherit it. Cleared even
    // when unusable.
    os_env_set(PROGRESS_VAR, nullptr);
    if (length < 0 || length > 31) return;  // absent or longer: silently closed
    // From here an empty value, or one that is not text (os_env_get gave nothing), is unparseable.
    u64 handle = 0;
    u32 digits_only = 1;
    for (u32 i = 0; i < len; i++) {
        // The limit is tested before multiplying: a handle no greater than (2^64 - 10) / 10 can
        // take ten times itself plus a digit of 9 without wrapping.
        if (value[i] < '0' || value[i] > '9' || handle > (~0ull - 9) / 10) {
            digits_only = 0;
            break;
        }
        handle = handle * 10 + (u64)(value[i] - '0');
    }
    if (len == 0 || !digits_only) {
        QV_LOG_ERROR("lib", "qv_progress_open: unparseable % value '%'", PROGRESS_VAR, value);
        return;
    }
    OsHandle pipe = os_handle_from_value(handle);
    // A number that parses may still name some other kind of handle in this process, and records
    // must not be written into that.
    if (!os_handle_is_pipe(pipe)) {
        QV_LOG_ERROR("lib", "qv_progress_open: % value '%' is not a pipe", PROGRESS_VAR, value);
        return;
    }
    ch->pipe = pipe;
    ch->open = 1;
    char layout[8];
    // Only a value of exactly one character, 3, selects the long layout.
    ch->long_layout = os_env_get(PROGRESS_LAYOUT_VAR, layout, 4) == 1 && layout[0] == '3' ? 1 : 0;
}

u32 qv_progress_write(ProgressChannel* ch, const ProgressRecord* record) {
    if (!ch->open) return 0;
    if (ch->long_layout) {
        // The caller's record is const, so the magic and the terminator are set on a copy.
        ProgressRecord r = *record;
        r.magic = QV_PROGRESS_MAGIC_LONG;
        r.message[sizeof(r.message) - 1] = 0;  // a caller's record may fill the field to the end
        return os_pipe_write(ch->pipe, &r, sizeof(r));
    }
    ProgressRecordShort s;
    memset(&s, 0, sizeof(s));
    memcpy(s.head, record, sizeof(s.head));
    // The copied head brings the caller's magic along. It must be replaced, since the reader tells
    // the two layouts apart by it.
    u32 magic = QV_PROGRESS_MAGIC_SHORT;
    memcpy(s.head, &magic, 4);
    // The bound of 255 keeps the scan inside the 256-byte field even when the caller left no
    // terminator.
    cstr_copy_n(s.message, sizeof(s.message), record->message, (u32)strnlen(record->message, 255));
    return os_pipe_write(ch->pipe, &s, sizeof(s));
}

static void progress_send(ProgressChannel* ch, u32 state, u64 value1, u64 value2, i32 counter1, i32 counter2,
                          u32 repeat_counters, const char* message) {
    // Noted before the open test, so last_state is kept up to date even when no parent is
    // listening.
    if (state != 0 && state != 7 && state != 8) ch->last_state = state;
    if (!ch->open) return;
    ProgressRecord r;
    // Zeroes the whole record so that the bytes after the text and any fields not set go out as
    // zero. The magic stays 0 here because qv_progress_write fills it in.
    memset(&r, 0, sizeof(r));
    r.state = state;
    r.counter1 = counter1;
    r.counter2 = counter2;
    r.value1 = value1;
    r.value2 = value2;
    if (repeat_counters) {
        r.counter1_repeat = counter1;
        r.counter2_repeat = counter2;
    }
    if (message) cstr_copy(r.message, message, sizeof(r.message));
    qv_progress_write(ch, &r);
}

void qv_progress_report(ProgressChannel* ch, u32 state, u64 value1, u64 value2, i32 counter1, i32 counter2,
                        const char* message) {
    progress_send(ch, state, value1, value2, counter1, counter2, 1, message);
}

// Leaves both values and the repeated counters zero, which is how the reader can recognise a
// record sent without values.
void qv_progress_send(ProgressChannel* ch, u32 state, i32 counter1, i32 counter2, const char* message) {
    progress_send(ch, state, 0, 0, counter1, counter2, 0, message);
}

// A second close does nothing, and last_state survives so it can still be read afterwards.
void qv_progress_close(ProgressChannel* ch) {
    if (ch->open) os_pipe_close(&ch->pipe);
    ch->pipe = nullptr;
    ch->open = 0;
}

OsEnvPair qv_progress_layout_env(void) {
    return OsEnvPair{PROGRESS_LAYOUT_VAR, "3"};
}

RecordChannel qv_progress_reader_init(OsHandle read_end) {
    const RecordLayout layouts[2] = {{QV_PROGRESS_LONG_SIZE, QV_PROGRESS_MAGIC_LONG},
                                     {QV_PROGRESS_SHORT_SIZE, QV_PROGRESS_MAGIC_SHORT}};
    return record_channel_init(read_end, layouts, 2);
}

u32 qv_progress_read(RecordChannel* ch, ProgressRecord* out) {
    u8 raw[RECORD_CHANNEL_MAX_SIZE];
    if (!record_channel_read(ch, raw)) return 0;
    // The channel notes which layout the record matched, and that decides how the raw bytes are
    // read.
    if (ch->layouts[ch->last_layout].magic == QV_PROGRESS_MAGIC_LONG) {
        memcpy(out, raw, sizeof(*out));
        out->message[sizeof(out->message) - 1] = 0;  // the writer is another process: never trust it
        return 1;
    }
    // A short record fills only part of the long form, so the rest must be zero rather than
    // whatever the caller had there.
    memset(out, 0, sizeof(*out));
    memcpy(out, raw, 40);
    // The result is in long form, so it carries the long magic in place of the short one just
    // copied.
    out->magic = QV_PROGRESS_MAGIC_LONG;
    const ProgressRecordShort* s = (const ProgressRecordShort*)raw;
    // The length is capped at the 64-byte field, as the sender may have left out the terminator;
    // even 64 characters fit the 256-byte destination.
    cstr_copy_n(out->message, sizeof(out->message), s->message, (u32)strnlen(s->message, sizeof(s->message)));
    return 1;
}
