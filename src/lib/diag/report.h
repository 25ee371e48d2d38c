// report: user reports. What an application files when its user says something went wrong: the
// user's description, lines naming the application and the run, and attachments (the newest
// session logs, the project's configuration, a crash record, a screenshot). A report is scrubbed
// of account names, saved in "reports/pending" as one ".qvreport" file and uploaded once; what
// could not be sent waits for the report client of a later run, which claims each file by a
// rename, sends it and files it into "reports/sent" (the 20 newest are kept).
// Callers: an application's report dialog (begin, step each frame, free); the engine's diagnostics
// session (the report client: create, pump each frame, shutdown).
// Threads: the calling thread; reads and requests run on the platform's threads and are polled.
// Never: stores or sends a text that has not been through the path scrubber; blocks a frame (the
// digest is computed in slices); grows a body past 32 MiB with attachments; logs the token.
#pragma once

#include "lib/base.h"
#include "lib/diag/diag_upload.h"

struct Allocator;
struct Arena;
struct OsEntity;
struct OsHttpRequest;
struct StringBuilder;

#define QV_REPORT_MAX_ATTACHMENTS 8u
#define QV_REPORT_MAX_BODY 33554432u
#define QV_REPORT_SENT_KEEP 20u
#define QV_REPORT_DIGEST_SLICE 4194304u
// The report client's scratch memory, which holds one pending file whole: larger files are skipped.
#define QV_REPORT_CLIENT_MAX_FILE 67108864u

enum ReportOutcome {
    REPORT_WORKING = 0,
    REPORT_SENT = 1,
    REPORT_SAVED = 2,  // in the pending folder, not sent
    REPORT_FAILED = 3,
};

struct ReportDesc {
    const char* description;  // required
    const char* source;       // null: "cli"
    const char* extra_header;
    const char* extra_header2;
    const char* project_config_path;
    const char* const* log_dirs;
    u32 log_dir_count;
    const char* crash_path;
    const void* screenshot;  // PNG bytes
    u32 screenshot_size;
    const char* service_base;  // null: the build's default address
    const char* token;         // exactly 64 characters, or the report is only saved
    const char* root;          // null: the data folder
};

struct ReportAttachment {
    char* name;
    char* path;
    u64 offset;
    u32 length;
    char* data;
    u32 data_length;  // after scrubbing; 0 leaves the attachment out
};

// The upload of one body: digested in slices, then posted.
struct ReportUpload {
    DiagUpload body;
    const char* url;
    const char* authorization;
    OsHttpRequest* request;
};

struct Report {
    Arena* arena;
    Allocator* allocator;
    char id[33];
    char code[13];
    char* header;
    char* description;
    u8* screenshot;
    u32 screenshot_size;
    ReportAttachment attachments[QV_REPORT_MAX_ATTACHMENTS];
    u32 attachment_count;
    u32 next_attachment;
    OsEntity* read;
    char* pending_dir;
    char* sent_dir;
    char* path;
    char* upload_url;
    char* authorization;
    char* body;
    u64 body_size;
    ReportUpload upload;
    u32 state;  // 0 reading attachments, 1 assembling, 2 uploading, 3 finished
    u32 outcome;
};

struct ReportClient {
    Arena* arena;
    Allocator* allocator;
    Arena* scratch;
    Allocator* scratch_allocator;
    char* upload_url;
    char* authorization;
    char* pending_dir;
    char* sent_dir;
    char** queue;
    u32 queue_count;
    u32 index;
    u32 sent_count;
    char* claim_path;  // null when nothing is claimed
    char* original_path;
    OsEntity* read;
    ReportUpload upload;
    u32 state;  // 0 pick, 1 reading, 2 uploading, 3 finished
};

// ---- Reports ----

// Null without a description. A report whose folders or id cannot be made comes back finished
// with REPORT_FAILED.
Report* report_begin(const ReportDesc* desc);
// One stage; 0 while working, else the ReportOutcome (3 for null).
u32 report_step(Report* report);
void report_free(Report* report);
const char* report_id(const Report* report);
// "OR-XXXX-XXXX" from the id's first eight digits, upper case.
const char* report_code(const Report* report);

// ---- Report client ----

// Null unless the token has exactly 64 characters and the folders can be made. Gives back claims
// whose time (in their name) lies ten minutes or more from now, and queues the pending reports.
ReportClient* report_client_create(const char* base_url, const char* token, const char* root);
// One stage; true while there is work, false when finished (also for null).
bool report_client_pump(ReportClient* client);
void report_shutdown(ReportClient* client);
u32 report_client_sent_count(const ReportClient* client);
void report_client_unclaim(ReportClient* client);

// ---- Shared pieces ----

bool report_dirs(Allocator* allocator, const char* root, char** pending, char** sent);
void report_attach_file(Report* report, const char* name, const char* path, u32 limit);
void report_attach_session_logs(Report* report, const char* const* folders, u32 count);
void report_write_attachment(StringBuilder* sb, const char* name, const void* bytes, u32 length);
// Begins an upload of body: the digest is fed in slices by report_upload_continue, then the POST
// starts ("Authorization", "X-Content-SHA512", "Content-Type: application/octet-stream").
void report_upload_start(ReportUpload* upload, const char* url, const char* authorization, const void* body,
                         u64 length);
// One slice; 0 while digesting, 1 when the request started, -1 when it could not start.
i32 report_upload_continue(ReportUpload* upload);
void report_move_to_sent(Allocator* allocator, const char* path, const char* sent_dir, const char* name);
void report_sha512_hex(const void* body, u64 length, char digest_hex[129]);
// false while the request runs; otherwise the status (-1 without an answer), request released.
bool report_http_poll(OsHttpRequest** request, i32* status);
u64 report_file_time_ms(const char* path);
u32 report_code_format(const char* id, char* out);
