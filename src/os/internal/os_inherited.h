// os_inherited.h: the platform start's record of the descriptors inherited from the parent.
// Callers: os_init (records), os_event_linux.cpp (takes). Threads: os_init's, then the main thread.
// Never: grows past the descriptors below OS_INHERITED_MAX (higher ones are never handed out).
#pragma once

#include "lib/base.h"

#define OS_INHERITED_MAX 1024

void os_inherited_record(int fd);
