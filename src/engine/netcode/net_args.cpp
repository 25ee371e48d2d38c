// The netcode's command-line options: the role they choose, their refusals, what they load (the
// development configuration, a join ticket, the bots configuration with its key from a private
// file or standard input), and which words a launched process must not get.
#include <string.h>

#include "engine/netcode/internal/net_alloc.h"
#include "engine/netcode/net_runtime.h"
#include "engine/netcode/netcode_hex.h"
#include "lib/crypto/crypto_util.h"
#include "lib/type_desc.h"
#include "os/os_log.h"
#include "os/os_pipe.h"
#include "os/os_private_file.h"
#include "os/os_time.h"

// Turns the command line into a NetcodeArgs in one pass over the words, then checks which options
// were combined, then settles the role. The branches at the end are tried in a fixed order: bots
// with a server of their own choosing, launched bots, a development configuration, a join ticket,
// and last a plain host or server. What a branch loads comes from the caller's allocator and is
// left in the result. The two skip functions stand apart from the parser and hold their own lists
// of option names, so a new option has to be added in both places.
static const u32 k_ticket_capacity = 1024;
// Two hex digits a byte, so 32 bytes; the key and the pin are both held to this length.
static const u32 k_key_digits = 64;
// A key file holds the 64 digits and perhaps a line end; more than this is not a key file.
static const u32 k_key_file_max = 256;

// ---- The bots configuration ----

namespace {

// Code that works from this descriptor sees the listed fields and no others, so a new member of
// NetcodeBotsConfig needs its own row here.
const FieldDesc k_bots_fields[] = {
    FIELD_DESC(NetcodeBotsConfig, server, FIELD_TYPE_FIXED_STRING),
    FIELD_DESC(NetcodeBotsConfig, key, FIELD_TYPE_FIXED_STRING),
    FIELD_DESC(NetcodeBotsConfig, pin, FIELD_TYPE_FIXED_STRING),
    FIELD_DESC(NetcodeBotsConfig, trust, FIELD_TYPE_FIXED_STRING),
    FIELD_DESC(NetcodeBotsConfig, protocol_id, FIELD_TYPE_U64),
    FIELD_DESC(NetcodeBotsConfig, registry_hash, FIELD_TYPE_U64),
    FIELD_DESC(NetcodeBotsConfig, first_id, FIELD_TYPE_U64),
};
const TypeDesc k_bots_type = {"NetcodeBotsConfig",
                              sizeof(NetcodeBotsConfig),
                              alignof(NetcodeBotsConfig),
                              QV_ARRAY_COUNT(k_bots_fields),
                              1,
                              k_bots_fields,
                              type_name_hash64("NetcodeBotsConfig"),
                              nullptr};

}  // namespace

// The descriptor has static lifetime; callers must not free it.
const TypeDesc* netcode_bots_config_type(void) {
    return &k_bots_type;
}

