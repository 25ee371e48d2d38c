// Launched client processes: the copies of this program a server or host with --clients starts,
// each joining by its own ticket and placed in a grid cell of the screen; their output pumped into
// this process's standard output with a prefix each, how each ended, and the parent watch by which
// a launched process quits when the program that launched it is gone.
#include <string.h>

#include "app/app.h"
#include "engine/netcode/internal/net_alloc.h"
#include "engine/netcode/net_runtime.h"
#include "engine/netcode/netcode_hex.h"
#include "lib/crypto/crypto_util.h"
#include "lib/data/qvtext.h"
#include "lib/fmt.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os_env.h"
#include "os/os_event.h"
#include "os/os_log.h"
#include "os/os_pipe.h"

static const char k_parent_var[] = "QV_NETCODE_PARENT";
static const u32 k_ticket_lifetime_s = 3600;
static const u64 k_parent_period_us = 250000;

// ---- Arguments ----

void netcode_forward_args(const NetcodeRuntime* rt, StringBuilder* sb, const char* exe, u32 for_bots) {
    // The program is the one word read between quotes without escapes, so its backslashes stay as
    // they are (the argument rule would double those before the closing quote).
    sb_append_char(sb, '"');
    sb_append_cstr(sb, exe);
    sb_append_char(sb, '"');
    for (u32 i = 1; i < rt->argc; i++) {
        const char* a = rt->argv[i];
        u32 skip = netcode_arg_skip(a);
        if (!skip && for_bots) skip = netcode_bot_arg_skip(a);
        if (skip) {
            i += skip - 1;
            continue;
        }
        sb_append_char(sb, ' ');
        sb_append_win_arg(sb, a);
    }
}

void netcode_window_grid(u32 n, u32* cols, u32* rows) {
    if (n < 2) {
        *cols = 1;
        *rows = n ? n : 1;
        return;
    }
    u32 c = 2;
    while (c * c < n) c++;
    *cols = c;
    *rows = (n + c - 1) / c;
}

static u32 has_arg(const NetcodeRuntime* rt, const char* name) {
    for (u32 i = 1; i < rt->argc; i++)
        if (rt->argv[i] && strcmp(rt->argv[i], name) == 0) return 1;
    return 0;
}

// ---- Children ----

void netcode_child_start(NetcodeRuntime* rt, NetcodeChild* child, const char* command_line, u32 show_window) {
    (void)rt;
    memset(child, 0, sizeof *child);
    // The process starts from its words, split here: a start that fails then names the program
    // alone, never the whole line with a client's --join ticket.
    TempAllocScope scratch;
    temp_alloc_scope_begin(&scratch, nullptr);
    u32 argc = 0;
    char** argv = os_command_line_split(command_line, &scratch.allocator, &argc);
    if (!argv || argc == 0) {
        temp_alloc_scope_end(&scratch);
        return;
    }
    OsProcessDesc d = {};
    d.argv = argv;
    d.capture = 1;
    d.extra_pipe_var = k_parent_var;
    d.job = 1;  // the children end with this process, however it ends
    d.keep_window = show_window;
    child->process = os_process_start_ex(&d);
    for (u32 i = 0; i < argc; i++) crypto_wipe(argv[i], strlen(argv[i]));
    temp_alloc_scope_end(&scratch);
    if (!child->process.pid) return;
    child->running = 1;
}

void netcode_child_line(NetcodeChild* child, u32 index) {
    char prefix[32];
    const u64 n = child->is_bots ? fmt_buf(prefix, sizeof prefix, "[bots] ", nullptr)
                                 : fmt_buf(prefix, sizeof prefix, "[client %] ", FMT_ARGS(index + 1));
    os_stdout_write(prefix, (u32)n);
    os_stdout_write(child->line, child->line_length);
    os_stdout_write("\n", 1);
    child->line_length = 0;
}

void netcode_child_pump(NetcodeChild* child, u32 index, u8* scratch, u32 size) {
    OsHandle watch = os_process_extra_pipe(&child->process);
    while (watch && os_pipe_read(watch, scratch, size) > 0) {
    }
    i32 status[2] = {0, 0};
    const u32 running = os_process_status(&child->process, status);
    OsHandle out = os_process_stdout(&child->process);
    for (u32 n; out && (n = os_pipe_read(out, scratch, size)) > 0;) {
        for (u32 i = 0; i < n; i++) {
            if (scratch[i] == '\n') {
                netcode_child_line(child, index);
                continue;
            }
            // A full line is cut only when more of it follows: its own line end then ends it.
            if (child->line_length == NETCODE_CHILD_LINE) netcode_child_line(child, index);
            child->line[child->line_length++] = (char)scratch[i];
        }
    }
    if (running) return;
    if (child->line_length) netcode_child_line(child, index);
    char name[32];
    if (child->is_bots)
        fmt_buf(name, sizeof name, "the bot process", nullptr);
    else
        fmt_buf(name, sizeof name, "client %", FMT_ARGS(index + 1));
    if (status[1])
        QV_LOG_WARN("netcode", "netcode: % ended by signal %", name, status[1]);
    else if (status[0] < 0)
        QV_LOG_WARN("netcode", "netcode: % exited with code 0x%", name, fmt_arg_hex((u32)status[0]));
    else if (status[0] > 0)
        QV_LOG_WARN("netcode", "netcode: % exited with code %", name, status[0]);
    else
        QV_LOG_INFO("netcode", "netcode: % exited", name);
    os_process_close(&child->process);
    child->running = 0;
}

