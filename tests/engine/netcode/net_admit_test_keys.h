// Test keys for ID tokens: two RSA keys made once per run by the openssl command, the JWK set of
// the first, and RS256 tokens that openssl signs (a black box) over the claims given.
#pragma once

#include <ctype.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "lib/base.h"
#include "support/test_temp_dir.h"

namespace net_admit_test {

// The base64url of a file, without padding, by the command line.
inline std::string admit_b64(const std::string& file) {
    return "openssl base64 -A -in " + file + " | tr '+/' '-_' | tr -d '='";
}

inline bool admit_sh(const std::string& command) {
    return system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

inline std::string admit_read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Two RSA keys made once for the run: "k1", whose JWK set the server loads, and "stray".
struct AdmitKeys {
    TestTempDir dir;
    std::string jwks;
    bool ok = false;
    AdmitKeys() {
        if (!dir.make("qv-admit")) return;
        ok = admit_sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + (dir / "k1.pem")) &&
             admit_sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + (dir / "stray.pem")) &&
             admit_sh("openssl rsa -in " + (dir / "k1.pem") + " -noout -modulus > " + (dir / "k1.mod"));
        if (!ok) return;
        // "Modulus=<hex>" to big-endian bytes, then base64url by the same command line.
        std::string hex = admit_read(dir / "k1.mod");
        hex = hex.substr(hex.find('=') + 1);
        std::string bytes;
        for (size_t i = 0; i + 1 < hex.size() && isxdigit((u8)hex[i]); i += 2) {
            bytes.push_back((char)strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
        }
        std::ofstream(dir / "k1.bin", std::ios::binary) << bytes;
        ok = admit_sh("cd " + dir.path + " && " + admit_b64("k1.bin") + " > k1.n");
        jwks = "{\"keys\":[{\"kty\":\"RSA\",\"kid\":\"k1\",\"alg\":\"RS256\",\"use\":\"sig\",\"n\":\"" +
               admit_read(dir / "k1.n") + "\",\"e\":\"AQAB\"}]}";
    }
    // header.payload signed by `key`, named as the key id; with `other_bytes`, the signature is one over
    // other bytes.
    std::string token(const std::string& payload, const char* key = "k1", bool other_bytes = false) const {
        std::ofstream(dir / "h.json") << "{\"alg\":\"RS256\",\"typ\":\"JWT\",\"kid\":\"" << key << "\"}";
        std::ofstream(dir / "p.json") << payload;
        const char* signed_input = other_bytes ? "\"$H.$P.\"" : "\"$H.$P\"";  // a signature over other bytes
        bool made = admit_sh("cd " + dir.path + " && H=$(" + admit_b64("h.json") + ") && P=$(" + admit_b64("p.json") +
                             ") && printf %s " + signed_input + " > input && openssl dgst -sha256 -sign " + key +
                             ".pem -out sig input && printf %s \"$H.$P.$(" + admit_b64("sig") + ")\" > token");
        return made ? admit_read(dir / "token") : std::string();
    }
};

inline const AdmitKeys& admit_keys() {
    static AdmitKeys keys;
    return keys;
}

}  // namespace net_admit_test
