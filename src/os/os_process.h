// os_process.h: starting and supervising child processes: a start with optional pipes for the
// standard streams, an extra pipe announced through an environment variable, an edited
// environment and a "job" (the child and everything it starts, ended together); polling for the exit
// code; killing a process or its whole tree; finding a running process by its executable; and
// running a command to completion with its output captured.
// A job is kept by a small process of its own (the keeper) that starts the child and, as child
// subreaper, keeps every descendant within reach, also one that starts its own session or whose
// parent has ended. The keeper ends them all once the job's handle closes: on os_process_close,
// or when this process ends in any way, a crash or SIGKILL included.
// Any thread may start children at once; a record is used by one thread at a time.
// Never runs a command line through a shell: a command line given as text (and not as an argument
// array) is split into arguments by the Windows
// rules (the inverse of sb_append_win_arg) and the program is started directly. A child gets its
// standard streams and, when asked, the extra pipe as descriptor 3; nothing else stays open in it.
#pragma once

#include "lib/base.h"
#include "os/os_env.h"
#include "os/os_file.h"

struct Allocator;

// Descriptor number at which a child finds the extra pipe's write end; the environment variable
// holds its handle value (os_handle_from_value in the child).
enum { OS_PROCESS_EXTRA_PIPE_FD = 3 };

struct OsProcessDesc {
    const char* command_line;    // executable first (quoted when it holds blanks), then arguments
    const char* const* argv;     // or: the arguments as they stand, program first, null-terminated
    const char* working_folder;  // null: the parent's current folder
    const OsEnvPair* env_pairs;
    u32 env_count;
    const char* extra_pipe_var;  // null: no extra pipe
    u32 new_group;
    u32 detached;        // own session, no terminal; standard streams on /dev/null unless captured
    u32 capture;         // standard input, output and error through pipes
    u32 keep_window;     // no meaning here: children never get windows of ours
    u32 output_to_null;  // with capture: standard output goes to /dev/null
    u32 separate_error;  // with capture: standard error gets its own pipe
    u32 job;             // the child and all it starts end when the record is closed or this process ends
};

struct OsProcess {
    i32 pid;              // 0 when there is no process
    i32 keeper;           // the job's keeper process, 0 without a job
    OsHandle job;         // our end of the line to the keeper; closing it ends the job
    OsHandle extra_pipe;  // read end
    OsHandle stdout_read;
    OsHandle stdin_write;
    OsHandle stderr_read;  // separate-error only
    u32 reaped;            // the exit status below has been collected
    i32 exit_code;
    i32 exit_signal;  // the signal that ended it, 0 when it exited
};

struct OsCmdResult {
    u32 ok;         // exit code 0
    i32 exit_code;  // -1 when the process never ran or its status could not be collected
    char* output;   // NUL-terminated, from the caller's allocator, or null
    u32 length;
};

// A start that cannot make a pipe it was asked for (capture or the extra pipe) starts nothing and
// gives a record with no process.
OsProcess os_process_start_ex(const OsProcessDesc* desc);
OsProcess os_process_start(const char* command_line, const char* working_folder);
// 1 while running; else 0 with the exit code (-1 without a process; 128 + the signal number
// for a child ended by a signal).
u32 os_process_poll(OsProcess* process, i32* exit_code);
// The same; once it has ended, out_pair holds the exit code and the signal that ended it (0 when
// it exited by itself).
u32 os_process_status(OsProcess* process, i32 out_pair[2]);
void os_process_kill(OsProcess* process);
void os_process_kill_tree(OsProcess* process);
// Closes every handle and forgets the child; a child still running is reaped in the background
// when it ends, so it never lingers as a zombie. With a job, the group is ended.
void os_process_close(OsProcess* process);
void os_process_close_stdin(OsProcess* process);
OsHandle os_process_stdin(const OsProcess* process);
OsHandle os_process_stdout(const OsProcess* process);
OsHandle os_process_stderr(const OsProcess* process);
OsHandle os_process_extra_pipe(const OsProcess* process);
u32 os_process_id(void);
u32 os_process_find(const char* executable_path);
u32 os_process_wait_pid(u32 pid, u32 milliseconds);
OsCmdResult os_cmd_run(const char* command_line, u32 pass_through, Allocator* allocator);
// os_cmd_run of the arguments as they stand, program first, null-terminated: no splitting.
OsCmdResult os_cmd_run_args(const char* const* argv, u32 pass_through, Allocator* allocator);

// Splits a command line into arguments by the Windows rules: the first runs to the next blank,
// or between double quotes without escapes; in the others 2n backslashes before a quote give n
// and the quote opens or closes quoting, 2n + 1 give n and a literal quote, and "" inside quotes
// is a literal quote. Returns a null-terminated array from the allocator, or null.
char** os_command_line_split(const char* command_line, Allocator* allocator, u32* out_count);