// Takes digits alone: a sign, a blank or an empty text gives 0. out is written on success only, so
// a caller's default survives a refusal.
u32 net_parse_u64(const char* text, u64* out) {
    if (!text || !*text) return 0;
    u64 value = 0;
    for (const char* p = text; *p; p++) {
        if (*p < '0' || *p > '9') return 0;
        const u64 digit = (u64)(*p - '0');
        // Tests before multiplying, since value * 10 + digit would wrap silently. With value
        // 1844674407370955161 the digit 5 still passes and gives the largest u64; for the digit 6
        // the quotient is one lower and the text is refused.
        if (value > (~0ull - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    *out = value;
    return 1;
}

// 1 when text is exactly 64 hex digits that decode to 32 bytes (the scratch is wiped).
static u32 hex32(const char* text) {
    u8 scratch[32];
    // The null test comes first because a missing --bots-key or --bots-pin arrives here as null;
    // the length test then settles the size before anything is decoded.
    const u32 ok = text && strlen(text) == k_key_digits && netcode_hex_decode_exact(text, scratch, 32);
    // The decoded bytes may be the key itself, and would otherwise stay on the stack after the
    // return.
    crypto_wipe(scratch, sizeof scratch);
    return ok;
}

static u32 server_ok(const char* server) {
    if (!server) return 0;
    const u64 length = strlen(server);
    // The last colon splits host from port, so the host part may hold colons of its own.
    const char* colon = strrchr(server, ':');
    u32 port = 0;
    // A colon in first place means an empty host. The limit of 63 characters matters beyond this
    // check: netcode_bots_config_from_args copies the text into a fixed string on the strength of
    // it. For "host:7777" the port length is 9 - 5 = 4.
    return colon && colon != server && length < 64 &&
           net_parse_u32(colon + 1, (u32)(length - (u64)(colon + 1 - server)), &port) && port >= 1 && port <= 65535;
}

// Everything is checked before the allocation, so a refusal leaves nothing to free. On success the
// caller owns the result.
NetcodeBotsConfig* netcode_bots_config_from_args(const char* server, const char* key, const char* pin,
                                                 const char* first_id, Allocator* alloc) {
    // Stands when no first id is given; an explicit 0 is refused below.
    u64 first = 1;
    if (!server_ok(server) || !hex32(key) || !hex32(pin) ||
        (first_id && (!net_parse_u64(first_id, &first) || !first))) {
        QV_LOG_ERROR("netcode",
                     "netcode: --bots N --bots-server <host>:<port> --bots-key <file|-> --bots-pin <hex> "
                     "[--bots-first-id 1]: a server prints its bots line");
        return nullptr;
    }
    // trust, protocol_id and registry_hash are not written here and keep what net_alloc put there.
    NetcodeBotsConfig* c = (NetcodeBotsConfig*)net_alloc(alloc, sizeof(NetcodeBotsConfig));
    c->server.len = (u32)strlen(server);
    memcpy(c->server.value, server, c->server.len);
    // hex32 has already proved both texts to be exactly this long. The strings carry their length,
    // so no terminator is copied.
    c->key.len = c->pin.len = k_key_digits;
    memcpy(c->key.value, key, k_key_digits);
    memcpy(c->pin.value, pin, k_key_digits);
    c->first_id = first;
    return c;
}

// ---- The bots key ----

static u32 is_line_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The key's text from a file only this user may read, or from standard input for "-", into out
// (k_key_file_max + 1 bytes), blanks around it cut. A key given as the value itself is refused:
// a command line is visible to every user of the machine and lands in shell histories.
static u32 bots_key_read(const char* value, char* out) {
    // A value of 64 hex digits is taken for a key even if a file has that name; such a file can
    // still be given with a directory in front, as ./name.
    if (hex32(value)) {
        QV_LOG_ERROR("netcode",
                     "netcode: --bots-key takes the path of a file that holds the key (readable by you alone: chmod "
                     "600), or - to read it from standard input; a key on the command line is visible to every "
                     "user of this machine");
        return 0;
    }
    u32 length = 0;
    if (strcmp(value, "-") == 0) {
        u32 ended = 0;
        // A pipe may deliver the key in pieces, so reading goes on until the input ends or the
        // buffer is full. Filling it without seeing the end counts as too much input.
        while (!ended && length < k_key_file_max) {
            const u32 n = os_stdin_read(out + length, k_key_file_max - length, &ended);
            length += n;
            if (!n && !ended) os_sleep_us(1000);  // the writer has not closed it yet
        }
        if (!ended) {
            QV_LOG_ERROR("netcode", "netcode: --bots-key -: standard input holds more than a key");
            // netcode_args_parse returns at once when this function fails, without wiping its
            // buffer, so what was read has to be cleared here.
            crypto_wipe(out, k_key_file_max + 1);
            return 0;
        }
    } else {
        // At most k_key_file_max bytes are asked for, which leaves the last byte of out for the
        // terminator.
        const u32 result = os_read_file_private(value, out, k_key_file_max, &length);
        if (result == OS_PRIVATE_READ_SHARED) {
            QV_LOG_ERROR("netcode", "netcode: --bots-key %: other users may read this key file; chmod 600 it", value);
            return 0;
        }
        if (result != OS_PRIVATE_READ_OK) {
            QV_LOG_ERROR("netcode", "netcode: --bots-key %: cannot read the key file", value);
            crypto_wipe(out, k_key_file_max + 1);
            return 0;
        }
    }
    // The end is trimmed first, so for a text of blanks alone length reaches 0 and start stays 0.
    // The empty result still returns 1; hex32 refuses it later by its length.
    u32 start = 0;
    while (length && is_line_space(out[length - 1])) length--;
    while (start < length && is_line_space(out[start])) start++;
    // Source and target overlap when blanks were cut in front, hence memmove.
    memmove(out, out + start, length - start);
    // Clears the copies of key digits that the move left behind and ends the text. One blank, 64
    // digits and a line end give start 1 and length 65: 64 bytes move and the other 193 are wiped.
    crypto_wipe(out + (length - start), k_key_file_max + 1 - (length - start));
    return 1;
}

// ---- Options ----

// 1 when arg is one of the options that stand alone, 2 when one of those with a value, else 0.
template <u32 A, u32 V>
static u32 skip_of(const char* arg, const char* const (&alone)[A], const char* const (&with_value)[V]) {
    // The results count words: 1 is the option alone, 2 the option and the value behind it.
    if (!arg) return 0;
    for (const char* a : alone)
        if (strcmp(arg, a) == 0) return 1;
    for (const char* a : with_value)
        if (strcmp(arg, a) == 0) return 2;
    return 0;
}

// Covers more than netcode_args_parse reads, such as --window-tile and --replay. The list an
// option stands in matters: one that takes a value but stood among the lone ones would leave its
// value behind as a stray word.
u32 netcode_arg_skip(const char* arg) {
    static const char* const alone[] = {"--server", "--replay-then-quit", "--netcode-record"};
    static const char* const with_value[] = {
        "--clients", "--netcode",      "--window-tile", "--join",     "--commands", "--record",       "--replay",
        "--bots",    "--netcode-bots", "--bots-server", "--bots-key", "--bots-pin", "--bots-first-id"};
    return skip_of(arg, alone, with_value);
}

// Does not consult netcode_arg_skip, so a caller that wants both sets left out has to ask both.
u32 netcode_bot_arg_skip(const char* arg) {
    static const char* const alone[] = {"--offscreen", "--window", "--no-gpu", "--uncapped", "--fixed-dt"};
    static const char* const with_value[] = {"--max-fps", "--window-size"};
    return skip_of(arg, alone, with_value);
}

// A count option's value: plain decimal digits, 1 to 4294967295.
static u32 count_value(const char* text, u32* out) {
    // text is null when the option is the last word. *out is read only after the parse succeeded.
    return text && net_parse_u32(text, (u32)strlen(text), out) && *out != 0;
}

static u32 refuse(const char* message) {
    // The message goes in as an argument, not as the format, so a percent sign in it would print
    // as it stands.
    QV_LOG_ERROR("netcode", "%", message);
    return 0;
}

// Returns 0 on a refusal, and out may then be partly filled. argv is kept by pointer and has to
// outlive out.
u32 netcode_args_parse(u32 argc, const char* const* argv, NetcodeArgs* out, Allocator* alloc) {
    memset(out, 0, sizeof *out);
    out->role = NETCODE_HOST;
    out->argc = argc;
    out->argv = argv;
    u32 server = 0, bots_option = 0;
    const char* bots_server = nullptr;
    const char* bots_key = nullptr;
    const char* bots_pin = nullptr;
    const char* bots_first = nullptr;
    const char* netcode_path = nullptr;
    const char* join = nullptr;
    // Words that match nothing are passed over without complaint. When an option is repeated the
    // last value wins. A value is consumed by the extra i++, so in "--join --server" the second
    // word is the ticket and not an option.
    for (u32 i = 1; i < argc; i++) {
        const char* a = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (strcmp(a, "--server") == 0) {
            server = 1;
        } else if (strcmp(a, "--netcode-record") == 0) {
            out->codebook_record = 1;
        } else if (strcmp(a, "--clients") == 0) {
            if (!count_value(next, &out->clients))
                return refuse("netcode: --clients N takes the total number of players, 1 or more");
            i++;
        } else if (strcmp(a, "--bots") == 0 || strcmp(a, "--netcode-bots") == 0) {
            if (!count_value(next, &out->bots))
                return refuse("netcode: --bots N takes the number of bot players, 1 or more");
            // The third character tells --netcode-bots from --bots; both store their count in the
            // same field.
            if (a[2] == 'n') out->bots_launched = 1;
            i++;
        } else if (strcmp(a, "--bots-server") == 0 || strcmp(a, "--bots-key") == 0 || strcmp(a, "--bots-pin") == 0 ||
                   strcmp(a, "--bots-first-id") == 0) {
            if (!next) {
                QV_LOG_ERROR("netcode", "netcode: % needs a value", a);
                return 0;
            }
            // Index 7 is the first letter after "--bots-", and s, k, p and f differ. Another
            // option with this prefix needs a letter of its own or a different test.
            const char** slot = a[7] == 's'   ? &bots_server
                                : a[7] == 'k' ? &bots_key
                                : a[7] == 'p' ? &bots_pin
                                              : &bots_first;
            *slot = next;
            bots_option = 1;
            i++;
        } else if (strcmp(a, "--netcode") == 0) {
            if (!next) return refuse("netcode: --netcode needs a .qvt file");
            netcode_path = next;
            i++;
        } else if (strcmp(a, "--join") == 0) {
            if (!next) return refuse("netcode: --join needs a ticket");
            join = next;
            i++;
        }
    }
    // The combinations are checked after the loop, so the order of the options on the command line
    // makes no difference.
    if (server && join) return refuse("netcode: --server and --join ask for two roles");
    if (out->clients && join) return refuse("netcode: --clients is for a host or a server; a client joins one");
    if (out->bots && join) return refuse("netcode: --bots is for a host or a server; a client joins one");
    if (bots_option && (!out->bots || out->bots_launched))
        return refuse("netcode: --bots-server and its keys need --bots N");
    // --join needs no test here: both cases imply a bot count, and a count with --join was refused
    // above.
    if ((bots_option || out->bots_launched) && (server || netcode_path || out->clients))
        return refuse("netcode: a bot process plays against a server: no --server, --clients or --netcode");
    if (bots_option) {
        // One byte longer than the largest key text, for the terminator. Without --bots-key,
        // key_text stays null and the configuration is refused with the usage message.
        char key[k_key_file_max + 1] = {};
        const char* key_text = nullptr;
        if (bots_key) {
            if (!bots_key_read(bots_key, key)) return 0;
            key_text = key;
        }
        out->bots_config = netcode_bots_config_from_args(bots_server, key_text, bots_pin, bots_first, alloc);
        // Comes before the null test so that the key text is cleared whether or not a
        // configuration was made.
        crypto_wipe(key, sizeof key);
        if (!out->bots_config) return 0;
        out->role = NETCODE_BOTS;
        return 1;
    }
    // This role comes without a bots_config: the pointer is still null from the memset.
    if (out->bots_launched) {
        out->role = NETCODE_BOTS;
        return 1;
    }
    if (netcode_path) {
        if (join) return refuse("netcode: --netcode configures a host or a server; a client joins one");
        out->dev_config = netcode_dev_config_load(netcode_path, alloc);
        if (!out->dev_config) return 0;
        // A count on the command line wins over the file: --clients 4 with 2 in the file gives 4.
        if (!out->clients) out->clients = out->dev_config->clients;
        out->role = server ? NETCODE_SERVER : NETCODE_HOST;
        return 1;
    }
    if (join) {
        // Room for 1024 bytes, which is 2048 hex digits of --join text.
        u8* ticket = (u8*)net_alloc(alloc, k_ticket_capacity);
        const u32 length = netcode_hex_decode(join, ticket, k_ticket_capacity);
        NetcodeTicket parsed;
        // parsed serves as the check alone; what the result carries is the decoded bytes, whose
        // buffer now belongs to the holder of out.
        if (length && netcode_ticket_parse(ticket, length, &parsed)) {
            out->role = NETCODE_CLIENT;
            out->ticket = ticket;
            out->ticket_len = length;
            return 1;
        }
        crypto_wipe(ticket, k_ticket_capacity);
        net_free(alloc, ticket);
        return refuse("netcode: --join: not a ticket (a host or server prints its join lines)");
    }
    out->role = server ? NETCODE_SERVER : NETCODE_HOST;
    return 1;
}