void netcode_children_pump(NetcodeRuntime* rt) {
    u8 scratch[NETCODE_CHILD_LINE];
    for (u32 i = 0; i < rt->child_count; i++)
        if (rt->children[i].running) netcode_child_pump(&rt->children[i], i, scratch, sizeof scratch);
}

void netcode_children_end(NetcodeRuntime* rt) {
    for (u32 i = 0; i < rt->child_count; i++) {
        NetcodeChild* c = &rt->children[i];
        if (c->running) os_process_kill(&c->process);
        os_process_close(&c->process);
        c->running = 0;
    }
    net_free(rt->alloc, rt->children);
    rt->children = nullptr;
    rt->child_count = 0;
}

// ---- Launch ----

// A child's command line with the forwarded arguments, sized once for them and `extra` more bytes:
// a builder that grew would leave a copy of what it held (a ticket) behind.
static StringBuilder child_command(const NetcodeRuntime* rt, const char* exe, u32 for_bots, u64 extra) {
    u64 room = 2 * strlen(exe) + extra + 128;
    for (u32 i = 1; i < rt->argc; i++) room += 2 * strlen(rt->argv[i]) + 4;
    StringBuilder sb = sb_create(room, rt->alloc);
    netcode_forward_args(rt, &sb, exe, for_bots);
    return sb;
}

// One client process: its own ticket travels only as its --join argument, never to the log.
static void launch_client(NetcodeRuntime* rt, const char* exe, u32 j, u32 windowed, u32 cols, u32 rows) {
    u8 ticket[1024];
    char hex[2 * sizeof ticket + 1];
    NetcodeTicketRequest request = {};
    request.player_id = NETCODE_CLIENT_PLAYER + j;
    request.lifetime_s = k_ticket_lifetime_s;
    const u32 length = netcode_ticket_write(rt, &request, ticket, sizeof ticket);
    if (!length || !netcode_hex_encode(ticket, length, hex, sizeof hex)) {
        crypto_wipe(ticket, sizeof ticket);
        QV_LOG_ERROR("netcode", "netcode: --clients: no ticket for client %", j + 1);
        return;
    }
    StringBuilder sb = child_command(rt, exe, 0, sizeof hex);
    sb_append_cstr(&sb, " --join ");
    sb_append_cstr(&sb, hex);
    if (windowed) sb_fmt(&sb, " --window-tile %,%,%,%", FMT_ARGS((j + 1) % cols, (j + 1) / cols, cols, rows));
    NetcodeChild* child = &rt->children[rt->child_count++];
    netcode_child_start(rt, child, sb.data, windowed);
    crypto_wipe(sb.data, sb.capacity);
    net_free(rt->alloc, sb.data);
    crypto_wipe(ticket, sizeof ticket);
    crypto_wipe(hex, sizeof hex);
    if (child->running)
        QV_LOG_INFO("netcode", "netcode: launched client %", j + 1);
    else
        QV_LOG_ERROR("netcode", "netcode: client % did not start", j + 1);
}

// The bot process learns its configuration, key included, from its standard input alone: the text
// is never on a command line or in the log, and the record's key and trust texts and the text
// itself are wiped once written.
u32 netcode_bots_process_start(NetcodeRuntime* rt, const char* exe, NetcodeBotsConfig* config) {
    char text[2 * NETCODE_BOTS_TEXT_MAX];
    StringBuilder sb;
    sb_init(&sb, text, sizeof text);
    qvtext_write(&sb, netcode_bots_config_type(), config, 0);
    const u64 length = sb.length;
    crypto_wipe(&config->key, sizeof config->key);
    crypto_wipe(&config->trust, sizeof config->trust);
    StringBuilder line = child_command(rt, exe, 1, 0);
    sb_fmt(&line, " --no-gpu --max-fps % --netcode-bots %", FMT_ARGS(rt->tick_rate, rt->bots));
    NetcodeChild* child = &rt->children[rt->child_count++];
    netcode_child_start(rt, child, line.data, 0);
    net_free(rt->alloc, line.data);
    child->is_bots = 1;
    if (!child->running) {
        crypto_wipe(text, sizeof text);
        QV_LOG_ERROR("netcode", "netcode: --bots: the bot process did not start");
        return 0;
    }
    // The process refuses a text of this size or more, and one its parent did not close.
    if (length >= NETCODE_BOTS_TEXT_MAX || !os_pipe_write(os_process_stdin(&child->process), text, (u32)length))
        QV_LOG_ERROR("netcode", "netcode: --bots: the bot process did not take its config");
    os_process_close_stdin(&child->process);
    crypto_wipe(text, sizeof text);
    QV_LOG_INFO("netcode", "netcode: launched % bots, client ids from %", rt->bots, config->first_id);
    return 1;
}

