/* Payload encoding of the qnsd protocol: builders over the session's request
 * buffer and the in-place reply parse. Every read of a reply attribute is
 * bounded by the bytes the walk has left, so a hostile length can only make
 * the parse fail, never read outside the reply. */
#include "libqnsd/sd_blob.h"

#include <arpa/inet.h>
#include <string.h>

#include "libpal/env/os_malloc.h"
#include "liblog/log2.h"

namespace {

constexpr const char *kTag = "sdcli";

// Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
inline uint32_t round4(uint32_t n) { return (n + 3u) & ~3u; }
inline uint32_t load_be32(const void *p)
{
  // memcpy rather than a cast, so the address need not be aligned. Numbers in the payload are
  // big-endian.
  uint32_t v;
  memcpy(&v, p, 4);
  return ntohl(v);
}
inline void store_be32(void *p, uint32_t v)
{
  v = htonl(v);
  memcpy(p, &v, 4);
}
inline uint64_t load_be64(const void *p)
{
  const auto *b = static_cast<const uint8_t *>(p);
  // The high word comes first.
  return (static_cast<uint64_t>(load_be32(b)) << 32) | load_be32(b + 4);
}
/* Bytes from the attribute's start to its data for a name of n bytes. */
inline uint32_t data_offset(uint32_t n) { return 4u + ((n + 6u) & ~3u); }

void set_header(sd_blob_attr *attr, uint32_t flags_type, uint32_t len)
{
  // The type bits arrive already shifted, and the mask keeps the length from spilling into them.
  store_be32(&attr->id_len, flags_type | (len & SD_BLOB_LEN_MASK));
}

/* Makes room for `end` bytes from the buffer's start; keeps the pointers
 * given (offsets into the buffer) valid across a move. */
bool ensure(sd_blob_buf *buf, uint64_t end, sd_blob_attr **pos)
{
  // The end is an offset from the buffer's start, not a number of extra bytes. Sizes above
  // 0x7fffffff are refused because the grow function takes an int.
  if (end <= buf->buflen) return true;
  if (end > 0x7fffffffu) return false;
  // Growing may move the buffer, so both pointers are turned into offsets while the old address is
  // still valid.
  const size_t head_off = buf->head ? reinterpret_cast<uint8_t *>(buf->head) - buf->buf : 0;
  const size_t pos_off = (pos && *pos) ? reinterpret_cast<uint8_t *>(*pos) - buf->buf : 0;
  const bool had_head = buf->head != nullptr;
  const bool had_pos = pos && *pos;
  // The size is tested again after growing, since a grow function can report success and still
  // give less than was asked.
  if (buf->grow == nullptr || !buf->grow(buf, static_cast<int>(end - buf->buflen)) || end > buf->buflen) return false;
  if (had_head) buf->head = reinterpret_cast<sd_blob_attr *>(buf->buf + head_off);
  if (had_pos) *pos = reinterpret_cast<sd_blob_attr *>(buf->buf + pos_off);
  return true;
}

}  // namespace

