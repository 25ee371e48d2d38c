// gpu_profiler_gpudebug.h: the full GPU capture taken by driving an external GPU debugger tool:
// the driver (a walk of four stages whose commands go out in batches through four transport
// callbacks, and the splitter that cuts a batch's output into one reply per command), the readers
// of the tool's replies (listings, key/value objects, numbers with units, counter-series files),
// the walk's stages that fill a GpuProfile, and fixtures: recording an exchange as a fixture file
// and replaying a fixture through the same callbacks, without the tool. Also the loading of a
// saved profile's typed text.
// Callers: the GPU profiler, tools and tests. No live transport is part of the engine: on this
// machine full captures come from recorded fixtures only (gpudebug_replay_fixture).
// Threads: a walk, its readers and a fixture belong to the thread that steps the walk; nothing is
// locked. A replay runs every step inside one call.
// Errors: replies the readers cannot read give what was read before the fault with `ok` clear;
// the walk fails (sticky) on a transport failure, a reply count that differs from the batch, or a
// capture without encoders; a malformed fixture is refused whole. Replies are read only while
// the allocator has room for what they make: a reader or stage that would run it short stops,
// marks its result no_room, and the walk fails (a fixture replay then refuses the fixture by
// name) rather than exhausting the allocator. Messages go to the log, "gpu".
// Never: reads past a reply or a fixture's text (readers work on terminated copies, lengths are
// checked in 64 bits); opens a path that a fixture record names (fetch and keep are looked up as
// keys); frees one by one (everything lives on the walk's allocator, released whole).
#pragma once

#include "engine/gpu/profiler/gpu_profile.h"

struct FmtArgs;
struct JsonReader;

#define QV_GPUDEBUG_BATCH_LIMIT 400u  // commands handed to the tool at once unless set otherwise
#define QV_GPUDEBUG_LIST_VALUES 6u    // values kept per listing child (all are counted)
#define QV_GPUDEBUG_INFO_MEMBERS 64u  // members kept per key/value object (later ones are dropped)
#define QV_GPUDEBUG_HEATMAPS 8u       // costliest draws whose fragment-cost heatmap is taken
#define QV_GPUDEBUG_REPLAY_ARENA QV_MB(256)
#define QV_GPUDEBUG_REPLAY_COMMIT QV_MB(4)
// Largest fixture a replay reads: the replay keeps the text, the copied keys, the replies and the
// profile in one arena of QV_GPUDEBUG_REPLAY_ARENA bytes, so a fixture may fill a quarter of it.
#define QV_GPUDEBUG_FIXTURE_MAX (QV_GPUDEBUG_REPLAY_ARENA / 4)
// Bytes the allocator keeps free beyond what a reader or a stage checks for: the small fixed
// allocations made between two checks come out of it.
#define QV_GPUDEBUG_ROOM_RESERVE QV_MB(1)

// ---- Transport ----

// Hands a batch of commands to the tool: nonzero when it took them.
typedef u32 GpuDebugSendFn(u64 user, const char* const* commands, u32 count);
// The output of the batch sent last: 0 not ready yet, 1 ready in *out, 2 the exchange failed.
typedef u32 GpuDebugReceiveFn(u64 user, String* out);
// The contents of a file the tool wrote at the path, copied onto the allocator; length 0 for none.
typedef void GpuDebugFetchFn(String* out, u64 user, const char* path, Allocator* allocator);
// Copies a file the tool wrote to the destination: nonzero when it now exists there.
typedef u32 GpuDebugKeepFn(u64 user, const char* source, const char* destination);

struct GpuDebugTransport {
    GpuDebugSendFn* send_commands;
    GpuDebugReceiveFn* receive_output;
    GpuDebugFetchFn* fetch_file;
    GpuDebugKeepFn* keep_file;
    u64 user;  // passed to every callback
};

// ---- Replies ----

// One output text cut into replies: each points into the text; error flag set when it begins
// with "error:". truncated: the text ended inside a JSON reply (the replies before it stay).
struct GpuDebugReplies {
    String* replies;
    u32* error_flags;
    u32 count;
    u32 capacity;  // of both arrays; 64 first, then doubling
    u32 truncated;
    u32 no_room;  // the allocator had no room for more replies (the replies before stay)
};

