// The HTTP/3 fuzz entries, shared by the standalone fuzz build and the seeded mutation tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

int qpack_decode_fuzz_one(const uint8_t* data, size_t size);
int h3_frames_fuzz_one(const uint8_t* data, size_t size);
