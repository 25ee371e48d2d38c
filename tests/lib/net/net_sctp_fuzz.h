// The SCTP packet and SDP text fuzz entries (net_sctp_fuzz.cpp), shared with their mutation test.
#pragma once

#include <stddef.h>
#include <stdint.h>

int net_sctp_fuzz_one(const uint8_t* data, size_t size);
int net_sdp_fuzz_one(const uint8_t* data, size_t size);
