/* The log call and the logger context: level filter, re-entry guard, the text
 * line with its prefix, the text sinks (callbacks, standard error, log file,
 * syslog, recent lines), the crit exit, command codes and closing.
 *
 * The process-wide context lives in static storage, so the level check of a
 * filtered record reads valid memory even while the logger closes. Closing
 * sets the closed flag first and then waits until no call is inside the
 * process-wide context before it frees the lock and the sinks; a call counts
 * itself in (g_inflight) before it re-checks the flag, so one of the two
 * always sees the other. */
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

#include "liblog/log2_int.h"
#include "libpal/comm/verr.h"
#include "libpal/env/os_env.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/os_sync.h"
#include "libpal/env/os_time.h"
#include "libpal/string/str_conv.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/log_guard.h"

namespace {

constexpr size_t kLineSize = 8192; /* text line and message, NUL included */
constexpr size_t kErrnoSize = 4096;
constexpr size_t kTagSize = 256;
constexpr size_t kRecentSize = 1024;
constexpr size_t kColourRoom = 16; /* room before the line for the colour sequence */
constexpr size_t kResetRoom = 8;   /* room after it for the reset sequence */
constexpr const char kFormatFailed[] = "!!! vasprintf faild not msg !!!";
constexpr const char kColourReset[] = "\033[0m";
/* How long closing waits for calls still inside the process-wide context;
 * after that it leaves the context allocated rather than free it under them. */
constexpr uint64_t kExitWaitMs = 5000;

/* Standard-error colour by level 0..8; null: no colour. */
constexpr const char *kLevelColour[] = {
    nullptr, nullptr, "\033[01;07;31m", "\033[01;31m", "\033[01;33m", "\033[07;37m", nullptr, "\033[36m", "\033[32m",
};

}  // namespace

struct log2_ctx {
  struct Sink {
    const log2_sink_ops *ops = nullptr;
    void *state = nullptr;
  };

  std::atomic<int32_t> count{0};  /* 1 while a thread is inside the log call */
  std::atomic<uint32_t> owner{0}; /* that thread's id */
  mutex_t *lock = nullptr;
  std::atomic<uint32_t> flags{LOG2_PF_DEFAULT};
  std::atomic<int32_t> level{LOG2_DBG}; /* read before the lock by the filter */
  bool level_locked = false;
  bool shell_out = true;
  int32_t shell_level = LOG2_DBG;
  bool file_out = false;
  bool syslog_out = false;
  log2_out_fn normal_cb = nullptr;
  log2_out_fn error_cb = nullptr;
  char recent[kRecentSize] = {};
  line_ring ring = {};
  str_buf *scratch = nullptr; /* function, message and errno text for the log file */
  Sink sinks[LOG2_SINK_COUNT] = {};
};

/* No destructor runs at process exit, when other threads may still log. */
static_assert(std::is_trivially_destructible_v<log2_ctx>);

namespace {

enum { kInitNone = 0, kInitBusy = 1, kInitReady = 2 };

constinit log2_ctx g_ctx;
std::atomic<int> g_init{kInitNone};
std::atomic<uint32_t> g_creator{0};
std::atomic<int> g_state{0}; /* 0 none, 1 created by a log call, 2 configured */
std::atomic<bool> g_closed{false};
std::atomic<int> g_inflight{0};

std::atomic<const log2_sink_ops *> g_sink_ops[LOG2_SINK_COUNT] = {};
std::atomic<const log2_record_ops *> g_record_ops{nullptr};
std::atomic<const log2_conf_ops *> g_conf_ops{nullptr};

bool is_global(const log2_ctx *ctx) { return ctx == nullptr || ctx == &g_ctx; }

/* Keeps the caller's errno across the call, whatever path returns. */
class ErrnoKeep {
 public:
  ErrnoKeep() : saved_(errno) {}
  ~ErrnoKeep() { errno = saved_; }
  int saved() const { return saved_; }

