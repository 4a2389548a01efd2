/* Reentrant short-option parser with the POSIX/GNU getopt rules (argument
 * permutation, "--", '+' and '-' ordering prefixes, ':' and "::" arguments),
 * every bit of state in a record the caller owns, so each shell session
 * parses its commands independently of the others and of the C library. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum {
  GETOPT_REQUIRE_ORDER = 0,   /* the first non-option ends the options */
  GETOPT_PERMUTE = 1,         /* non-options are moved behind the options */
  GETOPT_RETURN_IN_ORDER = 2, /* non-options are returned as option 1 */
};

typedef struct getopt_data {
  char *optarg;                /* argument of the last option, or the non-option returned as 1 */
  int optind;                  /* index of the next argument */
  int opterr;                  /* print error messages on standard error */
  int optopt;                  /* the option character of the last error */
  char *cluster_rest;          /* rest of the option cluster being scanned */
  const char *posixly_correct; /* "POSIXLY_CORRECT" as read at the start of the parse */
  int skipped_start;           /* the block of non-options skipped so far */
  int skipped_end;
  int initialized;
  int order_mode; /* GETOPT_* */
} getopt_data;

/* Zeroes the record: optind 1, opterr 1, optopt '?'. */
void getopt_data_init(getopt_data *d);

/* The next option character; -1 when the options are done (optind is then
 * the first non-option); '?' for an unknown option or a missing argument
 * (':' for the latter when optstring begins with ':'); 1 for a non-option
 * in return-in-order mode. Setting optind to 0 starts a new parse. */
int getopt_r(getopt_data *d, int argc, char **argv, const char *optstring);

#ifdef __cplusplus
}
#endif
