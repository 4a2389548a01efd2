/* The two ends of a named-pipe pair: for a name N, the FIFO "/tmp/N_0" carries
 * client-to-server bytes and "/tmp/N_1" the answers. Both FIFOs must exist
 * beforehand (neither side creates them); each end serves one thread. */
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Server end. Descriptors are kept plus one, 0 meaning not connected. */
typedef struct os_name_pipe_srv {
  char path_in[4096];  /* N_0: read by the server */
  char path_out[4096]; /* N_1: written by the server */
  int fd_in;
  int fd_out;
} os_name_pipe_srv;

/* Client end, descriptors plus one as above. */
typedef struct os_name_pipe_cli {
  int fd_out; /* writes N_0 */
  int fd_in;  /* reads N_1 */
} os_name_pipe_cli;

/* "/tmp". */
const char *os_name_pipe_dir(void);

/* Fills the server end of the pair called name, not connected; 0, or -1 when
 * a path does not fit. */
int os_name_pipe_srv_init(os_name_pipe_srv *srv, const char *name);
/* Opens path_in for reading, then path_out for writing; each open waits for
 * the client. 0 or -1. */
int os_name_pipe_srv_wait_connect(os_name_pipe_srv *srv);
/* Connects when not connected yet: 1 when connected, 0 otherwise. */
int os_name_pipe_srv_connect(os_name_pipe_srv *srv);
/* Closes both descriptors, so the end can wait for the next client. */
void os_name_pipe_srv_close(os_name_pipe_srv *srv);
/* Readable-byte probe: always 0. */
int os_name_pipe_avail(os_name_pipe_srv *srv);
int64_t os_name_pipe_srv_read(os_name_pipe_srv *srv, void *buffer, size_t size);
int64_t os_name_pipe_srv_write(os_name_pipe_srv *srv, const void *bytes, size_t length);

/* Opens N_0 for writing, then N_1 for reading; each open waits for the
 * server. Null on failure. */
os_name_pipe_cli *os_name_pipe_cli_open(const char *name);
int os_name_pipe_cli_close(os_name_pipe_cli *cli); /* 0 */
int64_t os_name_pipe_cli_read(os_name_pipe_cli *cli, void *buffer, size_t size);
int64_t os_name_pipe_cli_write(os_name_pipe_cli *cli, const void *bytes, size_t length);

#ifdef __cplusplus
}
#endif
