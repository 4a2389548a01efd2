/* Output bindings of shell sessions. Terminal-style sessions (the terminal
 * and the debug shell) turn each piece's "\n" into "\r\n", drop its trailing
 * blanks and end each reply with one NUL byte; buffer sessions (the web
 * console's runner) keep the output as it is and end a reply with a NUL. */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "libpal/env/os_malloc.h"
#include "libpal/string/str_list.h"
#include "libsh/libsh_int.h"

using namespace libsh;

namespace {

constexpr size_t kPieceSize = 8192;

int term_write_text(libsh_term_io *t, const char *text)
{
  char *piece = libsh_term_text(text);
  if (piece == nullptr) return -1;
  size_t n = strlen(piece);
  int ret = n > 0 && t->raw_write != nullptr ? t->raw_write(t->dst, piece, n) : 0;
  os_free(piece);
  return ret;
}

__attribute__((format(printf, 2, 3))) int term_printf(void *io, const char *fmt, ...)
{
  char text[kPieceSize];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(text, sizeof text, fmt, ap); /* longer output is cut */
  va_end(ap);
  if (n < 0) return -1;
  return term_write_text(static_cast<libsh_term_io *>(io), text);
}

/* The text up to its NUL; the length is not used. */
int term_write(void *io, const char *text, size_t)
{
  return text != nullptr ? term_write_text(static_cast<libsh_term_io *>(io), text) : 0;
}

int term_end(void *io)
{
  auto *t = static_cast<libsh_term_io *>(io);
  static const char nul = '\0';
  return t->raw_write != nullptr ? t->raw_write(t->dst, &nul, 1) : -1;
}

__attribute__((format(printf, 2, 3))) int buf_printf(void *io, const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  int ret = str_buf_vprintf(static_cast<str_buf *>(io), fmt, ap);
  va_end(ap);
  return ret;
}

/* Exactly len bytes. */
int buf_write(void *io, const char *text, size_t len)
{
  return text != nullptr ? str_buf_add(static_cast<str_buf *>(io), text, len) : 0;
}

int buf_end(void *io) { return str_buf_add(static_cast<str_buf *>(io), "", 1); }

}  // namespace

extern "C" {

char *libsh_term_text(const char *text)
{
  char *piece = str_relace(text != nullptr ? text : "", "\n", "\r\n");
  if (piece == nullptr) {
    LOGD(kTag, "str_relace return failed\n");
    return nullptr;
  }
  return str_rtrim_space(piece);
}

void libsh_ctx_bind_term(libsh_ctx *s, int mode, libsh_term_io *term)
{
  if (s == nullptr) return;
  s->mode = mode;
  s->exit_flag = 0;
  s->printf_cb = term_printf;
  s->write_cb = term_write;
  s->end_cb = term_end;
  s->io = term;
}

void libsh_ctx_bind_buf(libsh_ctx *s, str_buf *sb)
{
  if (s == nullptr) return;
  s->mode = WEB_MODE;
  s->exit_flag = 0;
  s->printf_cb = buf_printf;
  s->write_cb = buf_write;
  s->end_cb = buf_end;
  s->io = sb;
}

}  // extern "C"
