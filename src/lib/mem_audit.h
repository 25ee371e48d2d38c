// mem_audit.h: finds memory misuse without a debugger, through markers in memory. Declared spans
// of a block with 256-byte pads after them (cooked data), a 24-byte header and a 32-byte redzone
// around audited arena allocations, released memory filled with 0xA5, and a per-thread leak
// tracker. Every finding is one WARN line in category "lib" and is counted.
// Callers: allocators and cookers, only in builds made with QV_MEM_AUDIT=1 (the operations
// themselves are always present, so tests and tools can call them in any build).
// Threads: span sets, leak trackers and region extents are per thread; the region table is
// shared without a lock (a lost race only costs a check) and a region used by a second thread
// is marked shared and no longer examined.
// Never: allocates on its own, except span arrays from the set's allocator.
#pragma once

#include "lib/base.h"
#include "lib/memory.h"

#ifndef QV_MEM_AUDIT
#define QV_MEM_AUDIT 0
#endif

#define QV_MEM_AUDIT_FILL 0xA5u
#define QV_MEM_AUDIT_HEADER_SIZE 24u
#define QV_MEM_AUDIT_REDZONE 32u
#define QV_MEM_AUDIT_PAD 256u
#define QV_MEM_AUDIT_TAG_PUBLIC (-1)
#define QV_MEM_AUDIT_LEAK_SITES 128u

// The smallest audited allocation size.
static const u32 mem_audit_min_size = 24;

struct MemAuditSpan {
    u64 offset;
    u64 size;
    i32 tag;  // QV_MEM_AUDIT_TAG_PUBLIC for spans whose pads are checked
    const char* file;
    u32 line;
};

struct MemAuditSpanSet {
    u8* base;
    u64 size;
    const char* name;     // "block" when none was given
    Allocator allocator;  // frees the set
    u32 capacity;
    u32 count;
    u32 max_capacity;  // 0: none
    MemAuditSpan* spans;
    Allocator growth;
    TempScope scope;  // only for sets on the temporary arena
    u32 owns_scope;
};

struct MemAuditContext {
    MemAuditSpanSet* set;
    u8* base;
    u64 size;
    u32 enabled;
};

struct MemAuditStats {
    u32 spans;
    u32 examined;  // pads or allocations
    u32 skipped;   // spans without room for a pad; for the arena walk, 1 when the chain broke
    u32 damaged;
};

// ---- Spans and pads ----

MemAuditSpanSet* mem_audit_spans_create(void* block, u64 size, const char* name, Allocator* allocator);
MemAuditSpanSet* mem_audit_spans_create_temp(void* block, u64 size, const char* name);
void mem_audit_spans_destroy(MemAuditSpanSet* set);
void mem_audit_span_add(MemAuditSpanSet* set, u64 offset, u64 size, i32 tag, const char* file, u32 line);
// 1 when [offset, offset + bytes) lies inside the span; else reports and returns 0. Null set passes.
i32 mem_audit_check_write(MemAuditSpanSet* set, u32 span, u64 offset, u64 bytes, const char* file, u32 line);
// Fills up to 256 bytes after every span with 0xA5, never over another span's bytes.
void mem_audit_paint_pads(MemAuditContext* ctx);
u32 mem_audit_check_pads(MemAuditSpanSet* set, MemAuditStats* stats);
u32 mem_audit_check(MemAuditContext* ctx, MemAuditStats* stats);

// ---- Audited arena allocations ----

// Writes the header before p and the redzone after its size bytes.
void mem_audit_header_write(void* p, u32 size, u32 prev_offset, const char* file, u32 line);
void mem_audit_header_resize(void* p, u32 size);
// The size, or 0 for a damaged header.
u32 mem_audit_header_size(const void* p);
u32 mem_audit_check_arena(u64 region, u8* buffer, u64 newest_offset, u64 stop_offset, const char* name,
                          MemAuditStats* stats);
void mem_audit_exact_arena_note(u64 size);

// ---- Regions and released memory ----

i32 mem_audit_region_claim(u64 region);
i32 mem_audit_region_owned(u64 region);
void mem_audit_region_mark(u64 region);
void mem_audit_region_share(u64 region);
// Shared; with `or_no_redzone`, shared or carrying no redzones.
i32 mem_audit_region_flagged(u64 region, i32 or_no_redzone);
void mem_audit_released(u64 region, void* memory, u64 bytes, u64 extent);
void mem_audit_check_released(u64 region, u64 start_offset, const void* memory, u64 bytes, const char* name);
void mem_audit_region_forget(u64 region);

// ---- Leaks and counts ----

void mem_audit_leak_begin(const char* name);
void mem_audit_leak_add(u64 bytes, const char* file, u32 line);
u32 mem_audit_leak_report(void);
void mem_audit_count_finding(void);
// Process-wide findings; the calling thread's in *thread (may be null).
u64 mem_audit_findings(u64* thread);
// With the flag, a write through released memory only logs instead of asserting.
void mem_audit_set_continue(i32 flag);
i32 mem_audit_continue(void);
