// The WebSocket carrier's fuzz entry (net_ws_fuzz.cpp) and its seeds, shared with the mutation test.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

int net_ws_fuzz_one(const uint8_t* data, size_t size);
// A valid input of the mode (0 upgrade request, 1 frames of an open session, 2 one record), mode
// byte first.
std::string net_ws_fuzz_seed(uint8_t mode);
