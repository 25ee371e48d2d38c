// Certificates for TLS tests of the HTTP and WebSocket clients, made with the openssl command,
// and the request reader of their TLS servers (os_tcp connections).
#pragma once

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "os/os_tcp.h"
#include "os/tcp_test_util.h"
#include "support/test_temp_dir.h"

inline std::string read_whole_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A CA made for the test run with the openssl command and named by SSL_CERT_FILE before the first
// TLS client starts; a leaf it signed for localhost, and a leaf nobody vouches for.
struct TestCerts {
    std::string dir;
    std::string trusted;        // PKCS#12, password "secret"
    std::string untrusted;      // self-signed, names localhost
    std::string name_only;      // signed by the CA, names localhost in its subject only (no SAN)
    std::string ipv6;           // signed by the CA, names the address ::1 alone
    std::string expired;        // signed by the CA for localhost, its last valid day was yesterday
    std::string not_yet_valid;  // signed by the CA for localhost, valid from 2099 on
};

inline bool sh(const std::string& command) {
    return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The files are made in `folder`, which must outlast the set (SSL_CERT_FILE names its CA).
inline TestCerts* make_test_certs(const TestTempDir& folder) {
    if (folder.path.empty()) return nullptr;
    std::string d = folder.path + "/";
    std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2";
    // A leaf the CA signs: "<name>.p12" for the subject and the extensions given.
    auto signed_leaf = [&](const std::string& name, const std::string& subject, const std::string& extensions) {
        std::ofstream(d + name + ".ext") << extensions;
        return sh("openssl req " + key + " -keyout " + d + name + ".key -out " + d + name + ".csr -subj " + subject) &&
               sh("openssl x509 -req -in " + d + name + ".csr -CA " + d + "ca.pem -CAkey " + d + "ca.key" +
                  " -CAcreateserial -days 2 -out " + d + name + ".pem -extfile " + d + name + ".ext") &&
               sh("openssl pkcs12 -export -inkey " + d + name + ".key -in " + d + name + ".pem -certfile " + d +
                  "ca.pem -out " + d + name + ".p12 -passout pass:secret");
    };
    bool ok = sh("openssl req -x509 " + key + " -keyout " + d + "ca.key -out " + d + "ca.pem -subj /CN=qv-test-ca" +
                 " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign") &&
              signed_leaf("leaf", "/CN=localhost",
                          "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n") &&
              sh("openssl req -x509 " + key + " -keyout " + d + "self.key -out " + d +
                 "self.pem -subj /CN=localhost -addext subjectAltName=DNS:localhost") &&
              sh("openssl pkcs12 -export -inkey " + d + "self.key -in " + d + "self.pem -out " + d +
                 "self.p12 -passout pass:secret") &&
              signed_leaf("cn", "/CN=localhost", "extendedKeyUsage=serverAuth\n") &&
              signed_leaf("v6", "/CN=ipv6-loopback", "subjectAltName=IP:::1\nextendedKeyUsage=serverAuth\n");
    // Out of their validity: a negative day count ends one before it starts; the other's start date
    // is set through the CA command, the one that takes dates.
    std::ofstream(d + "ca.cnf") << "[ca]\ndefault_ca=c\n[c]\ndatabase=" << d << "index.txt\nnew_certs_dir=" << d
                                << "\nserial=" << d
                                << "serial\ndefault_md=sha256\npolicy=p\n[p]\ncommonName=supplied\n";
    std::ofstream(d + "index.txt");
    std::ofstream(d + "serial") << "01\n";
    ok = ok &&
         sh("openssl x509 -req -in " + d + "leaf.csr -CA " + d + "ca.pem -CAkey " + d + "ca.key" +
            " -CAcreateserial -days -1 -out " + d + "expired.pem -extfile " + d + "leaf.ext") &&
         sh("openssl ca -batch -notext -config " + d + "ca.cnf -cert " + d + "ca.pem -keyfile " + d + "ca.key -in " +
            d + "leaf.csr -out " + d + "future.pem -startdate 20990101000000Z -enddate 20991231000000Z -extfile " + d +
            "leaf.ext");
    for (const char* name : {"expired", "future"}) {
        ok = ok && sh("openssl pkcs12 -export -inkey " + d + "leaf.key -in " + d + name + ".pem -certfile " + d +
                      "ca.pem -out " + d + name + ".p12 -passout pass:secret");
    }
    if (!ok) return nullptr;
    TestCerts* c = new TestCerts{folder.path,
                                 read_whole_file(d + "leaf.p12"),
                                 read_whole_file(d + "self.p12"),
                                 read_whole_file(d + "cn.p12"),
                                 read_whole_file(d + "v6.p12"),
                                 read_whole_file(d + "expired.p12"),
                                 read_whole_file(d + "future.p12")};
    setenv("SSL_CERT_FILE", (d + "ca.pem").c_str(), 1);
    return c;
}

// One set per test process: the TLS client reads SSL_CERT_FILE once, when its first session starts.
inline TestCerts* shared_test_certs() {
    static TestTempDir folder("qv-http-ca");
    static TestCerts* certs = make_test_certs(folder);
    return certs;
}

// Reads an accepted connection until a request head is complete or the peer is gone.
inline std::string tcp_read_head(OsTcpConn* c) {
    std::string req;
    char buf[4096];
    wait_for([&] {
        req.append(buf, os_tcp_recv(c, buf, sizeof buf, nullptr));
        return req.find("\r\n\r\n") != std::string::npos || os_tcp_state(c) >= OS_TCP_CLOSED;
    });
    return req;
}
