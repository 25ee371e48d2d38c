// The launcher's reading of a build and its downloads against loopback sites of the test's own
// (plain http, and https with the test CA's certificates): the waits between attempts, the cause
// of every stop in words, refused certificates and a refused way out of https.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "la_test_util.h"
#include "lib/crypto/sha256.h"
#include "os/http_test_client.h"
#include "os/http_test_server.h"
#include "os/tcp_test_util.h"
#include "os/tls_test_certs.h"
#include "support/test_small_disk.h"

namespace {

// What a site answers to a request path ("/builds/1/manifest.json?q", "/files/<sha>?q"): the
// whole answer, or "" to hang up without one.
using SiteHandler = std::function<std::string(const std::string& path)>;

std::string request_path(const std::string& head) {
    size_t start = head.find(' ');
    size_t end = start == std::string::npos ? start : head.find(' ', start + 1);
    return end == std::string::npos ? "" : head.substr(start + 1, end - start - 1);
}

// A plain http site: one request per connection.
struct PlainSite {
    SiteHandler handler;
    ScriptServer server;
    explicit PlainSite(SiteHandler h)
        : handler(std::move(h)), server([this](int fd, int) {
              std::string head = fd_read_request(fd);
              if (head.empty()) return;
              std::string answer = handler(request_path(head));
              if (!answer.empty()) fd_send(fd, answer);
          }) {}
    std::string address() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
};

// An https site with one certificate, serving its connections one after another; a client that
// refuses the certificate leaves before any request.
class TlsSite {
public:
    TlsSite(const std::string& pfx, SiteHandler handler) : handler_(std::move(handler)) {
        listener_ = os_tcp_listen_tls("127.0.0.1", 0, pfx.data(), (u32)pfx.size(), "secret");
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                OsTcpConn* c = os_tcp_accept(listener_);
                if (!c) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                std::string head = tcp_read_head(c);
                if (!head.empty()) {
                    std::string answer = handler_(request_path(head));
                    if (!answer.empty()) send_all(c, answer);
                    wait_for([&] { return os_tcp_send_pending(c) == 0; });
                }
                os_tcp_shutdown(c);
                char buf[256];
                wait_for([&] { return os_tcp_state(c) != OS_TCP_OPEN || os_tcp_recv(c, buf, sizeof buf, nullptr) > 0; },
                         300);
                os_tcp_close(c);
            }
        });
    }
    ~TlsSite() {
        stop_.store(true);
        thread_.join();
        os_tcp_listen_close(listener_);
    }
    bool listening() const { return listener_ != nullptr; }
    std::string address() const { return "https://localhost:" + std::to_string(os_tcp_listen_port(listener_)); }

private:
    SiteHandler handler_;
    OsTcpListener* listener_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string closing(const std::string& status, const std::string& body = "") {
    return response(status, "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n", body);
}

u64 g_clock_ns;
u64 test_clock() {
    return g_clock_ns;
}

}  // namespace

// One launcher over a fresh home folder that reads build "1" of one file, "data/a.bin", from a
// site of the test's; the clock of the waits between attempts is the test's.
class LauncherFetch : public ::testing::Test {
protected:
    static void SetUpTestSuite() { certs_ = shared_test_certs(); }
    void SetUp() override {
        g_clock_ns = 1000ull * 1000000000ull;
        s.ls->options.clock_ns = test_clock;
        launcher_log_open(s.ls);
        for (size_t i = 0; i < content.size(); i++) content[i] = (char)('a' + i % 26);
        u8 digest[32];
        sha256(content.data(), content.size(), digest);
        char hex[65];
        netcode_hex_encode(digest, 32, hex, sizeof hex);
        manifest = std::string("{\"version\":\"1\",\"exe\":\"data/a.bin\",\"files\":[{\"path\":\"data/a.bin\",") +
                   "\"sha256\":\"" + hex + "\",\"bytes\":" + std::to_string(content.size()) + "}]}";
    }
    static TestCerts* certs_;
    LaState s;
    std::string content = std::string(3000, 0);
    std::string manifest;

