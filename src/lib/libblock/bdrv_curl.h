/* The "curl" driver: a remote image file reached by an http, https, ftp or
 * ftps URL (scp and sftp are handed to libcurl as well), served read-only;
 * every read is one ranged transfer. */
#pragma once
#include "libblock/bd.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The driver's table. libcurl's global start happens on the first open. */
const bdrv_ops *bdrv_curl_drv(void);

#ifdef __cplusplus
}
#endif
