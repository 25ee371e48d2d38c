// self_update_internal.h: the programs the bundle form of the self update runs, in one table:
// the unpacker ("/usr/bin/ditto") and the opener ("/usr/bin/open"). Tests replace them with
// stand-ins of their own.
// Callers: the self update's sources and their tests. Threads: set it before any apply or
// relaunch runs; it is read without a lock.
// Never: runs either through a shell.
#pragma once

struct SelfUpdateTools {
    const char* unpack;  // run as: unpack -x -k <zip> <folder>
    const char* open;    // run as: open -n <bundle>
};

const SelfUpdateTools* self_update_tools(void);
// Null puts the defaults back.
void self_update_tools_set(const SelfUpdateTools* tools);
