// The netcode's command-line options: each option with and without its value, the conflicting
// roles in their order, what the options load (a development file, a real join ticket, a bots
// configuration with its key from a private file or standard input), and the words a launched
// client or bot process is not given.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/netcode/netcode_hex.h"
#include "net_runtime_rig.h"
#include "os/os_file.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"
#include "support/test_temp_cwd.h"

using net_runtime_test::run_until;
using net_runtime_test::Runtime;

namespace {

// 64 hex digits, which is the length the parser wants: the key_short row passes 63 of them and is
// refused.
const std::string k_key(64, 'a');
// 64 hex digits as well; the row that cuts the first two off expects the usage line.
const std::string k_pin = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// One text answers many mistakes: a missing key and pin, a bad address, a short pin or key, a
// first id out of range. A row that expects it therefore cannot tell which check refused the
// words, so a new row should spoil one part of a command line that otherwise parses.
const std::string k_usage =
    "netcode: --bots N --bots-server <host>:<port> --bots-key <file|-> --bots-pin <hex> [--bots-first-id 1]: a "
    "server prints its bots line";
// Also the answer to --netcode-bots 3 --bots-first-id 5: a count given through --netcode-bots does
// not stand in for --bots N.
const std::string k_need_bots = "netcode: --bots-server and its keys need --bots N";
// Covers both ways to become a bot process: --netcode-bots, and --bots together with
// --bots-server.
const std::string k_bot_process = "netcode: a bot process plays against a server: no --server, --clients or --netcode";
const std::string k_clients = "netcode: --clients N takes the total number of players, 1 or more";
const std::string k_bots = "netcode: --bots N takes the number of bot players, 1 or more";
const std::string k_not_ticket = "netcode: --join: not a ticket (a host or server prints its join lines)";

// Outlives the words it was parsed from. The strings and argv are destroyed when parse_args
// returns, so a check may read plain values and memory that lives on, such as the arena's, but
// must not follow a pointer back into the command line.
struct Parsed {
    u32 ok = 0;
    NetcodeArgs args = {};
    std::vector<std::string> errors;
};

// Puts a program name in front, as a real argv has, so args.argc is one more than the number of
// words given.
Parsed parse_args(std::vector<std::string> words, TestArena* arena) {
    words.insert(words.begin(), "game");
    std::vector<const char*> argv;
    // The pointers lead into the strings of words, which must not change from here until the parse
    // is over.
    for (const std::string& w : words) argv.push_back(w.c_str());
    Parsed p;
    // Has to exist before the parse to catch what it logs. Only the error level is copied out, so
    // messages of other levels do not count as refusals.
    TestLogCapture log;
    p.ok = netcode_args_parse((u32)argv.size(), argv.data(), &p.args, arena->get());
    for (const auto& l : log.lines)
        if (l.level == OS_LOG_ERROR) p.errors.push_back(l.message);
    return p;
}

// Shared files: a development configuration, key files of each kind, in a temporary folder.
struct ArgFiles {
    // The rows name their files by relative paths, so this folder must stay the current one for as
    // long as a test parses.
    TestTempCwd cwd;
    ArgFiles() {
        cwd.enter("qv_net_args");
        // The count of 3 differs from every --clients value used beside this file, so a check can
        // tell which source won.
        const std::string dev = "type NetcodeDevConfigBlobAsset\n---\nclients 3\npreset wifi\n";
        EXPECT_EQ(os_write_file("dev.qvt", dev.data(), dev.size()), 1u);
        // The line end is there to be stripped: the file has 65 bytes and the parsed key must have
        // 64.
        write("key", k_key + "\n", 0600);
        // The content is a good key, so the mode alone, readable by group and others, gets it
        // refused.
        write("key_shared", k_key, 0644);
        // Private but one digit short, so the refusal comes from the length and not from the
        // access rights.
        write("key_short", k_key.substr(1), 0600);
    }
    ~ArgFiles() { cwd.leave(); }
    // The mode is set by chmod after the write because the mode of a newly created file also
    // depends on the umask of whoever runs the tests.
    static void write(const char* name, const std::string& text, mode_t mode) {
        EXPECT_EQ(os_write_file(name, text.data(), text.size()), 1u);
        EXPECT_EQ(chmod(name, mode), 0);
    }
};

TEST(NetArgs, options_roles_and_refusals) {
    ArgFiles files;
    Runtime server;
    ASSERT_TRUE(server.start(server.desc(NETCODE_SERVER)));
    // The ticket is taken from the server only once it is running.
    ASSERT_TRUE(run_until({&server}, [&] { return netcode_state(server.rt) == NETCODE_RUNNING; }));
    const std::vector<u8> ticket = server.ticket(7);
    // Two digits for each byte and one place for the terminating zero. The zero is popped below,
    // so the text ends on its last digit and the row that cuts two characters loses exactly one
    // byte of the ticket.
    std::string ticket_hex(ticket.size() * 2 + 1, 0);
    netcode_hex_encode(ticket.data(), (u32)ticket.size(), ticket_hex.data(), (u32)ticket_hex.size());
    ticket_hex.pop_back();
    // Ends on the option without its value: each row appends the key's source, and further options
    // after that.
    const std::string bots_base = "--bots 2 --bots-server 127.0.0.1:4000 --bots-pin " + k_pin + " --bots-key";

    struct Case {
        std::string words;  // split at spaces; "" gives no argument
        std::string error;  // "" when the parse succeeds
        // Compared only when the parse succeeds; refused rows leave it at 0.
        u32 role;
        std::function<void(const NetcodeArgs&)> check;
    };
    // For refused rows, whose check is never called, and for rows where the role is all there is
    // to expect.
    auto none = [](const NetcodeArgs&) {};
    // Some rows fix the order of the checks: "--server --join zz" must report the two roles
    // although zz is no ticket either. Others sit on a limit: port 0 and port 65536 are both
    // refused, and so is a 59-letter host that makes an address of 64 characters with ":4000".
    const Case cases[] = {
        {"", "", NETCODE_HOST,
         [](const NetcodeArgs& a) {
             EXPECT_EQ(a.clients + a.bots + a.bots_launched + a.codebook_record + a.ticket_len, 0u);
             EXPECT_EQ(a.argc, 1u);
             EXPECT_TRUE(!a.dev_config && !a.ticket && !a.bots_config);
         }},
        {"--host --server", "", NETCODE_SERVER, none},
        {"--server --host", "", NETCODE_SERVER, none},
        {"--netcode-record --some-game-option x", "", NETCODE_HOST,
         [](const NetcodeArgs& a) { EXPECT_EQ(a.codebook_record, 1u); }},
        {"--clients 2 --clients 5", "", NETCODE_HOST, [](const NetcodeArgs& a) { EXPECT_EQ(a.clients, 5u); }},
        {"--clients 0", k_clients, 0, none},
        {"--clients two", k_clients, 0, none},
        {"--clients", k_clients, 0, none},
        {"--clients -1", k_clients, 0, none},
        // Read as wrapping 32-bit numbers these would become 0 and 1, or 3 with the rest ignored.
        {"--clients 4294967296", k_clients, 0, none},
        {"--clients 4294967297", k_clients, 0, none},
        {"--clients 3x", k_clients, 0, none},
        {"--server --bots 3", "", NETCODE_SERVER, [](const NetcodeArgs& a) { EXPECT_EQ(a.bots, 3u); }},
        {"--bots 0", k_bots, 0, none},
        {"--netcode-bots", k_bots, 0, none},
        {"--netcode-bots 3", "", NETCODE_BOTS,
         [](const NetcodeArgs& a) {
             EXPECT_EQ(a.bots, 3u);
             // Set here by --netcode-bots; the plain row at the top of the table expects 0.
             EXPECT_EQ(a.bots_launched, 1u);
             EXPECT_EQ(a.bots_config, nullptr);
         }},
        {"--netcode-bots 3 --bots-first-id 5", k_need_bots, 0, none},
        {"--netcode-bots 3 --clients 2", k_bot_process, 0, none},
        {"--netcode-bots 3 --server", k_bot_process, 0, none},
        {"--bots-key key", k_need_bots, 0, none},
        {"--bots-server", "netcode: --bots-server needs a value", 0, none},
        {"--bots 2 --bots-first-id", "netcode: --bots-first-id needs a value", 0, none},
        {"--bots 4 --bots-server 127.0.0.1:4000", k_usage, 0, none},
        {"--bots 4 --bots-server 127.0.0.1:4000 --bots-key key --netcode dev.qvt", k_bot_process, 0, none},
        {"--server --join zz", "netcode: --server and --join ask for two roles", 0, none},
        {"--clients 2 --join zz", "netcode: --clients is for a host or a server; a client joins one", 0, none},
        {"--bots 2 --join zz", "netcode: --bots is for a host or a server; a client joins one", 0, none},
        {"--join", "netcode: --join needs a ticket", 0, none},
        {"--join abc", k_not_ticket, 0, none},
        {"--join zz", k_not_ticket, 0, none},
        {"--join " + std::string(2050, 'a'), k_not_ticket, 0, none},
        {"--join " + ticket_hex.substr(0, ticket_hex.size() - 2), k_not_ticket, 0, none},
        {"--join " + ticket_hex, "", NETCODE_CLIENT,
         [&](const NetcodeArgs& a) {
             // An ASSERT in a lambda leaves only the lambda. Here that keeps memcmp from reading
             // past a shorter ticket, while the loop goes on to the next row.
             ASSERT_EQ(a.ticket_len, (u32)ticket.size());
             EXPECT_EQ(memcmp(a.ticket, ticket.data(), ticket.size()), 0);
         }},
        {"--netcode", "netcode: --netcode needs a .qvt file", 0, none},
        {"--netcode dev.qvt", "", NETCODE_HOST,
         [](const NetcodeArgs& a) {
             // Stops before the next check when no file was loaded.
             ASSERT_NE(a.dev_config, nullptr);
             EXPECT_EQ(a.clients, 3u) << "the file's clients when the command line has none";
         }},
        {"--netcode dev.qvt --clients 2 --server", "", NETCODE_SERVER,
         [](const NetcodeArgs& a) { EXPECT_EQ(a.clients, 2u); }},
        {"--netcode missing.qvt", "netcode: --netcode missing.qvt: cannot read it", 0, none},
        {"--netcode dev.qvt --join " + ticket_hex,
         "netcode: --netcode configures a host or a server; a client joins one", 0, none},
        {bots_base + " key", "", NETCODE_BOTS,
         [](const NetcodeArgs& a) {
             ASSERT_NE(a.bots_config, nullptr);
             EXPECT_STREQ(a.bots_config->server.value, "127.0.0.1:4000");
             EXPECT_EQ(a.bots_config->server.len, 14u);
             EXPECT_EQ(std::string(a.bots_config->key.value), k_key) << "the file's line end is not part of it";
             EXPECT_EQ(a.bots_config->key.len, 64u);
             EXPECT_EQ(std::string(a.bots_config->pin.value), k_pin);
             // The default, as this row gives no --bots-first-id.
             EXPECT_EQ(a.bots_config->first_id, 1u);
             EXPECT_EQ(a.bots_config->trust.len, 0u);
         }},
        {bots_base + " key --bots-first-id 18446744073709551615", "", NETCODE_BOTS,
         [](const NetcodeArgs& a) { EXPECT_EQ(a.bots_config->first_id, ~0ull); }},
        {bots_base + " key --bots-first-id 18446744073709551616", k_usage, 0, none},
        {bots_base + " key --bots-first-id 0", k_usage, 0, none},
        {bots_base + " key --bots-first-id 1x", k_usage, 0, none},
        {"--bots 2 --bots-server [::1]:4000 --bots-pin " + k_pin + " --bots-key key", "", NETCODE_BOTS, none},
        {"--bots 2 --bots-server :4000 --bots-pin " + k_pin + " --bots-key key", k_usage, 0, none},
        {"--bots 2 --bots-server localhost --bots-pin " + k_pin + " --bots-key key", k_usage, 0, none},
        {"--bots 2 --bots-server h:0 --bots-pin " + k_pin + " --bots-key key", k_usage, 0, none},
        {"--bots 2 --bots-server h:65536 --bots-pin " + k_pin + " --bots-key key", k_usage, 0, none},
        {"--bots 2 --bots-server " + std::string(59, 'h') + ":4000 --bots-pin " + k_pin + " --bots-key key", k_usage, 0,
         none},
        {"--bots 2 --bots-server 127.0.0.1:4000 --bots-pin " + k_pin.substr(2) + " --bots-key key", k_usage, 0, none},
        {bots_base + " key_short", k_usage, 0, none},
        // The key itself on the command line is refused, and the message says where it goes.
        {bots_base + " " + k_key,
         "netcode: --bots-key takes the path of a file that holds the key (readable by you alone: chmod 600), or - "
         "to read it from standard input; a key on the command line is visible to every user of this machine",
         0, none},
        {bots_base + " key_shared", "netcode: --bots-key key_shared: other users may read this key file; chmod 600 it",
         0, none},
        {bots_base + " nothing", "netcode: --bots-key nothing: cannot read the key file", 0, none},
    };
    // Each row parses into an arena of its own, so nothing loaded for one row is left for the
    // next.
    for (const Case& c : cases) {
        TestArena arena;
        std::vector<std::string> words;
        // With "--clients 5" the first word is characters 0 to 8, at moves to 10, the second word
        // runs to the end at 11, and at becomes 12, which ends the loop. Two spaces in a row would
        // give an empty word.
        for (size_t at = 0; at < c.words.size();) {
            size_t end = c.words.find(' ', at);
            if (end == std::string::npos) end = c.words.size();
            words.push_back(c.words.substr(at, end - at));
            at = end + 1;
        }
        const Parsed p = parse_args(words, &arena);
        // Cut short because the --join rows can be thousands of characters long.
        const std::string name = c.words.substr(0, 120);
        EXPECT_EQ(p.ok, c.error.empty() ? 1u : 0u) << name;
        if (c.error.empty()) {
            // The streamed part is evaluated only when the check fails, so front() is never called
            // on an empty list.
            EXPECT_TRUE(p.errors.empty()) << name << ": " << p.errors.front();
            EXPECT_EQ(p.args.role, c.role) << name;
            // All words are still counted, even options the netcode does not know, such as
            // --some-game-option.
            EXPECT_EQ(p.args.argc, (u32)words.size() + 1) << name;
            c.check(p.args);
        } else {
            // A refusal logs exactly one error. The ASSERT also guards the index below, and a
            // failure here ends the whole test, leaving the later rows unchecked.
            ASSERT_EQ(p.errors.size(), 1u) << name;
            EXPECT_EQ(p.errors[0], c.error) << name;
        }
    }
}

// "-" reads the key from standard input, which another process writes and closes.
TEST(NetArgs, a_bots_key_comes_from_standard_input) {
    // No second process is needed: the 68 bytes fit in the pipe's buffer, so the write finishes
    // before anything reads.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int saved = dup(0);
    ASSERT_EQ(dup2(fds[0], 0), 0);
    close(fds[0]);
    // Blanks in front and a carriage return with the line end must all be stripped from the key.
    const std::string input = "  " + k_key + "\r\n";
    ASSERT_EQ(write(fds[1], input.data(), input.size()), (ssize_t)input.size());
    // With this last write end closed, the reader meets the end of input after the key; while one
    // stayed open, reading to the end would wait forever.
    close(fds[1]);
    TestArena arena;
    const Parsed p =
        parse_args({"--bots", "1", "--bots-server", "[::1]:9", "--bots-key", "-", "--bots-pin", k_pin}, &arena);
    // Standard input is put back before the first check of the result, since a failing ASSERT
    // returns at once and would leave the pipe in place for later tests.
    dup2(saved, 0);
    close(saved);
    ASSERT_EQ(p.ok, 1u) << (p.errors.empty() ? "" : p.errors[0]);
    EXPECT_EQ(std::string(p.args.bots_config->key.value), k_key);
}

TEST(NetArgs, launched_processes_skip_the_options_that_choose_their_own_role) {
    struct Case {
        const char* arg;
        // How many words to leave out, starting at this one: 0 keeps it, 1 drops a lone option, 2
        // drops an option and its value.
        u32 skip;
        // The same count from netcode_bot_arg_skip. It is 0 for --server and the others of the
        // first group, so it does not include the answer of netcode_arg_skip; dropping both kinds
        // takes both calls.
        u32 bot_skip;
    };
    // Names must match whole and in case: --join=x and --Server are kept, as are an empty word and
    // a null one.
    const Case cases[] = {
        {"--server", 1, 0},      {"--replay-then-quit", 1, 0}, {"--netcode-record", 1, 0}, {"--clients", 2, 0},
        {"--netcode", 2, 0},     {"--window-tile", 2, 0},      {"--join", 2, 0},           {"--commands", 2, 0},
        {"--record", 2, 0},      {"--replay", 2, 0},           {"--bots", 2, 0},           {"--netcode-bots", 2, 0},
        {"--bots-server", 2, 0}, {"--bots-key", 2, 0},         {"--bots-pin", 2, 0},       {"--bots-first-id", 2, 0},
        {"--offscreen", 0, 1},   {"--window", 0, 1},           {"--no-gpu", 0, 1},         {"--uncapped", 0, 1},
        {"--fixed-dt", 0, 1},    {"--max-fps", 0, 2},          {"--window-size", 0, 2},    {"--host", 0, 0},
        {"--lanes", 0, 0},       {"--join=x", 0, 0},           {"--Server", 0, 0},         {"", 0, 0},
        {nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(netcode_arg_skip(c.arg), c.skip) << (c.arg ? c.arg : "(null)");
        EXPECT_EQ(netcode_bot_arg_skip(c.arg), c.bot_skip) << (c.arg ? c.arg : "(null)");
    }
}

TEST(NetArgs, decimal_64_bit_numbers) {
    struct Case {
        const char* text;
        u32 ok;
        u64 value;
    };
    // The largest value and the two refused numbers after it all have 20 digits, so counting
    // digits cannot find the overflow. Leading zeros are fine; a sign, a trailing blank, an empty
    // text and null are not.
    const Case cases[] = {
        {"18446744073709551615", 1, ~0ull},
        {"18446744073709551616", 0, 0},
        {"99999999999999999999", 0, 0},
        {"0", 1, 0},
        {"007", 1, 7},
        {"", 0, 0},
        {"-1", 0, 0},
        {"1 ", 0, 0},
        {nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        // A start value no row expects, so a parse that reports success without storing its result
        // fails even for "0".
        u64 value = 12345;
        EXPECT_EQ(net_parse_u64(c.text, &value), c.ok) << (c.text ? c.text : "(null)");
        // What a refused text leaves in value is not checked, so callers get no promise about it
        // from this test.
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

}  // namespace
