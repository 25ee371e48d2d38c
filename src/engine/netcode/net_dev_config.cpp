// The development configuration: the ".qvt" file a developer hands a server or host with --netcode,
// cooked into a NetcodeDevConfigBlobAsset and checked whole; the link simulation profile an entry
// resolves to; and the per-player simulated links it sets when launched players join.
#include <string.h>

#include "engine/netcode/internal/net_alloc.h"
#include "engine/netcode/net_runtime.h"
#include "lib/data/qvtext.h"
#include "lib/type_desc.h"
#include "lib/fmt.h"
#include "os/os_file.h"
#include "os/os_log.h"

static const char k_type_name[] = "NetcodeDevConfigBlobAsset";
static const char k_entry_name[] = "NetcodeDevClientSim";

// ---- Reflection ----

namespace {

const FieldDesc k_entry_fields[] = {
    FIELD_DESC(NetcodeDevClientSim, preset, FIELD_TYPE_STRING),
    field_desc("sim", FIELD_TYPE_STRUCT, __builtin_offsetof(NetcodeDevClientSim, sim), sizeof(NetSimProfile),
               net_sim_profile_type()),
    FIELD_DESC(NetcodeDevClientSim, client, FIELD_TYPE_U32),
};
const TypeDesc k_entry_type = {k_entry_name,
                               sizeof(NetcodeDevClientSim),
                               alignof(NetcodeDevClientSim),
                               QV_ARRAY_COUNT(k_entry_fields),
                               1,
                               k_entry_fields,
                               type_name_hash64(k_entry_name),
                               nullptr};

const FieldDesc k_config_fields[] = {
    field_desc("header", FIELD_TYPE_BLOB_HEADER, 0, sizeof(BlobAssetHeader)),
    FIELD_DESC(NetcodeDevConfigBlobAsset, clients, FIELD_TYPE_U32),
    FIELD_DESC(NetcodeDevConfigBlobAsset, preset, FIELD_TYPE_STRING),
    field_desc("sim", FIELD_TYPE_STRUCT, __builtin_offsetof(NetcodeDevConfigBlobAsset, sim), sizeof(NetSimProfile),
               net_sim_profile_type()),
    FIELD_DESC_ARRAY(NetcodeDevConfigBlobAsset, client_sims, k_entry_type, FIELD_TYPE_STRUCT),
};
const TypeDesc k_config_type = {k_type_name,
                                sizeof(NetcodeDevConfigBlobAsset),
                                alignof(NetcodeDevConfigBlobAsset),
                                QV_ARRAY_COUNT(k_config_fields),
                                1,
                                k_config_fields,
                                type_name_hash64(k_type_name),
                                nullptr};

}  // namespace

const TypeDesc* netcode_dev_config_type(void) {
    return &k_config_type;
}

// ---- Reading ----

static u32 is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// Whether name is a u32 field or an array (whose line holds its count) of type or a type inside it.
static u32 names_a_number(const TypeDesc* type, String name, u32 depth) {
    for (u32 i = 0; type && depth < 4 && i < type->field_count; i++) {
        const FieldDesc* f = &type->fields[i];
        if (f->name && strlen(f->name) == name.len && memcmp(f->name, name.value, name.len) == 0)
            return f->type == FIELD_TYPE_U32 || f->type == FIELD_TYPE_ARRAY;
        if ((f->type == FIELD_TYPE_STRUCT || f->type == FIELD_TYPE_ARRAY) &&
            names_a_number(f->element_type, name, depth + 1))
            return 1;
    }
    return 0;
}

