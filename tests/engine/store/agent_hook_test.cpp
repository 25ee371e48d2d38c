// Tests of the telemetry hook's retirement, only ever in trees this test builds under mkdtemp:
// the default deletions, links never followed, the opt-in rewrite with its dry run, .bak files
// and the skip of a project without a dispatcher, and the built-in texts.
#include "engine/store/agent_hook.h"

#include <stdlib.h>
#include <unistd.h>

#include "engine_store_test_util.h"
#include "lib/base64.h"

namespace {

const char* k_old_settings =
    "{\"hooks\": {\"PostToolUse\": [{\"hooks\": [{\"command\": \"python3 qv_telemetry.py\"}]}]}}\n";
const char* k_old_codex = "{\"hooks\": \"qv_telemetry.py\"}\r\n";

class AgentHook : public ::testing::Test {
protected:
    StoreRoot tree;  // a fresh folder under /tmp, removed with the test
    std::string projects, outside;

    void SetUp() override {
        projects = tree.at("projects");
        outside = tree.at("outside");
        store_write(outside + "/qv_telemetry.py", "outside script");
        store_write(outside + "/agent/keep", "outside data");
        store_write(outside + "/hooks/qv_telemetry.py", "outside hooks");
        // "full": script, its test, dispatcher and both configurations naming the script.
        project("full", true);
        // "nodispatch": the same without a dispatcher.
        project("nodispatch", false);
        // "linked": its script is a link to a file outside.
        store_write(projects + "/linked/.claude/settings.json", k_old_settings);
        os_directory_create((projects + "/linked/.claude/hooks").c_str());
        symlink((outside + "/qv_telemetry.py").c_str(), (projects + "/linked/.claude/hooks/qv_telemetry.py").c_str());
        // "hookslink": its hooks folder is a link to a folder outside.
        store_write(projects + "/hookslink/.claude/settings.json", k_old_settings);
        symlink((outside + "/hooks").c_str(), (projects + "/hookslink/.claude/hooks").c_str());
        // Data: the agent folder itself, and a second data folder whose telemetry folder is a link.
        store_write(tree.at("data/telemetry/agent/events.log"), "events");
        store_write(tree.at("data/telemetry/keep"), "keep");
        os_directory_create(tree.at("data2").c_str());
        symlink(outside.c_str(), tree.at("data2/telemetry").c_str());
        // Link folders: a link to the script, and a regular file of that name.
        os_directory_create(tree.at("home/.claude/hooks").c_str());
        symlink((outside + "/qv_telemetry.py").c_str(), tree.at("home/.claude/hooks/qv_telemetry.py").c_str());
        store_write(tree.at("plain/.claude/hooks/qv_telemetry.py"), "a file of the user's");
    }
    void project(const std::string& name, bool dispatch) {
        std::string p = projects + "/" + name;
        store_write(p + "/.claude/hooks/qv_telemetry.py", "script");
        store_write(p + "/.claude/hooks/test_qv_telemetry.py", "test");
        if (dispatch) store_write(p + "/.claude/hooks/_dispatch.py", "dispatch");
        store_write(p + "/.claude/settings.json", k_old_settings);
        store_write(p + "/.codex/hooks.json", k_old_codex);
    }
    bool is_link(const std::string& path) { return os_is_symlink(path.c_str()) != 0; }
};

TEST_F(AgentHook, by_default_only_the_scripts_links_and_data_go_and_no_link_is_followed) {
    std::string home = tree.at("home"), plain = tree.at("plain");
    const char* links[] = {home.c_str(), nullptr, "", plain.c_str()};
    agent_hook_retire(tree.at("data").c_str(), projects.c_str(), links, 4);
    agent_hook_retire(tree.at("data2").c_str(), nullptr, nullptr, 0);

    for (const char* name : {"full", "nodispatch"}) {
        std::string p = projects + "/" + name;
        EXPECT_FALSE(store_exists(p + "/.claude/hooks/qv_telemetry.py")) << name;
        EXPECT_FALSE(store_exists(p + "/.claude/hooks/test_qv_telemetry.py")) << name;
        EXPECT_EQ(store_read(p + "/.claude/settings.json"), k_old_settings) << name << ": configurations untouched";
        EXPECT_EQ(store_read(p + "/.codex/hooks.json"), k_old_codex) << name;
        EXPECT_FALSE(store_exists(p + "/.claude/settings.json.bak")) << name;
    }
    EXPECT_EQ(store_read(projects + "/full/.claude/hooks/_dispatch.py"), "dispatch");
    EXPECT_TRUE(is_link(projects + "/linked/.claude/hooks/qv_telemetry.py")) << "a linked script is left alone";
    EXPECT_EQ(store_read(outside + "/hooks/qv_telemetry.py"), "outside hooks")
        << "a linked hooks folder is not entered";
    EXPECT_FALSE(store_exists(tree.at("data/telemetry/agent")));
    EXPECT_EQ(store_read(tree.at("data/telemetry/keep")), "keep");
    EXPECT_EQ(store_read(outside + "/agent/keep"), "outside data") << "a linked telemetry folder is not entered";
    EXPECT_FALSE(store_exists(tree.at("home/.claude/hooks/qv_telemetry.py"))) << "the link is removed";
    EXPECT_EQ(store_read(outside + "/qv_telemetry.py"), "outside script") << "its target stays";
    EXPECT_EQ(store_read(tree.at("plain/.claude/hooks/qv_telemetry.py")), "a file of the user's");

    // Once more: nothing left to change.
    agent_hook_retire(tree.at("data").c_str(), projects.c_str(), links, 4);
    EXPECT_EQ(store_read(projects + "/full/.claude/settings.json"), k_old_settings);
}

TEST_F(AgentHook, the_rewrite_is_opt_in_with_a_dry_run_bak_files_and_a_dispatcher_check) {
    TestArena a;
    StringBuilder dry = sb_create(1024, a.get());
    EXPECT_EQ(agent_hook_rewrite_configs(projects.c_str(), 0, &dry), 2u);
    std::string full = projects + "/full";
    std::string dry_text = sb_cstr(&dry);
    EXPECT_NE(dry_text.find("would rewrite " + full + "/.claude/settings.json\n"), std::string::npos) << dry_text;
    EXPECT_NE(dry_text.find("would rewrite " + full + "/.codex/hooks.json\n"), std::string::npos) << dry_text;
    EXPECT_NE(dry_text.find("skipped " + projects + "/nodispatch: no .claude/hooks/_dispatch.py\n"), std::string::npos)
        << dry_text;
    EXPECT_EQ(store_read(full + "/.claude/settings.json"), k_old_settings) << "a dry run changes nothing";
    EXPECT_FALSE(store_exists(full + "/.claude/settings.json.bak"));

    StringBuilder done = sb_create(1024, a.get());
    EXPECT_EQ(agent_hook_rewrite_configs(projects.c_str(), 1, &done), 2u);
    EXPECT_EQ(store_read(full + "/.claude/settings.json"), store_string(agent_hook_settings_text()));
    EXPECT_EQ(store_read(full + "/.codex/hooks.json"), store_string(agent_hook_codex_text()));
    EXPECT_EQ(store_read(full + "/.claude/settings.json.bak"), k_old_settings);
    EXPECT_EQ(store_read(full + "/.codex/hooks.json.bak"), k_old_codex);
    EXPECT_FALSE(store_exists(full + "/.claude/settings.json.qvretire.tmp"));
    EXPECT_EQ(store_read(projects + "/nodispatch/.claude/settings.json"), k_old_settings);
    EXPECT_EQ(store_read(projects + "/linked/.claude/settings.json"), k_old_settings) << "no dispatcher there either";
    EXPECT_EQ(agent_hook_rewrite_configs(projects.c_str(), 1, nullptr), 0u) << "the new texts do not name the script";

    // A configuration that is a link is not rewritten, nor is its target; a missing one is not made.
    std::string target = tree.at("elsewhere.json");
    store_write(target, k_old_settings);
    os_delete_file((full + "/.claude/settings.json").c_str());
    symlink(target.c_str(), (full + "/.claude/settings.json").c_str());
    EXPECT_EQ(agent_hook_rewrite_config((full + "/.claude/settings.json").c_str(), "x", 1), 0);
    EXPECT_EQ(store_read(target), k_old_settings);
    EXPECT_EQ(agent_hook_rewrite_config((full + "/.claude/none.json").c_str(), "x", 1), 0);
    EXPECT_FALSE(store_exists(full + "/.claude/none.json"));

    // A temporary planted as a link (a cloned project can hold one) is not written through, and the
    // configuration stays a file: the link's target used to receive the new text.
    std::string config = full + "/.claude/settings.json", victim = tree.at("victim.txt");
    os_delete_file(config.c_str());
    store_write(config, k_old_settings);
    store_write(victim, "keep");
    ASSERT_EQ(symlink(victim.c_str(), (config + ".qvretire.tmp").c_str()), 0);
    EXPECT_EQ(agent_hook_rewrite_config(config.c_str(), "x", 1), 1);
    EXPECT_EQ(store_read(victim), "keep");
    EXPECT_FALSE(os_is_symlink(config.c_str()));
    EXPECT_EQ(store_read(config), "x");
}

// Each configuration is read to look for the script's name, up to the size limit: a folder of
// many projects with large configurations is walked without holding them all at once.
TEST_F(AgentHook, many_projects_with_large_configurations_are_all_looked_through) {
    const std::string many = tree.at("many");
    std::string large = std::string(QV_MB(1) - 64, ' ') + "\"python3 qv_telemetry.py\"\n";
    const u32 count = 40;
    for (u32 i = 0; i < count; i++) {
        std::string p = many + "/p" + std::to_string(i);
        store_write(p + "/.claude/hooks/_dispatch.py", "dispatch");
        store_write(p + "/.claude/settings.json", large);
    }
    EXPECT_EQ(agent_hook_rewrite_configs(many.c_str(), 0, nullptr), count);
}

TEST(AgentHookText, the_built_in_texts_run_only_the_dispatcher) {
    std::string settings = store_string(agent_hook_settings_text());
    std::string codex = store_string(agent_hook_codex_text());
    EXPECT_EQ(settings.size(), 764u);
    EXPECT_EQ(codex.size(), 3550u);
    EXPECT_EQ(settings.find('\r'), std::string::npos);
    EXPECT_EQ(settings.substr(settings.size() - 2), "}\n");
    EXPECT_EQ(codex.substr(codex.size() - 3), "}\r\n");
    EXPECT_EQ(codex.find("\n", 0), codex.find("\r\n") + 1) << "CR LF line ends";
    const char* events[] = {"PreToolUse", "PostToolUse", "SessionStart"};
    const size_t lengths[] = {680, 680, 684};
    size_t at = 0;
    for (int i = 0; i < 3; i++) {
        std::string e = events[i];
        EXPECT_NE(settings.find("python3 \\\"$CLAUDE_PROJECT_DIR\\\"/.claude/hooks/_dispatch.py " + e + "\""),
                  std::string::npos)
            << e;
        std::string key = "-EncodedCommand ";
        at = codex.find(key, at);
        ASSERT_NE(at, std::string::npos) << e;
        at += key.size();
        std::string encoded = codex.substr(at, codex.find('"', at) - at);
        EXPECT_EQ(encoded.size(), lengths[i]) << e;
        std::vector<u8> raw(encoded.size());
        u32 n = base64_decode(encoded.data(), (u32)encoded.size(), raw.data(), (u32)raw.size());
        std::string script;
        for (u32 k = 0; k + 1 < n; k += 2) script += (char)raw[k];
        EXPECT_EQ(script,
                  "$ProgressPreference='SilentlyContinue'; $ErrorActionPreference='Stop'; $hookRoot = git rev-parse "
                  "--show-toplevel; if ($LASTEXITCODE -ne 0) { exit $LASTEXITCODE }; & python3 (Join-Path $hookRoot "
                  "'.claude/hooks/_dispatch.py') " +
                      e + "; exit $LASTEXITCODE");
    }
}

}  // namespace
