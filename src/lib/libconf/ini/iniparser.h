/* The ini reader and writer: ini files and ini text into a dictionary that
 * keeps comment and blank lines with the entry that follows them, and the
 * dictionary back into text and, by a safe replace, into its file. */
#pragma once
#include <stdint.h>

#include "libconf/ini/dictionary.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest line (after joining continuation lines), line end not counted. */
enum { INIPARSER_LINE_MAX = 1023 };

/* Both loads read past a line that is no section header, key line, comment
 * or blank (it is left out), a key read again in its section (the later
 * value stands) and a key before the first header (it is kept), and note
 * each in the dictionary's faults (ini_line_fault). */

/* A file; a "*.dat" name is read whole and rewritten by the content
 * transform first (no transform installed: no load). Null on failure. */
ini_dictionary *iniparser_load(const char *path);
/* Ini text; null on failure. */
ini_dictionary *iniparser_load_str(const char *text);

/* The whole dictionary as ini text; a new text freed with os_free, or null. */
char *iniparser_dump(const ini_dictionary *d);
/* Writes a byte-order mark and the dump to a new file beside path and
 * renames it over path, keeping path's permission bits; 0 or -1. */
int iniparser_save(const ini_dictionary *d, const char *path);

/* Rewrites a "*.dat" file's bytes in place before they are parsed; the last
 * byte is then set to NUL. Null removes it. */
typedef void (*iniparser_dat_fn)(char *buf, uint64_t len);
void iniparser_set_dat_transform(iniparser_dat_fn fn);

#ifdef __cplusplus
}
#endif