    // A site's answers: the manifest, and `file` for every file request (counted).
    SiteHandler serving(std::atomic<int>* files, std::function<std::string(int)> file) {
        return [this, files, file](const std::string& path) -> std::string {
            if (path.rfind("/builds/1/manifest.json?q", 0) == 0) return closing("200 OK", manifest);
            return file(++*files);
        };
    }
    void begin(const std::string& address) {
        cstr_copy(s.ls->download_address, address.c_str(), 2048);
        cstr_copy(s.ls->build_version, "1", 128);
        cstr_copy(s.ls->access_query, "q", 2048);
        launcher_read_build(s.ls);
    }
    bool ended() const { return s.ls->state == LAUNCHER_READY || s.ls->state == LAUNCHER_STOPPED; }
    // Frames until the condition holds or the road ended; jump_waits moves the clock past every wait.
    bool run_until(const std::function<bool()>& until, bool jump_waits = false) {
        for (u32 frame = 0; frame < 40000; frame++) {
            if (until()) return true;
            if (ended()) return false;
            if (jump_waits) {
                for (const DownloadSlot& slot : s.ls->download_slots) {
                    if (slot.waiting && slot.retry_at_ns > g_clock_ns) g_clock_ns = slot.retry_at_ns;
                }
            }
            launcher_hash_lanes(s.ls);
            launcher_step(s.ls);
            os_sleep_us(300);
        }
        return false;
    }
    u32 run_to_end() {
        run_until([&] { return ended(); }, true);
        return s.ls->state;
    }
    std::string log() { return s.read("launcher.log"); }
    static size_t count(const std::string& text, const std::string& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
        return n;
    }
};
TestCerts* LauncherFetch::certs_;

TEST_F(LauncherFetch, a_restarting_site_is_tried_again_after_one_two_and_four_seconds) {
    std::atomic<int> files{0};
    PlainSite site(serving(&files, [&](int n) { return n <= 3 ? std::string() : closing("200 OK", content); }));
    begin(site.address());
    DownloadSlot* slot = &s.ls->download_slots[0];
    char note[256];
    u32 attempt = 2;
    for (u32 wait_s : {1u, 2u, 4u}) {
        ASSERT_TRUE(run_until([&] { return slot->waiting != 0; })) << s.ls->stop_message;
        EXPECT_EQ(slot->retry_at_ns, g_clock_ns + wait_s * 1000000000ull) << wait_s;
        EXPECT_EQ(std::string(note, launcher_retry_note(s.ls, note, sizeof note)),
                  "The connection broke. Trying data/a.bin again, attempt " + std::to_string(attempt) + " of 4.");
        EXPECT_NE(log().find("the download of data/a.bin failed (http -1, error 5). The connection broke. Trying "
                             "again in " +
                             std::to_string(wait_s) + " s, attempt " + std::to_string(attempt) + " of 4"),
                  std::string::npos)
            << log();
        // No frame starts the next attempt before its time has come.
        int asked = files.load();
        u64 due = slot->retry_at_ns;
        g_clock_ns = due - 1;
        for (int frame = 0; frame < 30; frame++) launcher_step(s.ls);
        EXPECT_EQ(slot->waiting, 1u);
        EXPECT_EQ(slot->download, nullptr);
        EXPECT_EQ(files.load(), asked);
        g_clock_ns = due;
        launcher_step(s.ls);
        EXPECT_EQ(slot->waiting, 0u);
        EXPECT_NE(slot->download, nullptr);
        attempt++;
    }
    ASSERT_EQ(run_to_end(), (u32)LAUNCHER_READY) << s.ls->stop_message;
    EXPECT_EQ(files.load(), 4);
    EXPECT_EQ(s.read("game/data/a.bin"), content);
    EXPECT_EQ(launcher_retry_note(s.ls, note, sizeof note), 0u);
}

TEST_F(LauncherFetch, each_failing_file_stops_after_four_attempts_with_its_cause_in_words) {
    struct Case {
        const char* name;
        std::string answer;
        const char* message;
    } cases[] = {
        {"missing", closing("404 Not Found"),
         "The download stopped at data/a.bin (http 404, error 0). The server has no such file."},
        {"hangs_up", "", "The download stopped at data/a.bin (http -1, error 5). The connection broke."},
        {"server_error", closing("503 Service Unavailable"),
         "The download stopped at data/a.bin (http 503, error 0). The server had an error."},
    };
    for (const Case& c : cases) {
        std::atomic<int> files{0};
        PlainSite site(serving(&files, [&](int) { return c.answer; }));
        begin(site.address());
        ASSERT_EQ(run_to_end(), (u32)LAUNCHER_STOPPED) << c.name;
        EXPECT_EQ(std::string(s.ls->stop_message), c.message) << c.name;
        EXPECT_EQ(files.load(), 4) << c.name;
        EXPECT_EQ(count(log(), std::string("stopped: ") + c.message), 1u) << c.name;
    }
}

