// la_base.h: the launcher's state record and the operations of its first half: options, home and
// game folders, the single-instance lock, the launcher log and status line, the stage machine,
// the invite and the player's name, the device identity, the address lookup and the exchange with
// the host's server. The build half (manifest, file check, downloads, install, game start) is
// la_patch.h.
// Callers: the application hooks (launcher/app/launcher.cpp) once at start-up and once a frame;
// the launcher's tests drive the same operations directly.
// Threads: everything here runs on lane 0 (start-up, and each frame after the all-lane barrier),
// except launcher_hash_lanes (la_patch.h), which every frame lane runs on the hash slots it claims.
// Never: logs, shows or stores a key or token in the clear outside device.json,
// device.pending.json and invite.txt (all 0600); trusts an answer that does not open with the
// exchange keys; writes device.json, device.pending.json or manifest.json other than whole,
// through a temporary name and a rename; sends a sign-up before its key pair is on disk.
#pragma once

#include "engine/ui/ui_text_buffer.h"
#include "lib/base.h"
#include "lib/crypto/sha256.h"
#include "lib/memory.h"
#include "lib/string_builder.h"
#include "os/os_file.h"

struct OsHttpRequest;
struct OsEntity;
struct OsSecretJob;
struct AesGcm;

// Fixed labels of the launcher's key derivations; the development host takes the same bytes.
#define LAUNCHER_ADDRESS_ID_LABEL "ORVEL address id 1"  // 18 bytes without the terminator
#define LAUNCHER_SIGN_IN_LABEL "ORVEL sign-in v1 key"   // 20 bytes without the terminator
#define LAUNCHER_RECORD_SALT "mivok tunnels 4"
static_assert(sizeof(LAUNCHER_ADDRESS_ID_LABEL) == 19 && sizeof(LAUNCHER_SIGN_IN_LABEL) == 21, "label sizes");
#define LAUNCHER_STATE_SIZE 11032u
#define LAUNCHER_HASH_SLOTS 32u
#define LAUNCHER_DOWNLOAD_SLOTS 8u
#define LAUNCHER_HASH_CHUNK QV_KB(128)     // one read of a hash slot: its buffer
#define LAUNCHER_HASH_SLOT_FRAME QV_MB(4)  // bytes a hash slot checks per frame
#define LAUNCHER_MAX_PATH 1024u

enum LauncherStage {
    LAUNCHER_WELCOME = 0,
    LAUNCHER_FIND_SERVER = 1,
    LAUNCHER_SIGN_UP = 2,
    LAUNCHER_ASK_BUILD = 3,
    LAUNCHER_READ_BUILD = 4,
    LAUNCHER_CHECK_FILES = 5,
    LAUNCHER_DOWNLOAD = 6,
    LAUNCHER_READY = 7,
    LAUNCHER_STARTED = 8,
    LAUNCHER_STOPPED = 9,
    // Start-up waits for the credential store's answer about the device key (a read, or the move
    // of a key that was in the device file into the store); then stage 0 or 1 as start-up says.
    LAUNCHER_OPEN_KEY = 10,
};

enum ExchangeState {
    EXCHANGE_IDLE = 0,
    EXCHANGE_RUNNING = 1,
    EXCHANGE_DONE = 2,
    EXCHANGE_FAILED = 3,
};

enum ExchangeKind {
    EXCHANGE_SIGN_UP = 1,
    EXCHANGE_LINKS = 3,
};

enum FileState {
    FILE_STATE_UNCHECKED = 0,
    FILE_STATE_HASH = 1,
    FILE_STATE_FETCH = 2,
    FILE_STATE_FETCHING = 3,
    FILE_STATE_FETCHED = 4,
    FILE_STATE_VERIFYING = 5,
    FILE_STATE_OK = 6,
};

