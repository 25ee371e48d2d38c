// The ACME client's fuzz entry (net_acme_fuzz.cpp), shared with its mutation test.
#pragma once

#include <stddef.h>
#include <stdint.h>

int net_acme_fuzz_one(const uint8_t* data, size_t size);