TEST_F(LauncherFetch, a_body_longer_than_the_listed_size_is_cut_off_as_it_passes_it) {
    const std::string flood(16u << 20, 'x');
    struct Case {
        const char* name;
        std::string answer;
    } cases[] = {
        {"announced", closing("200 OK", content + flood)},
        {"unannounced", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + content + flood},
    };
    for (const Case& c : cases) {
        std::atomic<int> files{0};
        PlainSite site(serving(&files, [&](int) { return c.answer; }));
        begin(site.address());
        ASSERT_EQ(run_to_end(), (u32)LAUNCHER_STOPPED) << c.name;
        EXPECT_EQ(std::string(s.ls->stop_message),
                  "The download stopped at data/a.bin (http -1, error 8). The answer was too large.")
            << c.name;
        EXPECT_EQ(files.load(), 4) << c.name;
        EXPECT_EQ(s.read("downloads/0.part"), "<missing>") << c.name;
        EXPECT_EQ(s.read("downloads/0"), "<missing>") << c.name;
    }
}

TEST_F(LauncherFetch, a_full_disk_under_the_downloads_says_so) {
    TestSmallDisk disk(s.home / "downloads", 64);
    if (!disk.mounted) GTEST_SKIP() << disk.why;
    std::atomic<int> files{0};
    PlainSite site(serving(&files, [&](int) { return closing("200 OK", content); }));
    // Filled once the build is being read: reading it clears what the folder held.
    begin(site.address());
    ASSERT_TRUE(disk.fill());
    ASSERT_EQ(run_to_end(), (u32)LAUNCHER_STOPPED);
    EXPECT_EQ(std::string(s.ls->stop_message),
              "The download stopped at data/a.bin (http -1, error 9). No space is left on the disk.");
    EXPECT_NE(log().find("failed (http -1, error 9). No space is left on the disk. Trying again in 1 s"),
              std::string::npos);
}

TEST_F(LauncherFetch, a_new_start_clears_what_earlier_runs_left_in_the_downloads_without_following_links) {
    // What a launcher that quit or was stopped mid-download left: staged files never checked, a
    // partial file, a folder, and links to files outside that must stay.
    for (const char* folder : {"outside/folder", "downloads/old"})
        ASSERT_EQ(os_directory_create((s.home / folder).c_str()), 1u) << folder;
    s.write("outside/kept.bin", "kept");
    s.write("outside/folder/kept.bin", "kept");
    for (const char* name : {"downloads/0", "downloads/5", "downloads/2.part", "downloads/old/x.bin"})
        s.write(name, std::string(4096, 'z'));
    ASSERT_EQ(symlink((s.home / "outside/kept.bin").c_str(), (s.home / "downloads/file_link").c_str()), 0);
    ASSERT_EQ(symlink((s.home / "outside/folder").c_str(), (s.home / "downloads/folder_link").c_str()), 0);
    s.reopen();
    s.ls->options.clock_ns = test_clock;
    launcher_log_open(s.ls);
    std::atomic<int> files{0};
    PlainSite site(serving(&files, [&](int) { return closing("200 OK", content); }));
    begin(site.address());
    for (const char* name : {"downloads/0", "downloads/5", "downloads/2.part", "downloads/old", "downloads/file_link",
                             "downloads/folder_link"}) {
        struct stat st;
        EXPECT_NE(lstat((s.home / name).c_str(), &st), 0) << name;
    }
    EXPECT_EQ(s.read("outside/kept.bin"), "kept");
    EXPECT_EQ(s.read("outside/folder/kept.bin"), "kept");
    ASSERT_EQ(run_to_end(), (u32)LAUNCHER_READY) << s.ls->stop_message;
    EXPECT_EQ(s.read("game/data/a.bin"), content);
}

