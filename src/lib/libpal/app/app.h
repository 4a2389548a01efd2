/* The process frame: the application record g_app, the option record
 * g_app_opt, and the fixed start-up (app_opt_init) and shutdown (app_exit)
 * that drive an application through the hooks it stores in g_app. */
#pragma once
#include <stdint.h>

#include "libpal/os/os_fs.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  APP_CMDLINE_SIZE = 4096,
  APP_HOSTNAME_SIZE = 128,
  APP_BANNER_SIZE = 256,
  APP_OS_ID = 3,   /* the os code of the record envelope */
  APP_ARCH_ID = 1, /* the architecture code of the record envelope */
};

/* The platform the process runs on, as the banner and fault records name it. */
#define APP_OS_NAME "linux"
#define APP_ARCH_NAME "x86_64"

/* The application's hooks. */
typedef int (*app_shell_cmd_fn)(const char *pipe_name, uint32_t port, const char *cmd);
typedef int (*app_opt_proc_fn)(int argc, char **argv);
typedef int (*app_conf_init_fn)(const char *path);
typedef char *(*app_conf_dump_fn)(void); /* a new text, freed with os_free */
typedef int (*app_void_fn)(void);
typedef int (*app_sig_fn)(int signo); /* 0: the signal is taken */

/* The application record: filled by the application's entry, completed by
 * pl_init (system facts) and read for the rest of the process's life. */
typedef struct app_info_t {
  const char *app_name; /* also names the fault dump files */
  const char *app_ver;
  const char *app_ver_date;
  const char *app_desc;
  const char *app_copyright; /* printed under the banner when set */
  char cmdline[APP_CMDLINE_SIZE];
  const char *os_name;
  const char *arch_name;
  uint64_t host_mac;   /* first link address as a 48-bit number, or 0 */
  uint64_t boot_age;   /* seconds since boot, at start */
  uint64_t start_tick; /* monotonic ms at start */
  char host_name[APP_HOSTNAME_SIZE];
  uint64_t start_time; /* wall-clock seconds at start */
  uint16_t app_id;     /* filled by the record layer on first use */
  uint8_t os_id;
  uint8_t arch_id;
  uint32_t ver_id; /* one byte per version part: 0x01020600 for "1.2.6.0" */
  const char *app_conf_file;
  uint32_t stop_flag; /* set once by the stop procedure (atomic test-and-set) */
  uint32_t started;   /* set once the system facts are filled */
  app_shell_cmd_fn shell_connet_cmd;
  app_opt_proc_fn opt_proc;
  app_conf_init_fn conf_file_init;
  app_conf_dump_fn conf_dump_proc;
  app_void_fn check_instance; /* negative: another instance runs */
  app_sig_fn sig_proc;
  app_void_fn lib_init;
  app_void_fn lib_exit; /* run once */
} app_info_t;

/* The option record. Every text is owned here and freed by app_exit. */
typedef struct app_opt_t {
  os_opt_kv_t *kv_table; /* "-s" keys */
  char *conf_path;       /* "-c", else the ini beside the executable */
  char *log_level;       /* "-l" */
  char *log_file;        /* "-o" */
  char *syslog;          /* "-n" */
  uint32_t daemon;       /* "-d" */
  uint32_t quiet;        /* "-q" */
  uint32_t dump;         /* "-p" */
  uint32_t warn_not_root;
  uint32_t log_cmdline;   /* log the command line with the banner */
  uint32_t log_banner;    /* log the banner without "-d" */
  uint32_t chdir_exe_dir; /* make the executable's directory the working directory */
  char *cmd;              /* "-e" */
  uint32_t shell_port;
  char *shell_addr;
  uint32_t http_port;
  char *http_addr;
  char *http_user;
  char *http_pwd;
  char *panic_dump_dir;         /* made absolute against the executable's directory */
  uint32_t daemon_close_all_fd; /* handed to the daemon start */
} app_opt_t;

extern app_info_t g_app;
extern app_opt_t g_app_opt;

/* The whole start-up; returns only when the process is to go on. The one-shot
 * modes ("-p", "-e") and a second instance end the process here. */
void app_opt_init(int argc, char **argv);
/* Prints (unless "-q") and logs (with "-d" or the flag) the banner. */
void app_baner(void);
/* The application's dump text on standard output. */
void app_conf_dump(void);
/* Library-exit hook (once), option texts freed, thread name dropped, pl_exit. */
void app_exit(void);

/* "%s-%s-%s v%s (%s) - %s" of the record into buf (APP_BANNER_SIZE bytes). */
char *app_banner_text(char *buf, uint32_t size);
/* The exit status of "-e" for the command client's result: a negative result
 * (not sent, instance not reached) is a failure. */
int app_cmd_exit_status(int result);

#ifdef __cplusplus
}
#endif
