/* The NBD server: exports block devices to NBD clients over TCP (fixed
 * newstyle handshake, simple replies). The export name a client asks for is
 * a device URL, opened for that connection through the block layer. */
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The server settings, one per process. The application writes port and
 * readonly from its ini file, its "-s" settings and the shell; readonly is
 * read once by each new connection. */
/* The NBD port (IANA): the one default of the server and the application. */
#define NBD_DEFAULT_PORT 10809u

typedef struct nbd_conf_t {
  char addr[256];    /* listen address list; empty: 0.0.0.0 and :: */
  uint32_t port;     /* default 10809 */
  uint32_t readonly; /* default 1: exports are opened read-only */
} nbd_conf_t;

extern nbd_conf_t nbd_conf;

/* Where each new connection reads the read-only flag: an application that
 * keeps the flag in a record of its own points here once; null means
 * nbd_conf.readonly. */
void nbdsrv_set_readonly_src(const uint32_t *flag);

/* Settings to their defaults, then the block layer's one-time start. */
void nbdsrv_init(void);
/* The client pool, then the listener on nbd_conf's address and port: 0 or -1. */
int nbd_start_server(void);
/* The listener "nbd" on addr (null or empty: 0.0.0.0 and ::) and port:
 * 0, or -1 when no socket could be bound. */
int nbdsrv_bind(const char *addr, uint32_t port);
/* The port the listener bound (the system's choice for port 0); 0 without one. */
uint32_t nbdsrv_port(void);
/* The listener freed: 0, or -1 when there is none. */
int nbd_stop_server(void);
/* The listener freed, then every client stopped and the pool freed. */
void nbdsrv_exit(void);
/* 0 once every client has stopped, or -1 after 10 checks 200 ms apart. */
int nbdsrv_wait_exit(void);

#ifdef __cplusplus
}
#endif
