// lane_audit.h: the lane audit, which checks at every lane_sync that all lanes reached the same
// sync and that no two lanes touched the same bytes, one of them writing, with no sync between;
// and the labels (lane-synced API, task) its messages name.
// Callers: lane_sync in audit builds, the lane kernels (which record their declared memory), the
// multicore task queue (task labels) and lane-synced APIs (lane_enter_api).
// Threads: each lane writes only its own audit row; lane 0 reads every row between two barriers.
// Never: costs anything in a build without the audit beyond one test of lane_audit_enabled.
#pragma once

#include "lib/base.h"
#include "lib/thread_context.h"

// Access records a lane may hold between two checks of the lane audit.
#define QV_LANE_AUDIT_ACCESSES 4096u

// 1 in builds made with QV_LANE_AUDIT defined non-zero. Lives in read-only data and is tested at
// run time, so the audited paths are compiled (and kept correct) in every build.
extern const u32 lane_audit_enabled;

enum LaneAuditFindingKind {
    LANE_AUDIT_OVERLAP = 1,
    LANE_AUDIT_ARGUMENTS = 2,
};

struct LaneAuditFinding {
    u8 kind;
    u8 lane_a;
    u8 lane_b;
    u8 access_a;
    u8 access_b;
    const char* file_a;
    const char* file_b;
    const char* term_a;
    const char* term_b;
    u32 line_a;
    u32 line_b;
};

struct LaneAuditFindings {
    LaneAuditFinding* items;
    u32 count;  // findings past capacity are counted, not stored
    u32 capacity;
};

// lane_sync with the audit: panics on a sync mismatch; lane 0 then checks the accesses. With a
// findings list the findings are stored there rather than logged.
void lane_sync_audited(ThreadContext* ctx, const char* file, u32 line, LaneAuditFindings* findings);
void lane_audit_frame_end(void);
// The check lane 0 runs at every audited sync: overlapping accesses and differing kernel hashes.
// `place` names where it runs when line is 0. Returns the number of findings.
u32 lane_audit_check(ThreadContext* ctx, const char* file, u32 line, const char* place, LaneAuditFindings* findings);

const char* lane_enter_api(const char* label);
void lane_leave_api(const char* label);
const char* lane_task_label_set(const char* label);
void lane_task_label_restore(const char* label);
const char* lane_task_label(void);
