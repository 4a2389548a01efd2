/* Where the logger's outer parts plug in: the log file, syslog and network
 * record sinks, the record dispatcher (typed records and reader channels) and
 * the configuration reader of the "log" ini section. Each installs its table
 * once at start; until then the logger works without it and the command codes
 * that need it answer -37 (not supported). */
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "liblog/log2.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Text and network sinks a context owns, one state record each. */
enum {
  LOG2_SINK_FILE = 0,   /* log file: codes 20 to 24, "file_mode", text lines without prefix */
  LOG2_SINK_SYSLOG = 1, /* syslog client: code 31, whole text lines */
  LOG2_SINK_BSV = 2,    /* network record sink: code 30; records reach it through the dispatcher */
  LOG2_SINK_COUNT = 3,
};

/* Control code of the file sink beside 21 to 24: value is "a" or "w". */
enum { LOG2_SINK_SET_MODE = 100 };
/* Control code every sink with a control entry gets from LOG2_IOC_REOPEN (value
 * null), in the child right after a fork such as the daemon start: the
 * descriptors the sink held may be closed and their numbers reused, and its
 * threads are gone. It forgets them without closing them, opens its target
 * again and restarts its thread; 0 or negative. */
enum { LOG2_SINK_REOPEN = 101 };

/* One sink kind. Every entry runs under the owning context's lock; a sink
 * must not take that lock, and a record it logs on the same thread is dropped. */
typedef struct log2_sink_ops {
  /* New state with the sink's defaults, for one context; null on failure. */
  void *(*create)(log2_ctx *owner);
  /* Close whatever is open and free the state. */
  void (*destroy)(void *sink);
  /* Open the file name or URL target: 0, or negative. */
  int (*open)(void *sink, const char *target);
  /* One line: level word cut to 16 bits, tag, text and its length. Null for
   * sinks that take no text lines. */
  int (*write)(void *sink, uint32_t word, const char *tag, const char *text, int len);
  /* File sink controls (LOG2_IOC_FILE_DIR..LOG2_IOC_FILE_KEY, LOG2_SINK_SET_MODE)
   * with the value as log2_ioctl got it; null when the sink takes none. */
  int (*control)(void *sink, int code, void *value);
  /* The open file or URL into target (size bytes) and, for the file sink, the
   * size cap. */
  void (*describe)(const void *sink, char *target, size_t size, int32_t *size_cap);
} log2_sink_ops;

/* Installs (or, with null, removes) a sink kind. Contexts create their state
 * on first use, so a kind installed after the first log call still serves. */
void log2_set_sink_ops(int kind, const log2_sink_ops *ops);

/* Prefix flags of a context, for sinks that reformat the line (syslog). */
uint32_t log2_ctx_flags(const log2_ctx *ctx);

/* A record callback of the record layer: (level word, bytes, length, sink).
 * The network record sink gets sealed datagrams, the pcap file sink records. */
typedef int (*log2_record_cb)(uint32_t word, const void *bytes, int length, void *sink);

/* Record sinks of one log record (pcap file, reader channels, network record
 * sink). dispatch runs under the logger's lock with the message and its errno
 * text; exit closes every channel when the process-wide logger closes. The
 * sinks install their callbacks through the set_* entries: one network and
 * one file callback per process; a null callback removes the one installed
 * for that sink (any sink's when sink is null). */
typedef struct log2_record_ops {
  void (*dispatch)(uint32_t word, const char *tag, const char *file, int line, const char *func, const char *msg);
  void (*exit)(void);
  void (*set_udp_sink)(log2_record_cb cb, void *sink);
  void (*set_file_sink)(log2_record_cb cb, void *sink);
  void (*set_udps)(int on);
} log2_record_ops;

void log2_set_record_ops(const log2_record_ops *ops);
/* The entries above through the installed table; nothing without one. */
void log2_record_set_udp_sink(log2_record_cb cb, void *sink);
void log2_record_set_file_sink(log2_record_cb cb, void *sink);
void log2_record_set_udps(int on);

/* Reader of the "log" ini section: a handle over a file or over ini text,
 * lookups by section and key with a default, and its release. */
typedef struct log2_conf_ops {
  void *(*load_file)(const char *path);
  void *(*load_str)(const char *text);
  const char *(*get)(void *handle, const char *section, const char *key, const char *def);
  void (*release)(void *handle);
} log2_conf_ops;

void log2_set_conf_ops(const log2_conf_ops *ops);

#ifdef __cplusplus
}
#endif
