/* The two pipelines of the shell. system2 hands the items to the host as one
 * argument vector (no host shell). system3 runs built-in commands in turn
 * with the process's standard streams rebound to memory streams: the input
 * text, then each item's output as the next item's input. */
#include <string.h>

#include <mutex>

#include "libpal/os/os_file.h"
#include "libpal/os/posix/os_proc.h"
#include "libpal/string/str_list.h"
#include "libpal/string/url_guard.h"
#include "libpal/utils/mem_stream.h"
#include "libpal/vfile/vfile.h"
#include "libsh/libsh_int.h"

using namespace libsh;

namespace {

/* The pipeline's items: split at '|' outside quotes. false on a quoting
 * error (logged). */
bool split_items(const char *pipeline, str_vector *items)
{
  str_vector_init(items, 0);
  if (pipeline != nullptr && str_split_escape(pipeline, "|", "\"'", items) == 0) return true;
  str_vector_clear(items);
  LOGE(kTag, "synatx error");
  return false;
}

/* The first word of a trimmed item: is it a built-in command? */
bool is_builtin(const char *item, char *word, size_t size)
{
  return str_cmd_name(item, word, size) != nullptr && cmd_find(word) != nullptr;
}

char *take_text(mem_buf *buf)
{
  uint8_t *data = nullptr;
  mem_stream_detach(buf, &data);
  return reinterpret_cast<char *>(data);
}

int64_t stream_read(uint64_t h, void *buf, uint64_t len)
{
  return int64_t(mem_stream_read(reinterpret_cast<mem_stream *>(h), buf, len));
}

int64_t stream_write(uint64_t h, const void *data, uint64_t len)
{
  return mem_stream_write(reinterpret_cast<mem_buf *>(h), data, len);
}

/* The standard procedures are process-wide: one pipeline at a time, and none
 * inside another on the same thread (it would put the streams back under the
 * outer one). */
std::mutex g_system3_lock;
thread_local bool t_in_system3 = false;

void flush_std()
{
  if (qn_stdout != nullptr) qnflush(qn_stdout);
  if (qn_stderr != nullptr) qnflush(qn_stderr);
}

/* Rebinds the standard streams to the memory streams for the pipeline's
 * life; the destructor flushes and puts the standard procedures back. */
struct StdRedirect {
  mem_stream *in;
  mem_buf *out;
  mem_buf *err;
  bool bound = false;

  bool bind()
  {
    flush_std(); /* what was written before belongs to the real streams */
    if (!os_file_set_std_fd_proc(g_pl_stdin, reinterpret_cast<uint64_t>(in), stream_read, nullptr) ||
        !os_file_set_std_fd_proc(g_pl_stdout, reinterpret_cast<uint64_t>(out), nullptr, stream_write) ||
        !os_file_set_std_fd_proc(g_pl_stderr, reinterpret_cast<uint64_t>(err), nullptr, stream_write)) {
      pl_std_fd_proc_reset();
      return false;
    }
    bound = true;
    qnile_init_std_env();
    return true;
  }
  ~StdRedirect()
  {
    if (!bound) return;
    flush_std();
    pl_std_fd_proc_reset();
    qnile_init_std_env(); /* drops what was buffered from the input stream */
  }
};

}  // namespace

extern "C" {

int libsh_system2(const char *pipeline, char **out, char **err)
{
  if (out != nullptr) *out = nullptr;
  if (err != nullptr) *err = nullptr;
  str_vector items;
  if (!split_items(pipeline, &items)) return -1;
  char text[LIBSH_LINE_SIZE] = "";
  char word[256];
  bool ok = true;
  for (uint64_t i = 0; ok && i < items.count; i++) {
    char *item = str_trim(items.items[i]);
    if (is_builtin(item, word, sizeof word)) ok = str_safecat(text, sizeof text, "qnsh ") == 0;
    ok = ok && str_safecat(text, sizeof text, item) == 0 && str_safecat(text, sizeof text, " |") == 0;
  }
  str_vector_clear(&items);
  if (!ok) return -1;
  size_t len = strlen(text);
  if (len > 0 && text[len - 1] == '|') text[len - 1] = '\0';
  return os_cmd_exec_argv(text, out, err);
}

int libsh_system3(libsh_ctx *s, const char *pipeline, const char *input, char **out, char **err)
{
  if (out != nullptr) *out = nullptr;
  if (err != nullptr) *err = nullptr;
  if (t_in_system3) {
    LOGE(kTag, "system3 inside system3 refused\n");
    return -1;
  }
  str_vector items;
  if (!split_items(pipeline, &items)) return -1;

  if (input == nullptr) input = "";
  mem_stream *in = mem_stream_new_copy(input, strlen(input));
  mem_buf *obuf = mem_stream_new();
  mem_buf *ebuf = mem_stream_new();
  int ret = -1;
  if (in != nullptr && obuf != nullptr && ebuf != nullptr) {
    std::lock_guard<std::mutex> guard(g_system3_lock);
    t_in_system3 = true;
    {
      StdRedirect redirect{in, obuf, ebuf};
      char word[256];
      for (uint64_t i = 0; i < items.count; i++) {
        char *item = str_trim(items.items[i]);
        if (!is_builtin(item, word, sizeof word)) {
          LOGE(kTag, "func=[%s] not imp!", str_log_escaped(word).c_str());
          ret = -1;
          break;
        }
        if (i == 0) {
          if (!redirect.bind()) break;
        } else {
          flush_std(); /* the previous item's output, whole, becomes the input */
          mem_stream_move(in, obuf);
          mem_stream_clear(ebuf);
          qnile_init_std_env();
        }
        ret = exec_command2(s, item);
        if (ret < 0) break;
      }
    }
    t_in_system3 = false;
    char *otext = take_text(obuf);
    char *etext = take_text(ebuf);
    if (out != nullptr) otext = (*out = otext, nullptr);
    if (err != nullptr) etext = (*err = etext, nullptr);
    os_free(otext);
    os_free(etext);
  }
  mem_stream_free_copy(in);
  mem_stream_free(obuf);
  mem_stream_free(ebuf);
  str_vector_clear(&items);
  return ret;
}

}  // extern "C"
