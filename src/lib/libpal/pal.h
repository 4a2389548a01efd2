/* The platform library's everyday calls: errors, allocation, checks,
 * bounded strings and the log call. */
#pragma once
#include "libpal/comm/verr.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/os_sync.h"
#include "libpal/env/pl_assert.h"
#include "libpal/string/str_safe.h"
#include "libpal/env/pal_log.h"
