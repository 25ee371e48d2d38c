// Tests of telemetry payloads, coding-agent detection and build failure classification.
#include "lib/diag/telemetry_event.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "lib/diag/build_failure.h"
#include "lib/diag/telemetry_agent.h"

namespace {

std::string value_text(const TelemetryFieldValue& v) {
    return std::string(v.text, v.text_length);
}

u32 decode(u16 kind, const u8* payload, u32 length, TelemetryFieldValue* values, u32 capacity = 32) {
    TelemetryEventView view = {kind, (u16)length, 0, payload};
    return telemetry_event_decode(&view, values, capacity);
}

}  // namespace

TEST(TelemetryPayload, session_events_round_trip) {
    u8 buffer[4096];
    TelemetrySessionStart s = {};
    s.app_kind = 2;
    s.project_hash = 0x1122334455667788ull;
    s.cpu_cores = 16;
    s.ram_mb = 32000;
    s.display_w = 1280;
    s.display_h = 720;
    s.dpr_x100 = 150;
    s.engine_version = "0.7.0.002";
    s.os_name = "Linux";
    s.game_title = "Orvel";
    u16 n = telemetry_encode_session_start(buffer, sizeof buffer, &s);
    ASSERT_EQ(n, 30u + 14u + 9u + 5u + 5u);  // the fixed part, one length byte per text, the texts
    TelemetryFieldValue v[32];
    // Nine numbers and 14 texts make 23 values; v[8] is the last number and v[9] the first text,
    // which was left null and decodes as empty.
    ASSERT_EQ(decode(TELEMETRY_EVENT_SESSION_START, buffer, n, v), 23u);
    EXPECT_STREQ(v[0].name, "app_kind");
    EXPECT_EQ(value_text(v[0]), "game_dev");
    EXPECT_EQ(v[2].value, 0x1122334455667788ull);
    EXPECT_EQ(v[2].display, (u32)TELEMETRY_SHOW_HEX);
    EXPECT_EQ(v[8].value, 150u);
    EXPECT_EQ(value_text(v[10]), "0.7.0.002");
    EXPECT_EQ(value_text(v[21]), "Orvel");
    EXPECT_EQ(v[9].text_length, 0u);

    n = telemetry_encode_session_end(buffer, sizeof buffer, 1234, -3);
    ASSERT_EQ(n, 8u);
    EXPECT_EQ(buffer[4], 0xFD);  // two's complement
    ASSERT_EQ(decode(TELEMETRY_EVENT_SESSION_END, buffer, n, v), 2u);
    EXPECT_EQ(v[0].value, 1234u);
    EXPECT_EQ(v[1].signed_value, -3);
}