// Sizes of the exchange's messages.
enum {
    EXCHANGE_BODY_SIZE = 245,
    EXCHANGE_REQUEST_SIZE = 306,
    EXCHANGE_ANSWER_SIZE = 1057,
    EXCHANGE_PLAIN_SIZE = 1028,
    EXCHANGE_TEXT_MAX = 1024,
    EXCHANGE_TIMEOUT_MS = 8000,
    INVITE_MIN_BYTES = 52,
    INVITE_MAX_BYTES = 115,
    LAUNCHER_NAME_MAX = 32,
    LAUNCHER_HOST_MAX = 64,
};

// What the command line gave; texts are the caller's and outlive the state.
struct LauncherOptions {
    const char* home;       // --home, or null
    const char* site;       // --site, or null (the built-in site)
    const char* code;       // --code, or null
    const char* name;       // --name, or null
    const char* game_args;  // --game-args, or null
    u32 play;               // --play
    u32 headless;           // --no-gpu: a stop ends the process with exit code 1
    const char* argv0;      // the program name as started, looked at for an invite
    // Development setting: download addresses may be plain http on a loopback address.
    u32 dev_loopback_http;
    u32 exchange_timeout_ms;  // 0: 8000
    // The clock that times the waits between download attempts (ns); null: the monotonic clock.
    u64 (*clock_ns)(void);
};

// An invite's fields.
struct LauncherInvite {
    u8 server_key[32];
    u8 token[16];
    u32 port;
    char host[LAUNCHER_HOST_MAX + 1];
};

struct ServerExchange {
    u32 state;  // ExchangeState
    u32 kind;   // ExchangeKind
    u32 sent;
    u32 attempts;
    OsEntity* conn;
    u64 started_ns;
    u32 received;
    u32 answer_len;
    u8 ephemeral_secret[32];
    u8 ephemeral_public[32];
    u8* request;        // 306 bytes
    u8* answer;         // 1057 bytes
    char* answer_text;  // 1025 bytes, terminated
};

struct ManifestEntry {
    char* path;  // terminated, in the build arena
    u64 size;
    u32 file_state;  // FileState
    u32 retries;
    u8 sha256[32];
};
static_assert(sizeof(ManifestEntry) == 56, "ManifestEntry layout");

// A list's entries by path: an open-addressing table of entry indices + 1 (0 is empty), at least
// twice as many slots as entries.
struct ManifestIndex {
    u32* slots;
    u32 mask;  // slots - 1; no slots for an empty list
};

// One file being hashed. A lane writes only offset, failed, sha, digest, done and the buffer.
struct HashSlot {
    u32 active;
    u32 done;
    u32 failed;
    u32 entry;
    u64 offset;
    u64 size;
    Sha256 sha;
    u8 digest[32];
    u8* buffer;       // LAUNCHER_HASH_CHUNK
    char* file_path;  // 1024 bytes: the full path of the file read
    u32 root_len;     // non-zero: file_path[0, root_len) is the game folder and the rest is opened beneath it
};

// A slot whose download failed keeps its entry and waits (retry_at_ns) before the next attempt;
// the failure's status, error and detail stay for the status line until an attempt succeeds.
struct DownloadSlot {
    OsHttpRequest* download;
    u32 entry;
    i64 bytes_written;
    u32 waiting;
    u32 retrying;
    u64 retry_at_ns;
    i32 failed_status;
    u32 failed_error;
    u32 failed_detail;
};

// A button's pointer state kept from frame to frame: the springs' hover and press amounts (0 to 1)
// and whether the left button went down on it (a click needs the press and the release on it).
struct ButtonAnim {
    u32 hovered;
    u32 held;
    f32 hover;
    f32 press;
    u32 armed;
};

struct InputState;

