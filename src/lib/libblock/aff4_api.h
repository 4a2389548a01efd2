/* The six entry points of an AFF4 library as the "aff4" block driver calls
 * them. The library is not part of qnbd: it is loaded at run time and these
 * names are resolved in it; any library exporting them with these signatures
 * will do. Plain C, so a library written in C can include it too. */
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A version text; logged once after loading. */
const char *AFF4_version(void);
/* Called once, before any other call but AFF4_version. */
void AFF4_init(void);
/* A handle of 0 or more for the image at path; negative with errno set. */
int AFF4_open(const char *path);
/* Releases the handle; the result is not looked at. */
int AFF4_close(int handle);
/* The image's size in bytes. */
uint64_t AFF4_object_size(int handle);
/* Up to length bytes at offset into buf: the count read, negative with errno set. */
int AFF4_read(int handle, uint64_t offset, void *buf, uint32_t length);

#ifdef __cplusplus
}
#endif
