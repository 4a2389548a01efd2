/* Path texts in caller buffers: tests, in-place cuts and cleaning, joining,
 * normalisation and resolution to an absolute path. "/" and the backslash are
 * both separators on input; output uses "/". */
#pragma once
#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Most components a normalised path may hold. */
#define PATH_MAX_COMPONENTS 255

/* Tests; the text is not changed. */
bool path_is_absolute(const char *path); /* rooted, drive-lettered, or holding a scheme */
bool path_is_relative(const char *path);
bool path_has_tail_sep(const char *path);
bool path_same_dir(const char *a, const char *b);

/* In-place edits; each returns its path (path_basename a pointer into it). */
char *path_dirname(char *path);        /* "a/b/c" -> "a/b/"; no separator -> "" */
char *path_basename(const char *path); /* just after the last separator */
char *path_cut_last(char *path);       /* "a/b/c" -> "a/b" */
char *path_strip_ext(char *path);      /* last "." of the last component on */
char *path_strip_tail_sep(char *path);
char *path_unify_sep(char *path, char sep);
char *path_unify_slash(char *path);
char *path_clean(char *path);
/* "C:/x" and "/C:/x" both become "/C_/x"; size is the buffer's. */
char *path_fix_drive(char *path, size_t size);

/* Building: 0, or -1 with path/out left empty (strict overflow). */
int path_append(char *path, size_t size, const char *component);
int path_join(char *out, size_t size, const char *base, const char *component);

/* "." and ".." resolved, repeated "/" folded: out, or NULL when the result
 * does not fit size or holds more than PATH_MAX_COMPONENTS components. */
char *path_normalize_imp(char *out, size_t size, const char *path);
/* Absolute normalised path of path ("~" is HOME; a relative path is taken
 * against base, or the working directory when base is NULL) into out. Mode 0
 * keeps a drive prefix, mode 1 rewrites it as path_fix_drive does. Returns
 * out, or NULL with out empty when the result cannot be formed. */
char *path_resolve_mode(int mode, const char *path, const char *base, char *out, size_t size);
char *path_resolve(const char *path, const char *base, char *out, size_t size);

#ifdef __cplusplus
}
#endif
