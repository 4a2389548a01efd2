/* Private to the network module: handle <-> descriptor and the sockaddr
 * helpers that need the length the system reported. */
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "libpal/network/os_ipaddr.h"

/* A socket handle is the descriptor plus one (os_handle_fd, os_handle_of_fd). */
#include "libpal/os/os_handle.h"

/* os_sockaddr_save with the record length the system gave (0: unknown), so
 * that an abstract unix name is read no further than the record. */
int os_sockaddr_save_len(os_ipaddr *a, const struct sockaddr *sa, socklen_t len);
/* Record length of a unix name of n characters: exact for an abstract name. */
socklen_t os_sockaddr_unix_len(size_t n, bool abstract);
