// OpenSSL's own TLS server on one accepted connection, as the peer of the HTTP and WebSocket
// clients' TLS tests: the identity is a PKCS#12 of TestCerts (password "secret").
#pragma once

#include <openssl/pkcs12.h>
#include <openssl/ssl.h>

#include <functional>
#include <string>

// Runs `session` on the accepted TLS session of `fd`; nothing when the handshake fails.
inline void openssl_serve_session(int fd, const std::string& pfx, const std::function<void(SSL*)>& session) {
    const unsigned char* p = (const unsigned char*)pfx.data();
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, (long)pfx.size());
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* chain = nullptr;
    if (!p12 || PKCS12_parse(p12, "secret", &key, &cert, &chain) != 1) {
        PKCS12_free(p12);
        return;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) session(ssl);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    EVP_PKEY_free(key);
    X509_free(cert);
    sk_X509_pop_free(chain, X509_free);
    PKCS12_free(p12);
}

// Reads a request head (through its blank line, or what came before the session ended).
inline std::string openssl_read_head(SSL* ssl) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, (size_t)n);
    }
    return head;
}
