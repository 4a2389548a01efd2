/* Block codec table: a constant list of compressors ("none", "lz4") and a
 * caller-embedded context that selects one by name or id and keeps its
 * state (one LZ4 stream state for the context's whole life). */
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zcomp_codec {
  const char *name;
  uint32_t id;
  void *(*create)(void *param);
  void (*free)(void *state);
  int32_t (*pack)(void *state, const void *src, int32_t src_len, void *dst, int32_t dst_cap);
  int32_t (*unpack)(void *state, const void *src, int32_t src_len, void *dst, int32_t dst_cap);
} zcomp_codec;

typedef struct zcomp_inst zcomp_inst;

/* Embedded in its owner; starts zeroed (no instance). */
typedef struct zcomp_ctx {
  zcomp_inst *inst;
  uint32_t id;   /* input of an open by id; output of every successful open */
  char name[16]; /* when not empty, the open selects by name (case matters) */
  void *param;   /* handed to the codec's create */
} zcomp_ctx;

/* 0, or -1 for an unknown name/id or a state that cannot be made. */
int zcomp_open_ex(zcomp_ctx *ctx);
int zcomp_close(zcomp_ctx *ctx);
/* Packed length; 0 when it does not fit (for every codec, "none" included);
 * -1 without an instance. */
int32_t zcomp_pack(zcomp_ctx *ctx, const void *src, int32_t src_len, void *dst, int32_t dst_cap);
/* Plain length; negative for damaged input, output that does not fit
 * dst_cap, or without an instance. */
int32_t zcomp_unpack(zcomp_ctx *ctx, const void *src, int32_t src_len, void *dst, int32_t dst_cap);
/* Largest packed size of len bytes: len + len/255 + 16, 0 above 0x7E000000. */
int32_t zcomp_bound(int32_t len);
int zcomp_lib_init(void);

#ifdef __cplusplus
}
#endif