 private:
  int saved_;
};

/* Counts a user of the process-wide context in for as long as it runs. */
class GlobalUse {
 public:
  explicit GlobalUse(bool global) : global_(global)
  {
    if (global_) g_inflight.fetch_add(1);
    ok_ = !g_closed.load();
  }
  ~GlobalUse()
  {
    if (global_) g_inflight.fetch_sub(1);
  }
  bool ok() const { return ok_; }
  GlobalUse(const GlobalUse &) = delete;
  GlobalUse &operator=(const GlobalUse &) = delete;

 private:
  bool global_;
  bool ok_;
};

/* The context lock for the controls; a thread already inside the logger (an
 * output callback that steers it) holds it and must not take it again. */
class CtxLock {
 public:
  explicit CtxLock(log2_ctx *ctx) : ctx_(ctx)
  {
    const uint32_t me = os_thread_id();
    held_ = !(ctx_->count.load() != 0 && ctx_->owner.load() == me);
    if (held_) {
      mutex_lock(ctx_->lock);
      /* Marked as inside, so a sink that logs from here is dropped by the
       * re-entry guard instead of waiting on this lock for ever. */
      ctx_->count.fetch_add(1);
      ctx_->owner.store(me);
    }
  }
  ~CtxLock()
  {
    if (held_) {
      ctx_->owner.store(0);
      ctx_->count.fetch_sub(1);
      mutex_unlock(ctx_->lock);
    }
  }
  CtxLock(const CtxLock &) = delete;
  CtxLock &operator=(const CtxLock &) = delete;