extern "C" {

uint32_t sd_blob_id(const sd_blob_attr *attr) { return (load_be32(&attr->id_len) >> SD_BLOB_TYPE_SHIFT) & 0x7fu; }
// Counts header, name block and data but not the padding after them. sd_blob_pad_len adds that and
// so gives the distance to the next attribute.
uint32_t sd_blob_raw_len(const sd_blob_attr *attr) { return load_be32(&attr->id_len) & SD_BLOB_LEN_MASK; }
uint32_t sd_blob_pad_len(const sd_blob_attr *attr) { return round4(sd_blob_raw_len(attr)); }
int sd_blob_is_named(const sd_blob_attr *attr) { return (load_be32(&attr->id_len) & SD_BLOB_NAMED) != 0; }

uint16_t sd_blob_name_len(const sd_blob_attr *attr)
{
  // The name length is the big-endian first two bytes after the header. An attribute without the
  // named flag has no such bytes and gives 0.
  if (!sd_blob_is_named(attr)) return 0;
  return static_cast<uint16_t>((attr->data[0] << 8) | attr->data[1]);
}

const char *sd_blob_name(const sd_blob_attr *attr)
{
  return sd_blob_is_named(attr) ? reinterpret_cast<const char *>(attr->data + 2) : "";
}

// The data follows the 4-byte header and, if named, the name block: 2 length bytes, name, NUL and
// padding. For "fd" it starts at byte 12, for "offset" at 16, and without a name at 4.
void *sd_blob_data(const sd_blob_attr *attr)
{
  auto *p = reinterpret_cast<uint8_t *>(const_cast<sd_blob_attr *>(attr));
  return p + (sd_blob_is_named(attr) ? data_offset(sd_blob_name_len(attr)) : 4u);
}

// Signed on purpose: a reply attribute shorter than its own name block gives a negative result,
// which sd_blob_check_len then rejects.
int64_t sd_blob_data_len(const sd_blob_attr *attr)
{
  const auto *start = reinterpret_cast<const uint8_t *>(attr);
  return static_cast<int64_t>(sd_blob_raw_len(attr)) - (static_cast<const uint8_t *>(sd_blob_data(attr)) - start);
}

int sd_blob_buf_grow_default(sd_blob_buf *buf, int missing)
{
  if (missing < 0) return 0;
  // Grows in steps of 256 with at least one step: 10 missing bytes add 256, and 256 missing bytes
  // add 512.
  const uint64_t add = (static_cast<uint64_t>(missing) / 256u + 1u) * 256u;
  const uint64_t size = buf->buflen + add;
  if (size > 0x7fffffffu) return 0;
  auto *p = static_cast<uint8_t *>(os_realloc(buf->buf, size));
  // The old buffer stays in place and usable when the reallocation fails.
  if (p == nullptr) return 0;
  memset(p + buf->buflen, 0, add);
  buf->buf = p;
  buf->buflen = static_cast<uint32_t>(size);
  return 1;
}

// The grow function is kept, so sd_blob_buf_init can start over with the same buffer.
void sd_blob_buf_free(sd_blob_buf *buf)
{
  os_free(buf->buf);
  buf->buf = nullptr;
  buf->head = nullptr;
  buf->buflen = 0;
}

// Writes a header at *pos and makes room for the data, which the caller fills in. The enclosing
// table's length is not touched; that is the work of sd_blob_append. If the buffer moves, *pos is
// updated.
sd_blob_attr *sd_blob_new_attr(sd_blob_buf *buf, sd_blob_attr **pos, int type, int data_len)
{
  if (data_len < 0 || static_cast<uint64_t>(data_len) + 4u > SD_BLOB_LEN_MASK) return nullptr;
  const uint32_t len = static_cast<uint32_t>(data_len) + 4u;
  const uint64_t off = reinterpret_cast<uint8_t *>(*pos) - buf->buf;
  if (!ensure(buf, off + round4(len), pos)) return nullptr;
  sd_blob_attr *attr = *pos;
  set_header(attr, static_cast<uint32_t>(type & 0x7f) << SD_BLOB_TYPE_SHIFT, len);
  // The buffer is used again for later requests, so the padding is cleared to keep old bytes out.
  // With 5 data bytes the length is 9, the space 12, and 3 bytes are cleared.
  memset(reinterpret_cast<uint8_t *>(attr) + len, 0, round4(len) - len);
  return attr;
}

int sd_blob_buf_init(sd_blob_buf *buf, int type)
{
  if (buf->grow == nullptr) buf->grow = sd_blob_buf_grow_default;
  // Cleared first, so that after a failed init every append is refused instead of writing to an
  // old table.
  buf->head = nullptr;
  if (!ensure(buf, 4, nullptr)) return -1;
  auto *pos = reinterpret_cast<sd_blob_attr *>(buf->buf);
  if (sd_blob_new_attr(buf, &pos, type, 0) == nullptr) return -1;
  buf->head = pos;
  return 0;
}

// Adds an attribute at the end of the top table and lengthens that table. Gives null, with the
// table's length unchanged, when there is no table, no memory or no room in the length field.
sd_blob_attr *sd_blob_append(sd_blob_buf *buf, int type, int data_len)
{
  if (buf->head == nullptr || data_len < 0) return nullptr;
  const uint32_t head_len = sd_blob_pad_len(buf->head);
  const uint64_t new_len = round4(static_cast<uint32_t>(data_len) + 4u);
  if (head_len + new_len > SD_BLOB_LEN_MASK) return nullptr;
  // This may point just past the allocated bytes. Nothing is written there until sd_blob_new_attr
  // has made room.
  auto *pos = reinterpret_cast<sd_blob_attr *>(reinterpret_cast<uint8_t *>(buf->head) + head_len);
  sd_blob_attr *attr = sd_blob_new_attr(buf, &pos, type, data_len);
  if (attr == nullptr) return nullptr;
  // The head is read afresh because growing may have moved it. Only its length bits change: an
  // empty table of 4 gains 16 for 12 data bytes and becomes 20.
  const uint32_t word = load_be32(&buf->head->id_len) & ~SD_BLOB_LEN_MASK;
  store_be32(&buf->head->id_len, word | static_cast<uint32_t>(head_len + new_len));
  return attr;
}

// Appends an attribute with its name block and hands back where the data goes. That pointer holds
// only until the next append, which may move the buffer.
sd_blob_attr *sd_blob_new_named(sd_blob_buf *buf, int type, const char *name, int data_len, void **data)
{
  if (name == nullptr) name = "";
  const size_t n = strlen(name);
  if (n > 0xffff || data_len < 0) return nullptr;
  const uint32_t name_block = data_offset(static_cast<uint32_t>(n)) - 4u;
  // The name block counts as part of the attribute's data: "fd" needs 8 bytes, so with a 4-byte
  // number the raw length is 4 + 8 + 4 = 16.
  sd_blob_attr *attr = sd_blob_append(buf, type, static_cast<int>(name_block) + data_len);
  if (attr == nullptr) return nullptr;
  store_be32(&attr->id_len, load_be32(&attr->id_len) | SD_BLOB_NAMED);
  attr->data[0] = static_cast<uint8_t>(n >> 8);
  attr->data[1] = static_cast<uint8_t>(n);
  memcpy(attr->data + 2, name, n);
  // Writes the name's terminator along with the padding.
  memset(attr->data + 2 + n, 0, name_block - 2 - n);
  if (data) *data = attr->data + name_block;
  return attr;
}

int sd_blob_put(sd_blob_buf *buf, int type, const char *name, const void *src, int len)
{
  void *data = nullptr;
  // A zero or negative length makes an empty attribute, and src is then not read, so it may be
  // null.
  if (sd_blob_new_named(buf, type, name, len > 0 ? len : 0, &data) == nullptr) return -1;
  if (len > 0) memcpy(data, src, static_cast<size_t>(len));
  return 0;
}

int sd_blob_put_string(sd_blob_buf *buf, const char *name, const char *text)
{
  if (text == nullptr) text = "";
  // The terminator is sent as data, because sd_blob_check_len accepts a string only if it ends in
  // one. Null text goes out as an empty string.
  return sd_blob_put(buf, SD_BLOB_STRING, name, text, static_cast<int>(strlen(text) + 1));
}

int sd_blob_put_u32(sd_blob_buf *buf, const char *name, uint32_t v)
{
  v = htonl(v);
  return sd_blob_put(buf, SD_BLOB_INT32, name, &v, 4);
}

int sd_blob_put_u64(sd_blob_buf *buf, const char *name, uint64_t v)
{
  uint8_t b[8];
  // Split by hand into two big-endian words: 0x100000002 is stored as 1 followed by 2.
  store_be32(b, static_cast<uint32_t>(v >> 32));
  store_be32(b + 4, static_cast<uint32_t>(v));
  return sd_blob_put(buf, SD_BLOB_INT64, name, b, 8);
}

// Lets the caller write the data straight into the request. If less than len is used,
// sd_blob_nest_close trims the attribute.
sd_blob_attr *sd_blob_reserve_data(sd_blob_buf *buf, const char *name, int len, void **data)
{
  return sd_blob_new_named(buf, SD_BLOB_BINARY, name, len, data);
}

// Sets the final data length of an attribute that was reserved larger. It must be the last one in
// the table, since nothing after it is moved, and data_len must not exceed what was reserved,
// since the buffer is not grown.
void sd_blob_nest_close(sd_blob_buf *buf, sd_blob_attr *attr, int data_len)
{
  const uint32_t old_len = sd_blob_raw_len(attr);
  const uint32_t hdr =
      static_cast<uint32_t>(static_cast<uint8_t *>(sd_blob_data(attr)) - reinterpret_cast<uint8_t *>(attr));
  const uint32_t new_len = hdr + static_cast<uint32_t>(data_len);
  const uint32_t word = load_be32(&attr->id_len) & ~SD_BLOB_LEN_MASK;
  store_be32(&attr->id_len, word | new_len);
  memset(reinterpret_cast<uint8_t *>(attr) + new_len, 0, round4(new_len) - new_len);
  const uint32_t head_word = load_be32(&buf->head->id_len);
  // The table changes by the difference of the padded lengths. With "data" reserved at 100 bytes,
  // 112 in all, closing at 50 gives 62, padded to 64, so the table shrinks by 48.
  const uint32_t head_len = (head_word & SD_BLOB_LEN_MASK) - round4(old_len) + round4(new_len);
  store_be32(&buf->head->id_len, (head_word & ~SD_BLOB_LEN_MASK) | head_len);
}

int sd_blob_check_len(const void *data, int64_t len, int type)
{
  switch (type) {
    case SD_BLOB_UNSPEC:
    case SD_BLOB_BINARY:
      return len >= 0;
    case SD_BLOB_STRING:
      // The last byte must be NUL, so code that later reads the value as a C string stops inside
      // the attribute.
      return len >= 1 && static_cast<const uint8_t *>(data)[len - 1] == 0;
    case SD_BLOB_INT64:
      return len == 8;
    case SD_BLOB_INT32:
      return len == 4;
    case SD_BLOB_INT16:
      return len == 2;
    case SD_BLOB_INT8:
      return len == 1;
    default:
      return 0;
  }
}

/* The caller guarantees that the attribute's raw length lies inside the reply. */
int sd_blob_check_attr(const sd_blob_attr *attr, int name_required)
{
  const uint32_t len = sd_blob_raw_len(attr);
  // Header plus name length is the least that can be read, so this comes before the name length is
  // looked at.
  if (len < 6) return 0;
  const uint32_t n = sd_blob_name_len(attr);
  if (name_required && n == 0) return 0;
  if (sd_blob_is_named(attr)) {
    /* Name, NUL and the data start must all lie inside the attribute. */
    if (n > len - 6 || 6u + n >= len || data_offset(n) > len) return 0;
    // Reading this byte relies on the bounds test just above it, so the two must stay in this
    // order.
    if (attr->data[2 + n] != 0) return 0;
  }
  const uint32_t type = sd_blob_id(attr);
  if (type > SD_BLOB_TYPE_MAX) return 0;
  // Containers pass without a look at their contents; whoever walks into them must check each
  // inner attribute.
  if (type == SD_BLOB_ARRAY || type == SD_BLOB_TABLE) return 1;
  return sd_blob_check_len(sd_blob_data(attr), sd_blob_data_len(attr), static_cast<int>(type));
}

// Fills out with pointers into the reply itself, so they last only as long as it does. Unknown
// attributes are skipped, missing ones stay null, and of duplicates the first wins. A badly formed
// attribute that matches a table entry's type and name length gives -1.
int sd_blob_parse(const sd_blob_policy *policy, int count, sd_blob_attr **out, const void *data, int64_t len)
{
  // Clears the full count before it is cut to 64, so slots that are not searched are null too.
  memset(out, 0, sizeof(*out) * static_cast<size_t>(count));
  size_t name_len[64];
  if (count > 64) count = 64;
  for (int i = 0; i < count; ++i) name_len[i] = policy[i].name ? strlen(policy[i].name) : 0;

  const auto *p = static_cast<const uint8_t *>(data);
  int64_t left = len;
  while (left >= 4) {
    const auto *attr = reinterpret_cast<const sd_blob_attr *>(p);
    const int64_t step = sd_blob_pad_len(attr);
    // A step of 0 would loop for ever, and a step beyond the remaining bytes means a cut-off
    // attribute. Both end the walk but keep what was found.
    if (step == 0 || step > left) break;
    for (int i = 0; i < count; ++i) {
      if (policy[i].name == nullptr) continue;
      // Type 0 in the table accepts an attribute of every type.
      if (policy[i].type != 0 && policy[i].type != sd_blob_id(attr)) continue;
      /* The name length is read only once the attribute is long enough to hold it. */
      if (sd_blob_raw_len(attr) < 6 || sd_blob_name_len(attr) != name_len[i]) continue;
      // Must come before the name comparison, which reads bytes that only this check proves to lie
      // inside the attribute.
      if (!sd_blob_check_attr(attr, 1)) return -1;
      if (out[i] == nullptr && memcmp(sd_blob_name(attr), policy[i].name, name_len[i]) == 0)
        out[i] = const_cast<sd_blob_attr *>(attr);
    }
    p += step;
    left -= step;
  }
  return 0;
}

int cli_blobmsg_parse(const sd_blob_policy *policy, int count, sd_blob_attr **out, const void *data, int64_t len)
{
  // The result is not used here. A slot is filled only after its attribute passed the check, so
  // the tests below judge the reply by which slots are filled.
  sd_blob_parse(policy, count, out, data, len);
  // Error number and error text, the first two slots, are required in every reply.
  for (int i = 0; i < 2 && i < count; ++i) {
    if (out[i] == nullptr) {
      LOGV(kTag, "ba[%d]=NULL error\n", i);
      return -1;
    }
  }
  // A reply that reports an error may lack the other fields and still counts as parsed. Callers
  // must look at the error number before touching slot 2 or beyond, which may be null.
  if (count >= 1 && sd_blob_get_u32(out[0]) != 0) return 0;
  for (int i = 2; i < count; ++i) {
    if (out[i] == nullptr) {
      LOGE(kTag, "ba[%d]=NULL error\n", i);
      return -1;
    }
  }
  return 0;
}

// The getters test neither null nor type. They rely on a slot filled by the parse with the
// matching type in its table, which has already proved the width.
uint32_t sd_blob_get_u32(const sd_blob_attr *attr) { return load_be32(sd_blob_data(attr)); }
uint64_t sd_blob_get_u64(const sd_blob_attr *attr) { return load_be64(sd_blob_data(attr)); }
// Points into the reply, so a text needed beyond the next request must be copied.
const char *sd_blob_get_string(const sd_blob_attr *attr) { return static_cast<const char *>(sd_blob_data(attr)); }

}  // extern "C"
