/* The record pipe of the consoles: only the log record kind is registered
 * (so readers such as the web console's live log find it); no record pipe
 * server runs. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Registers the "log" record kind; -1, as no pipe server is started. */
int debug_bsv_pipe_srv_init(const char *app_name);
/* Nothing to stop: 0. */
int debug_bsv_pipe_srv_exit(void);

#ifdef __cplusplus
}
#endif