 private:
  log2_ctx *ctx_;
  bool held_;
};

/* A bounded text that cuts what does not fit. */
class Text {
 public:
  Text(char *buf, size_t size) : p_(buf), cap_(size) { p_[0] = '\0'; }
  /* Carries on after len characters already in buf. */
  Text(char *buf, size_t size, size_t len) : p_(buf), cap_(size), len_(len) {}
  void add(const char *s, size_t n)
  {
    size_t room = cap_ - 1 - len_;
    if (n > room) n = room;
    memcpy(p_ + len_, s, n);
    len_ += n;
    p_[len_] = '\0';
  }
  void add(const char *s) { add(s, strlen(s)); }
  void addf(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
  {
    va_list ap;
    va_start(ap, fmt);
    int r = vsnprintf(p_ + len_, cap_ - len_, fmt, ap);
    va_end(ap);
    if (r > 0) len_ += static_cast<size_t>(r) < cap_ - 1 - len_ ? static_cast<size_t>(r) : cap_ - 1 - len_;
    p_[len_] = '\0';
  }
  /* A full line gives up its last character for the line feed. */
  void end_line()
  {
    if (len_ > 0 && p_[len_ - 1] == '\n') return;
    if (len_ < cap_ - 1)
      add("\n", 1);
    else
      p_[len_ - 1] = '\n';
  }
  char *data() const { return p_; }
  size_t len() const { return len_; }

 private:
  char *p_;
  size_t cap_;
  size_t len_ = 0;
};

/* Sink state of a context, created on first use from the installed kind. */
void *sink_get(log2_ctx *ctx, int kind)
{
  log2_ctx::Sink &s = ctx->sinks[kind];
  if (s.state == nullptr) {
    const log2_sink_ops *ops = g_sink_ops[kind].load();
    if (ops == nullptr || ops->create == nullptr) return nullptr;
    s.state = ops->create(ctx);
    if (s.state != nullptr) s.ops = ops;
  }
  return s.state;
}

void reset_fields(log2_ctx *ctx)
{
  ctx->count.store(0);
  ctx->owner.store(0);
  ctx->flags.store(LOG2_PF_DEFAULT);
  ctx->level.store(LOG2_DBG);
  ctx->level_locked = false;
  ctx->shell_out = true;
  ctx->shell_level = LOG2_DBG;
  ctx->file_out = false;
  ctx->syslog_out = false;
  ctx->normal_cb = nullptr;
  ctx->error_cb = nullptr;
  line_ring_init(&ctx->ring, ctx->recent, sizeof ctx->recent);
}

/* Lock, scratch text, recent lines and the level from "QN_LOG_LEVEL". */
bool ctx_setup(log2_ctx *ctx)
{
  reset_fields(ctx);
  ctx->lock = mutex_malloc();
  if (ctx->lock == nullptr) return false;
  ctx->scratch = str_buf_new();
  if (ctx->scratch == nullptr) {
    mutex_free(ctx->lock);
    ctx->lock = nullptr;
    return false;
  }
  const char *env = os_getenv("QN_LOG_LEVEL");
  if (env != nullptr && *env != '\0') {
    int level = log_str_2_level(env);
    if (level >= 0) {
      ctx->level.store(level);
      ctx->shell_level = level;
      ctx->level_locked = true;
    }
  }
  return true;
}

/* Closes the sinks and frees what the context holds, under its lock; the lock
 * itself goes last, once nobody can be waiting for it. */
void ctx_teardown(log2_ctx *ctx)
{
  mutex_lock(ctx->lock);
  static constexpr int kCloseOrder[] = {LOG2_SINK_BSV, LOG2_SINK_SYSLOG, LOG2_SINK_FILE};
  for (int kind : kCloseOrder) {
    log2_ctx::Sink &s = ctx->sinks[kind];
    if (s.state != nullptr && s.ops != nullptr && s.ops->destroy != nullptr) s.ops->destroy(s.state);
    s.state = nullptr;
    s.ops = nullptr;
  }
  str_buf_free(ctx->scratch);
  ctx->scratch = nullptr;
  reset_fields(ctx);
  mutex_t *lock = ctx->lock;
  ctx->lock = nullptr;
  mutex_unlock(lock);
  mutex_free(lock);
}

/* The process-wide context, created on first use. Null when it cannot be
 * created, and for a call made by the creating thread while it creates (the
 * allocator logging a failure, say): such a record is dropped like any other
 * record from inside the logger. */
log2_ctx *global_get(bool *reentered = nullptr)
{
  if (g_init.load(std::memory_order_acquire) == kInitReady) return &g_ctx;
  const uint32_t me = os_thread_id();
  for (;;) {
    int expected = kInitNone;
    if (g_init.compare_exchange_strong(expected, kInitBusy)) {
      if (g_closed.load()) {
        g_init.store(kInitNone);
        return nullptr;
      }
      g_creator.store(me);
      bool ok = ctx_setup(&g_ctx);
      g_creator.store(0);
      if (!ok) {
        g_init.store(kInitNone);
        return nullptr;
      }
      int none = 0;
      g_state.compare_exchange_strong(none, 1);
      g_init.store(kInitReady, std::memory_order_release);
      return &g_ctx;
    }
    if (expected == kInitReady) return &g_ctx;
    if (g_creator.load() == me) {
      if (reentered != nullptr) *reentered = true;
      return nullptr;
    }
    sched_yield();
  }
}

/* The text sinks of one line, in their fixed order; a crit record without
 * LOG2_F_NOEXIT ends the process after every sink has it. */
void log2_output(log2_ctx *ctx, uint32_t word, const char *tag, Text &line, const char *scratch, size_t scratch_len)
{
  char tagbuf[kTagSize];
  str_safecopy_trunc(tagbuf, sizeof tagbuf, tag);
  const int level = static_cast<int>(word & 0xff);
  char *L = line.data();
  const int llen = static_cast<int>(line.len());

  if (ctx->normal_cb != nullptr && ctx->error_cb != nullptr)
    (level < LOG2_NOTI ? ctx->error_cb : ctx->normal_cb)(level, tagbuf, L, llen);

  if (ctx->shell_out && level <= ctx->shell_level) {
    const char *colour = nullptr;
    if ((ctx->flags.load() & LOG2_PF_COLOUR) && level < static_cast<int>(sizeof kLevelColour / sizeof *kLevelColour))
      colour = kLevelColour[level];
    if (colour != nullptr) {
      /* One write per line: the colour goes into the room before the line
       * and the reset after it, then the line's end is put back. */
      size_t clen = strlen(colour);
      char *start = L - clen;
      memcpy(start, colour, clen);
      memcpy(L + llen, kColourReset, sizeof kColourReset);
      fwrite(start, 1, clen + static_cast<size_t>(llen) + sizeof kColourReset - 1, stderr);
      L[llen] = '\0';
    } else {
      fwrite(L, 1, static_cast<size_t>(llen), stderr);
    }
    fflush(stderr);
  }

  if (ctx->file_out) {
    log2_ctx::Sink &s = ctx->sinks[LOG2_SINK_FILE];
    if (s.state != nullptr && s.ops->write != nullptr)
      s.ops->write(s.state, word, tagbuf, scratch, static_cast<int>(scratch_len));
  }
  if (ctx->syslog_out) {
    log2_ctx::Sink &s = ctx->sinks[LOG2_SINK_SYSLOG];
    if (s.state != nullptr && s.ops->write != nullptr) s.ops->write(s.state, word, tagbuf, L, llen);
  }

  line_ring_add(&ctx->ring, L);

  if ((word & (0xff | LOG2_F_NOEXIT)) == LOG2_CRIT) exit(1);
}

/* A message formatted and cleaned, before the logger's lock is taken: the
 * masking of one thread's text never holds up another thread's record. */
struct Message {
  char text[kLineSize]; /* cleaned and cut to the line */
  size_t len = 0;
  std::string whole; /* the whole cleaned message when it is longer */
  int r = 0;         /* vsnprintf's result */
};

void format_message(Message *m, const char *fmt, va_list ap)
{
  va_list again;
  va_copy(again, ap);
  m->r = vsnprintf(m->text, sizeof m->text, fmt != nullptr ? fmt : "", ap);
  if (m->r < 0) str_safecopy_trunc(m->text, sizeof m->text, kFormatFailed);
  /* The log boundary: every secret the process holds and every secret a
   * message quotes from a request (a page token, a password) is masked, and
   * every control byte a peer's text may carry is escaped, here, before any
   * sink or record sees the text. */
  if (m->r >= static_cast<int>(sizeof m->text)) {
    /* A message longer than the line is cleaned whole and only then cut, so
     * no part of a secret that straddles the cut stays in the line. The log
     * file takes the whole message. */
    std::string whole(static_cast<size_t>(m->r) + 1, '\0');
    vsnprintf(whole.data(), whole.size(), fmt != nullptr ? fmt : "", again);
    m->whole = log_text_cleaned(std::string_view(whole.data(), static_cast<size_t>(m->r)));
    m->len = std::min(m->whole.size(), sizeof m->text - 1);
    memcpy(m->text, m->whole.data(), m->len);
    m->text[m->len] = '\0';
  } else {
    m->len = log_text_clean(m->text, m->r < 0 ? strlen(m->text) : static_cast<size_t>(m->r), sizeof m->text);
  }
  va_end(again);
}

/* Everything the log call does under the lock; returns the message length. */
int write_record(log2_ctx *ctx, uint32_t word, const char *tag, const char *file, int line, const char *func,
                 Message &m, int saved_errno, uint32_t me)
{
  const uint32_t flags = ctx->flags.load();
  char lbuf[kColourRoom + kLineSize + kResetRoom];
  Text L(lbuf + kColourRoom, kLineSize);

  if (flags & (LOG2_PF_TIME | LOG2_PF_TIME_MS)) {
    char tbuf[32];
    os_time_now_str((flags & LOG2_PF_TIME) ? OS_TIME_TIME : OS_TIME_TIME_MS, tbuf, sizeof tbuf);
    L.add(tbuf);
    L.add(" ", 1);
  }
  if (flags & LOG2_PF_TID) L.addf("[%u] ", me);
  if (flags & LOG2_PF_TID_NAME) {
    char name[256];
    L.addf("[%s] ", os_thread_name_get(name, sizeof name));
  }
  if ((flags & LOG2_PF_FILE) && file != nullptr) {
    const char *path = file;
    if (flags & LOG2_PF_FILE_BASE) {
      for (const char *p = file; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\') path = p + 1;
    }
    L.addf("[%s:%d] ", path, line);
  }

  /* The scratch text only feeds the log file; skip it while that is off. */
  str_buf *scratch = (ctx->file_out && ctx->sinks[LOG2_SINK_FILE].state != nullptr) ? ctx->scratch : nullptr;
  if (scratch != nullptr) str_buf_reset(scratch);

  if ((flags & LOG2_PF_FUNC) && func != nullptr) {
    L.addf("%s(): ", func);
    if (scratch != nullptr) {
      str_buf_add_str(scratch, func);
      str_buf_add_str(scratch, "(): ");
    }
  }

  char *mbuf = m.text;
  const size_t mlen = m.len;
  if (scratch != nullptr) {
    if (!m.whole.empty())
      str_buf_add(scratch, m.whole.data(), m.whole.size());
    else
      str_buf_add(scratch, mbuf, mlen);
  }
  Text msg(mbuf, sizeof m.text, mlen);
  L.add(mbuf, mlen);

  if (word & LOG2_F_ERRNO) {
    char etext[kErrnoSize];
    os_errno_str(saved_errno, etext, sizeof etext);
    L.add(etext);
    L.add("\n", 1);
    msg.add(etext);
    msg.add("\n", 1);
    if (scratch != nullptr) {
      str_buf_add_str(scratch, etext);
      str_buf_add_chr(scratch, '\n');
    }
  }

  if (const log2_record_ops *rec = g_record_ops.load(); rec != nullptr && rec->dispatch != nullptr)
    rec->dispatch(word, tag, file, line, func, msg.data());

  if (!(word & LOG2_F_BSV_ONLY)) {
    L.end_line();
    const char *stext = "";
    size_t slen = 0;
    if (scratch != nullptr) {
      str_buf_add_chr_unless_last(scratch, '\n');
      if (const char *data = str_buf_data(scratch); data != nullptr) {
        stext = data;
        slen = scratch->len;
      }
    }
    log2_output(ctx, word & 0xffff, tag, L, stext, slen);
  }
  return m.r < 0 ? -1 : m.r;
}

log2_ctx *ctx_new_private()
{
  void *mem = os_malloc0(sizeof(log2_ctx));
  if (mem == nullptr) return nullptr;
  auto *ctx = new (mem) log2_ctx();
  if (!ctx_setup(ctx)) {
    ctx->~log2_ctx();
    os_free(mem);
    return nullptr;
  }
  return ctx;
}

int global_exit()
{
  if (g_closed.exchange(true)) return 0;
  const uint32_t me = os_thread_id();
  while (g_init.load() == kInitBusy) {
    if (g_creator.load() == me) return 0;
    sched_yield();
  }
  /* Called from inside a log call on this thread (exit handlers of a crit
   * record): the context is in use below us and the process is ending. */
  if (g_ctx.count.load() != 0 && g_ctx.owner.load() == me) return 0;
  const uint64_t deadline = os_tick_ms() + kExitWaitMs;
  while (g_inflight.load() != 0) {
    if (os_tick_ms() > deadline) return 0;
    os_usleep(1000);
  }
  if (g_init.load() == kInitReady) ctx_teardown(&g_ctx);
  g_init.store(kInitNone);
  g_state.store(0);
  if (const log2_record_ops *rec = g_record_ops.load(); rec != nullptr && rec->exit != nullptr) rec->exit();
  os_thread_name_exit();
  return 0;
}

/* The context a control call works on: the process-wide one (created if
 * need be) for null, null once that is closed. */
log2_ctx *resolve(log2_ctx *ctx)
{
  if (!is_global(ctx)) return ctx;
  if (g_closed.load()) return nullptr;
  return global_get();
}

const char *arg_text(void *value) { return static_cast<const char *>(value); }

int open_sink(log2_ctx *ctx, int kind, void *value)
{
  void *sink = sink_get(ctx, kind);
  if (sink == nullptr) return VERR_NOT_SUPPORTED;
  if (value == nullptr || ctx->sinks[kind].ops->open == nullptr) return -1;
  return ctx->sinks[kind].ops->open(sink, arg_text(value));
}

int control_file_sink(log2_ctx *ctx, int code, void *value)
{
  void *sink = sink_get(ctx, LOG2_SINK_FILE);
  if (sink == nullptr) return VERR_NOT_SUPPORTED;
  const log2_sink_ops *ops = ctx->sinks[LOG2_SINK_FILE].ops;
  if (ops->control == nullptr) return VERR_NOT_SUPPORTED;
  return ops->control(sink, code, value);
}

int ioctl_locked(log2_ctx *ctx, int code, void *value, int size)
{
  const auto ival = static_cast<int32_t>(reinterpret_cast<intptr_t>(value));
  switch (code) {
    case LOG2_IOC_LEVEL:
      ctx->level.store(ival);
      return 0;
    case LOG2_IOC_FLAGS:
      ctx->flags.store(static_cast<uint32_t>(ival));
      return 0;
    case LOG2_IOC_LEVEL_NAME:
    case LOG2_IOC_SHELL_LEVEL_NAME: {
      int level = log_str_2_level(arg_text(value));
      if (level < 0) return -1;
      if (code == LOG2_IOC_LEVEL_NAME)
        ctx->level.store(level);
      else
        ctx->shell_level = level;
      return 0;
    }
    case LOG2_IOC_FLAGS_NAME:
      ctx->flags.store(log_flags_2_int(arg_text(value)));
      return 0;
    case LOG2_IOC_NORMAL_CB:
      ctx->normal_cb = reinterpret_cast<log2_out_fn>(value);
      return 0;
    case LOG2_IOC_ERROR_CB:
      ctx->error_cb = reinterpret_cast<log2_out_fn>(value);
      return 0;
    case LOG2_IOC_GET_LEVEL:
      if (value == nullptr || size < 4) return -1;
      *static_cast<int32_t *>(value) = ctx->level.load();
      return 0;
    case LOG2_IOC_FILE_OPEN:
      return open_sink(ctx, LOG2_SINK_FILE, value);
    case LOG2_IOC_FILE_DIR:
    case LOG2_IOC_FILE_SIZE:
    case LOG2_IOC_FILE_MAX_NUM:
    case LOG2_IOC_FILE_KEY:
      return control_file_sink(ctx, code, value);
    case LOG2_IOC_BSV_OPEN:
      return open_sink(ctx, LOG2_SINK_BSV, value);
    case LOG2_IOC_SYSLOG_OPEN:
      return open_sink(ctx, LOG2_SINK_SYSLOG, value);
    case LOG2_IOC_SHELL_OUT: {
      int prev = ctx->shell_out ? 1 : 0;
      ctx->shell_out = ival != 0;
      return prev;
    }
    case LOG2_IOC_FILE_OUT:
      if (sink_get(ctx, LOG2_SINK_FILE) == nullptr) return VERR_NOT_SUPPORTED;
      ctx->file_out = ival != 0;
      return 0;
    case LOG2_IOC_SYSLOG_OUT:
      if (sink_get(ctx, LOG2_SINK_SYSLOG) == nullptr) return VERR_NOT_SUPPORTED;
      ctx->syslog_out = ival != 0;
      return 0;
    case LOG2_IOC_REOPEN: {
      int ret = 0;
      for (log2_ctx::Sink &s : ctx->sinks) {
        if (s.state == nullptr || s.ops == nullptr || s.ops->control == nullptr) continue;
        const int r = s.ops->control(s.state, LOG2_SINK_REOPEN, nullptr);
        if (r < 0 && ret == 0) ret = r;
      }
      return ret;
    }
    default:
      fprintf(stderr, "Invalid command code=%d\n", code);
      fflush(stderr);
      return -1;
  }
}

}  // namespace

namespace log2i {

log2_ctx *ctx_for_init(int force)
{
  if (g_closed.load()) return nullptr;
  if (g_init.load() != kInitReady || g_state.load() == 1 || force) {
    log2_ctx *ctx = global_get();
    if (ctx != nullptr) g_state.store(2);
    return ctx;
  }
  return ctx_new_private();
}

bool ctx_level_locked(log2_ctx *ctx) { return ctx->level_locked; }

const log2_conf_ops *conf_ops() { return g_conf_ops.load(); }

int file_sink_control(log2_ctx *ctx, int code, void *value)
{
  GlobalUse use(is_global(ctx));
  if (!use.ok() && is_global(ctx)) return -1;
  ctx = resolve(ctx);
  if (ctx == nullptr) return -1;
  CtxLock lock(ctx);
  return control_file_sink(ctx, code, value);
}

}  // namespace log2i

extern "C" {

int log2_vprintf(log2_ctx *ctx, uint32_t word, const char *tag, const char *file, int line, const char *func,
                 const char *fmt, va_list ap)
{
  ErrnoKeep keep;
  if (g_closed.load()) return -1;
  const bool global = is_global(ctx);
  if (global) {
    bool reentered = false;
    ctx = global_get(&reentered);
    if (ctx == nullptr) return reentered ? 0 : -1;
  }
  if (static_cast<int32_t>(word & 0xff) > ctx->level.load(std::memory_order_relaxed)) return 0;

  GlobalUse use(global);
  if (!use.ok()) return -1;
  const uint32_t me = os_thread_id();
  if (ctx->count.load() != 0 && ctx->owner.load() == me) return 0;
  /* Formatted and cleaned before the lock: a thread masking a long text
   * does not hold up the others' records. */
  Message m;
  format_message(&m, fmt, ap);
  /* A mutex_t holder does not act on cancellation requests, so the sinks'
   * writes (cancellation points) cannot leave this lock held for good. */
  mutex_lock(ctx->lock);
  ctx->count.fetch_add(1);
  ctx->owner.store(me);
  if (tag == nullptr || *tag == '\0') tag = "tag";
  int ret = write_record(ctx, word, tag, file, line, func, m, keep.saved(), me);
  ctx->owner.store(0);
  ctx->count.fetch_sub(1);
  mutex_unlock(ctx->lock);
  return ret;
}

int log2_printf(log2_ctx *ctx, uint32_t word, const char *tag, const char *file, int line, const char *func,
                const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  int ret = log2_vprintf(ctx, word, tag, file, line, func, fmt, ap);
  va_end(ap);
  return ret;
}

int log2_ioctl(log2_ctx *ctx, int code, void *value, int size)
{
  GlobalUse use(is_global(ctx));
  if (!use.ok() && is_global(ctx)) return -1;
  ctx = resolve(ctx);
  if (ctx == nullptr) return -1;
  CtxLock lock(ctx);
  return ioctl_locked(ctx, code, value, size);
}

int log2_exit(log2_ctx *ctx)
{
  if (is_global(ctx)) return global_exit();
  if (ctx->count.load() != 0 && ctx->owner.load() == os_thread_id()) return -1;
  ctx_teardown(ctx);
  ctx->~log2_ctx();
  os_free(ctx);
  return 0;
}

int log2_set_level(log2_ctx *ctx, int level)
{
  GlobalUse use(is_global(ctx));
  if (!use.ok() && is_global(ctx)) return -1;
  ctx = resolve(ctx);
  if (ctx == nullptr) return -1;
  CtxLock lock(ctx);
  ctx->level.store(level);
  ctx->shell_level = level;
  return level;
}

int log2_set_level_name(log2_ctx *ctx, const char *keyword)
{
  int level = log_str_2_level(keyword);
  if (level < 0) return -1;
  return log2_set_level(ctx, level) == level ? 0 : -1;
}

const char *log2_get_level_name(log2_ctx *ctx)
{
  GlobalUse use(is_global(ctx));
  if (!use.ok() && is_global(ctx)) return "";
  ctx = resolve(ctx);
  if (ctx == nullptr) return "";
  return log_level_2_str(ctx->level.load());
}

const char *log2_last_log(log2_ctx *ctx)
{
  if (is_global(ctx)) {
    if (g_closed.load() || g_init.load(std::memory_order_acquire) != kInitReady) return "";
    return g_ctx.recent;
  }
  return ctx->recent;
}

int log2_get_conf(log2_ctx *ctx, log2_conf_t *out)
{
  if (out == nullptr) return -1;
  GlobalUse use(is_global(ctx));
  if (!use.ok() && is_global(ctx)) return -1;
  ctx = resolve(ctx);
  if (ctx == nullptr) return -1;
  CtxLock lock(ctx);
  out->level = ctx->level.load();
  out->flags = ctx->flags.load();
  out->shell_out = ctx->shell_out ? 1 : 0;
  out->file_out = ctx->file_out ? 1 : 0;
  out->syslog_out = ctx->syslog_out ? 1 : 0;
  out->file_name[0] = '\0';
  out->file_size = 0;
  out->syslog_url[0] = '\0';
  out->bsv_url[0] = '\0';
  struct Target {
    int kind;
    char *buf;
    size_t size;
    int32_t *cap;
  };
  int32_t unused = 0;
  const Target targets[] = {
      {LOG2_SINK_FILE, out->file_name, sizeof out->file_name, &out->file_size},
      {LOG2_SINK_SYSLOG, out->syslog_url, sizeof out->syslog_url, &unused},
      {LOG2_SINK_BSV, out->bsv_url, sizeof out->bsv_url, &unused},
  };
  for (const Target &t : targets) {
    const log2_ctx::Sink &s = ctx->sinks[t.kind];
    if (s.state != nullptr && s.ops->describe != nullptr) s.ops->describe(s.state, t.buf, t.size, t.cap);
  }
  return 0;
}

char *log2_dump_conf(log2_ctx *ctx)
{
  auto *conf = static_cast<log2_conf_t *>(os_malloc0(sizeof(log2_conf_t)));
  if (conf == nullptr) return nullptr;
  char *text = nullptr;
  if (log2_get_conf(ctx, conf) == 0) {
    str_buf *sb = str_buf_new();
    if (sb != nullptr) {
      char quoted[8192 + 2];
      str_buf_printf(sb, "log_level=%s\n", str_quote_single_if(log_level_2_str(conf->level), quoted, sizeof quoted));
      str_buf_printf(sb, "log_shell_enale_out=%d\n", conf->shell_out);
      str_buf_printf(sb, "log_file_enale_out=%d\n", conf->file_out);
      str_buf_printf(sb, "log_file_name=%s\n", str_quote_single_if(conf->file_name, quoted, sizeof quoted));
      str_buf_printf(sb, "log_file_max_size=%d\n", conf->file_size);
      str_buf_printf(sb, "log_syslog_enale_out=%d\n", conf->syslog_out);
      str_buf_printf(sb, "log_syslog_url=%s\n", str_quote_single_if(conf->syslog_url, quoted, sizeof quoted));
      str_buf_printf(sb, "log_bsvlog_url=%s\n", str_quote_single_if(conf->bsv_url, quoted, sizeof quoted));
      text = str_buf_detach(sb);
    }
  }
  os_free(conf);
  return text;
}

void log2_set_sink_ops(int kind, const log2_sink_ops *ops)
{
  if (kind >= 0 && kind < LOG2_SINK_COUNT) g_sink_ops[kind].store(ops);
}

uint32_t log2_ctx_flags(const log2_ctx *ctx) { return ctx != nullptr ? ctx->flags.load() : g_ctx.flags.load(); }

void log2_set_record_ops(const log2_record_ops *ops) { g_record_ops.store(ops); }

void log2_record_set_udp_sink(log2_record_cb cb, void *sink)
{
  if (const log2_record_ops *rec = g_record_ops.load(); rec != nullptr && rec->set_udp_sink != nullptr)
    rec->set_udp_sink(cb, sink);
}

void log2_record_set_file_sink(log2_record_cb cb, void *sink)
{
  if (const log2_record_ops *rec = g_record_ops.load(); rec != nullptr && rec->set_file_sink != nullptr)
    rec->set_file_sink(cb, sink);
}

void log2_record_set_udps(int on)
{
  if (const log2_record_ops *rec = g_record_ops.load(); rec != nullptr && rec->set_udps != nullptr) rec->set_udps(on);
}

void log2_set_conf_ops(const log2_conf_ops *ops) { g_conf_ops.store(ops); }

}  // extern "C"

namespace {

/* The platform library logs through this table. Installed by a constructor
 * that runs before the ordinary ones, so the platform's own start-up records
 * reach the logger in every program that links it. */
constexpr pal_log_ops kPalLogOps = {
    log2_vprintf, log2_ioctl, log2_init, log2_exit, log2_set_level_name, log2_last_log,
};

__attribute__((constructor(101))) void install_pal_log() { pal_log_set(&kPalLogOps); }

}  // namespace