TEST(TelemetryPayload, capacity_texts_and_optional_fields) {
    u8 buffer[4096];
    TelemetryCrashEvent crash = {};
    crash.crash_id = "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(telemetry_encode_crash(buffer, 32, &crash), 0u);  // below the 33-byte fixed part
    EXPECT_EQ(telemetry_encode_crash(buffer, 40, &crash), 0u);  // the fixed part fits, the id does not
    // The id needs its length byte and 32 characters; the two other texts are null and cost a
    // length byte each, 68 bytes in all. A buffer of 40 ends inside the id, and the encoder then
    // returns 0 rather than a cut payload.
    EXPECT_EQ(telemetry_encode_crash(buffer, sizeof buffer, &crash), 33u + 1 + 32 + 1 + 1);

    std::string long_title(300, 't');
    u16 n = telemetry_encode_boot(buffer, sizeof buffer, 7, long_title.c_str());
    // A length byte can express at most 255, so the 300-character title is cut to that: 4 + 1 +
    // 255 = 260 bytes. A null title leaves just the 4 fixed bytes and a zero length.
    ASSERT_EQ(n, 4u + 1 + 255);
    EXPECT_EQ(buffer[4], 255);
    EXPECT_EQ(telemetry_encode_boot(buffer, sizeof buffer, 7, nullptr), 5u);

    TelemetryRun run = {};
    run.target = "linux";
    run.outcome = 5;
    n = telemetry_encode_run(buffer, sizeof buffer, &run);
    TelemetryFieldValue v[32];
    ASSERT_EQ(decode(TELEMETRY_EVENT_RUN, buffer, n, v), 9u);
    EXPECT_EQ(value_text(v[8]), "hang");
    // The outcome is the last byte, so n - 1 drops one optional field and leaves 8 values. At n -
    // 3 the length byte of "linux" still says 5 but 3 characters remain, which is an error.
    EXPECT_EQ(decode(TELEMETRY_EVENT_RUN, buffer, n - 1, v), 8u);                         // "outcome" may be missing
    EXPECT_EQ(decode(TELEMETRY_EVENT_RUN, buffer, n - 3, v), QV_TELEMETRY_DECODE_ERROR);  // inside "target"
    EXPECT_EQ(decode(TELEMETRY_EVENT_RUN, buffer, n, v, 8), QV_TELEMETRY_DECODE_ERROR);   // too few values

    TelemetryBuild build = {};
    build.failure_class = 7;  // has no name
    n = telemetry_encode_build(buffer, sizeof buffer, &build);
    ASSERT_EQ(decode(TELEMETRY_EVENT_BUILD, buffer, n, v), 13u);
    EXPECT_EQ(value_text(v[3]), "unknown");
    EXPECT_EQ(v[3].value, 7u);
    buffer[0] = 9;  // "kind" beyond its list keeps its number
    ASSERT_EQ(decode(TELEMETRY_EVENT_BUILD, buffer, n, v), 13u);
    EXPECT_EQ(value_text(v[0]), "unknown");
    EXPECT_EQ(v[0].value, 9u);

    // Kinds 0 and 13 are not known events: they give no values, which is a different result from
    // the decode error. The name of 13 is null, while an unlisted run outcome is named "unknown".
    EXPECT_EQ(decode(0, buffer, n, v), 0u);
    EXPECT_EQ(decode(13, buffer, n, v), 0u);
    EXPECT_STREQ(telemetry_event_name(11), "agent_session");
    EXPECT_EQ(telemetry_event_name(13), nullptr);
    EXPECT_STREQ(telemetry_build_kind_name(2), "publish");
    EXPECT_STREQ(telemetry_target_name(4), "linux");
    EXPECT_STREQ(telemetry_run_outcome_name(7), "unknown");

    PayloadWriter w;
    // With room for 3 bytes the first u16 takes 2 and the second fails. The later u8 would fit in
    // the byte that is left, yet the failure sticks, so a payload with a hole cannot pass as
    // complete.
    payload_writer_init(&w, buffer, 3);
    payload_put_u16(&w, 1);
    payload_put_u16(&w, 2);  // does not fit: the writer reports 0 from now on
    payload_put_u8(&w, 3);
    EXPECT_EQ(payload_writer_length(&w), 0u);
    EXPECT_EQ(load_le_n("\x01\x02\x03", 3), 0x030201u);
}

namespace {

// Looks a name up in the map behind user. It returns the length without the terminating zero, and
// 0 for a missing name, an empty value or one that does not fit with its zero, so the detector
// cannot tell these apart.
u32 table_getter(const char* name, char* buffer, u32 capacity, void* user) {
    auto* table = (std::map<std::string, std::string>*)user;
    auto it = table->find(name);
    if (it == table->end() || it->second.size() + 1 > capacity) return 0;
    memcpy(buffer, it->second.c_str(), it->second.size() + 1);
    return (u32)it->second.size();
}

}  // namespace

