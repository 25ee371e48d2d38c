// A scripted loopback server for the HTTP and WebSocket client tests: a listening socket on
// 127.0.0.1 (or ::1) and one thread per accepted connection running the test's script with plain
// blocking socket calls, so every byte, pause and hang-up is the test's to choose.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base.h"

class ScriptServer {
public:
    // The script gets the connection's descriptor and its index (0 for the first accepted);
    // the server closes the descriptor when the script returns.
    using Script = std::function<void(int fd, int index)>;

    // ipv6: listens on ::1 alone, and url() names it as the literal "[::1]".
    explicit ScriptServer(Script script, bool ipv6 = false) : script_(std::move(script)), ipv6_(ipv6) {
        listen_fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (ipv6) {
            sockaddr_in6 a = {};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            bind(listen_fd_, (sockaddr*)&a, sizeof a);
        } else {
            sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bind(listen_fd_, (sockaddr*)&a, sizeof a);
        }
        listen(listen_fd_, 64);
        sockaddr_storage bound = {};
        socklen_t len = sizeof bound;
        getsockname(listen_fd_, (sockaddr*)&bound, &len);
        port_ = ntohs(ipv6 ? ((sockaddr_in6*)&bound)->sin6_port : ((sockaddr_in*)&bound)->sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    // The workers are joined without the lock: a script still running may record its request,
    // which takes the lock. Once the acceptor has ended no worker is added.
    ~ScriptServer() {
        stop_.store(true);
        acceptor_.join();
        close(listen_fd_);
        std::vector<std::thread> workers;
        {
            std::lock_guard<std::mutex> g(lock_);
            workers.swap(workers_);
        }
        for (std::thread& t : workers) t.join();
    }

    u16 port() const { return port_; }
    int accepted() const { return accepted_.load(); }
    std::string url(const std::string& path = "/") const {
        return std::string(ipv6_ ? "http://[::1]:" : "http://127.0.0.1:") + std::to_string(port_) + path;
    }

    // Request heads (and bodies when they carried Content-Length) in arrival order.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> g(lock_);
        return requests_;
    }
    void record(const std::string& request) {
        std::lock_guard<std::mutex> g(lock_);
        requests_.push_back(request);
    }

private:
    void accept_loop() {
        while (!stop_.load()) {
            pollfd p = {listen_fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            int index = accepted_.fetch_add(1);
            std::lock_guard<std::mutex> g(lock_);
            workers_.emplace_back([this, fd, index] {
                script_(fd, index);
                close(fd);
            });
        }
    }

    Script script_;
    bool ipv6_ = false;
    int listen_fd_ = -1;
    u16 port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::mutex lock_;
    std::vector<std::thread> workers_;
    std::vector<std::string> requests_;
};

// Waits up to wait_ms for fd to have bytes or a hang-up: > 0 then, 0 when the wait passed, < 0 on
// an error. A handled signal (the sampling profiler's) does not end the wait.
inline int fd_wait_readable(int fd, int wait_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        int left =
            (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        int ready = poll(&p, 1, left > 0 ? left : 0);
        if (ready >= 0 || errno != EINTR) return ready;
    }
}

inline ssize_t fd_recv(int fd, char* buf, size_t size) {
    ssize_t n;
    while ((n = recv(fd, buf, size, 0)) < 0 && errno == EINTR) {
    }
    return n;
}

inline bool fd_send(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += (size_t)n;
    }
    return true;
}

// Reads one request head, plus its body when it names a Content-Length. Empty when the peer
// hung up first or nothing came within the wait.
inline std::string fd_read_request(int fd, int wait_ms = 10000) {
    std::string data;
    char buf[4096];
    size_t body_needed = std::string::npos;
    size_t head_end = std::string::npos;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        if (head_end == std::string::npos) {
            head_end = data.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                head_end += 4;
                size_t at = data.find("Content-Length: ");
                body_needed = at != std::string::npos && at < head_end ? std::stoul(data.substr(at + 16)) : 0;
            }
        }
        if (head_end != std::string::npos && data.size() >= head_end + body_needed)
            return data.substr(0, head_end + body_needed);
        int left =
            (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) return "";
        if (fd_wait_readable(fd, left) <= 0) return "";
        ssize_t n = fd_recv(fd, buf, sizeof buf);
        if (n <= 0) return "";
        data.append(buf, (size_t)n);
    }
}

// Reads exactly n bytes (less when the peer hangs up or nothing comes for the wait).
inline std::string fd_read_n(int fd, size_t n, int wait_ms = 10000) {
    std::string data;
    char buf[4096];
    while (data.size() < n) {
        if (fd_wait_readable(fd, wait_ms) <= 0) break;
        ssize_t got = fd_recv(fd, buf, std::min(sizeof buf, n - data.size()));
        if (got <= 0) break;
        data.append(buf, (size_t)got);
    }
    return data;
}

// Waits until the peer hangs up (or the wait passes).
inline void fd_wait_closed(int fd, int wait_ms = 10000) {
    char buf[4096];
    for (;;) {
        if (fd_wait_readable(fd, wait_ms) <= 0) return;
        if (fd_recv(fd, buf, sizeof buf) <= 0) return;
    }
}