// Every field of the file is a u32 or text. The typed-text reader wraps a number past 32 bits,
// reads "-1" as 4294967295, takes a word, a quoted number or a missing value as 0 and ignores what
// follows a number. So a value that looks like a number, and the whole rest of a number field's
// line, must be plain decimal digits that fit 32 bits; a count or player number never silently
// becomes another one.
static u32 numbers_in_range(const char* text, u32 length) {
    u32 body = 0;
    if (!qvtext_body_offset(text, length, &body)) return 1;  // the cook reports a missing separator
    u32 line = 1;
    for (u32 p = 0; p < body; p++) line += text[p] == '\n';
    for (u32 at = body; at < length; line++) {
        u32 end = at;
        while (end < length && text[end] != '\n') end++;
        u32 p = at;
        while (p < end && is_blank(text[p])) p++;
        const u32 name = p;
        while (p < end && !is_blank(text[p])) p++;  // the field name
        const u32 number_field = p > name && names_a_number(&k_config_type, String{text + name, p - name}, 0);
        while (p < end && is_blank(text[p])) p++;
        const u32 start = p;
        while (p < end && !is_blank(text[p])) p++;
        if (number_field)
            for (p = end; p > start && is_blank(text[p - 1]);) p--;
        const char c = start < end ? text[start] : 0;
        u32 value = 0;
        if ((number_field || (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.') &&
            !net_parse_u32(text + start, p - start, &value)) {
            QV_LOG_ERROR("netcode", "netcode: --netcode: line %: '%' is not a whole number from 0 to 4294967295", line,
                         String{text + start, p - start});
            return 0;
        }
        at = end < length ? end + 1 : end;
    }
    return 1;
}

u32 netcode_sim_resolve(const StringBlob* preset, const NetSimProfile* sim, NetSimProfile* out) {
    if (preset->len == 0) {
        net_sim_profile_copy(out, sim);
        return 1;
    }
    const char* name = blob_string_text(preset);
    const i32 index = net_sim_preset_index(name, preset->len);
    if (index < 0) {
        QV_LOG_ERROR("netcode", "netcode: --netcode: '%' is not a network profile (net_sim_profile_name)",
                     String{name, preset->len});
        return 0;
    }
    net_sim_profile_copy(out, net_sim_profile(index));
    return 1;
}

// The blob's own strings and array lie inside it; the cook wrote them, but a blob is checked as a
// whole before any of its offsets is followed.
static const NetcodeDevClientSim* config_entries(const NetcodeDevConfigBlobAsset* c, u64 size, u32* count) {
    const char* error = nullptr;
    u32 len = 0;
    *count = 0;
    if (!blob_string_checked(c, size, &c->preset, &len, &error)) {
        QV_LOG_ERROR("netcode", "netcode: --netcode: preset: %", error);
        return nullptr;
    }
    const NetcodeDevClientSim* entries = (const NetcodeDevClientSim*)blob_array_checked(
        c, size, &c->client_sims, sizeof(NetcodeDevClientSim), k_entry_name, count, &error);
    if (error) {
        QV_LOG_ERROR("netcode", "netcode: --netcode: client_sims: %", error);
        return nullptr;
    }
    for (u32 i = 0; i < *count; i++)
        if (!blob_string_checked(c, size, &entries[i].preset, &len, &error)) {
            QV_LOG_ERROR("netcode", "netcode: --netcode: client_sims % preset: %", i, error);
            return nullptr;
        }
    return entries ? entries : (const NetcodeDevClientSim*)c;  // non-null for an empty list
}

NetcodeDevConfigBlobAsset* netcode_dev_config_parse(const char* text, u32 length, Allocator* alloc) {
    String64Bytes type = {};
    if (!qvtext_read_type_name(text, length, &type) || strcmp(type.value, k_type_name) != 0) {
        QV_LOG_ERROR("netcode", "netcode: --netcode: the file's type line must be `type NetcodeDevConfigBlobAsset`");
        return nullptr;
    }
    u32 size = 0;
    NetcodeDevConfigBlobAsset* c = nullptr;
    if (numbers_in_range(text, length))
        c = (NetcodeDevConfigBlobAsset*)qvtext_cook_blob(String{text, length}, &k_config_type, &size, alloc);
    if (!c) {
        QV_LOG_ERROR("netcode", "netcode: --netcode: not a NetcodeDevConfigBlobAsset .qvt");
        return nullptr;
    }
    u32 count = 0;
    const NetcodeDevClientSim* entries = config_entries(c, size, &count);
    NetSimProfile profile;
    u32 ok = entries && netcode_sim_resolve(&c->preset, &c->sim, &profile);
    for (u32 i = 0; ok && i < count; i++) ok = netcode_sim_resolve(&entries[i].preset, &entries[i].sim, &profile);
    if (!ok) {
        net_free(alloc, c);
        return nullptr;
    }
    return c;
}

NetcodeDevConfigBlobAsset* netcode_dev_config_load(const char* path, Allocator* alloc) {
    OsFileData file = os_read_file(path, alloc);
    if (!file.ok) {
        net_free(alloc, file.data);
        QV_LOG_ERROR("netcode", "netcode: --netcode %: cannot read it", path);
        return nullptr;
    }
    NetcodeDevConfigBlobAsset* c = netcode_dev_config_parse((const char*)file.data, file.size, alloc);
    net_free(alloc, file.data);
    if (!c) QV_LOG_ERROR("netcode", "netcode: --netcode %: see the error above", path);
    return c;
}

// ---- Applying ----

u32 netcode_dev_config_sim(const NetcodeDevConfigBlobAsset* config, NetSimProfile* out) {
    return netcode_sim_resolve(&config->preset, &config->sim, out);
}

void netcode_player_sim(NetcodeRuntime* rt, u32 connection, u64 player_id) {
    const NetcodeDevConfigBlobAsset* c = rt->dev_config;
    if (!c) return;
    u32 entry = 0;
    if (player_id == NETCODE_HOST_PLAYER)
        entry = 0;
    else if (player_id >= NETCODE_CLIENT_PLAYER && player_id - NETCODE_CLIENT_PLAYER < rt->launched_clients)
        entry = (u32)(player_id - NETCODE_CLIENT_PLAYER) + 1;
    else
        return;
    u32 count = 0;
    const NetcodeDevClientSim* entries = config_entries(c, c->header.asset_size, &count);
    for (u32 i = 0; entries && i < count; i++) {
        NetSimProfile profile;
        if (entries[i].client != entry || !netcode_sim_resolve(&entries[i].preset, &entries[i].sim, &profile)) continue;
        if (netcode_set_sim(rt, (i32)connection, &profile))
            QV_LOG_INFO("netcode", "netcode: player % (connection %) has its own simulated link", entry, connection);
    }
}