TEST(TelemetryAgent, detection_table) {
    struct Case {
        std::map<std::string, std::string> env;
        i32 found;
        const char* agent;
        const char* version;
    };
    // AI_AGENT splits at its underscores into name and version, with dashes turned into dots:
    // "claude-code_2-0-14" gives "2.0.14", and "_3-1_extra" an empty name and "3.1". When it names
    // another agent than the variable that matched, the version comes from the last part of
    // CLAUDE_CODE_EXECPATH if that looks like one. CODEX_THREAD_ID goes before GEMINI_CLI.
    const Case cases[] = {
        {{}, 0, "", ""},
        {{{"CODEX_CI", ""}}, 0, "", ""},
        {{{"CLAUDECODE", "1"}, {"AI_AGENT", "claude-code_2-0-14"}}, 1, "claude-code", "2.0.14"},
        {{{"CLAUDECODE", "1"}, {"AI_AGENT", "other_9"}, {"CLAUDE_CODE_EXECPATH", "/h/.local/versions/2.1.0"}},
         1,
         "claude-code",
         "2.1.0"},
        {{{"CLAUDECODE", "1"}, {"CLAUDE_CODE_EXECPATH", "/usr/bin/claude"}}, 1, "claude-code", ""},
        {{{"AI_AGENT", "my-tool"}}, 1, "my-tool", ""},
        {{{"AI_AGENT", "_3-1_extra"}}, 1, "", "3.1"},
        {{{"GEMINI_CLI", "1"}, {"CODEX_THREAD_ID", "t"}}, 1, "codex", ""},
        {{{"CODEX_THREAD_ID", "t"}, {"CODEX_VERSION", "0.42.0"}}, 1, "codex", "0.42.0"},
        {{{"CURSOR_AGENT", "1"}, {"AI_AGENT", "cursor-agent_1-2"}}, 1, "cursor-agent", "1.2"},
        {{{"AI_AGENT", std::string(2000, 'x')}}, 0, "", ""},  // does not fit the scratch buffer
        {{{"AI_AGENT", std::string(40, 'n')}}, 1, "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn", ""},
    };
    for (const Case& c : cases) {
        char scratch[1024];
        TelemetryAgentInfo info;
        auto env = c.env;
        EXPECT_EQ(telemetry_detect_agent(table_getter, &env, scratch, sizeof scratch, &info), c.found);
        // info is not initialised above, so the detector must set both texts even when it finds
        // nothing.
        EXPECT_STREQ(info.agent, c.agent);
        EXPECT_STREQ(info.version, c.version);
    }
}

TEST(BuildFailure, classification_table) {
    const char* roots[] = {"src", "engine/include"};
    struct Case {
        const char* output;
        const char* fallback;
        u32 expected;
    };
    // Reading the table: 2 goes with a failing path under one of the roots, 1 with a path outside
    // them, and 4 with an error the compiler driver reports itself. Output with neither kind of
    // error falls back on the given path, as "src/x.c: error: no location" does with "game/y.c".
    // With two error lines, as in the last case, the first decides.
    const Case cases[] = {
        {"src\\gpu\\x.cpp(12): error C2065: 'y': undeclared identifier\n", "", 2},
        {"game\\x.cpp(12,4): error C2065: nope\n", "src/x.c", 1},
        {"In file included from a.h:3:\nsrc/ui/x.cpp:10:5: error: expected ';'\n", "", 2},
        {"./src/x.c:10: error: bad\n", "", 2},
        {"src/x.c: error: no location\n", "game/y.c", 1},
        {": error at the start\n", "src/z.c", 2},
        {"clang: error: no such file or directory: 'x'\n", "src/q.c", 4},
        {"cl : Command line error D8021 : invalid numeric argument\n", "src/q.c", 4},
        {"warning only\n", "src/q.c", 2},
        {"warning only\n", "srcx/q.c", 1},
        {"/abs/src/x.c:1:2: fatal error: x.h: missing\n", "src/fallback.c", 2},
        {"C:\\g\\x.cpp(1): fatal error C1083: open\n", "game/fallback.c", 1},
        {"engine/include/v.h:3:1: error: x\nclang: error: linker failed\n", "", 2},
    };
    for (const Case& c : cases) {
        BuildPath fallback = {c.fallback, (u32)strlen(c.fallback)};
        EXPECT_EQ(build_failure_classify(c.output, (u32)strlen(c.output), fallback, roots, 2), c.expected) << c.output;
    }
    BuildPath p;
    const char* line = "lib/a.cpp:12:7: error: x";
    ASSERT_TRUE(build_error_path_any(line, (u32)strlen(line), &p));
    EXPECT_EQ(std::string(p.text, p.length), "lib/a.cpp");
    const char* plain = "lib/a.cpp:12: error: x";
    ASSERT_TRUE(build_error_path_any(plain, (u32)strlen(plain), &p));
    EXPECT_EQ(std::string(p.text, p.length), "lib/a.cpp");
    for (const char* path : {"src/x.c", "src\\x.c"}) {
        BuildPath b = {path, (u32)strlen(path)};
        EXPECT_TRUE(path_under_any_root(b, roots, 1)) << path;
    }
    // A root has to be followed by a separator: "srcx" merely shares its letters, and "src" on its
    // own has nothing under it.
    for (const char* path : {"srcx/x.c", "src"}) {
        BuildPath b = {path, (u32)strlen(path)};
        EXPECT_FALSE(path_under_any_root(b, roots, 1)) << path;
    }
    EXPECT_TRUE(path_is_absolute(BuildPath{"D:/x", 4}));
    EXPECT_FALSE(path_is_absolute(BuildPath{"D:x", 3}));
}
