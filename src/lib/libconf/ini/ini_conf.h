/* The ini backend's operations table (type id 0) for the configuration front
 * end: files named "*.ini", "*.qni", "*.inf", "*.cfg" or "*.dat", and ini text. */
#pragma once
#include "libconf/conf.h"
#include "libconf/ini/dictionary.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const conf_ops ini_conf_ops;

/* Backend handle: the canonical path (null for text) and the dictionary. */
typedef struct ini_conf {
  char *path;
  ini_dictionary *dict;
} ini_conf;

#ifdef __cplusplus
}
#endif
