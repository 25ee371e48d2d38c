// The UDP carrier's wire fuzz entry (net_udp_fuzz.cpp) and its seeds, shared with the mutation test.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

int net_udp_fuzz_one(const uint8_t* data, size_t size);
// A valid input of the mode (0 hello, 1 challenge, 2 first data, 3 packet numbers,
// 4 plain-mode frames), mode byte first.
std::string net_udp_fuzz_seed(uint8_t mode);
