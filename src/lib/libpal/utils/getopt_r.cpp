/* Reentrant short-option parser: the GNU getopt rules for short options,
 * with the skipped non-options kept as one block that is rotated behind the
 * options found, so the caller sees options first and operands last. */
#include "libpal/utils/getopt_r.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "libpal/env/pl_assert.h"

namespace {

/* A lone "-" is an operand, as is anything not starting with '-'. */
bool is_nonoption(const char *arg) { return arg[0] != '-' || arg[1] == '\0'; }

/* Moves the skipped non-options [skipped_start, skipped_end) behind the
 * options found after them [skipped_end, optind), keeping both orders. */
void move_skipped_behind(getopt_data *d, char **argv)
{
  std::rotate(argv + d->skipped_start, argv + d->skipped_end, argv + d->optind);
  d->skipped_start += d->optind - d->skipped_end;
  d->skipped_end = d->optind;
}

const char *start_parse(getopt_data *d, const char *optstring)
{
  if (d->optind <= 0) d->optind = 1;
  d->cluster_rest = nullptr;
  d->skipped_start = d->skipped_end = d->optind;
  d->posixly_correct = getenv("POSIXLY_CORRECT");
  if (optstring[0] == '-') {
    d->order_mode = GETOPT_RETURN_IN_ORDER;
    optstring++;
  } else if (optstring[0] == '+') {
    d->order_mode = GETOPT_REQUIRE_ORDER;
    optstring++;
  } else {
    d->order_mode = d->posixly_correct != nullptr ? GETOPT_REQUIRE_ORDER : GETOPT_PERMUTE;
  }
  d->initialized = 1;
  return optstring;
}

/* Finds the next option argument. Returns 0 when argv[optind] starts a
 * cluster, else the value getopt_r returns (-1 or 1). */
int next_argument(getopt_data *d, int argc, char **argv)
{
  /* The caller may have moved optind back (or past the end). */
  if (d->optind > argc) d->optind = argc;
  if (d->skipped_end > d->optind) d->skipped_end = d->optind;
  if (d->skipped_start > d->optind) d->skipped_start = d->optind;

  if (d->order_mode == GETOPT_PERMUTE) {
    if (d->skipped_start != d->skipped_end && d->skipped_end != d->optind)
      move_skipped_behind(d, argv);
    else if (d->skipped_end != d->optind)
      d->skipped_start = d->optind;
    while (d->optind < argc && is_nonoption(argv[d->optind])) d->optind++;
    d->skipped_end = d->optind;
  }

  /* "--" ends the options; it goes before the skipped operands like an option. */
  if (d->optind != argc && strcmp(argv[d->optind], "--") == 0) {
    d->optind++;
    if (d->skipped_start != d->skipped_end && d->skipped_end != d->optind)
      move_skipped_behind(d, argv);
    else if (d->skipped_start == d->skipped_end)
      d->skipped_start = d->optind;
    d->skipped_end = argc;
    d->optind = argc;
  }

  if (d->optind == argc) {
    /* Point at the operands skipped and moved to the end. */
    if (d->skipped_start != d->skipped_end) d->optind = d->skipped_start;
    return -1;
  }

  if (is_nonoption(argv[d->optind])) {
    if (d->order_mode == GETOPT_REQUIRE_ORDER) return -1;
    d->optarg = argv[d->optind++];
    return 1;
  }
  d->cluster_rest = argv[d->optind] + 1;
  return 0;
}

}  // namespace

extern "C" {

void getopt_data_init(getopt_data *d)
{
  PL_ASSERT(d!=NULL);
  memset(d, 0, sizeof *d);
  d->optind = 1;
  d->opterr = 1;
  d->optopt = '?';
}

int getopt_r(getopt_data *d, int argc, char **argv, const char *optstring)
{
  PL_CHK_ASSERT(d!=NULL && optstring!=NULL, -1);
  if (argc < 1 || argv == nullptr) return -1;
  d->optarg = nullptr;

  if (d->optind <= 0 || !d->initialized)
    optstring = start_parse(d, optstring);
  else if (optstring[0] == '-' || optstring[0] == '+')
    optstring++;
  const bool colon_mode = optstring[0] == ':';
  const bool print_errors = d->opterr != 0 && !colon_mode;

  if (d->cluster_rest == nullptr || *d->cluster_rest == '\0') {
    int rc = next_argument(d, argc, argv);
    if (rc != 0) return rc;
  }

  char c = *d->cluster_rest++;
  const char *spec = strchr(optstring, c);
  /* optind moves on when the last character of the cluster is taken. */
  if (*d->cluster_rest == '\0') d->optind++;

  if (spec == nullptr || c == ':') {
    if (print_errors)
      fprintf(stderr, d->posixly_correct != nullptr ? "%s: illegal option -- %c\n" : "%s: invalid option -- %c\n",
              argv[0], c);
    d->optopt = c;
    return '?';
  }
  if (spec[1] != ':') return c;

  if (spec[2] == ':') {
    /* Optional argument: only the rest of the cluster. */
    if (*d->cluster_rest != '\0') {
      d->optarg = d->cluster_rest;
      d->optind++;
    }
  } else if (*d->cluster_rest != '\0') {
    d->optarg = d->cluster_rest;
    d->optind++;
  } else if (d->optind == argc) {
    if (print_errors) fprintf(stderr, "%s: option requires an argument -- %c\n", argv[0], c);
    d->optopt = c;
    c = colon_mode ? ':' : '?';
  } else {
    d->optarg = argv[d->optind++];
  }
  d->cluster_rest = nullptr;
  return c;
}

}  // extern "C"
