// os_http_head_levels.h: the scan kernels of the HTTP head parser and the choice among them.
// Heads are mostly header names and values, so the parser finds where a name or a value ends
// with vector range searches: 32 bytes a step with AVX2, 16 with SSE4.2. The scalar kernel
// tests one byte at a time; it is the reference the vector kernels are compared with in tests
// and benchmarks, and is never picked for a processor.
// Callers: os_http_parser.cpp (phr_parse_response / phr_parse_request), parser tests, benchmarks.
// Threads: any; the kernel choice is made once per process.
#pragma once

#include "os/os_http_parser.h"

namespace qv_scalar {
#include "os/internal/os_http_head_level_api.h"
}
namespace qv_sse42 {
#include "os/internal/os_http_head_level_api.h"
}
namespace qv_avx2 {
#include "os/internal/os_http_head_level_api.h"
}

enum HttpScanKernel {
    HTTP_SCAN_SCALAR = 0,
    HTTP_SCAN_SSE42 = 1,
    HTTP_SCAN_AVX2 = 2,
};

// The kernel for a CPU level (os_cpu_level): AVX2 at "avx2", SSE4.2 below.
HttpScanKernel http_scan_kernel_for_level(i32 cpu_level);
// The kernel of this process: for os_cpu_level (so QV_CPU_LEVEL lowers it), read on first use.
HttpScanKernel http_scan_kernel(void);

// phr_parse_response and phr_parse_request with the given kernel, which the processor must run.
int http_parse_response_with(HttpScanKernel kernel, const char* buf, size_t len, int* minor_version, int* status,
                             const char** msg, size_t* msg_len, phr_header* headers, size_t* num_headers,
                             size_t last_len);
int http_parse_request_with(HttpScanKernel kernel, const char* buf, size_t len, const char** method, size_t* method_len,
                            const char** path, size_t* path_len, int* minor_version, phr_header* headers,
                            size_t* num_headers, size_t last_len);
