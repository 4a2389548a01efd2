/* The NBD wire format as this server speaks it: magics, options, reply
 * types, commands, flags and error numbers, and the big-endian codecs.
 * Every integer on the wire is big-endian. */
#pragma once
#include <stdint.h>

namespace nbd {

constexpr uint64_t NBD_INIT_MAGIC = 0x4e42444d41474943ULL; /* "NBDMAGIC" */
constexpr uint64_t NBD_OPTS_MAGIC = 0x49484156454F5054ULL; /* "IHAVEOPT" */
constexpr uint64_t NBD_REP_MAGIC = 0x0003e889045565a9ULL;
constexpr uint32_t NBD_REQUEST_MAGIC = 0x25609513u;
constexpr uint32_t NBD_REPLY_MAGIC = 0x67446698u;

/* Handshake flags (server) and client flags. */
constexpr uint16_t NBD_FLAG_FIXED_NEWSTYLE = 0x1;
constexpr uint16_t NBD_FLAG_NO_ZEROES = 0x2;
constexpr uint32_t NBD_FLAG_C_FIXED_NEWSTYLE = 0x1;
constexpr uint32_t NBD_FLAG_C_NO_ZEROES = 0x2;
constexpr uint32_t NBD_CLIENT_FLAGS_KNOWN = NBD_FLAG_C_FIXED_NEWSTYLE | NBD_FLAG_C_NO_ZEROES;

/* Options. */
enum : uint32_t {
  NBD_OPT_EXPORT_NAME = 1,
  NBD_OPT_ABORT = 2,
  NBD_OPT_LIST = 3,
  NBD_OPT_STARTTLS = 5,
  NBD_OPT_INFO = 6,
  NBD_OPT_GO = 7,
};

/* Option reply types. */
enum : uint32_t {
  NBD_REP_ACK = 1,
  NBD_REP_SERVER = 2,
  NBD_REP_INFO = 3,
  NBD_REP_ERR_UNSUP = 0x80000001u,
  NBD_REP_ERR_POLICY = 0x80000002u,
  NBD_REP_ERR_INVALID = 0x80000003u,
  NBD_REP_ERR_PLATFORM = 0x80000004u,
  NBD_REP_ERR_UNKNOWN = 0x80000006u,
};

constexpr uint16_t NBD_INFO_EXPORT = 0;
constexpr uint16_t NBD_INFO_BLOCK_SIZE = 3;
/* The preferred block size a constrained export announces. */
constexpr uint32_t NBD_PREFERRED_BLOCK = 4096;

/* Transmission flags. */
enum : uint16_t {
  NBD_FLAG_HAS_FLAGS = 0x1,
  NBD_FLAG_READ_ONLY = 0x2,
  NBD_FLAG_SEND_FLUSH = 0x4,
  NBD_FLAG_SEND_FUA = 0x8,
  NBD_FLAG_SEND_TRIM = 0x20,
  NBD_FLAG_SEND_WRITE_ZEROES = 0x40,
  NBD_FLAG_CAN_MULTI_CONN = 0x100,
};
/* What an export offers: a read-write export takes every change and its
 * flush (0x006D); a read-only one answers reads only, and many connections
 * to it see the same data (0x0143). */
constexpr uint16_t NBD_EXPORT_FLAGS_RW =
    NBD_FLAG_HAS_FLAGS | NBD_FLAG_SEND_FLUSH | NBD_FLAG_SEND_FUA | NBD_FLAG_SEND_TRIM | NBD_FLAG_SEND_WRITE_ZEROES;
constexpr uint16_t NBD_EXPORT_FLAGS_RO =
    NBD_FLAG_HAS_FLAGS | NBD_FLAG_READ_ONLY | NBD_FLAG_SEND_WRITE_ZEROES | NBD_FLAG_CAN_MULTI_CONN;
static_assert(NBD_EXPORT_FLAGS_RW == 0x006D && NBD_EXPORT_FLAGS_RO == 0x0143, "the flag words clients see");

/* Commands and command flags. */
enum : uint16_t {
  NBD_CMD_READ = 0,
  NBD_CMD_WRITE = 1,
  NBD_CMD_DISC = 2,
  NBD_CMD_FLUSH = 3,
  NBD_CMD_TRIM = 4,
  NBD_CMD_WRITE_ZEROES = 6,
};
enum : uint16_t {
  NBD_CMD_FLAG_FUA = 0x1,
  NBD_CMD_FLAG_NO_HOLE = 0x2,
};

/* Error numbers of simple replies (fixed by the protocol, not the host's errno). */
enum : uint32_t {
  NBD_EPERM = 1,
  NBD_EIO = 5,
  NBD_ENOMEM = 12,
  NBD_EINVAL = 22,
  NBD_ENOSPC = 28,
};

constexpr uint32_t NBD_GREETING_LEN = 18;
constexpr uint32_t NBD_OPT_REPLY_HDR_LEN = 20;
constexpr uint32_t NBD_REQUEST_LEN = 28;
constexpr uint32_t NBD_REPLY_LEN = 16;
constexpr uint32_t NBD_EXPORT_INFO_LEN = 10; /* u64 size, u16 flags */
constexpr uint32_t NBD_BLOCK_SIZE_INFO_LEN = 12; /* u32 minimum, preferred, maximum */
constexpr uint32_t NBD_EXPORT_PAD_LEN = 124;

inline void put_be16(uint8_t *p, uint16_t v)
{
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void put_be32(uint8_t *p, uint32_t v)
{
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
inline void put_be64(uint8_t *p, uint64_t v)
{
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
inline uint16_t get_be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t get_be32(const uint8_t *p)
{
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
inline uint64_t get_be64(const uint8_t *p) { return static_cast<uint64_t>(get_be32(p)) << 32 | get_be32(p + 4); }

}  // namespace nbd
