// h3_qpack_tables.cpp: the two fixed tables QPACK works from, kept as data: the 99-entry static
// table of RFC 9204 Appendix A and the 257-symbol Huffman code of RFC 7541 Appendix B.
#include "lib/quic/h3.h"
#include "lib/quic/internal/h3_internal.h"

// Names and values with their lengths, in index order.
const QpackStaticEntry qpack_static_table[QPACK_STATIC_COUNT] = {
    {":authority", "", 10, 0},                                                                     // 0
    {":path", "/", 5, 1},                                                                          // 1
    {"age", "0", 3, 1},                                                                            // 2
    {"content-disposition", "", 19, 0},                                                            // 3
    {"content-length", "0", 14, 1},                                                                // 4
    {"cookie", "", 6, 0},                                                                          // 5
    {"date", "", 4, 0},                                                                            // 6
    {"etag", "", 4, 0},                                                                            // 7
    {"if-modified-since", "", 17, 0},                                                              // 8
    {"if-none-match", "", 13, 0},                                                                  // 9
    {"last-modified", "", 13, 0},                                                                  // 10
    {"link", "", 4, 0},                                                                            // 11
    {"location", "", 8, 0},                                                                        // 12
    {"referer", "", 7, 0},                                                                         // 13
    {"set-cookie", "", 10, 0},                                                                     // 14
    {":method", "CONNECT", 7, 7},                                                                  // 15
    {":method", "DELETE", 7, 6},                                                                   // 16
    {":method", "GET", 7, 3},                                                                      // 17
    {":method", "HEAD", 7, 4},                                                                     // 18
    {":method", "OPTIONS", 7, 7},                                                                  // 19
    {":method", "POST", 7, 4},                                                                     // 20
    {":method", "PUT", 7, 3},                                                                      // 21
    {":scheme", "http", 7, 4},                                                                     // 22
    {":scheme", "https", 7, 5},                                                                    // 23
    {":status", "103", 7, 3},                                                                      // 24
    {":status", "200", 7, 3},                                                                      // 25
    {":status", "304", 7, 3},                                                                      // 26
    {":status", "404", 7, 3},                                                                      // 27
    {":status", "503", 7, 3},                                                                      // 28
    {"accept", "*/*", 6, 3},                                                                       // 29
    {"accept", "application/dns-message", 6, 23},                                                  // 30
    {"accept-encoding", "gzip, deflate, br", 15, 17},                                              // 31
    {"accept-ranges", "bytes", 13, 5},                                                             // 32
    {"access-control-allow-headers", "cache-control", 28, 13},                                     // 33
    {"access-control-allow-headers", "content-type", 28, 12},                                      // 34
    {"access-control-allow-origin", "*", 27, 1},                                                   // 35
    {"cache-control", "max-age=0", 13, 9},                                                         // 36
    {"cache-control", "max-age=2592000", 13, 15},                                                  // 37
    {"cache-control", "max-age=604800", 13, 14},                                                   // 38
    {"cache-control", "no-cache", 13, 8},                                                          // 39
    {"cache-control", "no-store", 13, 8},                                                          // 40
    {"cache-control", "public, max-age=31536000", 13, 24},                                         // 41
    {"content-encoding", "br", 16, 2},                                                             // 42
    {"content-encoding", "gzip", 16, 4},                                                           // 43
    {"content-type", "application/dns-message", 12, 23},                                           // 44
    {"content-type", "application/javascript", 12, 22},                                            // 45
    {"content-type", "application/json", 12, 16},                                                  // 46
    {"content-type", "application/x-www-form-urlencoded", 12, 33},                                 // 47
    {"content-type", "image/gif", 12, 9},                                                          // 48
    {"content-type", "image/jpeg", 12, 10},                                                        // 49
    {"content-type", "image/png", 12, 9},                                                          // 50
    {"content-type", "text/css", 12, 8},                                                           // 51
    {"content-type", "text/html; charset=utf-8", 12, 24},                                          // 52
    {"content-type", "text/plain", 12, 10},                                                        // 53
    {"content-type", "text/plain;charset=utf-8", 12, 24},                                          // 54
    {"range", "bytes=0-", 5, 8},                                                                   // 55
    {"strict-transport-security", "max-age=31536000", 25, 16},                                     // 56
    {"strict-transport-security", "max-age=31536000; includesubdomains", 25, 35},                  // 57
    {"strict-transport-security", "max-age=31536000; includesubdomains; preload", 25, 44},         // 58
    {"vary", "accept-encoding", 4, 15},                                                            // 59
    {"vary", "origin", 4, 6},                                                                      // 60
    {"x-content-type-options", "nosniff", 22, 7},                                                  // 61
    {"x-xss-protection", "1; mode=block", 16, 13},                                                 // 62
    {":status", "100", 7, 3},                                                                      // 63
    {":status", "204", 7, 3},                                                                      // 64
    {":status", "206", 7, 3},                                                                      // 65
    {":status", "302", 7, 3},                                                                      // 66
    {":status", "400", 7, 3},                                                                      // 67
    {":status", "403", 7, 3},                                                                      // 68
    {":status", "421", 7, 3},                                                                      // 69
    {":status", "425", 7, 3},                                                                      // 70
    {":status", "500", 7, 3},                                                                      // 71
    {"accept-language", "", 15, 0},                                                                // 72
    {"access-control-allow-credentials", "FALSE", 32, 5},                                          // 73
    {"access-control-allow-credentials", "TRUE", 32, 4},                                           // 74
    {"access-control-allow-headers", "*", 28, 1},                                                  // 75
    {"access-control-allow-methods", "get", 28, 3},                                                // 76
    {"access-control-allow-methods", "get, post, options", 28, 18},                                // 77
    {"access-control-allow-methods", "options", 28, 7},                                            // 78
    {"access-control-expose-headers", "content-length", 29, 14},                                   // 79
    {"access-control-request-headers", "content-type", 30, 12},                                    // 80
    {"access-control-request-method", "get", 29, 3},                                               // 81
    {"access-control-request-method", "post", 29, 4},                                              // 82
    {"alt-svc", "clear", 7, 5},                                                                    // 83
    {"authorization", "", 13, 0},                                                                  // 84
    {"content-security-policy", "script-src 'none'; object-src 'none'; base-uri 'none'", 23, 53},  // 85
    {"early-data", "1", 10, 1},                                                                    // 86
    {"expect-ct", "", 9, 0},                                                                       // 87
    {"forwarded", "", 9, 0},                                                                       // 88
    {"if-range", "", 8, 0},                                                                        // 89
    {"origin", "", 6, 0},                                                                          // 90
    {"purpose", "prefetch", 7, 8},                                                                 // 91
    {"server", "", 6, 0},                                                                          // 92
    {"timing-allow-origin", "*", 19, 1},                                                           // 93
    {"upgrade-insecure-requests", "1", 25, 1},                                                     // 94
    {"user-agent", "", 10, 0},                                                                     // 95
    {"x-forwarded-for", "", 15, 0},                                                                // 96
    {"x-frame-options", "deny", 15, 4},                                                            // 97
    {"x-frame-options", "sameorigin", 15, 10},                                                     // 98
};

