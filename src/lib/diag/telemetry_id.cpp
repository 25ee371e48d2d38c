// Telemetry identity: machine, product and project ids, the build's stamped identity, id readers.
#include "lib/diag/telemetry_id.h"

#include "lib/checksum.h"
#include "lib/string_builder.h"
#include "os/os_init.h"

namespace {

const char MACHINE_LABEL[] = "qv-telemetry-v1:";
const char PRODUCT_LABEL[] = "qv-product-v1:";
// The project hash starts here instead of at FNV's offset basis, so a project named like a
// product never shares its id.
const u64 PROJECT_HASH_START = 0x6a09e667f3bcc908ull;
const u64 FNV64_BASIS = 0xcbf29ce484222325ull;

// The build's stamped identity: this program is the engine's own build, with no bundle or title.
const u64 STAMPED_PROJECT_HASH = 0x51a7e0c0de000001ull;
const char STAMPED_BUNDLE_ID[] = "";
const char STAMPED_GAME_TITLE[] = "";
const u8 STAMPED_TELEMETRY_OFF = 0;

// FNV-1a 64 of text continued from hash; 0 stays reserved, so a 0 result becomes 1.
u64 named_id(u64 hash, const char* text) {
    if (!text || !text[0]) return 0;
    hash = fnv1a64_update(hash, text, cstr_len(text));
    return hash ? hash : 1;
}

u32 hex_digit(char c) {
    if (c >= '0' && c <= '9') return (u32)(c - '0');
    if (c >= 'a' && c <= 'f') return (u32)(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return (u32)(c - 'A' + 10);
    return 16;
}

}  // namespace

u64 telemetry_machine_id_from(const void* text, u32 length) {
    u64 hash = fnv1a64_update(FNV64_BASIS, MACHINE_LABEL, sizeof MACHINE_LABEL - 1);
    return fnv1a64_update(hash, text, length);
}

u64 telemetry_machine_id(void) {
    char id[128];
    i32 length = os_machine_id(id, sizeof id);
    if (length > 0) return telemetry_machine_id_from(id, (u32)length);
    return telemetry_machine_id_from("unknown", 7);
}

u64 telemetry_product_id(const char* text) {
    return named_id(fnv1a64_update(FNV64_BASIS, PRODUCT_LABEL, sizeof PRODUCT_LABEL - 1), text);
}

u64 telemetry_project_hash(const char* text) {
    return named_id(PROJECT_HASH_START, text);
}

const char* qv_engine_version(void) {
    return "0.7.0.002";
}

u64 build_project_hash(void) {
    return STAMPED_PROJECT_HASH;
}

const char* build_bundle_id(void) {
    return STAMPED_BUNDLE_ID;
}

const char* build_game_title(void) {
    return STAMPED_GAME_TITLE;
}

i32 build_telemetry_off(void) {
    return STAMPED_TELEMETRY_OFF != 0;
}

u64 hex_to_u64(const char* text, u32 length) {
    u64 value = 0;
    for (u32 i = 0; text && i < length; i++) {
        u32 digit = hex_digit(text[i]);
        if (digit > 15) break;
        value = value * 16 + digit;
    }
    return value;
}

u64 telemetry_parse_hex_id(const char* text) {
    if (!text) return 0;
    u32 length = 0;
    while (length < 16 && text[length]) length++;
    return hex_to_u64(text, length);
}

u64 dec_to_u64(const char* text) {
    u64 value = 0;
    for (; text && *text >= '0' && *text <= '9'; text++) value = value * 10 + (u64)(*text - '0');
    return value;
}