// The download folder's own name taken by a link or a file, not a folder: downloads used to go
// through the link, replacing and deleting the files of the folder it points to by their entry
// numbers, and a file there failed every download of every later start.
TEST_F(LauncherFetch, a_link_or_a_file_in_place_of_the_download_folder_is_cleared_and_never_followed) {
    std::atomic<int> files{0};
    PlainSite site(serving(&files, [&](int) { return closing("200 OK", content); }));
    ASSERT_EQ(os_directory_create((s.home / "outside").c_str()), 1u);
    for (const char* kind : {"link", "file"}) {
        for (const char* name : {"downloads", "game/data/a.bin"}) unlink((s.home / name).c_str());
        os_directory_remove((s.home / "downloads").c_str(), 0);
        s.write("outside/0", "not the launcher's");
        if (std::string(kind) == "link") {
            ASSERT_EQ(symlink((s.home / "outside").c_str(), (s.home / "downloads").c_str()), 0);
        } else {
            s.write("downloads", "left by something else");
        }
        s.reopen();
        begin(site.address());
        EXPECT_EQ(run_to_end(), (u32)LAUNCHER_READY) << kind << ": " << s.ls->stop_message;
        EXPECT_TRUE(s.read("game/data/a.bin") == content) << kind;
        EXPECT_EQ(s.read("outside/0"), "not the launcher's") << kind;
        EXPECT_EQ(s.read("outside/0.part"), "<missing>") << kind;
    }
}

TEST_F(LauncherFetch, a_refused_certificate_names_its_cause_in_the_stop_and_the_log) {
    ASSERT_NE(certs_, nullptr) << "the openssl command could not make the test certificates";
    struct Case {
        const char* name;
        const std::string* pfx;
        const char* cause;
    } cases[] = {
        {"another_name", &certs_->name_only, "The site's certificate is for another name."},
        {"unknown_authority", &certs_->untrusted, "No authority this PC trusts vouches for the site's certificate."},
        {"expired", &certs_->expired, "The site's certificate has expired, or this PC's clock is wrong."},
        {"not_yet_valid", &certs_->not_yet_valid, "The site's certificate is not valid yet: check this PC's clock."},
    };
    for (const Case& c : cases) {
        std::atomic<int> files{0};
        TlsSite site(*c.pfx, serving(&files, [&](int) { return closing("200 OK", content); }));
        ASSERT_TRUE(site.listening()) << c.name;
        begin(site.address());
        ASSERT_EQ(run_to_end(), (u32)LAUNCHER_STOPPED) << c.name;
        std::string expected = std::string("The build could not be read from the download site (http -1). ") + c.cause;
        EXPECT_EQ(std::string(s.ls->stop_message), expected) << c.name;
        EXPECT_NE(log().find("stopped: " + expected), std::string::npos) << c.name;
    }
    // The same site with a certificate the test CA vouches for serves the build.
    std::atomic<int> files{0};
    TlsSite site(certs_->trusted, serving(&files, [&](int) { return closing("200 OK", content); }));
    begin(site.address());
    ASSERT_EQ(run_to_end(), (u32)LAUNCHER_READY) << s.ls->stop_message;
    EXPECT_EQ(s.read("game/data/a.bin"), content);
}

TEST_F(LauncherFetch, a_redirect_out_of_https_is_refused_once_and_named) {
    ASSERT_NE(certs_, nullptr) << "the openssl command could not make the test certificates";
    std::atomic<int> plain_requests{0};
    PlainSite plain([&](const std::string&) {
        plain_requests++;
        return closing("200 OK", "leaked");
    });
    std::string away = "Location: " + plain.address() + "/x\r\nContent-Length: 0\r\nConnection: close\r\n";
    const char* refused = "The site sent it on to a plain http address, which this launcher refuses.";

    // The manifest sent away.
    {
        std::atomic<int> files{0};
        TlsSite site(certs_->trusted, [&](const std::string&) { return response("302 Found", away, ""); });
        begin(site.address());
        ASSERT_EQ(run_to_end(), (u32)LAUNCHER_STOPPED);
        EXPECT_EQ(std::string(s.ls->stop_message),
                  std::string("The build could not be read from the download site (http -1). ") + refused);
    }
    // A file sent away: one request, one stop, no retry.
    std::atomic<int> files{0};
    TlsSite site(certs_->trusted, serving(&files, [&](int) { return response("302 Found", away, ""); }));
    begin(site.address());
    ASSERT_EQ(run_to_end(), (u32)LAUNCHER_STOPPED);
    std::string expected = std::string("The download stopped at data/a.bin (http -1, error 5). ") + refused;
    EXPECT_EQ(std::string(s.ls->stop_message), expected);
    EXPECT_EQ(files.load(), 1);
    EXPECT_EQ(count(log(), "stopped: " + expected), 1u);
    EXPECT_EQ(count(log(), "Trying again"), 0u);
    EXPECT_EQ(plain_requests.load(), 0);
    EXPECT_EQ(plain.server.accepted(), 0);
}