// Code (right-aligned) and length in bits per symbol; symbol 256 is EOS. The code is canonical:
// within one length the codes count up in symbol order, which the decoder relies on.
const QpackHuffCode qpack_huffman_table[257] = {
    {0x1ff8, 13},    {0x7fffd8, 23},   {0xfffffe2, 28}, {0xfffffe3, 28}, {0xfffffe4, 28},  {0xfffffe5, 28},
    {0xfffffe6, 28}, {0xfffffe7, 28},  {0xfffffe8, 28}, {0xffffea, 24},  {0x3ffffffc, 30}, {0xfffffe9, 28},
    {0xfffffea, 28}, {0x3ffffffd, 30}, {0xfffffeb, 28}, {0xfffffec, 28}, {0xfffffed, 28},  {0xfffffee, 28},
    {0xfffffef, 28}, {0xffffff0, 28},  {0xffffff1, 28}, {0xffffff2, 28}, {0x3ffffffe, 30}, {0xffffff3, 28},
    {0xffffff4, 28}, {0xffffff5, 28},  {0xffffff6, 28}, {0xffffff7, 28}, {0xffffff8, 28},  {0xffffff9, 28},
    {0xffffffa, 28}, {0xffffffb, 28},  {0x14, 6},       {0x3f8, 10},     {0x3f9, 10},      {0xffa, 12},
    {0x1ff9, 13},    {0x15, 6},        {0xf8, 8},       {0x7fa, 11},     {0x3fa, 10},      {0x3fb, 10},
    {0xf9, 8},       {0x7fb, 11},      {0xfa, 8},       {0x16, 6},       {0x17, 6},        {0x18, 6},
    {0x0, 5},        {0x1, 5},         {0x2, 5},        {0x19, 6},       {0x1a, 6},        {0x1b, 6},
    {0x1c, 6},       {0x1d, 6},        {0x1e, 6},       {0x1f, 6},       {0x5c, 7},        {0xfb, 8},
    {0x7ffc, 15},    {0x20, 6},        {0xffb, 12},     {0x3fc, 10},     {0x1ffa, 13},     {0x21, 6},
    {0x5d, 7},       {0x5e, 7},        {0x5f, 7},       {0x60, 7},       {0x61, 7},        {0x62, 7},
    {0x63, 7},       {0x64, 7},        {0x65, 7},       {0x66, 7},       {0x67, 7},        {0x68, 7},
    {0x69, 7},       {0x6a, 7},        {0x6b, 7},       {0x6c, 7},       {0x6d, 7},        {0x6e, 7},
    {0x6f, 7},       {0x70, 7},        {0x71, 7},       {0x72, 7},       {0xfc, 8},        {0x73, 7},
    {0xfd, 8},       {0x1ffb, 13},     {0x7fff0, 19},   {0x1ffc, 13},    {0x3ffc, 14},     {0x22, 6},
    {0x7ffd, 15},    {0x3, 5},         {0x23, 6},       {0x4, 5},        {0x24, 6},        {0x5, 5},
    {0x25, 6},       {0x26, 6},        {0x27, 6},       {0x6, 5},        {0x74, 7},        {0x75, 7},
    {0x28, 6},       {0x29, 6},        {0x2a, 6},       {0x7, 5},        {0x2b, 6},        {0x76, 7},
    {0x2c, 6},       {0x8, 5},         {0x9, 5},        {0x2d, 6},       {0x77, 7},        {0x78, 7},
    {0x79, 7},       {0x7a, 7},        {0x7b, 7},       {0x7ffe, 15},    {0x7fc, 11},      {0x3ffd, 14},
    {0x1ffd, 13},    {0xffffffc, 28},  {0xfffe6, 20},   {0x3fffd2, 22},  {0xfffe7, 20},    {0xfffe8, 20},
    {0x3fffd3, 22},  {0x3fffd4, 22},   {0x3fffd5, 22},  {0x7fffd9, 23},  {0x3fffd6, 22},   {0x7fffda, 23},
    {0x7fffdb, 23},  {0x7fffdc, 23},   {0x7fffdd, 23},  {0x7fffde, 23},  {0xffffeb, 24},   {0x7fffdf, 23},
    {0xffffec, 24},  {0xffffed, 24},   {0x3fffd7, 22},  {0x7fffe0, 23},  {0xffffee, 24},   {0x7fffe1, 23},
    {0x7fffe2, 23},  {0x7fffe3, 23},   {0x7fffe4, 23},  {0x1fffdc, 21},  {0x3fffd8, 22},   {0x7fffe5, 23},
    {0x3fffd9, 22},  {0x7fffe6, 23},   {0x7fffe7, 23},  {0xffffef, 24},  {0x3fffda, 22},   {0x1fffdd, 21},
    {0xfffe9, 20},   {0x3fffdb, 22},   {0x3fffdc, 22},  {0x7fffe8, 23},  {0x7fffe9, 23},   {0x1fffde, 21},
    {0x7fffea, 23},  {0x3fffdd, 22},   {0x3fffde, 22},  {0xfffff0, 24},  {0x1fffdf, 21},   {0x3fffdf, 22},
    {0x7fffeb, 23},  {0x7fffec, 23},   {0x1fffe0, 21},  {0x1fffe1, 21},  {0x3fffe0, 22},   {0x1fffe2, 21},
    {0x7fffed, 23},  {0x3fffe1, 22},   {0x7fffee, 23},  {0x7fffef, 23},  {0xfffea, 20},    {0x3fffe2, 22},
    {0x3fffe3, 22},  {0x3fffe4, 22},   {0x7ffff0, 23},  {0x3fffe5, 22},  {0x3fffe6, 22},   {0x7ffff1, 23},
    {0x3ffffe0, 26}, {0x3ffffe1, 26},  {0xfffeb, 20},   {0x7fff1, 19},   {0x3fffe7, 22},   {0x7ffff2, 23},
    {0x3fffe8, 22},  {0x1ffffec, 25},  {0x3ffffe2, 26}, {0x3ffffe3, 26}, {0x3ffffe4, 26},  {0x7ffffde, 27},
    {0x7ffffdf, 27}, {0x3ffffe5, 26},  {0xfffff1, 24},  {0x1ffffed, 25}, {0x7fff2, 19},    {0x1fffe3, 21},
    {0x3ffffe6, 26}, {0x7ffffe0, 27},  {0x7ffffe1, 27}, {0x3ffffe7, 26}, {0x7ffffe2, 27},  {0xfffff2, 24},
    {0x1fffe4, 21},  {0x1fffe5, 21},   {0x3ffffe8, 26}, {0x3ffffe9, 26}, {0xffffffd, 28},  {0x7ffffe3, 27},
    {0x7ffffe4, 27}, {0x7ffffe5, 27},  {0xfffec, 20},   {0xfffff3, 24},  {0xfffed, 20},    {0x1fffe6, 21},
    {0x3fffe9, 22},  {0x1fffe7, 21},   {0x1fffe8, 21},  {0x7ffff3, 23},  {0x3fffea, 22},   {0x3fffeb, 22},
    {0x1ffffee, 25}, {0x1ffffef, 25},  {0xfffff4, 24},  {0xfffff5, 24},  {0x3ffffea, 26},  {0x7ffff4, 23},
    {0x3ffffeb, 26}, {0x7ffffe6, 27},  {0x3ffffec, 26}, {0x3ffffed, 26}, {0x7ffffe7, 27},  {0x7ffffe8, 27},
    {0x7ffffe9, 27}, {0x7ffffea, 27},  {0x7ffffeb, 27}, {0xffffffe, 28}, {0x7ffffec, 27},  {0x7ffffed, 27},
    {0x7ffffee, 27}, {0x7ffffef, 27},  {0x7fffff0, 27}, {0x3ffffee, 26}, {0x3fffffff, 30},
};
