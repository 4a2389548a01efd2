/* The POSIX process layer: children with pipes on their standard streams,
 * their exit codes, host commands with captured output, the daemon start,
 * resource limits and a few thin wrappers of the C library's process calls. */
#pragma once
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A running child. Lives from os_popen/os_popen2 to os_pclose, which the
 * caller calls once; used by one thread at a time. */
typedef struct os_popen_ctx {
  char *cmd;  /* owned copy of the command text */
  int fd;     /* parent's end of the data pipe: the child's standard output
               * in mode "r", its standard input in mode "w"; -1 once closed */
  int fd_err; /* read end of the child's standard-error pipe; -1 once closed */
  int pid;
  int finished; /* set once the child has been reaped */
  int status;   /* its exit code (os_waitpid_status_2_eno) once finished */
} os_popen_ctx;

/* Starts cmd through "/bin/sh -c" (os_popen) or split into an argument vector
 * by the command-line rules and run with execvp (os_popen2). mode is exactly
 * "r" or "w"; anything else gives null with errno EINVAL. The child has no
 * descriptor above 2; an exec failure ends it with the errno value. */
os_popen_ctx *os_popen(const char *cmd, const char *mode);
os_popen_ctx *os_popen2(const char *cmd, const char *mode);

/* The child's standard output / standard error read to its end: a new text
 * (os_free), null when nothing was read. A NUL byte ends the text of the
 * 4096-byte block it is in. */
char *os_pcat(os_popen_ctx *p);
char *os_popen_read_stderr(os_popen_ctx *p);

/* One non-blocking wait: the exit code when the child has ended, 0 while it
 * runs, -1 on error. */
int os_perrno_get(os_popen_ctx *p);
/* Waits up to timeout_ms tries 1 ms apart: the exit code, or -1 on error or
 * time-out. A child that outlives the wait is not killed. */
int os_perrno_wait(os_popen_ctx *p, int timeout_ms);
/* Closes both pipes, waits up to 1000 ms for the child, frees the record. 0. */
int os_pclose(os_popen_ctx *p);

/* A wait status as an exit code: the exit code; the signal number for a
 * child killed or stopped by one; -1 otherwise. The last three are logged
 * when pid is above 0 (name: the command text, may be null). */
int os_waitpid_status_2_eno(int pid, int status, const char *name);

/* Runs cmd (mode 1 through the shell, any other mode by argument vector),
 * captures its standard output and standard error together and waits up to
 * 1000 ms for its end. out/err (may be null) get new texts or null. The exit
 * code, or -1 when the child could not be started or did not end in time. */
int os_cmd_exec(const char *cmd, int mode, char **out, char **err);
int os_cmd_exec_argv(const char *cmd, char **out, char **err);

/* Runs command through the shell and takes from its standard output the value
 * of the first line "key: value" whose text before ':' equals key (both
 * trimmed): trimmed, at most size - 1 characters. out is empty when the
 * command cannot be started or no line matches. */
void get_popen_val(const char *command, const char *key, char *out, size_t size);

/* The C library's system: its raw status (os_system1), or that status as an
 * exit code, negative statuses passed through (os_system). */
int os_system1(const char *cmd);
int os_system(const char *cmd);

/* Turns the process into a daemon: two forks (the parents end with status 0),
 * a new session, SIGHUP ignored, descriptors 0 to 2 on /dev/null. The file
 * mode mask is left as it is. 0 in the daemon, -1 on failure. */
int os_daemonize(void);
/* The application's "daemon_close_all_fd" setting: non-zero makes
 * os_daemonize close every descriptor, not only 0 to 2. */
void os_daemonize_set_close_all_fd(uint32_t on);
uint32_t os_daemonize_get_close_all_fd(void);

/* Raises one resource limit (RLIMIT_*): soft and hard unlimited, else the
 * soft limit to the hard one. 0 or -1. */
int os_ulimit(int resource);
/* Raises the open-file and file-size limits and sets the mask 022. 0. */
int os_limits_init(void);

int os_getpid2(void);
/* 1 when the effective user id is 0. */
int os_is_root(void);
int os_access(const char *path, int mode);
FILE *os_fopen(const char *path, const char *mode);
FILE *os_fopen2(const char *path, const char *mode);
char *os_getcwd(char *buffer, size_t size);
int os_chdir(const char *path);

#ifdef __cplusplus
}
#endif
