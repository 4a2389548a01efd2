/* Dynamic libraries: open a shared library and resolve its entry points.
 * The image drivers load optional libraries this way on first use. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Lazy binding; null on failure (dlerror tells why). */
void *os_dlopen(const char *name);
/* Address of a symbol, or null. */
void *os_dlsym(void *h, const char *name);
/* os_dlopen with its steps logged; a bare file name that the loader's search
 * does not find is also looked for beside the executable. */
void *os_dlopen2(const char *name);

#ifdef __cplusplus
}
#endif
