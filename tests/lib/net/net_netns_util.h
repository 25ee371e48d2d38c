// Rows that need host addresses which are not loopback run inside a network namespace of their own
// (unshare -Urn) with a veth pair carrying the TEST-NET addresses 192.0.2.10/24 and
// 198.51.100.10/24: the test binary runs the one test again in there.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "../quic/quic_interop_util.h"

// Inside the namespace: true, and the caller runs its body. Outside: runs the current test again
// inside, checks it passed, and returns false; `skip` says why when the machine cannot (then the
// caller skips).
inline bool net_netns_inside(std::string* skip) {
    if (getenv("QV_NETNS_INSIDE")) return true;
    if (!interop_have("unshare") || !interop_have("ip")) {
        *skip = "unshare or ip (iproute2) is missing";
        return false;
    }
    int status = 0;
    quic_test_run("unshare -Urn true", &status);
    if (status != 0) {
        *skip = "this kernel refuses unprivileged network namespaces";
        return false;
    }
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    EXPECT_GT(n, 0);
    if (n <= 0) return false;
    self[n] = 0;
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string script =
        "ip link add v0 type veth peer name v1 && ip addr add 192.0.2.10/24 dev v0 && "
        "ip addr add 198.51.100.10/24 dev v1 && ip link set v0 up && ip link set v1 up && ip link set lo up && "
        "QV_NETNS_INSIDE=1 " +
        std::string(self) + " --gtest_filter=" + test->test_suite_name() + "." + test->name();
    std::string out = quic_test_run("unshare -Urn sh -c '" + script + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return false;
}
