// The STUN and candidate-line fuzz entry (net_stun_fuzz.cpp), shared with its mutation test.
#pragma once

#include <stddef.h>
#include <stdint.h>

int net_stun_fuzz_one(const uint8_t* data, size_t size);
