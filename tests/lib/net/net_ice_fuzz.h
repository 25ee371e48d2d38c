// The ICE agent and transport fuzz entry (net_ice_fuzz.cpp), shared with its mutation test.
#pragma once

#include <stddef.h>
#include <stdint.h>

int net_ice_fuzz_one(const uint8_t* data, size_t size);