struct GpuDebugListChild {
    const char* name;                             // null when absent
    const char* values[QV_GPUDEBUG_LIST_VALUES];  // gpudebug_read_value texts, null when absent
    u32 value_count;                              // entries its "values" held, also beyond six
    u32 fetchable;                                // its "actions" mention "fetch"
};

// A "list --all" reply. ok: read to its closing brace and, when "totalCount" was given, equal to
// the children read.
struct GpuDebugList {
    GpuDebugListChild* children;
    u32 count;
    u32 capacity;
    u32 total_count;  // the reply's "totalCount", 0 when absent
    u32 ok;
    u32 no_room;  // the read stopped: the allocator had no room for what the rest would make
};

// A key/value reply ("info", "fetch"); zeroed is the empty object. ok: the closing brace was read.
struct GpuDebugInfo {
    const char* keys[QV_GPUDEBUG_INFO_MEMBERS];
    const char* values[QV_GPUDEBUG_INFO_MEMBERS];  // null for a null or unreadable value
    u32 count;
    u32 ok;
    u32 no_room;  // as in GpuDebugList
};

// ---- The walk ----

// One command encoder of the capture; indexes are command indexes of the stage named.
struct GpuDebugEncoder {
    const char* name;  // its name in the encoder listing, used in every path of the encoder
    u32 pass;          // its GpuProfilePass
    u32 info_command;  // stage 2
    u32 commands_listing;
    u32 counters_listing;
    u32 first_counter_listing;  // stage 3
    u32 first_command_info;
    GpuDebugList commands;
    GpuDebugList counters;
};

struct GpuDebugWalk {
    GpuProfile* profile;
    GpuDebugSendFn* send_commands;
    GpuDebugReceiveFn* receive_output;
    GpuDebugFetchFn* fetch_file;
    GpuDebugKeepFn* keep_file;
    u64 user;
    Allocator* allocator;      // every allocation of the driver, the readers and the stages
    StringBuilder* recording;  // when set, every command and reply is appended as fixture records
    u32 batch_limit;
    u32 stage;  // last stage started: 0 before the first, then 1 to 4
    u32 started;
    u32 failed;   // sticky: every later step answers 2
    u32 no_room;  // a reply or a stage needed more than the allocator could give: the walk fails
    // The current stage's commands (texts on the allocator, not copied) and their replies.
    char** commands;
    u32 command_count;
    u32 command_capacity;
    String* replies;  // point into the batch outputs
    u32* error_flags;
    u32 batch_first;
    u32 batch_size;
    u32 batch_sent;
    // Stage 1: the "go" commands of its four listings.
    u32 encoder_listing;
    u32 timeline_listing;
    u32 shader_listing_go;
    u32 counter_listing_go;
    // Stage 2.
    u32 first_shader_info;
    u32 first_counter_listing;
    i32 summary_group;  // string index of "summary"
    GpuDebugList shader_listing;
    GpuDebugList counter_listing;  // the children of "/performance/timeline/counters"
    GpuDebugEncoder* encoders;
    u32 encoder_count;
    u32 heatmap_candidates[QV_GPUDEBUG_HEATMAPS];  // command indexes, costliest first
    u32 heatmap_count;
    const char* output_dir;  // where the tool writes fetched files; null for none
    const char* keep_dir;    // where heatmaps are copied; null for none
    f64 timeline_origin;     // ns: start of the earliest encoder on the timeline, 0 for none
    // Counter series: per series its counter index and its path in the tool.
    i32* series_counters;
    const char** series_paths;
    u32 series_count;
    u32 first_fetch;  // stage 3
    u32 dirs_recorded;
};

// Walk step answers.
enum GpuDebugStep {
    GPUDEBUG_STEP_AGAIN = 0,
    GPUDEBUG_STEP_DONE = 1,
    GPUDEBUG_STEP_FAILED = 2,
};