struct LauncherState {
    void* assets;  // asset system and UI: made only when the launcher draws a window
    void* ui;
    u32 cursor;
    Arena* arena;
    Allocator alloc;
    u32 state;  // LauncherStage
    u32 invite_from_download;
    u32 play_when_ready;
    char* home;          // 1024
    char* game_dir;      // 1024
    char* site;          // 2048
    char* status_text;   // 320
    char* stop_message;  // 320
    OsAppendFile* log_file;
    OsHandle lock_file;
    u32 signed_up;
    u32 port;
    char name[33];
    char* host;  // 65
    u8 server_key[32];
    u8 invite_token[16];
    u8 device_key[32];
    char key_id[33];
    u32 key_in_store;
    // The device file names a key that the credential store could not be asked for (locked or not
    // running), or a sign-up on another server that could not be moved aside yet: a new sign-up
    // keeps that file as device.before.json and its key under a new id, or is not saved.
    u32 device_set_aside;
    // The credential store's job about the device key, polled by the stage machine so that a
    // locked or slow store never holds up a frame; null when none is under way.
    OsSecretJob* key_job;
    ServerExchange exchange;
    OsHttpRequest* address_request;
    char* build_version;     // 128
    char* download_address;  // 2048
    char* access_query;      // 2048
    // Build.
    Arena* build_arena;
    Allocator build_alloc;
    OsHttpRequest* manifest_request;
    char* manifest_text;
    u32 manifest_size;
    ManifestEntry* entries;
    u32 entry_count;
    ManifestIndex entry_index;
    ManifestEntry* installed_entries;
    u32 installed_count;
    ManifestIndex installed_index;
    u32 install_begun;        // the game folder's record says which of its files this install may change
    u32 removed_count;        // installed files the new build drops, removed
    char* exe_name;           // 128
    char* installed_version;  // 128
    u32 checked_count;
    u32 up_to_date_count;
    u64 bytes_to_fetch;
    u32 next_download;
    u32 fetched_count;
    u64 fetched_bytes;
    u64 verified_bytes;
    u32 link_renewals;
    u32 link_lapsed;
    HashSlot hash_slots[LAUNCHER_HASH_SLOTS];
    u64 hash_cursor;  // the frame lanes' claims on the hash slots (lane_range.h)
    DownloadSlot download_slots[LAUNCHER_DOWNLOAD_SLOTS];
    UITextBuffer invite_field;
    UITextBuffer name_field;
    // Window view (only with a window): the launcher's input snapshot, in its arena, and the
    // buttons' animation states.
    InputState* input;
    ButtonAnim play_button, enter_button, retry_button;
    // Run facts of this process.
    LauncherOptions options;
    u32 quit_requested;  // the application hook asks the engine to quit
    u32 exit_code;       // for a headless run that stopped
};
static_assert(sizeof(LauncherState) <= LAUNCHER_STATE_SIZE, "the launcher's state fits the block the engine makes");

// ---- Start-up ----
// The arena, the buffers, the build arena and the two text fields. 1 on success.
u32 launcher_state_init(LauncherState* ls);
u32 launcher_home_init(LauncherState* ls);
// Start-up from the home folder on (lock, log, site, self-copy, device file, invite). 0 when the
// launcher must quit at once (the message was shown).
u32 launcher_startup(LauncherState* ls);
// "%/%" of game_dir and a relative path, terminated, from the allocator.
char* launcher_game_path(LauncherState* ls, const char* path, Allocator* allocator);
// Makes every missing folder on the way to a file (never the file's own name).
void make_parent_folders(const char* path, Allocator* allocator);

// ---- Log and status ----
void launcher_log_open(LauncherState* ls);
void launcher_log(LauncherState* ls, String message);
void launcher_set_status(LauncherState* ls, String message);

// ---- Transfers ----
// The cause of a failed or refused transfer as one sentence for the player ("The connection
// broke."), from its HTTP status (-1 when none), OsHttpError and OsHttpDetail; "" for a success.
const char* launcher_http_cause(i32 status, u32 error, u32 detail);

// ---- Stage machine ----
void launcher_step(LauncherState* ls);
// 1 while the stage advances with each frame: files being checked or downloaded (a few MiB per
// hash slot per frame), so the run wants frames at the engine's default rate; 0 otherwise.
u32 launcher_busy(const LauncherState* ls);
// 1 in the stages where nothing happens until the player acts: the welcome form, a build ready
// to play (not started by itself), a stop; and no quit is asked for.
u32 launcher_waits_for_player(const LauncherState* ls);
void launcher_stop(LauncherState* ls, String message);
void launcher_find_server(LauncherState* ls);
void launcher_sign_up(LauncherState* ls);
void launcher_ask_build(LauncherState* ls);
// The "Try again" entry of the stopped stage.
void launcher_try_again(LauncherState* ls);

