/* qnbd's entry values and its command line: what main stores in the frame's
 * records, the option parser, the "-s" key table and the usage text. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>

#include "libdbg/dbg_shell.h"
#include "libnet/net_tcp_client.h"
#include "libpal/pal.h"
#include "opt/qnbd/qnbd_app.h"

qnbd_nbd_conf_t g_qnbd_nbd_conf = {nullptr, QNBD_NBD_PORT_DEFAULT, 1};

namespace {

constexpr const char kOptString[] = "c:o:n:l:dqpiue:vhs:w";

constexpr const char kUsage[] =
    "Usage: qnbd [opt] [arguments] ...\n"
    "\t-c [config_file]  set config file\n"
    "\t-p dump current config\n"
    "\t-s [list|key=val] Set configuration options\n"
    "\t-e [\"cmd;...\"] execute string 'cmd'\n"
    "\t-v show version\n"
    "\t-q Do not display the startup banner and copyright message\n"
    "\t-d Run as a daemon\n"
    "\t-o [log_file]     set output log file\n"
    "\t-l [log_level]    set log level: verb, dbg, info, warn, err\n"
    "\t-h display this help\n";

/* The row order is the order "-s list" prints. */
os_opt_kv_t g_kv_table[] = {
    {"nbd_server_port", &g_qnbd_nbd_conf.port, OS_OPT_KV_PORT, nullptr},
    {"nbd_readonly_flag", &g_qnbd_nbd_conf.readonly, OS_OPT_KV_INT, nullptr},
    {"http_server_port", &g_app_opt.http_port, OS_OPT_KV_PORT, nullptr},
    {"debug_server_port", &g_app_opt.shell_port, OS_OPT_KV_PORT, nullptr},
    {"daemon_close_all_fd", &g_app_opt.daemon_close_all_fd, OS_OPT_KV_INT, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

/* Names of the ini file given to "-s", with the "-s" key meant. */
struct IniName {
  const char *ini;
  const char *key;
  const char *values;
};
constexpr IniName kIniNames[] = {
    {"nbd_readonly", "nbd_readonly_flag", "1 read-only, 0 writable"},
    {"shell_server_port", "debug_server_port", "a port"},
};

/* A "-s" setting the table does not take stops the start: a setting dropped
 * in silence would leave the service running on other settings than the
 * user believes (read-only while thought writable). */
[[noreturn]] void refuse_setting(const char *text)
{
  const char *eq = strchr(text, '=');
  if (eq == nullptr) {
    fprintf(stderr, "qnbd: -s %s: not KEY=VALUE (-s list shows the keys)\n", text);
  } else {
    const std::string key(text, static_cast<size_t>(eq - text));
    const IniName *meant = nullptr;
    for (const IniName &n : kIniNames)
      if (strcasecmp(n.ini, key.c_str()) == 0) meant = &n;
    if (meant != nullptr) {
      fprintf(stderr, "qnbd: -s %s: unknown key \"%s\": that is the name in qnbd.ini; the -s key is %s=VALUE (%s)\n",
              text, key.c_str(), meant->key, meant->values);
    } else {
      std::string keys;
      for (const os_opt_kv_t *row = g_kv_table; row->key != nullptr; row++)
        keys.append(keys.empty() ? "" : ", ").append(row->key);
      fprintf(stderr, "qnbd: -s %s: unknown key \"%s\" (the -s keys: %s)\n", text, key.c_str(), keys.c_str());
    }
  }
  fflush(stderr);
  exit(1);
}

/* A repeated text option: the last one counts. */
void set_text(char **slot, const char *value)
{
  os_free(*slot);
  *slot = os_strdup(value);
}

}  // namespace

extern "C" {

os_opt_kv_t *qnbd_opt_kv_table(void) { return g_kv_table; }

void qnbd_app_setup(void)
{
  g_app.app_name = QNBD_APP_NAME;
  g_app.app_ver = QNBD_APP_VER;
  g_app.ver_id = QNBD_APP_VER_ID;
  g_app.app_ver_date = QNBD_APP_VER_DATE;
  g_app.app_desc = QNBD_APP_DESC;
  g_app.app_copyright = "Copyright (C) 2026 TAVIK. All rights reserved.";
  g_app.app_conf_file = QNBD_CONF_FILE;
  g_app.shell_connet_cmd = dbgcli_connect_cmd;
  g_app.check_instance = app_check_instance;
  g_app.opt_proc = app_opt_proc;
  g_app.conf_file_init = app_conf_file_init;
  g_app.conf_dump_proc = app_conf_dump_proc;
  g_app.sig_proc = app_sig_proc;
  g_app.lib_init = app_lib_init;
  g_app.lib_exit = app_lib_exit;

  g_app_opt.kv_table = g_kv_table;
  g_app_opt.shell_port = QNBD_SHELL_PORT_DEFAULT;
  g_app_opt.http_port = QNBD_HTTP_PORT_DEFAULT;
  g_app_opt.warn_not_root = 1;
  g_app_opt.log_cmdline = 1;
  g_app_opt.log_banner = 0;
  g_app_opt.chdir_exe_dir = 1;
}

/* Whatever answers on our NBD port (another qnbd or any other program)
 * means we must not start; the port is named, since it may be no qnbd. */
int app_check_instance(void)
{
  sock_tcp_opts opts = {};
  opts.connect_timeout_ms = 1000;
  const int port = static_cast<int>(g_qnbd_nbd_conf.port);
  uint64_t sock = sock_tcp_connect("127.0.0.1", static_cast<uint16_t>(port), &opts, nullptr);
  LOGV("main", "sock_connect 127.0.0.1:%d sock=%p\n", port, reinterpret_cast<void *>(sock));
  if (sock == 0) return 0;
  sock_tcp_close(sock);
  LOGE("main", "NBD port %d is in use (another qnbd or another program listens on it): start stopped; "
               "nbd_server_port in [qnbd] of the ini or -s nbd_server_port=N picks another\n", port);
  return -1;
}

void app_usage(void)
{
  app_baner();
  fputs(kUsage, stderr);
  fflush(stderr);
}

int app_opt_proc(int argc, char **argv)
{
  optind = 0; /* glibc: a full restart of the scan */
  int ch;
  while ((ch = getopt(argc, argv, kOptString)) != -1) {
    switch (ch) {
      case 'c':
        set_text(&g_app_opt.conf_path, optarg);
        break;
      case 'o':
        set_text(&g_app_opt.log_file, optarg);
        break;
      case 'n':
        set_text(&g_app_opt.syslog, optarg);
        break;
      case 'l':
        set_text(&g_app_opt.log_level, optarg);
        break;
      case 'd':
        g_app_opt.daemon = 1;
        break;
      case 'q':
        g_app_opt.quiet = 1;
        break;
      case 'p':
        g_app_opt.dump = 1;
        break;
      case 'e':
        set_text(&g_app_opt.cmd, optarg);
        break;
      case 's':
        /* "list" ends the process; a setting that cannot be taken stops the start. */
        if (os_opt_kv_get(g_app_opt.kv_table, optarg) != 0) refuse_setting(optarg);
        break;
      case 'v':
        printf("%s\n", g_app.app_ver);
        fflush(stdout);
        exit(0);
      case 'h':
        app_usage();
        exit(0);
      default: /* "-i", "-u", "-w", an unknown letter, a missing argument */
        app_usage();
        exit(1);
    }
  }
  /* Nothing is served by naming it here: a client names its export. */
  if (optind < argc) {
    fprintf(stderr,
            "qnbd: argument \"%s\" is not an option: qnbd takes no file or device to serve; a client names "
            "its export (nbdinfo 'nbd://127.0.0.1/%%2Fpath%%2Fto%%2Fdisk.img')\n",
            argv[optind]);
    fflush(stderr);
    exit(1);
  }
  return 0;
}

int qnbd_main(int argc, char **argv)
{
  qnbd_app_setup();
  app_opt_init(argc, argv);
  const int ret = app_start_server();
  app_exit();
  return ret;
}

}  // extern "C"
