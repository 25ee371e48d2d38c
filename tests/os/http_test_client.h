// Client-side helpers of the HTTP client tests: running a request to its end, downloads, and
// answers for the scripted servers to send.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "lib/memory.h"
#include "os/os_http.h"
#include "os/tcp_test_util.h"

// Polls until the request is done or failed (at most 15 s).
inline u32 wait_final(OsHttpRequest* r) {
    u32 state = OS_HTTP_RUNNING;
    wait_for([&] { return (state = os_http_poll(r)) != OS_HTTP_RUNNING; }, 15000);
    return state;
}

struct Body {
    u32 state;
    i32 status;
    u32 error;
    std::string body;
    u32 detail;
};

inline Arena* test_arena() {
    static Arena* a = ARENA_CREATE(QV_MB(64), QV_MB(1));
    return a;
}

// Runs a request to the end and takes its body.
inline Body run(OsHttpRequest* r) {
    Body b = {};
    EXPECT_NE(r, nullptr);
    if (!r) return b;
    b.state = wait_final(r);
    b.status = os_http_status(r);
    b.error = os_http_error(r);
    b.detail = os_http_detail(r);
    if (b.state == OS_HTTP_DONE) {
        Allocator a;
        arena_allocator(&a, test_arena());
        OsFileData data = {};
        EXPECT_EQ(os_http_take_body(r, &data, &a), 1);
        EXPECT_EQ(data.ok, 1u);
        b.body.assign((const char*)data.data, data.size);
    } else {
        os_http_release(r);
    }
    return b;
}

inline bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

inline OsHttpRequest* start_download(const std::string& url, const std::string& target) {
    OsHttpDownloadDesc desc = {};
    desc.url = url.c_str();
    desc.file_path = target.c_str();
    return os_http_download(&desc);
}

inline std::string response(const std::string& status, const std::string& headers, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\n" + headers + "\r\n" + body;
}

inline std::string close_response(const std::string& body) {
    return response("200 OK", "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n", body);
}
