// A loopback diagnostics service for the upload tests: one request per connection, each answered
// with the status the test's rule gives for its method and path (then the next scripted status,
// then 204), every request kept whole.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "os/http_test_server.h"

struct DiagService {
    using Rule = std::function<int(const std::string& method, const std::string& path)>;  // 0: no opinion
    std::mutex lock;
    std::deque<int> statuses;
    Rule rule;
    ScriptServer server{[this](int fd, int) {
        std::string request = fd_read_request(fd, 5000);
        if (request.empty()) return;
        server.record(request);
        std::string method = request.substr(0, request.find(' '));
        size_t path_start = request.find(' ') + 1;
        std::string path = request.substr(path_start, request.find(' ', path_start) - path_start);
        int status = 0;
        {
            std::lock_guard<std::mutex> g(lock);
            if (rule) status = rule(method, path);
            if (!status && !statuses.empty()) {
                status = statuses.front();
                statuses.pop_front();
            }
        }
        if (status < 0) return;  // hang up without an answer
        if (!status) status = 204;
        fd_send(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }};

    void script(std::initializer_list<int> s) {
        std::lock_guard<std::mutex> g(lock);
        statuses.assign(s);
    }
    void set_rule(Rule r) {
        std::lock_guard<std::mutex> g(lock);
        rule = std::move(r);
    }
    std::string base() { return "http://127.0.0.1:" + std::to_string(server.port()); }
};

// The parts of a recorded request.
inline std::string request_line(const std::string& request) {
    return request.substr(0, request.find("\r\n"));
}
inline std::string request_body(const std::string& request) {
    return request.substr(request.find("\r\n\r\n") + 4);
}
inline std::string request_header(const std::string& request, const std::string& name) {
    size_t at = request.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "<missing>";
    at += name.size() + 4;
    return request.substr(at, request.find("\r\n", at) - at);
}
