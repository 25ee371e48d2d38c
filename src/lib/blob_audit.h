// blob_audit.h: checks a cooked blob through its type description. Every part of the blob (the
// root record, strings, arrays and their elements, nested blobs) is declared as a span, and the
// 0xA5 pads an audit build cooked after each part are checked for writes past the part's end; a
// relative offset that leaves the blob is reported as not relocated.
// Callers: asset loading and tools, in builds made with QV_MEM_AUDIT=1.
// Threads: any; the span set lives in the caller's allocator and is freed before returning.
// Never: modifies the blob.
#pragma once

#include "lib/base.h"
#include "lib/mem_audit.h"

struct TypeDesc;

// Damaged pads found (0 also for a blob cooked without pads, which is noted once per process).
u32 blob_audit(const TypeDesc* type, const void* blob, const char* name, Allocator* allocator, MemAuditStats* stats);