// Zeroes the walk and stores its profile, transport and allocator; no recording; batch limit 400.
void gpudebug_walk_init(GpuDebugWalk* walk, GpuProfile* profile, const GpuDebugTransport* transport,
                        Allocator* allocator);
// 1 when the allocator can give bytes more and keep QV_GPUDEBUG_ROOM_RESERVE; always 1 for an
// allocator without a limit.
u32 gpudebug_room(const Allocator* allocator, u64 bytes);
// Bytes an array of count elements may take when it grows by one: it doubles (from 8).
static inline u64 gpudebug_array_growth(u32 count, u64 element_size) {
    return 2 * ((u64)count + 8) * element_size;
}
// gpudebug_room on the walk's allocator; when short, marks the walk no_room and gives 0 (and so
// does every later call: a walk short once takes nothing more).
u32 gpudebug_walk_room(GpuDebugWalk* walk, u64 bytes);
// A formatted command or path on the walk's allocator (arguments are texts and numbers, whose
// lengths bound the text's); without room the walk is marked no_room and the text is empty.
char* gpudebug_walk_fmt(GpuDebugWalk* walk, const char* pattern, const FmtArgs* args);
// Appends a command of the current stage (256 first, then doubling); without room it is dropped
// and the walk marked no_room.
void gpudebug_walk_push(GpuDebugWalk* walk, char* text);
// Pushes "go <path>" then "list --all"; the index of the "go" (the listing is the next reply).
u32 gpudebug_walk_push_listing(GpuDebugWalk* walk, const char* path);
// Queues the next stage that has commands: 1, or 0 when none is left.
u32 gpudebug_walk_next_stage(GpuDebugWalk* walk);
// One exchange: GPUDEBUG_STEP_AGAIN (call again, also while the tool works), DONE or FAILED.
u32 gpudebug_walk_step(GpuDebugWalk* walk);
// The parse of the stage whose replies are all in: 0 when it failed (stage 1 without encoders).
u32 gpudebug_walk_parse_stage(GpuDebugWalk* walk);

GpuDebugReplies gpudebug_split_replies(String text, Allocator* allocator);
// TMPDIR without trailing '/' (never its first byte), in 1024 bytes from the allocator; "/tmp"
// when unset, empty or 1024 bytes or longer.
const char* gpudebug_temp_dir(Allocator* allocator);
const char* gpudebug_unavailable_reason(void);

// ---- Stages (gpu_profiler_gpudebug_walk.cpp) ----

void gpudebug_queue_overview(GpuDebugWalk* walk);
u32 gpudebug_parse_overview(GpuDebugWalk* walk);  // 0 when the capture has no encoders
void gpudebug_queue_detail(GpuDebugWalk* walk);
void gpudebug_parse_detail(GpuDebugWalk* walk);
void gpudebug_queue_samples(GpuDebugWalk* walk);
void gpudebug_parse_samples(GpuDebugWalk* walk);
void gpudebug_queue_heatmaps(GpuDebugWalk* walk);
void gpudebug_parse_heatmaps(GpuDebugWalk* walk);
// A counter per member whose value is a measure: 1, or 0 with none added when the profile's
// allocator has no room for them.
u32 gpudebug_add_info_counters(GpuProfile* profile, const GpuDebugInfo* info, i32 group, u8 scope, u32 owner);
// The text between the first double quote and the next (to the end without one), else the whole
// text; the zero String for null.
String gpudebug_label(const char* text);
u32 gpudebug_parse_number(const char* text, f64* out);

// ---- Readers (gpu_profiler_gpudebug_read.cpp) ----

