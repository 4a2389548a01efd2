/* qnbd's settings file "qnbd.ini" and its configuration dump ("-p" and the
 * shell variable "config"). A file that cannot be loaded, or a port that
 * does not read, fails the load (the process frame then stops the start);
 * an invalid read-only flag keeps the exports read-only. */
#include <string.h>

#include "liblog/log2.h"
#include "libconf/conf.h"
#include "libpal/pal.h"
#include "libpal/string/str_conv.h"
#include "opt/qnbd/qnbd_app.h"

namespace {

constexpr const char *kTag = "main";
constexpr size_t kQuotedSize = 4096;

/* Closes the handle on every path out. */
struct ConfGuard {
  conf_handle *h;
  ~ConfGuard() { conf_free(h); }
};

void set_text(char **slot, const char *value)
{
  os_free(*slot);
  *slot = os_strdup(value != nullptr ? value : "");
}

/* A port key: def when absent or empty; false (logged with the key) when
 * its value is no port number, never a port picked by chance. */
bool read_port(conf_handle *h, const char *name, uint32_t def, uint32_t *port)
{
  const char *text = conf_get_str(h, name, nullptr);
  if (text == nullptr || text[strspn(text, " \t")] == '\0') {
    *port = def;
    return true;
  }
  int64_t v = 0;
  if (str_to_int_in(text, 0, 65535, &v) != 0) {
    LOGE(kTag, "error: %s=%s is not a port number (0 to 65535)\n", name, text);
    return false;
  }
  *port = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

extern "C" {

int app_conf_file_init(const char *path)
{
  conf_handle *h = path != nullptr ? conf_load(path) : nullptr;
  if (h == nullptr) {
    LOGD(kTag, "load [%s] error\n", path != nullptr ? path : "");
    return -1;
  }
  ConfGuard guard{h};

  /* Every port is read before any setting is stored: a refused file
   * changes nothing. */
  uint32_t nbd_port = 0, shell_port = 0, http_port = 0;
  if (!read_port(h, "qnbd:nbd_server_port", QNBD_NBD_PORT_DEFAULT, &nbd_port) ||
      !read_port(h, "debug:shell_server_port", 0, &shell_port) ||
      !read_port(h, "debug:http_server_port", 0, &http_port))
    return -1;

  g_qnbd_nbd_conf.port = nbd_port;
  const char *ro = conf_get_str(h, "qnbd:nbd_readonly", "true");
  switch (str_to_bool(ro)) {
    case 0:
      g_qnbd_nbd_conf.readonly = 0;
      break;
    case 1:
      g_qnbd_nbd_conf.readonly = 1;
      break;
    default:
      LOGW(kTag, "error: nbd_readonly=%s [true | false]\n", ro);
      g_qnbd_nbd_conf.readonly = 1;
      break;
  }

  /* A loaded file without a console port turns that console off. */
  g_app_opt.shell_port = shell_port;
  set_text(&g_app_opt.shell_addr, conf_get_str(h, "debug:shell_server_addr", ""));
  g_app_opt.http_port = http_port;
  set_text(&g_app_opt.http_addr, conf_get_str(h, "debug:http_server_addr", ""));
  set_text(&g_app_opt.http_user, conf_get_str(h, "debug:http_server_user", ""));
  set_text(&g_app_opt.http_pwd, conf_get_str(h, "debug:http_server_pwd", ""));
  set_text(&g_app_opt.panic_dump_dir, conf_get_str(h, "debug:panic_dump_dir", ""));
  return 0;
}

char *app_conf_dump_proc(void)
{
  str_buf *sb = str_buf_new();
  if (sb == nullptr) return nullptr;
  char quoted[kQuotedSize];
  auto q = [&](const char *text) { return str_quote_single_if(text, quoted, sizeof quoted); };

  str_buf_printf(sb, "nbd_server_port=%d\n", static_cast<int>(g_qnbd_nbd_conf.port));
  str_buf_printf(sb, "nbd_server_address=%s\n", q(g_qnbd_nbd_conf.addr));
  str_buf_printf(sb, "http_server_port=%d\n", static_cast<int>(g_app_opt.http_port));
  str_buf_printf(sb, "http_server_addr=%s\n", q(g_app_opt.http_addr));
  str_buf_printf(sb, "debug_server_port=%d\n", static_cast<int>(g_app_opt.shell_port));
  str_buf_printf(sb, "debug_server_addr=%s\n", q(g_app_opt.shell_addr));
  str_buf_printf(sb, "panic_dump_dir=%s\n", q(g_app_opt.panic_dump_dir));
  if (char *log = log2_dump_conf(nullptr); log != nullptr) {
    str_buf_printf(sb, "%s", log);
    os_free(log);
  }
  return str_buf_detach(sb);
}

}  // extern "C"
