/* Private to the record layer: the channel record and what the dispatcher
 * needs from the registry. */
#pragma once
#include <stdint.h>

#include "libbsv/bsv.h"
#include "libpal/memory/rbuf.h"

struct bsv_chan {
  rbuf *ring;
  bsv_value_ctx *value; /* made for the filter when one is set */
  qexpr_filter *filter; /* none */
  int32_t state;        /* 1 open */
  bsv_reg *kind;
  uint32_t slot;
};

namespace bsvi {

bsv_reg *log_kind();
bool log_has_readers();
/* Appends a record to every open channel of kind whose filter keeps it. */
void write_channels(bsv_reg *kind, const void *rec, int len);
bool have_udp();
int call_udp(uint32_t word, const void *bytes, int len);
int call_file(uint32_t word, const void *bytes, int len);

}  // namespace bsvi