// ---- Invite and name ----
// 1 when the text holds a version-1 invite with a port and a usable host name; fills `out`.
u32 launcher_invite_decode(String text, LauncherInvite* out, Allocator* scratch);
String launcher_invite_find(LauncherState* ls, Allocator* scratch);
void launcher_invite_forget(LauncherState* ls);
u32 launcher_name_ok(String name);
void launcher_enter(LauncherState* ls, String invite, String name);
// The start-up section: what the code, the name and a downloaded invite lead to.
void launcher_invite_startup(LauncherState* ls);
// Writes a file whole through "%.tmp" and a rename; private files get mode 0600.
u32 launcher_write_atomic(const char* path, const void* bytes, u64 size, u32 secret);
// A stop of a headless run and the error boxes of start-up: logged, then on standard error
// without a window, else in an error box titled "ORVEL" (which waits for the player).
void launcher_tell(LauncherState* ls, const char* message);
// The built-in site of the game.
extern const char* const LAUNCHER_DEFAULT_SITE;

// ---- Device identity ----
char* launcher_device_path(LauncherState* ls, Allocator* allocator);
// The reads and writes of the identity, asking the credential store on the calling thread.
u32 launcher_device_read(LauncherState* ls);
u32 launcher_device_write(LauncherState* ls);
// The same as steps of the stage machine, the store asked through key_job: 2 while it has not
// answered (call again in a later frame), else the result of the read or write.
u32 launcher_device_read_step(LauncherState* ls);
u32 launcher_device_write_step(LauncherState* ls);
// Start-up waits for key_job in the stage that opens the device key.
void launcher_key_wait(LauncherState* ls);
char* launcher_secret_target(const char* key_id, Allocator* allocator);
u32 launcher_secret_read(const char* key_id, u8* out, u32 size);
u32 launcher_secret_write(const char* key_id, const u8* data, u32 size);
// The identity of a sign-up under way, "device.pending.json" beside device.json (0600, the key in
// it): written whole before the sign-up is sent, so a key pair the server may have taken is never
// lost; removed once device.json holds the sign-up. 1 when written.
u32 launcher_pending_write(LauncherState* ls);
// 1 when a pending identity for the invite's server was found: its key is now device_key.
u32 launcher_pending_take(LauncherState* ls);
void launcher_pending_forget(LauncherState* ls);

// ---- Address lookup ----
u32 launcher_address_keys(const u8 server_key[32], AesGcm* out, char id_out[33], Allocator* scratch);
u32 launcher_address_start(LauncherState* ls);
// 0 waiting, 1 go on to the server, 2 the record says the server is closed.
u32 launcher_address_poll(LauncherState* ls);
// The rule of an address record: 1 closed, 0 open. online: 1 true, 0 false, -1 absent or not a
// boolean; at: seconds since 1970 (0 when absent).
u32 launcher_address_closed(i32 online, u64 at, u64 now_s);
// 1 for a host name of 1..64 bytes of letters, digits, '-', '.' and '_' (an IPv6 literal in
// brackets also passes).
u32 launcher_host_ok(const char* host, u32 length);

// ---- Exchange with the host's server ----
void launcher_exchange_start(LauncherState* ls, u32 kind);
void launcher_exchange_poll(LauncherState* ls);
u32 launcher_exchange_keys(const u8 ephemeral_secret[32], const u8 server_key[32], const u8 ephemeral_public[32],
                           AesGcm* request_key, AesGcm* answer_key);
void launcher_sign_in_digest(const u8 ephemeral_public[32], const u8 server_key[32], const u8* body, u8 digest[32]);
void launcher_exchange_close(LauncherState* ls);
void launcher_exchange_fail(LauncherState* ls, String message);
u32 launcher_links_parse(LauncherState* ls);
String launcher_answer_line(String text, const char* key);
// 1 for an https address, or with the development setting an http one on a loopback host.
u32 launcher_download_address_ok(const char* url, u32 dev_loopback_http);
