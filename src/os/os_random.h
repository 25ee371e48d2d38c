// os_random.h: the system's cryptographic random bytes.
// Called by the crypto unit to seed its generators and by anyone who needs nonces or identifiers.
// Any thread. Never falls back to a weaker source: when the system cannot give random bytes the
// call fails and the buffer must not be used.
#pragma once

#include "lib/base.h"

// Fills size bytes; 1 when the whole buffer was filled, 0 for a null buffer, size 0 or a system
// failure.
int os_random_bytes(void* buffer, u32 size);
