/* Shell sessions over a transport: the read-execute loop (terminal, debug
 * shell connection, named pipe), the debug shell server "netsh" that runs one
 * session per TCP connection, and the client of the same protocol that "-e"
 * uses to send command lines to a running instance.
 *
 * Protocol: the client sends a command line and one NUL; the server also ends
 * a line at a line feed, drops carriage returns and takes at most 8190 bytes
 * (a longer line ends the connection); a line that is only a NUL or a line
 * feed repeats the session's previous line. The reply has "\r\n" line ends
 * and ends with one NUL per command run; a line that runs no command (a
 * comment, an assignment, unbalanced quotes) still gets one NUL, and exit and
 * quit end their reply with one NUL like any other command.
 *
 * A connection is no browser: a session whose line is an HTTP request line
 * or one of the header lines a browser sends (a page's form or script posting
 * to the shell's port), or a line holding a control byte other than TAB and
 * ESC (a TLS hello, another binary protocol), is closed at once and nothing
 * of it runs. A session that sends nothing ends after DBG_SHELL_IDLE_END_MS;
 * one idle for DBG_SHELL_IDLE_YIELD_MS or more gives its place to a new
 * connection when every place is taken (the longest-idle one is closed with a
 * line saying why). */
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "libnet/net_ctx.h"
#include "libsh/libsh.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  LIBSH_LOOP_BUF_SIZE = 8192,   /* command buffer; lines of at most 8191 bytes are asked for */
  LIBSH_LOOP_TIMEOUT_MS = 1000, /* read time-out of a session's transport */
  DBGCLI_LINE_SIZE = 16384,     /* client line buffer */
  DBGCLI_REPLY_SIZE = 16383,    /* a reply of this size or more is an error */
  DBGCLI_TIMEOUT_MS_DEF = 60000,
  DBGCLI_CONNECT_TIMEOUT_MS = 2000,
  DBG_SHELL_SESSIONS_MAX = 16, /* sessions at once; a connection beyond them is closed at once */
  DBG_SHELL_IDLE_YIELD_MS = 30 * 1000,     /* idle this long, a session gives its place to a new one */
  DBG_SHELL_IDLE_END_MS = 30 * 60 * 1000, /* idle this long, a session ends */
};

/* One loop session: the shell session, its transport and the output binding
 * between them. Zeroed by its owner before libsh_loop_ctx_init. */
typedef struct libsh_loop_ctx {
  libsh_term_io term; /* the shell session's io */
  libsh_ctx sh;
  net_ctx *io;
  uint64_t line_marks;   /* reply ends written for the line being run */
  int output_since_mark; /* output written since the last reply end */
  /* Connection sessions only (NET_MODE, PIPE_MODE). Tick (ms) since when the
   * session waits for a line, 0 while a line runs; read by other threads. */
  uint64_t idle_since_ms;
  uint32_t idle_end_ms; /* a session idle this long ends (0: never) */
  uint32_t evict;       /* set by another thread: the session ends at its next wait, saying why */
} libsh_loop_ctx;

/* Binds loop to io in mode STDIO_MODE (io type 2), NET_MODE (type 0, handle
 * = socket handle) or PIPE_MODE (type 3, handle = pipe server); 0, or -1 with
 * "mode=%d invalid" for any other mode. */
int libsh_loop_ctx_init(libsh_loop_ctx *loop, net_ctx *io, int mode, uint64_t handle);
/* Runs the loop until the session ends: 0, or -1 for a mode without a loop.
 * A connection session also ends on an HTTP line, once idle for idle_end_ms,
 * and when evict is set. */
int libsh_loop_imp(libsh_loop_ctx *loop);
/* A zeroed session and transport, bound and run. */
int libsh_loop_run(int mode, uint64_t handle);
/* The terminal session with the prompt of the shell; the application runs it
 * in the foreground. It ends on exit or quit, and when the service stops
 * (g_app.stop_flag); once standard input is exhausted it waits for the stop. */
int libsh_stdio_loop(void);
/* Installs the line editor as the reader behind libsh_gets (once; later
 * calls do nothing): the shell started, its completion and the prompt colour
 * 131 given to the editor. The terminal session and the interactive client
 * install it before they read. */
void dbg_editor_install(void);

/* The debug shell server on addrs (fields split at ';' or ','; null or empty
 * means 127.0.0.1 and ::1: the shell runs host commands and has no login) and
 * port (0 lets the system pick one). 0, or -1. It runs at most
 * DBG_SHELL_SESSIONS_MAX sessions, and closes a connection at once when it
 * would take one of the descriptors the service keeps in reserve. */
int debug_shell_server_init(const char *addrs, uint32_t port);
/* Stops the server; 0. On one of its own connection threads (an "exit" typed
 * in a debug shell session) it only closes the listener: when that session
 * has ended, a thread "netsh_stop" ends and joins every session, that one
 * included, so no thread waits for or cancels itself. */
int debug_shell_server_exit(void);
/* The port the server listens on, or 0 when it is off. */
int debug_shell_server_port(void);
/* The idle limits of sessions started from now on (ms; 0 keeps a limit as
 * it is): a place is yielded after yield_ms, a session ends after end_ms.
 * DBG_SHELL_IDLE_YIELD_MS and DBG_SHELL_IDLE_END_MS unless set; tests use
 * short ones. */
void debug_shell_server_set_idle(uint32_t yield_ms, uint32_t end_ms);
/* Waits up to ms (-1: without limit) until the server is fully stopped
 * (sessions ended and joined, pool freed): 0, or -2 on time-out. */
int debug_shell_server_wait_stopped(int ms);

/* Client options (caller-owned). Missing callbacks take their defaults. */
typedef struct dbgcli_opt {
  const char *prompt;
  const char *cmd; /* null or "sh": interactive; else command lines split at ';' outside quotes */
  int timeout_ms;  /* reply time-out; 0 means 60000 */
  int use_editor;  /* 1: interactive lines from the line editor */
  /* A line without its end: its length, or -1 at the end of input. Default:
   * the prompt on standard output, then a line from standard input. */
  int (*read_line)(char *buffer, int size);
  int (*print)(const char *text); /* default: puts of a non-empty reply */
  char *reply;                    /* optional: the first reply is copied here and the exchange ends */
  size_t reply_size;
} dbgcli_opt;

/* The "-e" hook: "pipe://./NAME" with a pipe name, else "tcp://127.0.0.1:PORT";
 * -1 with "error: No debugging interface defined" without either. */
int dbgcli_connect_cmd(const char *pipe_name, uint32_t port, const char *cmd);
/* The client over a "tcp" or "pipe" URL: the last reply's length, or a
 * negative value when a line could not be sent, the instance could not be
 * reached or a reply did not come. */
int dbgcli_exec_cmd(const char *url, const char *cmd, char *reply, size_t reply_size);
int debug_shell_connet_exec_cmd(const char *host, uint16_t port, dbgcli_opt *opt);
/* The exchange over a connected transport, which it closes. */
int debug_shell_exec_loop(net_ctx *nc, dbgcli_opt *opt);

#ifdef __cplusplus
}
#endif
