// Downloads of the HTTP client: the part file, its name, and what a failure leaves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "os/http_test_client.h"
#include "os/http_test_server.h"
#include "os/os_http.h"
#include "os/os_test_util.h"
#include "os/tcp_test_util.h"
#include "os/tls_test_certs.h"
#include "support/test_small_disk.h"

// ---- Downloads ----

TEST(OsHttp, download_target_appears_only_when_whole) {
    // The server sends its answer in two parts and pauses between them, so that the part file and
    // the old target can be looked at in the middle of the download.
    TempDir dir;
    std::string target = dir / "build.bin";
    std::string part = target + ".part";
    std::string payload(300000, 'x');
    for (size_t i = 0; i < payload.size(); i++) payload[i] = (char)('a' + i % 26);
    // 1 when the first 100000 bytes are sent, 2 when the test lets the rest go.
    std::atomic<int> stage{0};
    ScriptServer server([&](int fd, int) {
        fd_read_request(fd);
        std::string all = response("200 OK", "Content-Length: " + std::to_string(payload.size()) + "\r\n", payload);
        fd_send(fd, all.substr(0, 100000));
        stage.store(1);
        wait_for([&] { return stage.load() == 2; });
        fd_send(fd, all.substr(100000));
        fd_wait_closed(fd, 300);
    });
    std::ofstream(target) << "old";
    OsHttpRequest* r = start_download(server.url("/f"), target);
    ASSERT_NE(r, nullptr);
    // Once body bytes are written the head has been read, so the total from Content-Length is
    // known too.
    ASSERT_TRUE(wait_for([&] { return os_http_progress(r).written > 0; }));
    EXPECT_EQ(os_http_progress(r).total, (i64)payload.size());
    EXPECT_TRUE(exists(part));
    EXPECT_EQ(read_whole_file(target), "old");
    // Everything that must hold mid-download is checked above; from here the target may be
    // replaced at any moment.
    stage.store(2);
    ASSERT_EQ(wait_final(r), (u32)OS_HTTP_DONE);
    EXPECT_EQ(os_http_progress(r).written, (i64)payload.size());
    OsFileData d = {};
    Allocator a;
    arena_allocator(&a, test_arena());
    EXPECT_EQ(os_http_take_body(r, &d, &a), 0);  // downloads have no body to take
    os_http_release(r);
    EXPECT_EQ(read_whole_file(target), payload);
    EXPECT_FALSE(exists(part));
}

TEST(OsHttp, download_part_file_is_removed_on_every_failure) {
    // An older target lies in place in all the cases and must outlive them. The bodies fall short
    // of their framing (500 of 1000 bytes, 600 of the 0x400 = 1024 in a chunk) or break it, where
    // XX stands in place of the chunk's CRLF. A 404 is no transport failure: the request ends as
    // done with error 0, yet it must not touch the target either.
    TempDir dir;
    struct Case {
        const char* name;
        std::string answer;
        bool cancel;  // cancelled while the server waits
        u32 state;
        u32 error;
    } cases[] = {
        {"truncated length", response("200 OK", "Content-Length: 1000\r\n", std::string(500, 'a')), false,
         OS_HTTP_FAILED, OS_HTTP_ERROR_CONNECTION},
        {"truncated chunks", response("200 OK", "Transfer-Encoding: chunked\r\n", "400\r\n" + std::string(600, 'b')),
         false, OS_HTTP_FAILED, OS_HTTP_ERROR_CONNECTION},
        {"malformed chunks", response("200 OK", "Transfer-Encoding: chunked\r\n", "5\r\nhelloXX"), false,
         OS_HTTP_FAILED, OS_HTTP_ERROR_CONNECTION},
        {"cancel mid-body", response("200 OK", "Content-Length: 1000\r\n", std::string(500, 'c')), true, OS_HTTP_FAILED,
         OS_HTTP_ERROR_CANCELLED},
        {"not found", response("404 Not Found", "Content-Length: 9\r\n", "not here!"), false, OS_HTTP_DONE, 0},
    };
    for (const Case& c : cases) {
        std::string target = dir / "t.bin";
        std::string part = target + ".part";
        std::ofstream(target) << "old";
        std::atomic<bool> release{false};
        ScriptServer server([&](int fd, int) {
            fd_read_request(fd);
            fd_send(fd, c.answer);
            // Keeps the connection open until the test is finished. If it closed here, the short
            // body could end the request as a connection error before the cancel does.
            if (c.cancel) wait_for([&] { return release.load(); });
        });
        OsHttpRequest* r = start_download(server.url("/f"), target);
        ASSERT_NE(r, nullptr);
        if (c.cancel) {
            ASSERT_TRUE(wait_for([&] { return os_http_progress(r).written == 500; })) << c.name;
            EXPECT_TRUE(exists(part));
            os_http_cancel(r);
            // A second cancel must change nothing.
            os_http_cancel(r);
        }
        EXPECT_EQ(wait_final(r), c.state) << c.name;
        EXPECT_EQ(os_http_error(r), c.error) << c.name;
        if (c.state == OS_HTTP_DONE) {
            EXPECT_EQ(os_http_status(r), 404);
            // Its body went to no file, so none of it shows as written.
            EXPECT_EQ(os_http_progress(r).written, 0) << c.name;
            EXPECT_EQ(os_http_progress(r).total, -1) << c.name;
        }
        // Looked at before the release, so the part file has to be gone by the time the final
        // state shows.
        EXPECT_FALSE(exists(part)) << c.name;
        EXPECT_EQ(read_whole_file(target), "old") << c.name;
        os_http_release(r);
        release.store(true);
    }
}

