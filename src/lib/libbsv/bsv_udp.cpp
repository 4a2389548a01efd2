/* The UDP envelope: a 42-byte header (magic "bsv", flags, length, body type
 * and the process's identity), the host name and the carried record, sealed
 * with a CRC-8 byte and, while encipherment is on, RC4 from offset 4 under a
 * fixed key scheduled afresh for every datagram. Collectors rely on every
 * code, offset and the key: none of them may change. */
#include <string.h>

#include <atomic>

#include "libbsv/bsv.h"
#include "libpal/app/app.h"
#include "libpal/env/os_env.h"
#include "libpal/hash/hash.h"

namespace {

constexpr uint8_t kKey[16] = {0x5c, 0x1e, 0x93, 0xa0, 0x7f, 0x2b, 0x64, 0xd8,
                              0xe0, 0xa1, 0x77, 0x3c, 0x9b, 0x4f, 0x2d, 0x16};

/* The programs of the product family. */
const pl_code_t kApps[] = {
    {1, "qnsd"}, {2, "qnbd"},  {3, "qnz"},   {4, "qni"},      {5, "qnraid"}, {6, "qncli"},
    {7, "qnfs"}, {8, "qnimg"}, {9, "qnvss"}, {10, "qnagent"}, {11, "qnweb"}, {12, "qntool"},
};

std::atomic<int> g_app_id{-1};

void put_le(uint8_t *p, uint64_t v, int size)
{
  for (int i = 0; i < size; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

const char *host_name(char *buf, size_t size)
{
  if (g_app.host_name[0] != '\0') return g_app.host_name;
  return os_get_hostname(buf, size);
}

/* Seals the envelope of p bytes: the datagram's length, or -1. */
int seal(uint8_t *buf, int p)
{
  const uint8_t flags = buf[3];
  int total = p;
  if (flags & BSV_UDP_F_CRC) {
    if (p > BSV_UDP_MAX - 1) return -1;
    total = p + 1;
    put_le(buf + 4, static_cast<uint64_t>(total), 2);
    buf[p] = hash_crc8(buf + 3, static_cast<size_t>(p - 3), 0);
  } else {
    if (p > BSV_UDP_MAX) return -1;
    put_le(buf + 4, static_cast<uint64_t>(total), 2);
  }
  if (flags & BSV_UDP_F_CIPHER) {
    rc4_state rc4;
    rc4_init(&rc4, kKey, sizeof kKey);
    rc4_crypt(&rc4, buf + 4, buf + 4, static_cast<size_t>(total - 4));
  }
  return total;
}

}  // namespace

extern "C" {

int bsv_app_name_2_id(const char *name)
{
  if (name == nullptr || *name == '\0') return 0;
  const int32_t id = pl_str2code(name, kApps, sizeof kApps / sizeof kApps[0]);
  return id < 0 ? 0 : id;
}

const uint8_t *bsv_udp_key(void) { return kKey; }

int bsv_udp_pack(void *out, int type, const void *rec, int len)
{
  if (out == nullptr || rec == nullptr || len <= 0) return -1;
  auto *buf = static_cast<uint8_t *>(out);
  int app_id = g_app_id.load();
  if (app_id < 0) {
    app_id = bsv_app_name_2_id(g_app.app_name);
    g_app_id.store(app_id);
  }
  memcpy(buf, "bsv", 3);
  buf[3] = BSV_UDP_F_CRC | (bsv_get_udps() != 0 ? BSV_UDP_F_CIPHER : 0);
  put_le(buf + 4, 0, 2);
  put_le(buf + 6, BSV_TYPE_UDP, 2);
  put_le(buf + 8, g_app.host_mac, 8);
  put_le(buf + 16, g_app.boot_age, 8);
  put_le(buf + 24, g_app.start_time, 8);
  put_le(buf + 32, g_app.ver_id, 4);
  put_le(buf + 36, static_cast<uint64_t>(app_id), 2);
  buf[38] = APP_OS_ID;
  buf[39] = APP_ARCH_ID;
  put_le(buf + 40, static_cast<uint64_t>(type == 0 ? bsv_log_type() : type), 2);

  /* Host name and record share BSV_UDP_BODY_MAX bytes; a record that does
   * not fit is cut, its last kept byte a NUL (and then too long to send). */
  char hn_buf[APP_HOSTNAME_SIZE];
  const char *hn = host_name(hn_buf, sizeof hn_buf);
  size_t hlen = strlen(hn) + 1;
  if (hlen > BSV_UDP_BODY_MAX) hlen = BSV_UDP_BODY_MAX;
  uint8_t *body = buf + BSV_UDP_HEADER_SIZE;
  memcpy(body, hn, hlen - 1);
  body[hlen - 1] = '\0';
  size_t room = BSV_UDP_BODY_MAX - hlen;
  size_t n = static_cast<size_t>(len);
  if (n > room) {
    n = room;
    if (n > 0) {
      memcpy(body + hlen, rec, n);
      body[hlen + n - 1] = '\0';
    }
  } else {
    memcpy(body + hlen, rec, n);
  }
  return seal(buf, BSV_UDP_HEADER_SIZE + static_cast<int>(hlen + n));
}

}  // extern "C"
