// net_scene_diff.h: scene reports. A client whose copy of a bound scene hashes otherwise than the
// server announced sends the state words of every ghost of its copy (messages of first byte 9, on
// the reliable path ahead of RPCs); the server compares them with the words it recorded when the
// scene was added and logs, per connection, the first ghost, component and word that differ and,
// after the last part, how many ghosts differ. Nothing else changes on either side.
// Also here: the per-connection limit (a bucket over server ticks) that bounds how often a client
// may start a report or change its epoch byte.
// Callers: the client's scene binding (build) and its reliable send step (write), client destroy
// (free); net_server_receive (read), the command-packet reader (the epoch limit); tests.
// Threads: the client's calls on its own lane; the server reads a connection's report on the lane
// that receives that connection's messages and writes only that connection's record and, by an
// atomic OR, its bit in the scene's reported words.
// Errors: reports from peers never assert: a report naming no scene, out of order or over the
// limit, or malformed is dropped with a WARN (at most one per spell of drops); the first
// difference of a scene logs ERROR once per scene and connection, the summary WARN per report.
// Never: closes a connection for a report; changes ghosts, scenes or the connection's replication;
// allocates on the server's side (reports are read on the receiving lanes).
#pragma once

#include "engine/netcode/net_ghost.h"
#include "lib/base.h"

struct NetcodeClient;
struct NetcodeServer;

#define NET_MESSAGE_SCENE_REPORT 9u
#define NET_SCENE_REPORT_HEADER_BITS 169u
#define NET_SCENE_REPORT_ABSENT 0xFFFFu  // types[i] of a ghost the client holds no entity for
#define NET_SCENE_REPORT_PERIOD 60u      // server ticks per report a connection may start, beyond
#define NET_SCENE_REPORT_BURST 2u        // a burst of two
#define NET_EPOCH_CHANGE_PERIOD 60u      // likewise for epoch-byte changes
#define NET_EPOCH_CHANGE_BURST 2u
#define NET_FIELD_REQUEST_PERIOD 1u  // server ticks per far field resend request, beyond
#define NET_FIELD_REQUEST_BURST 32u  // a burst of 32 (a client asks for 16 chains at most every 15 ticks)
#define NET_WORD_NONE 0xFFFFFFFFu

// The client's pending report; all zero when none is pending (a pending report always has arrays).
struct NetSceneReport {
    u64 scene_id;
    u32 first_ghost;
    u32 count;
    u32 next;           // scene index of the next ghost to send
    u32* word_offsets;  // count + 1; absent ghosts add nothing
    u16* types;         // NET_SCENE_REPORT_ABSENT when the client has no entity for the ghost
    u32* words;         // the present ghosts' state words in scene order (at least one entry)
};

// A bucket over server ticks: each accepted event costs `period` ticks of credit, credit grows by
// one per tick up to period x burst, and starts full.
struct NetRateLimit {
    u32 last_tick;  // 0: never used
    u32 credit;
    u32 refusing;  // refusals since the last accepted event
    u32 pad;
    u64 refused;
};

// 1 when the event may happen at tick (its credit taken); 0 when refused (counted).
u32 net_rate_take(NetRateLimit* limit, u32 tick, u32 period, u32 burst);

// A connection's newest first difference and the count of its last finished report.
struct NetSceneDiff {
    u32 connection;
    u32 ghost;
    u64 scene_id;
    u64 stable_id;  // of the server's entity; 0 when the ghost left the scene or its entity is gone
    const char* type_name;
    const char* component_name;  // or "(no entity on the client)", "(ghost type)", "(presence)"
    u32 word;
    u32 server_word;
    u32 client_word;
    u32 difference_count;  // of the last finished report
};

// The server's report state of one connection (in its connection record).
struct NetSceneReportConn {
    u32 differences;  // in the report being read
    u32 logged;       // its first difference was found
    u32 scene;        // scene index + 1 of the report being read, 0 for none
    u32 next;         // scene index its next part starts at
    NetRateLimit limit;
    NetSceneDiff diff;
};

// ---- Client ----

// Builds the report of the scene (id, count) whose ghosts are first .. first + count - 1 from the
// client's entities; nothing while a report is pending.
void net_scene_report_build(NetcodeClient* client, u64 scene_id, u32 count, u32 first);
// The next report message in buffer: its length; 0 when none is pending, or when one ghost alone
// does not fit capacity (the report is dropped with a WARN).
u32 net_scene_report_write(NetcodeClient* client, u8* buffer, u32 capacity);
void net_scene_report_free(NetcodeClient* client);

// ---- Server ----

// One report message of a ready connection: compared, logged, never a reason to close.
void net_scene_report_read(NetcodeServer* server, u32 connection, const u8* message, u32 length);
// Index of the first differing word the receiver's hash folds (the presence word, then the
// interpolated or predicted field set's words), NET_WORD_NONE when none differs.
u32 net_ghost_words_first_diff(const NetGhostType* type, const u32* a, const u32* b);
// The connection's difference record, or null for a row out of range.
const NetSceneDiff* net_scene_diff_record(const NetcodeServer* server, u32 connection);
// Clears the connection's report state and limit.
void net_scene_report_conn_reset(NetcodeServer* server, u32 connection);