GpuDebugList gpudebug_read_list(String reply, Allocator* allocator);
GpuDebugInfo gpudebug_read_info(String reply, Allocator* allocator);
// A member value: a string's text, null for null, an object's "value" member, else the raw text.
const char* gpudebug_read_value(JsonReader* reader, Allocator* allocator);
// unit: GpuProfileUnit; times are converted to milliseconds.
u32 gpudebug_parse_measure(const char* text, f64* out_value, u32* out_unit);
// A counter-series file into samples of the counter at that index: 1 when read.
u32 gpudebug_read_series(GpuDebugWalk* walk, String contents, u32 counter);
GpuDebugInfo gpudebug_reply_info(GpuDebugWalk* walk, u32 command);
GpuDebugList gpudebug_reply_list(GpuDebugWalk* walk, u32 go_command);
const char* gpudebug_info_find(const GpuDebugInfo* info, const char* key);
f64 gpudebug_info_measure(const GpuDebugInfo* info, const char* key);
// 1 vertex, 2 fragment, 3 compute (or kernel), 0 otherwise.
u32 gpudebug_stage_of(const char* text);
// After an element: 1 when another follows (a comma is taken), 0 at the end or the closing byte.
u32 gpudebug_list_next(JsonReader* reader, char closing);
// The position after the object opening at start, 0 when it does not close inside the text.
u32 gpudebug_object_end(String text, u32 start);
// 1 when the whole text is decimal digits worth at most 4294967295.
u32 gpudebug_parse_u32(String text, u32* out);

// ---- Fixtures (gpu_profiler_gpudebug_fixture.cpp) ----

// A parsed fixture and its replay state. Keys are terminated copies; values point into the text.
struct GpuDebugFixture {
    char** keys;
    String* values;
    u32 count;
    u32 capacity;
    u32 cursor;           // next record to match; never goes back
    StringBuilder reply;  // holds any batch's output without growing: every value and a line feed
    u32 reply_ready;
    u32 no_room;  // the parse or a fetch found no room on the allocator for what it copies
};

// Appends one record "<key length> <value length>\n<key>\n<value>\n".
void gpudebug_record_entry(StringBuilder* builder, String key, String value);
void gpudebug_record_dirs(GpuDebugWalk* walk);
void gpudebug_record_range(GpuDebugWalk* walk, u32 first, u32 count);
void gpudebug_record_file(GpuDebugWalk* walk, const char* path, String contents);
// Writes a recording out as a fixture file: beside the path first, then renamed into place, so a
// reader never finds half a fixture and a failed write leaves an earlier one as it was. 1 when
// written, else 0 with ERROR "gpu_profiler: could not write %".
u32 gpudebug_recording_save(const StringBuilder* recording, const char* path);

// 1 when the whole text is well-formed records (an empty text holds none); else 0 with the offset
// of the first malformed record in the log, or 0 with no_room set when the allocator cannot hold
// the records.
u32 gpudebug_fixture_parse(GpuDebugFixture* fixture, String text, Allocator* allocator);
// The value of the record "@<name>" or "@<name> <data>"; the zero String for none.
String gpudebug_fixture_find(const GpuDebugFixture* fixture, const char* name, const char* data);
u32 gpudebug_fixture_send(GpuDebugFixture* fixture, const char* const* commands, u32 count);
u32 gpudebug_fixture_receive(GpuDebugFixture* fixture, String* out);
// Marks the fixture no_room when the allocator cannot hold the file's copy.
void gpudebug_fixture_fetch(String* out, GpuDebugFixture* fixture, const char* path, Allocator* allocator);
u32 gpudebug_fixture_keep(GpuDebugFixture* fixture, const char* source, const char* destination);
// The four callbacks above over the fixture.
GpuDebugTransport gpudebug_fixture_transport(GpuDebugFixture* fixture);
// Replays a fixture file through a walk (batch limit 0 means 400) and builds the processed blob
// on the allocator: 1, or 0 with nothing written to the out pointers. A fixture whose replies need
// more than the replay's arena is refused with ERROR "gpu_profiler: fixture % is refused:
// replaying it needs more than % bytes".
u32 gpudebug_replay_fixture(const char* path, u32 batch_limit, GpuProfileProcessedBlob** out_blob, u32* out_size,
                            Allocator* allocator);
// Reads a saved ".qvt" processed profile back into a blob that passed gpu_profile_processed_check.
u32 gpu_profile_load_qvt(const char* path, GpuProfileProcessedBlob** out_blob, u32* out_size, Allocator* allocator);
