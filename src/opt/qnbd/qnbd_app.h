/* The qnbd application: what it puts into the process frame's records, its
 * option parser, ini keys, "-s" table, configuration dump, signal and library
 * hooks, and the start and stop of its servers. */
#pragma once
#include <stdint.h>

#include "libnbd/nbdsrv.h"
#include "libpal/app/app.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QNBD_APP_NAME "qnbd"
#define QNBD_APP_VER "1.2.6.0"
#define QNBD_APP_VER_ID 0x01020600u
#define QNBD_APP_VER_DATE "2026-7-14"
#define QNBD_APP_DESC "TAVIK Network Block Device Service"
#define QNBD_CONF_FILE "qnbd.ini"

enum {
  QNBD_NBD_PORT_DEFAULT = NBD_DEFAULT_PORT,
  QNBD_SHELL_PORT_DEFAULT = 6781,
  QNBD_HTTP_PORT_DEFAULT = 6780,
};

/* The NBD settings the application writes (ini, "-s", shell) and the NBD
 * server reads: listen address (never set: all addresses), port, read-only
 * exports. A single aligned 32-bit read-only flag, read by each new
 * connection. */
typedef struct qnbd_nbd_conf_t {
  char *addr;
  uint32_t port;
  uint32_t readonly;
} qnbd_nbd_conf_t;
extern qnbd_nbd_conf_t g_qnbd_nbd_conf;

/* Procedures of the shell, the consoles, the record pipe and the NBD server,
 * which this application drives. An entry stays null until its subsystem is
 * linked in; a null entry is skipped (a null NBD start starts nothing). */
typedef struct qnbd_services_t {
  int (*libsh_init)(const char *prompt);
  int (*shell_init)(void); /* the application's shell registrations */
  int (*bsv_pipe_srv_init)(const char *app_name);
  int (*nbdsrv_init)(void); /* NBD defaults, then the block layer's start */
  void (*bsv_pipe_srv_exit)(void);
  int (*libsh_exit)(void);
  int (*net_lib_exit)(void);
  void (*http_server_set_conf)(const char *title, const char *user, const char *pwd, const char *prompt);
  int (*http_server_init)(const char *addr_list, uint32_t port);
  int (*shell_server_init)(const char *addr_list, uint32_t port);
  int (*nbd_start_server)(void);
  int (*stdio_loop)(void); /* the terminal shell loop */
  int (*nbdsrv_exit)(void);
  int (*nbdsrv_wait_exit)(void);
  int (*shell_server_exit)(void);
  /* Waits up to ms until the debug shell server's sessions have ended: 0 or -2. */
  int (*shell_server_wait_stopped)(int ms);
  int (*http_server_stop)(void);
  /* Waits up to ms until the web console's connections have ended: 0 or -2. */
  int (*http_server_wait_stopped)(int ms);
} qnbd_services_t;
extern qnbd_services_t g_qnbd_services;

/* Fills g_app and g_app_opt as main does before app_opt_init. */
void qnbd_app_setup(void);
/* main: setup, app_opt_init, app_start_server, app_exit; the result of
 * app_start_server is the exit status. */
int qnbd_main(int argc, char **argv);

/* The "-s" key table (ended by a row with a null key). */
os_opt_kv_t *qnbd_opt_kv_table(void);

int app_opt_proc(int argc, char **argv);
int app_conf_file_init(const char *path);
char *app_conf_dump_proc(void);
int app_sig_proc(int signo);
int app_check_instance(void);
int app_lib_init(void);
int app_lib_exit(void);
int app_start_server(void);
int app_stop_server(void);
void app_usage(void);

#ifdef __cplusplus
}
#endif
