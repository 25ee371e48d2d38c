// telemetry_id: the stable identities diagnostics stamp on what they send: the hashed machine
// id, product ids and project hashes made from names, the engine's version text, the identity
// the build writes into the program (project hash, bundle id, game title, telemetry-off flag),
// and the small text-to-number readers that turn ids and times back into numbers.
// Callers: crash facts at start-up, the telemetry client, the spool's batch names.
// Threads: any thread; pure functions over constants (the machine id reads one system file).
// Never: allocates or keeps state; replaces a machine id of 0 (only product and project ids
// reserve 0 for "none").
#pragma once

#include "lib/base.h"

// The machine id: FNV-1a 64 of "qv-telemetry-v1:" and the machine's identifier text, or of
// "qv-telemetry-v1:unknown" when the machine has none. The same on every run of one installation.
u64 telemetry_machine_id(void);
// FNV-1a 64 of "qv-telemetry-v1:" followed by length bytes of text.
u64 telemetry_machine_id_from(const void* text, u32 length);
// FNV-1a 64 of "qv-product-v1:" and the text; 0 for a null or empty text, never 0 otherwise.
u64 telemetry_product_id(const char* text);
// FNV-1a 64 of the text from the project hash's own start value; 0 for a null or empty text,
// never 0 otherwise.
u64 telemetry_project_hash(const char* text);

// "0.7.0.002".
const char* qv_engine_version(void);
// The build's stamped identity, constants of this program.
u64 build_project_hash(void);
const char* build_bundle_id(void);   // never null; "" when the build has none
const char* build_game_title(void);  // never null; "" when the build has none
i32 build_telemetry_off(void);       // 1 when the build switches telemetry off

// An id written in hexadecimal: 0 for null, else hex_to_u64 over at most its first 16 characters.
u64 telemetry_parse_hex_id(const char* text);
// The value of at most length leading hex digits (either case; no prefix, "0x1f" reads 0),
// wrapping modulo 2^64; the first other character ends it.
u64 hex_to_u64(const char* text, u32 length);
// The value of the leading decimal digits of a terminated text, wrapping modulo 2^64; no sign.
u64 dec_to_u64(const char* text);
