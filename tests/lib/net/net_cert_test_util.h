// Helpers of the certificate tests: a temporary folder, shell commands (openssl makes the keys and
// certificates a server would be given), whole-file reads and writes, and SHA-256 fingerprints.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "lib/crypto/sha256.h"
#include "lib/quic/quic_test_util.h"
#include "support/test_media_probe.h"
#include "support/test_temp_dir.h"

inline bool net_cert_sh(const std::string& command) {
    return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

inline void net_cert_write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Upper-case hex with colons, as `openssl x509 -fingerprint` prints it.
inline std::string net_cert_hex(const u8* bytes, u32 n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (u32 i = 0; i < n; i++) {
        if (i) s += ':';
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

// The SHA-256 fingerprint of the first certificate of a PEM file, through openssl.
inline std::string net_cert_openssl_fingerprint(const std::string& pem_path) {
    std::string out = test_command_output("openssl x509 -noout -fingerprint -sha256 -in " + pem_path + " 2>/dev/null");
    size_t eq = out.find('=');
    if (eq == std::string::npos) return "";
    std::string fp = out.substr(eq + 1);
    while (!fp.empty() && (fp.back() == '\n' || fp.back() == '\r')) fp.pop_back();
    return fp;
}

struct NetCertTempDir : TestTempDir {
    NetCertTempDir() : TestTempDir("qv-net-cert") { EXPECT_FALSE(path.empty()); }
};

// A self-signed certificate and its key as "<name>.pem" and "<name>.key" in dir: key_spec is an
// openssl -newkey argument ("ec -pkeyopt ec_paramgen_curve:P-256", "rsa:2048").
// With an issuer, "<issuer>.pem" and "<issuer>.key" sign it instead.
inline bool net_cert_make(const NetCertTempDir& dir, const std::string& name, const std::string& key_spec,
                          const std::string& cn = "localhost", const std::string& issuer = "") {
    std::string signer =
        issuer.empty() ? "" : " -CA " + (dir / (issuer + ".pem")) + " -CAkey " + (dir / (issuer + ".key"));
    return net_cert_sh("openssl req -x509 -newkey " + key_spec + " -nodes -days 3 -subj /CN=" + cn + signer +
                       " -keyout " + (dir / (name + ".key")) + " -out " + (dir / (name + ".pem")));
}
