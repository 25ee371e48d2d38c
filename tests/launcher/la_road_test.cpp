// The launcher's whole road against the development host (a child process on loopback): first
// install, a second build that moves only what changed, a damaged file fetched again, a lapsing
// access query renewed, and each stop message of the road.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "la_test_util.h"
#include "lib/crypto/aes.h"
#include "lib/crypto/chacha_x25519.h"
#include "lib/fmt.h"
#include "os/os_pipe.h"
#include "os/os_process.h"
#include "os/os_tcp.h"
#include "os/os_time.h"
#include "support/test_small_disk.h"

namespace {

class Road : public DevHostSuite {
protected:
    void SetUp() override {
        DevHostSuite::SetUp();
        s.ls->options.site = site_copy;
        s.ls->options.code = invite_copy;
        s.ls->options.name = "Ada";
        s.ls->options.dev_loopback_http = 1;
    }
    LaState s;
    char site_copy[256] = {};
    char invite_copy[512] = {};

    void use_invite(const std::string& invite) { cstr_copy(invite_copy, invite.c_str(), sizeof invite_copy); }

    // Starts the launcher and runs its frames until the road ends (ready, started or stopped).
    u32 run() {
        if (!site_copy[0]) cstr_copy(site_copy, host->site.c_str(), sizeof site_copy);
        if (!invite_copy[0]) use_invite(host->invite);
        EXPECT_EQ(launcher_startup(s.ls), 1u);
        for (u32 frame = 0; frame < 100000; frame++) {
            u32 st = s.ls->state;
            if (st == LAUNCHER_READY || st == LAUNCHER_STOPPED || st == LAUNCHER_STARTED || st == LAUNCHER_WELCOME)
                break;
            launcher_hash_lanes(s.ls);
            launcher_step(s.ls);
            os_sleep_us(500);
        }
        return s.ls->state;
    }
    u32 rerun() {
        s.reopen();
        return run();
    }
    // Starts the launcher with the host's invite as it came with the download, and no code given.
    u32 run_with_downloaded_invite() {
        s.write("invite.txt", host->invite);
        invite_copy[0] = 0;
        cstr_copy(site_copy, host->site.c_str(), sizeof site_copy);
        s.ls->options.code = nullptr;
        EXPECT_EQ(launcher_startup(s.ls), 1u);
        EXPECT_EQ(s.ls->invite_from_download, 1u);
        for (u32 frame = 0; frame < 100000 && s.ls->state != LAUNCHER_STOPPED && s.ls->state != LAUNCHER_READY;
             frame++) {
            launcher_step(s.ls);
            os_sleep_us(500);
        }
        return s.ls->state;
    }
    std::string game(const std::string& path) { return s.read("game/" + path); }
    // Paths of the files the host served since the last look, as the build lists them.
    std::vector<std::string> fetched(const std::string& version) {
        std::string log = host->control("log");
        std::string shas = host->control("sha?v=" + version);
        std::vector<std::string> out;
        size_t files = log.find("\"files\": [");
        size_t end = log.find(']', files);
        for (size_t at = log.find('"', files + 10); at != std::string::npos && at < end; at = log.find('"', at + 1)) {
            std::string sha = log.substr(at + 1, 64);
            size_t p = shas.find(sha);
            // {"path": "sha", ...}: the path is the quoted text before the digest.
            size_t q = shas.rfind("\": \"", p);
            size_t open = shas.rfind('"', q - 1);
            out.push_back(shas.substr(open + 1, q - open - 1));
            at = log.find('"', at + 1);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string stop_message() { return s.ls->stop_message; }
};

}  // namespace

TEST_F(Road, first_install_then_a_second_build_moves_only_what_changed) {
    ASSERT_EQ(run(), (u32)LAUNCHER_READY) << stop_message();
    EXPECT_EQ(game("version.txt"), "1\n");
    EXPECT_EQ(game("data/old.txt"), "only in build 1\n");
    EXPECT_EQ(game("data/empty.bin"), "");
    EXPECT_NE(game("manifest.json").find("\"version\": \"1\""), std::string::npos);
    EXPECT_EQ(s.read("invite.txt"), "<missing>");
    std::vector<std::string> first = fetched("1");
    EXPECT_EQ(first.size(), 6u);
    struct stat st;
    ASSERT_EQ(stat((s.home / "device.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the device file holds the key";
    ASSERT_EQ(stat((s.home / "game").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(s.read("launcher.log").find("build 1 installed: 6 files fetched"), std::string::npos);
    // Every line starts with its local time as "YYYY-MM-DD HH:MM:SS ".
    std::string log = s.read("launcher.log");
    for (size_t at = 0; at < log.size(); at = log.find('\n', at) + 1) {
        std::string stamp = log.substr(at, 20);
        for (size_t i = 0; i < 20; i++) {
            char want = i == 4 || i == 7 ? '-' : i == 13 || i == 16 ? ':' : i == 10 || i == 19 ? ' ' : '0';
            EXPECT_TRUE(want == '0' ? stamp[i] >= '0' && stamp[i] <= '9' : stamp[i] == want) << stamp;
        }
    }

    host->control("version?v=2");
    ASSERT_EQ(rerun(), (u32)LAUNCHER_READY) << stop_message();
    std::vector<std::string> expected = {"data/levels/level1.dat", "data/levels/level2.dat", "version.txt"};
    EXPECT_EQ(fetched("2"), expected) << "only the changed and the added files move";
    EXPECT_EQ(game("version.txt"), "2\n");
    EXPECT_EQ(game("data/old.txt"), "<missing>") << "a file the new build drops is removed";
    EXPECT_NE(s.read("launcher.log").find("build 2 installed: 3 files fetched"), std::string::npos);
    EXPECT_NE(s.read("launcher.log").find(", 1 removed"), std::string::npos);
    EXPECT_NE(s.read("launcher.before.log").find("build 1 installed"), std::string::npos);

    ASSERT_EQ(rerun(), (u32)LAUNCHER_READY) << stop_message();
    EXPECT_TRUE(fetched("2").empty()) << "an installed build moves nothing";
}

TEST_F(Road, damaged_installed_files_are_fetched_again) {
    ASSERT_EQ(run(), (u32)LAUNCHER_READY) << stop_message();
    fetched("1");
    // A file that lost or gained bytes fails the size comparison; the appended bytes would pass
    // a hash of only the listed size.
    std::string readme = game("data/readme.txt");
    s.write("game/data/readme.txt", readme.substr(0, 10));
    s.write("game/version.txt", "1\nappended\n");
    ASSERT_EQ(rerun(), (u32)LAUNCHER_READY) << stop_message();
    std::vector<std::string> expected = {"data/readme.txt", "version.txt"};
    EXPECT_EQ(fetched("1"), expected);
    EXPECT_EQ(game("data/readme.txt"), readme);
    EXPECT_EQ(game("version.txt"), "1\n");

    // Damage of the same size is found by hashing, which every file gets when the installed
    // file list is gone.
    std::string damaged = readme;
    damaged[3] ^= 1;
    s.write("game/data/readme.txt", damaged);
    ASSERT_EQ(unlink((s.home / "game/manifest.json").c_str()), 0);
    ASSERT_EQ(rerun(), (u32)LAUNCHER_READY) << stop_message();
    EXPECT_EQ(fetched("1"), std::vector<std::string>{"data/readme.txt"});
    EXPECT_EQ(game("data/readme.txt"), readme);
}

TEST_F(Road, an_installed_record_too_large_to_read_means_every_file_is_checked) {
    ASSERT_EQ(run(), (u32)LAUNCHER_READY) << stop_message();
    fetched("1");
    // Its own list, padded past what the launcher reads: it used to fill the build arena and end
    // the process at every start.
    std::string record = game("manifest.json");
    s.write("game/manifest.json", record + std::string(26000000, ' '));
    ASSERT_EQ(rerun(), (u32)LAUNCHER_READY) << stop_message();
    EXPECT_EQ(fetched("1"), std::vector<std::string>{}) << "every file hashed and found whole";
    EXPECT_NE(s.read("launcher.log").find("the installed file list is unreadable"), std::string::npos);
    EXPECT_EQ(game("manifest.json"), record);
}

TEST_F(Road, an_update_cut_short_leaves_nothing_the_next_start_trusts_unchecked) {
    host->control("version?v=2");
    ASSERT_EQ(run(), (u32)LAUNCHER_READY) << stop_message();
    const std::string level1 = game("data/levels/level1.dat");
    // Build 3 is build 1 with one more file, which the host never serves: the rest of the update
    // lands and the launcher ends there, as one closed or cut off mid-update does. Its
    // version.txt and level1.dat have build 2's sizes and other bytes; data/old.txt is new, and
    // level2.dat, which it drops, is removed before the first file moves in.
    host->control("huge?bytes=10");
    host->control("version?v=3");
    s.reopen();
    ASSERT_EQ(launcher_startup(s.ls), 1u);
    for (u32 frame = 0; frame < 20000; frame++) {
        if (s.ls->state == LAUNCHER_DOWNLOAD && s.ls->up_to_date_count + 1 == s.ls->entry_count) break;
        ASSERT_NE(s.ls->state, (u32)LAUNCHER_STOPPED) << stop_message();
        launcher_hash_lanes(s.ls);
        launcher_step(s.ls);
        os_sleep_us(500);
    }
    ASSERT_EQ(game("version.txt"), "1\n") << "build 3's files are in place but for the unserved one";
    ASSERT_EQ(game("data/old.txt"), "only in build 1\n");
    ASSERT_EQ(game("data/levels/level2.dat"), "<missing>");

    // The host goes back to build 2: each file it lists with the size on disk is checked by its
    // hash, and the file only build 3 had is removed.
    host->control("version?v=2");
    fetched("2");
    ASSERT_EQ(rerun(), (u32)LAUNCHER_READY) << stop_message();
    std::vector<std::string> expected = {"data/levels/level1.dat", "data/levels/level2.dat", "version.txt"};
    EXPECT_EQ(fetched("2"), expected);
    EXPECT_EQ(game("version.txt"), "2\n");
    EXPECT_TRUE(game("data/levels/level1.dat") == level1);
    EXPECT_EQ(game("data/old.txt"), "<missing>");
    EXPECT_NE(s.read("launcher.log").find("build 2 installed: 3 files fetched"), std::string::npos);

    // Once installed whole, the record vouches for every file again.
    ASSERT_EQ(rerun(), (u32)LAUNCHER_READY) << stop_message();
    EXPECT_TRUE(fetched("2").empty());
}

TEST_F(Road, a_file_and_a_folder_of_one_name_take_each_others_place) {
    ASSERT_EQ(run(), (u32)LAUNCHER_READY) << stop_message();
    host->control("reshape");
    host->control("version?v=4");
    ASSERT_EQ(rerun(), (u32)LAUNCHER_READY) << stop_message();
    EXPECT_EQ(game("data/old.txt/inside.txt"), "a folder now\n");
    EXPECT_NE(s.read("launcher.log").find("build 4 installed: 1 files fetched (13 B), 1 removed"), std::string::npos);

    host->control("version?v=1");
    ASSERT_EQ(rerun(), (u32)LAUNCHER_READY) << stop_message();
    EXPECT_EQ(game("data/old.txt"), "only in build 1\n") << "the folder it emptied is gone";
    EXPECT_NE(s.read("launcher.log").find("build 1 installed: 1 files fetched (16 B), 1 removed"), std::string::npos);
}

TEST_F(Road, a_folder_left_empty_by_a_removal_cut_short_still_gives_way_to_a_file) {
    ASSERT_EQ(run(), (u32)LAUNCHER_READY) << stop_message();
    host->control("reshape");
    host->control("version?v=4");
    ASSERT_EQ(rerun(), (u32)LAUNCHER_READY) << stop_message();
    // Going back to build 1 removes the folder's one file, then the folder, then moves the file
    // in. A run that ends between the first two steps leaves the empty folder and a record that
    // still lists the file.
    ASSERT_EQ(unlink((s.home / "game/data/old.txt/inside.txt").c_str()), 0);
    host->control("version?v=1");
    ASSERT_EQ(rerun(), (u32)LAUNCHER_READY) << stop_message();
    EXPECT_EQ(game("data/old.txt"), "only in build 1\n");
}

TEST_F(Road, names_made_of_quotes_install) {
    // The record written as the install begins holds each name escaped: about 1,500 quotes more
    // than the names' own length once used to overrun its room and stop the install.
    host->control("quotes");
    host->control("version?v=5");
    ASSERT_EQ(run(), (u32)LAUNCHER_READY) << stop_message();
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(game("data/" + std::string(250, '"') + "/" + std::string(248 - i, '"') + std::to_string(i)),
                  "quoted " + std::to_string(i) + "\n");
    host->control("log");  // forgets what was served so far
    ASSERT_EQ(rerun(), (u32)LAUNCHER_READY) << stop_message();
    EXPECT_NE(host->control("log").find("\"files\": []"), std::string::npos) << "the record vouches for them";
}

TEST_F(Road, a_corrupt_download_never_lands_and_is_fetched_again) {
    host->control("corrupt?count=2");
    ASSERT_EQ(run(), (u32)LAUNCHER_READY) << stop_message();
    EXPECT_EQ(fetched("1").size(), 8u) << "six files and two fetched again";
    EXPECT_EQ(game("version.txt"), "1\n");
}

TEST_F(Road, a_lapsing_access_query_is_renewed) {
    host->control("lapse?count=1");
    ASSERT_EQ(run(), (u32)LAUNCHER_READY) << stop_message();
    // Downloads already under way with the lapsed query come back refused too, each asking again.
    EXPECT_GE(s.ls->link_renewals, 1u);
    EXPECT_LE(s.ls->link_renewals, 3u);
    EXPECT_NE(s.read("launcher.log").find("the download link lapsed: asking for a new one"), std::string::npos);
    EXPECT_EQ(game("data/readme.txt").substr(0, 5), "Every");
}

TEST_F(Road, renewed_links_that_name_a_new_build_read_it_from_the_start) {
    host->control("lapse?count=1&then_version=2");
    ASSERT_EQ(run(), (u32)LAUNCHER_READY) << stop_message();
    EXPECT_STREQ(s.ls->build_version, "2");
    EXPECT_EQ(game("version.txt"), "2\n");
    EXPECT_EQ(game("data/levels/level2.dat").size(), 150000u);
    EXPECT_NE(game("manifest.json").find("\"version\": \"2\""), std::string::npos);
}

TEST_F(Road, a_device_file_that_cannot_be_written_keeps_the_invite) {
    // A folder where the device file's temporary copy must go.
    ASSERT_EQ(mkdir((s.home / "device.json.tmp").c_str(), 0700), 0);
    EXPECT_EQ(run_with_downloaded_invite(), (u32)LAUNCHER_STOPPED);
    EXPECT_EQ(stop_message(), "This PC's device key could not be written to " + s.home.path + ".");
    EXPECT_EQ(s.read("invite.txt"), host->invite) << "the invite stays for the next try";
    EXPECT_EQ(s.read("device.json"), "<missing>");
}

// A PC signed up on another server than the downloaded invite's, whose device file cannot be set
// aside (a folder stands where it would go): the new sign-up must not take the old one's place.
TEST_F(Road, a_device_file_that_cannot_be_set_aside_is_never_replaced) {
    const std::string other = "{\"schema\":1,\"name\":\"Ada\",\"host\":\"127.0.0.1\",\"port\":9,\"server\":\"" +
                              std::string(64, '2') +
                              "\",\"key_id\":\"00112233445566778899aabbccddeeff\",\"device_key\":\"" +
                              std::string(64, '3') + "\",\"device_pub\":\"04\"}\n";
    s.write("device.json", other);
    ASSERT_EQ(mkdir((s.home / "device.before.json").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((s.home / "device.before.json/in-the-way").c_str(), 0700), 0);
    EXPECT_EQ(run_with_downloaded_invite(), (u32)LAUNCHER_STOPPED);
    EXPECT_EQ(stop_message(), "This PC's device key could not be written to " + s.home.path + ".");
    EXPECT_EQ(s.read("device.json"), other) << "the old sign-up is still there";
    EXPECT_EQ(s.read("invite.txt"), host->invite) << "the invite stays for the next try";
    std::string log = s.read("launcher.log");
    EXPECT_EQ(log.find("that sign-up is kept as device.before.json"), std::string::npos) << log;
    EXPECT_NE(log.find("could not be moved to device.before.json"), std::string::npos) << log;
}

TEST_F(Road, a_full_disk_stops_the_sign_up_before_the_server_hears_of_it) {
    // The home folder itself on a small disk, filled up.
    TestSmallDisk disk(s.home / "small", 8192);
    if (!disk.mounted) GTEST_SKIP() << disk.why;
    free((void*)s.ls->options.home);
    s.ls->options.home = strdup(disk.path.c_str());
    ASSERT_EQ(launcher_home_init(s.ls), 1u);
    ASSERT_TRUE(disk.fill());
    host->control("log");
    ASSERT_EQ(run(), (u32)LAUNCHER_STOPPED);
    EXPECT_EQ(stop_message(), "This PC's new device key could not be saved in " + disk.path +
                                  ": the disk is full or cannot be written to. Free some space, then try again.");
    EXPECT_NE(host->control("log").find("\"exchanges\": []"), std::string::npos) << "nothing reached the server";
    EXPECT_EQ(la_read_file(disk.path + "/device.pending.json"), "<missing>");

    // With room again the same invite signs the PC up.
    disk.free_space();
    s.reopen();
    free((void*)s.ls->options.home);
    s.ls->options.home = strdup(disk.path.c_str());
    ASSERT_EQ(launcher_home_init(s.ls), 1u);
    ASSERT_EQ(run(), (u32)LAUNCHER_READY) << stop_message();
    EXPECT_NE(la_read_file(disk.path + "/device.json"), "<missing>");
    EXPECT_EQ(la_read_file(disk.path + "/device.pending.json"), "<missing>") << "the sign-up is whole";
}

TEST_F(Road, a_sign_up_the_server_took_is_sent_again_with_the_same_key) {
    // The server takes the sign-up, but device.json cannot be written: the key pair that used the
    // invite must survive to the next start.
    ASSERT_EQ(mkdir((s.home / "device.json.tmp").c_str(), 0700), 0);
    ASSERT_EQ(run(), (u32)LAUNCHER_STOPPED);
    EXPECT_EQ(stop_message(), "This PC's device key could not be written to " + s.home.path + ".");
    std::string pending = s.read("device.pending.json");
    ASSERT_NE(pending, "<missing>");
    EXPECT_NE(pending.find("\"device_key\":\""), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat((s.home / "device.pending.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_EQ(rmdir((s.home / "device.json.tmp").c_str()), 0);
    ASSERT_EQ(rerun(), (u32)LAUNCHER_READY) << stop_message();
    std::string device = s.read("device.json");
    size_t at = device.find("\"device_pub\":\"");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(pending.find(device.substr(at, 146)), std::string::npos) << "the same key pair signed up again";
    EXPECT_EQ(s.read("device.pending.json"), "<missing>");
}

TEST_F(Road, a_plain_http_download_link_is_named_as_such) {
    s.ls->options.dev_loopback_http = 0;
    ASSERT_EQ(run(), (u32)LAUNCHER_STOPPED);
    EXPECT_EQ(stop_message(),
              "The server's download link is not https, and this launcher downloads only over https. Ask the host to "
              "serve the build over https.");
}

TEST_F(Road, a_link_into_the_game_folder_is_never_followed) {
    LaHome outside;
    ASSERT_EQ(symlink(outside.path.c_str(), (s.home / "game/data").c_str()), 0);
    ASSERT_EQ(run(), (u32)LAUNCHER_STOPPED);
    EXPECT_EQ(stop_message(), "The game's folder could not be written to.");
    EXPECT_EQ(s.read("game/data/readme.txt"), "<missing>");
    EXPECT_EQ(access((outside / "readme.txt").c_str(), F_OK), -1) << "nothing was written through the link";
    // Every file under the link fails to move in, in one pass: the stop is logged once.
    std::string log = s.read("launcher.log");
    size_t first = log.find("stopped: ");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("stopped: ", first + 1), std::string::npos) << log;
}

TEST_F(Road, a_download_in_progress_is_one_partial_file_beside_its_staged_name) {
    // A download site that sends the head and the first bytes of a file, then holds.
    OsTcpListener* site = os_tcp_listen_plain("127.0.0.1", 0);
    ASSERT_NE(site, nullptr);
    cstr_copy(s.ls->download_address, ("http://127.0.0.1:" + std::to_string(os_tcp_listen_port(site))).c_str(), 2048);
    cstr_copy(s.ls->access_query, "sv=1", 2048);
    ManifestEntry* e = (ManifestEntry*)s.ls->build_alloc.alloc(s.ls->build_alloc.user, sizeof(ManifestEntry), 16, 1);
    e->path = (char*)"data/big.bin";
    e->size = 10;
    s.ls->entries = e;
    s.ls->entry_count = 1;
    s.ls->state = LAUNCHER_DOWNLOAD;
    download_start(s.ls, &s.ls->download_slots[0], 0);
    ASSERT_NE(s.ls->download_slots[0].download, nullptr);
    OsTcpConn* c = nullptr;
    for (u32 i = 0; i < 5000 && !c; i++) {
        c = os_tcp_accept(site);
        if (!c) os_sleep_us(1000);
    }
    ASSERT_NE(c, nullptr);
    const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
    ASSERT_TRUE(os_tcp_send(c, answer, sizeof answer - 1));
    std::string staged = s.home / "downloads/0";
    for (u32 i = 0; i < 5000 && access((staged + ".part").c_str(), F_OK) != 0; i++) {
        os_http_poll(s.ls->download_slots[0].download);
        os_sleep_us(1000);
    }
    EXPECT_EQ(access((staged + ".part").c_str(), F_OK), 0) << "the partial file is the staged name with .part";
    EXPECT_NE(access((staged + ".part.part").c_str(), F_OK), 0);
    EXPECT_NE(access(staged.c_str(), F_OK), 0) << "nothing under the staged name before the body is whole";
    launcher_cancel_transfers(s.ls);
    s.ls->entries = nullptr;
    s.ls->entry_count = 0;
    os_tcp_close(c);
    os_tcp_listen_close(site);
}

struct StopCase {
    const char* name;
    const char* setup;
    bool closed_port;
    const char* message;  // "%" stands for the host's port
};

const StopCase k_stops[] = {
    {"refused", "exchange?mode=refuse", false, "The server said no: the host closed sign-ups"},
    {"no_server", "address?mode=missing", true,
     "No server answers at 127.0.0.1:%. It is offline, or its port is closed to this network."},
    {"accepts_and_closes", "exchange?mode=close", false,
     "No server answers at 127.0.0.1:%. It is offline, or its port is closed to this network."},
    {"hung_up", "exchange?mode=hangup", false,
     "The server hung up: the invite is for another server, or this launcher is too old for it."},
    {"timed_out", "exchange?mode=silent", false, "The server at 127.0.0.1:% did not answer in time."},
    {"wrong_server", "exchange?mode=wrong_key", false,
     "The answer did not come from the server this PC's invite is for."},
    {"not_published", "unpublish?on=1", false,
     "The server's build (1) was not published for this system. Ask the host."},
    {"list_too_large", "pad?bytes=26000000", false, "The build's file list is too large for this launcher."},
    {"closed", "address?mode=offline", false,
     "Casmir is closed right now: the server is not up. Ask the host when it will be, then try again."},
    {"stale_record", "address?mode=stale", false,
     "Casmir is closed right now: the server is not up. Ask the host when it will be, then try again."},
    {"online_not_a_boolean", "address?mode=odd_online", false,
     "Casmir is closed right now: the server is not up. Ask the host when it will be, then try again."},
};

class RoadStop : public Road, public ::testing::WithParamInterface<StopCase> {};

TEST_P(RoadStop, ends_with_its_message) {
    const StopCase& c = GetParam();
    std::string invite = c.closed_port ? host->invite_closed_port : host->invite;
    use_invite(invite);
    s.ls->options.exchange_timeout_ms = 300;
    host->control(c.setup);
    ASSERT_EQ(run(), (u32)LAUNCHER_STOPPED) << c.name;
    std::string expected = c.message;
    size_t pct = expected.find('%');
    if (pct != std::string::npos) expected.replace(pct, 1, std::to_string(c.closed_port ? s.ls->port : host->tcp_port));
    EXPECT_EQ(stop_message(), expected);
    EXPECT_NE(s.read("launcher.log").find("stopped: " + expected), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Stops, RoadStop, ::testing::ValuesIn(k_stops),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// A refusal's words come from the server: they reach the stop line and the log as one plain line.
TEST(LauncherRefusal, the_servers_words_are_one_plain_line) {
    struct Case {
        const char* name;
        std::string words;
        std::string shown;
    } cases[] = {
        {"line_feed_forging_a_log_line", "closed\n2026-01-01 00:00:00 this PC is signed up as Mallory",
         "closed 2026-01-01 00:00:00 this PC is signed up as Mallory"},
        {"escape_nul_and_delete", std::string("a\x1b[2Jb\0c\x7f", 9), "a [2Jb c "},
        {"markup_stays_text", "<b>closed</b> &amp;", "<b>closed</b> &amp;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LaState s;
        launcher_log_open(s.ls);
        ServerExchange* ex = &s.ls->exchange;
        memset(s.ls->server_key, 9, 32);
        memset(ex->ephemeral_secret, 0x41, 32);
        x25519_public_key(ex->ephemeral_public, ex->ephemeral_secret);
        AesGcm request_key, answer_key;
        ASSERT_EQ(launcher_exchange_keys(ex->ephemeral_secret, s.ls->server_key, ex->ephemeral_public, &request_key,
                                         &answer_key),
                  1u);
        // A sealed answer of status 3 with the words, as the server sends it.
        u8 plain[EXCHANGE_PLAIN_SIZE] = {3, 0, (u8)c.words.size(), 0};
        memcpy(plain + 4, c.words.data(), c.words.size());
        ex->answer[0] = 1;
        memset(ex->answer + 1, 0x17, 12);
        aes_gcm_seal(&answer_key, ex->answer + 1, ex->answer, 1, plain, EXCHANGE_PLAIN_SIZE, ex->answer + 13,
                     ex->answer + 1041);
        ex->state = EXCHANGE_RUNNING;
        ex->received = EXCHANGE_ANSWER_SIZE;
        launcher_exchange_poll(s.ls);
        EXPECT_EQ(s.ls->state, (u32)LAUNCHER_STOPPED);
        EXPECT_EQ(std::string(s.ls->stop_message), "The server said no: " + c.shown);
        std::string log = s.read("launcher.log");
        EXPECT_NE(log.find(" stopped: The server said no: " + c.shown + "\n"), std::string::npos) << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }
}