TEST(OsHttp, download_onto_a_full_disk_fails_with_its_detail) {
    TempDir dir;
    TestSmallDisk disk(dir / "small", 64);
    if (!disk.mounted) GTEST_SKIP() << disk.why;
    // 262144 bytes, which must be more than the small disk holds, or the download would succeed.
    std::string payload(256 * 1024, 'z');
    ScriptServer server([&](int fd, int) {
        fd_read_request(fd);
        fd_send(fd, response("200 OK", "Content-Length: " + std::to_string(payload.size()) + "\r\n", payload));
    });
    std::string target = disk.path + "/big.bin";
    OsHttpRequest* r = start_download(server.url("/f"), target);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(wait_final(r), (u32)OS_HTTP_FAILED);
    EXPECT_EQ(os_http_error(r), (u32)OS_HTTP_ERROR_FILE);
    EXPECT_EQ(os_http_detail(r), (u32)OS_HTTP_DETAIL_DISK_FULL) << "a full disk is told apart from other file faults";
    os_http_release(r);
    EXPECT_FALSE(exists(target + ".part"));
    // No target existed beforehand, so a failed download must not leave one.
    EXPECT_FALSE(exists(target));
}

TEST(OsHttp, download_part_file_is_made_afresh_never_through_a_link) {
    TempDir dir;
    std::string target = dir / "d.bin";
    std::string victim = dir / "victim";
    std::ofstream(victim) << "keep me";
    std::atomic<bool> go{false};
    ScriptServer server([&](int fd, int) {
        fd_read_request(fd);
        // Holds the answer back until the link is in place.
        wait_for([&] { return go.load(); });
        fd_send(fd, close_response("payload"));
    });
    OsHttpRequest* r = start_download(server.url("/f"), target);
    ASSERT_NE(r, nullptr);
    // A link put where the part file will be while the request is under way.
    ASSERT_EQ(symlink(victim.c_str(), (target + ".part").c_str()), 0);
    go.store(true);
    EXPECT_EQ(wait_final(r), (u32)OS_HTTP_DONE) << os_http_error(r);
    os_http_release(r);
    // Writing through the link would have put "payload" into the victim. The link must not make
    // the download fail either.
    EXPECT_EQ(read_whole_file(victim), "keep me");
    EXPECT_EQ(read_whole_file(target), "payload");
}

TEST(OsHttp, download_to_names_of_252_to_255_bytes) {
    TempDir dir;
    ScriptServer server([&](int fd, int) {
        fd_read_request(fd);
        fd_send(fd, close_response("long"));
    });
    // With ".part" added, 250 bytes make 255, the longest file name Linux file systems commonly
    // take. 252 would make 257 and 255 would make 260, so these need another temporary name.
    for (size_t length : {250, 252, 255}) {
        std::string target = dir / std::string(length, 'n');
        OsHttpRequest* r = start_download(server.url("/f"), target);
        ASSERT_NE(r, nullptr) << length;
        EXPECT_EQ(wait_final(r), (u32)OS_HTTP_DONE) << length << " error " << os_http_error(r);
        os_http_release(r);
        EXPECT_EQ(read_whole_file(target), "long") << length;
    }
    // Only the targets are left: no temporary file stays behind.
    EXPECT_EQ(std::system(("test $(ls -A " + dir.path + " | wc -l) -eq 3").c_str()), 0);
}

TEST(OsHttp, chunked_download_reports_progress_without_total) {
    TempDir dir;
    std::string target = dir / "c.bin";
    std::atomic<bool> go{false};
    ScriptServer server([&](int fd, int) {
        fd_read_request(fd);
        fd_send(fd, response("200 OK", "Transfer-Encoding: chunked\r\n", "4\r\nabcd\r\n"));
        wait_for([&] { return go.load(); });
        fd_send(fd, "2\r\nef\r\n0\r\n\r\n");
        fd_wait_closed(fd, 300);
    });
    OsHttpRequest* r = start_download(server.url(), target);
    // Counts decoded bytes: 4, although the chunk takes 9 bytes on the wire with its size line and
    // line ends.
    ASSERT_TRUE(wait_for([&] { return os_http_progress(r).written == 4; }));
    // -1 stands for an unknown total, as a chunked answer does not announce its length.
    EXPECT_EQ(os_http_progress(r).total, -1);
    go.store(true);
    ASSERT_EQ(wait_final(r), (u32)OS_HTTP_DONE);
    os_http_release(r);
    EXPECT_EQ(read_whole_file(target), "abcdef");
}

TEST(OsHttp, download_path_limit) {
    // 1018 bytes is the longest path that is accepted; one more is refused with a null request,
    // which leaves nothing to release.
    std::string path(1018, 'p');
    path[0] = '/';
    OsHttpDownloadDesc desc = {};
    desc.url = "http://127.0.0.1:9/";
    desc.file_path = path.c_str();
    OsHttpRequest* r = os_http_download(&desc);
    EXPECT_NE(r, nullptr);
    // No answer is needed here, only the fact that the request was accepted.
    os_http_cancel(r);
    os_http_release(r);
    path += "p";
    // Appending may have moved the string's storage, so the pointer is taken again.
    desc.file_path = path.c_str();
    EXPECT_EQ(os_http_download(&desc), nullptr);
}