TEST_F(LauncherFetch, the_installed_record_vouches_only_for_the_listed_hash_and_size) {
    // The game folder's record keeps a file without reading it only when it lists the same real
    // hash and the same size as the build. Its "no hash" (all zero bits, left by an install cut
    // short) vouches for nothing, even where a site lists that hash; a size other than the
    // record's is not the file the record checked.
    u8 digest[32];
    sha256(content.data(), content.size(), digest);
    char hex[65];
    netcode_hex_encode(digest, 32, hex, sizeof hex);
    const std::string real = hex, none(64, '0');
    auto list = [](const std::string& sha, size_t bytes) {
        return "{\"version\":\"1\",\"exe\":\"data/a.bin\",\"files\":[{\"path\":\"data/a.bin\",\"sha256\":\"" + sha +
               "\",\"bytes\":" + std::to_string(bytes) + "}]}";
    };
    struct Case {
        const char* name;
        std::string record;  // the game folder's record of its build
        std::string listed;  // the build the site serves
        std::string on_disk;
        u32 end;
        int files;  // file requests
    } cases[] = {
        {"same_hash_and_size", list(real, 3000), list(real, 3000), content, LAUNCHER_READY, 0},
        {"no_hash_listed_as_no_hash", list(none, 3000), list(none, 3000), content, LAUNCHER_STOPPED, 4},
        {"listed_size_not_the_records", list(real, 3000), list(real, 3002), content + "zz", LAUNCHER_STOPPED, 4},
    };
    for (const Case& c : cases) {
        s.write("game/manifest.json", c.record);
        mkdir((s.home / "game/data").c_str(), 0700);
        s.write("game/data/a.bin", c.on_disk);
        manifest = c.listed;
        std::atomic<int> files{0};
        PlainSite site(serving(&files, [&](int) { return closing("200 OK", content); }));
        begin(site.address());
        EXPECT_EQ(run_to_end(), c.end) << c.name << ": " << s.ls->stop_message;
        EXPECT_EQ(files.load(), c.files) << c.name;
    }
}

TEST_F(LauncherFetch, a_build_whose_version_is_no_text_leaves_a_record_the_next_start_reads) {
    // A build's list is taken whatever its version holds, and goes to the game folder as it came:
    // a version that is a number must not make that record unreadable, or the next build's
    // dropped files would stay behind and every file would be hashed at every start.
    u8 digest[32];
    sha256(content.data(), content.size(), digest);
    char hex[65];
    netcode_hex_encode(digest, 32, hex, sizeof hex);
    const std::string bee = "bee";
    sha256(bee.data(), bee.size(), digest);
    char bee_hex[65];
    netcode_hex_encode(digest, 32, bee_hex, sizeof bee_hex);
    auto list = [&](const char* version, bool with_bee) {
        std::string files = std::string("{\"path\":\"data/a.bin\",\"sha256\":\"") + hex +
                            "\",\"bytes\":" + std::to_string(content.size()) + "}";
        if (with_bee) files += std::string(",{\"path\":\"data/b.bin\",\"sha256\":\"") + bee_hex + "\",\"bytes\":3}";
        return std::string("{\"version\":") + version + ",\"exe\":\"data/a.bin\",\"files\":[" + files + "]}";
    };
    std::atomic<int> files{0};
    PlainSite site([&](const std::string& path) -> std::string {
        if (path.rfind("/builds/1/manifest.json?q", 0) == 0) return closing("200 OK", manifest);
        ++files;
        if (path.find(hex) != std::string::npos) return closing("200 OK", content);
        if (path.find(bee_hex) != std::string::npos) return closing("200 OK", bee);
        return closing("404 Not Found");
    });
    manifest = list("7", true);
    begin(site.address());
    ASSERT_EQ(run_to_end(), (u32)LAUNCHER_READY) << s.ls->stop_message;
    ASSERT_EQ(s.read("game/data/b.bin"), bee);
    EXPECT_EQ(files.load(), 2);

    manifest = list("8", false);
    begin(site.address());
    ASSERT_EQ(run_to_end(), (u32)LAUNCHER_READY) << s.ls->stop_message;
    EXPECT_EQ(s.read("game/data/b.bin"), "<missing>") << "the file the new build drops is removed";
    EXPECT_EQ(files.load(), 2) << "the record vouches for the file both builds list";
    EXPECT_EQ(log().find("the installed file list is unreadable"), std::string::npos);
}

