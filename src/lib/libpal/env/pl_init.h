/* Start and stop of the platform library: resource limits, random seeds, the
 * signal and fault handlers, SIGPIPE, the standard files, the virtual-file
 * layer and the system facts of the application record. Each runs once. */
#pragma once
#include "libpal/env/os_sync.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The first call starts the library and returns 0; later calls return 0 at
 * once, so any library that needs the platform may call it. */
int pl_init(void);
/* The first call stops the library; later calls do nothing. */
void pl_exit(void);

/* The library's global mutex; null before pl_init and after pl_exit. */
mutex_t *pl_global_mutex(void);

#ifdef __cplusplus
}
#endif
