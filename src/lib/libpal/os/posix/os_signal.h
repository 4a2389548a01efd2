/* The one process-wide handler of the stop signals and the processor faults:
 * the application's hook decides first; exit signals end the process with
 * 253, faults with 254 after their last log records. Also the core-dump limit
 * and the pruning of old core files in the dump directory. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* The application's signal hook: 0 means it handled the signal. */
typedef int (*os_sig_hook_fn)(int signo);

/* What the handler reads from the application record: the hook, the started
 * flag (exit signals are ignored until it is set) and the version text named
 * in the fault records (kept by pointer: it must outlive the process). */
void os_panic_set_hook(os_sig_hook_fn hook);
void os_panic_set_started(int started);
void os_panic_set_version(const char *version);

/* Installs app_sig_handler for TERM, QUIT, INT, SEGV, BUS, ILL, FPE, ABRT and
 * USR1. 0. */
int os_panic_init(void);
/* Async-signal-safe: it logs nothing itself; an exit signal it ends the
 * process for and a signal nobody takes leave a note on standard error. */
void app_sig_handler(int signo);
/* The fault path: three crit records, then the process ends with 254 (within
 * a few seconds even when the logger cannot be reached). */
[[noreturn]] void sig_panic_handler(int signo);
/* 1 for INT, QUIT and TERM. */
int os_sig_is_exit(int signo);

/* Core-file size limit to unlimited (soft and hard): 0, or -1 logged. */
int os_panic_init_core_dump(void);
/* Root only (-1 otherwise, nothing changed): with a non-empty directory, the
 * core limit as above and at most 10 "*.core" files kept in it, the names that
 * sort first removed. 0. */
int os_painc_set_dump_dir(const char *dir, const char *app_name);

/* The current call stack as text; this platform gives none: null. */
const char *os_stack_text(void);

#ifdef __cplusplus
}
#endif