void netcode_launch(NetcodeRuntime* rt) {
    rt->launched = 1;
    const u32 own = rt->role == NETCODE_HOST ? 1u : 0u;
    const u32 n = rt->clients > own ? rt->clients - own : 0;
    char exe[4096];
    if (!os_exe_path(exe, sizeof exe)) {
        const char* first = rt->argc && rt->argv[0] ? rt->argv[0] : "";
        const u64 length = strlen(first);
        if (length >= sizeof exe || (length == 0 && rt->clients)) {
            QV_LOG_ERROR("netcode", "netcode: --clients: this program's path is not known; nothing is launched");
            return;
        }
        memcpy(exe, first, length + 1);
    }
    // One record per client and one for the bot process.
    rt->children = (NetcodeChild*)net_alloc(rt->alloc, sizeof(NetcodeChild) * (n + (rt->bots != 0)));
    if (n > 0) {
        const u32 windowed = !has_arg(rt, "--offscreen") && !has_arg(rt, "--no-gpu");
        u32 cols = 1, rows = 1;
        netcode_window_grid(windowed ? n + 1 : n, &cols, &rows);
        if (windowed) qv_window_tile_request(0, 0, cols, rows);
        rt->launched_clients = n;
        for (u32 j = 0; j < n; j++) launch_client(rt, exe, j, windowed, cols, rows);
    }
    if (rt->bots) netcode_launch_bots(rt, exe);
}

// ---- Bot names ----

// A bot is known by its client id in the launched range and the trust bytes its token carries; a
// player who only claims such an id has no way to the name.
void netcode_bot_name(NetcodeRuntime* rt, u32 connection, const NetEvent* event) {
    if (!rt->bots_count || !rt->server) return;
    const u64 id = event->client_id;
    if (id < rt->bots_first_id || id - rt->bots_first_id >= rt->bots_count) return;
    if (!crypto_equal(event->user_data, rt->bots_trust, sizeof rt->bots_trust)) return;
    const u64 k = id - rt->bots_first_id + 1;
    char player[65], name[129];
    fmt_buf(player, sizeof player, "dev-bot-%", FMT_ARGS(k));
    fmt_buf(name, sizeof name, "Bot %", FMT_ARGS(k));
    netcode_server_set_identity(rt->server, connection, player, name);
}

// ---- The parent watch ----

void netcode_parent_attach(NetcodeRuntime* rt) {
    char value[32];
    const u32 length = os_env_get(k_parent_var, value, sizeof value);
    u64 number = 0;
    if (!length || length >= sizeof value || !net_parse_u64(value, &number) || number == 0) return;
    // Only a pipe this process was handed at its start: a number naming a file or socket it opened
    // itself would have the watch write into that.
    // The variable holds the handle's value (descriptor + 1). A value past any descriptor is refused
    // before it is narrowed, so that 2^32 + 4 cannot come out as descriptor 3.
    const int fd = number <= 0x7FFFFFFFull ? os_handle_fd(os_handle_from_value(number)) : -1;
    OsHandle pipe = fd >= 0 ? os_inherited_take((u64)fd, OS_INHERITED_PIPE_WRITE) : nullptr;
    if (!pipe) {
        QV_LOG_WARN("netcode", "netcode: % % is not a pipe this process inherited; no parent watch", k_parent_var,
                    number);
        return;
    }
    rt->parent_pipe = pipe;
    rt->parent_watching = 1;
    rt->parent_last_us = rt->now_us;
}

void netcode_parent_check(NetcodeRuntime* rt) {
    if (!rt->parent_watching || rt->now_us - rt->parent_last_us < k_parent_period_us) return;
    rt->parent_last_us = rt->now_us;
    const u8 one = 1;
    u32 written = 0;
    // A full pipe takes nothing now and is no sign; a closed reading end fails the write.
    if (os_pipe_write_nowait(rt->parent_pipe, &one, 1, &written)) return;
    QV_LOG_INFO("netcode", "netcode: the program that launched this process is gone; quitting");
    rt->parent_watching = 0;
    os_pipe_close(&rt->parent_pipe);
    os_post_quit();
}
