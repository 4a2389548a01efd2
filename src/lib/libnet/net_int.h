/* Private to the network transports: the calls the transport files share
 * (the TLS seam's close, error recording helpers). */
#pragma once
#include <errno.h>

#include "libnet/net_ctx.h"

/* Closes a TLS session through the installed TLS client; nothing without one. */
void net_tls_session_close(void *session);

/* Records the system error eno in errp: its verr code and its text. */
void net_errp_set_sys(errp_t *errp, int eno);
