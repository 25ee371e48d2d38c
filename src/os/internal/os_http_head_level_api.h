// os_http_head_level_api.h: the head parsers that exist once per scan kernel. Included inside a
// kernel's namespace (qv_scalar, qv_sse42, qv_avx2) by the kernel builds and by the dispatcher,
// never at file scope, so that each build's symbols stay apart and the linker can never hand a
// baseline caller an AVX2 copy. Include os/os_http_parser.h first. No include guard: it is meant
// to be read three times.

// As phr_parse_response and phr_parse_request without last_len: always a full parse.
int http_head_parse_response(const char* buf, size_t len, int* minor_version, int* status, const char** msg,
                             size_t* msg_len, phr_header* headers, size_t* num_headers);
int http_head_parse_request(const char* buf, size_t len, const char** method, size_t* method_len, const char** path,
                            size_t* path_len, int* minor_version, phr_header* headers, size_t* num_headers);