TEST_F(LauncherFetch, a_build_listing_a_file_inside_another_of_its_files_is_refused_before_anything_changes) {
    // No folder can be a file too: such a build never installs, and its first file to move in
    // would begin the install (the installed build's dropped files gone) before the other fails.
    u8 digest[32];
    sha256(content.data(), content.size(), digest);
    char hex[65];
    netcode_hex_encode(digest, 32, hex, sizeof hex);
    auto list = [&](std::initializer_list<const char*> paths) {
        std::string files;
        for (const char* p : paths) {
            files += std::string(files.empty() ? "" : ",") + "{\"path\":\"" + p + "\",\"sha256\":\"" + hex +
                     "\",\"bytes\":" + std::to_string(content.size()) + "}";
        }
        return "{\"version\":\"2\",\"exe\":\"data/a.bin\",\"files\":[" + files + "]}";
    };
    struct Case {
        const char* name;
        std::string listed;
        u32 end;
    } cases[] = {
        {"folder_listed_first", list({"data/a.bin", "data/b", "data/b/c"}), LAUNCHER_STOPPED},
        {"folder_listed_last", list({"data/a.bin", "data/b/c", "data/b"}), LAUNCHER_STOPPED},
        {"deeper_inside", list({"data/a.bin", "x", "x/y/z"}), LAUNCHER_STOPPED},
        {"spelled_apart", list({"data/a.bin", "./x", "x//y"}), LAUNCHER_STOPPED},
        {"the_exe_as_a_folder", list({"data/a.bin", "data/a.bin/z"}), LAUNCHER_STOPPED},
        {"names_that_only_begin_alike", list({"data/a.bin", "data/b", "data/bc", "data/b.c/d"}), LAUNCHER_READY},
    };
    const std::string game = s.home / "game";
    for (const Case& c : cases) {
        ASSERT_EQ(os_directory_remove(game.c_str(), 0), 1u);
        ASSERT_EQ(os_directory_create(game.c_str()), 1u);
        ASSERT_EQ(os_directory_create((game + "/data").c_str()), 1u);
        s.write("game/manifest.json", list({"data/a.bin", "data/old.bin"}));
        s.write("game/data/old.bin", content);
        manifest = c.listed;
        std::atomic<int> files{0};
        PlainSite site(serving(&files, [&](int) { return closing("200 OK", content); }));
        begin(site.address());
        ASSERT_EQ(run_to_end(), c.end) << c.name << ": " << s.ls->stop_message;
        if (c.end == LAUNCHER_STOPPED) {
            EXPECT_EQ(std::string(s.ls->stop_message),
                      "The build's file list could not be read: this launcher may be too old.")
                << c.name;
            EXPECT_EQ(files.load(), 0) << c.name;
            EXPECT_TRUE(s.read("game/data/old.bin") == content) << c.name << ": the installed build stays whole";
            EXPECT_EQ(s.read("game/manifest.json"), list({"data/a.bin", "data/old.bin"})) << c.name;
        } else {
            EXPECT_EQ(s.read("game/data/old.bin"), "<missing>") << c.name;
            EXPECT_TRUE(s.read("game/data/b.c/d") == content) << c.name;
        }
    }
}

TEST(LauncherHttpCause, failures_no_test_site_can_stage_quickly) {
    // A silent server takes the client's 30-second idle time to fail; these rows pin the words the
    // status line and the log give for it and for the other causes without a site of their own.
    struct Case {
        i32 status;
        u32 error;
        u32 detail;
        const char* cause;
    } cases[] = {
        {-1, OS_HTTP_ERROR_TIMEOUT, 0, "The server stopped answering."},
        {-1, OS_HTTP_ERROR_CONNECT, 0, "The server did not take the connection."},
        {-1, OS_HTTP_ERROR_RESOLVE, 0, "The site's name could not be looked up."},
        {-1, OS_HTTP_ERROR_FILE, 0, "The file could not be written to the disk."},
        {-1, OS_HTTP_ERROR_TLS, OS_HTTP_DETAIL_CERT_REFUSED, "The site's certificate was refused."},
        {-1, OS_HTTP_ERROR_TLS, 0, "A secure connection to the site could not be made."},
        {200, 0, 0, ""},
        {206, 0, 0, ""},
        {403, 0, 0, "The server refused access to it."},
        {302, 0, 0, "The server gave an answer this launcher does not take."},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(launcher_http_cause(c.status, c.error, c.detail), c.cause) << c.status << " " << c.error;
    }
}
