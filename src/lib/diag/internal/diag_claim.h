// diag_claim.h: when a claimed file (renamed to "<name>.claim-<Unix ms>") is taken back. Private to
// the diagnostics library: telemetry batches, crash records and reports share the rule.
#pragma once

#include "lib/base.h"

#define QV_DIAG_CLAIM_STALE_MS 600000ull

// A claim is stale when its time lies ten minutes or more from now in either direction: a claim
// dated in the future (a clock set back) must not hold a file for ever.
static inline bool diag_claim_is_stale(u64 claimed, u64 now) {
    return claimed <= now ? now - claimed >= QV_DIAG_CLAIM_STALE_MS : claimed - now >= QV_DIAG_CLAIM_STALE_MS;
}
