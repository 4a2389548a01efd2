/* AES key expansion and the table-driven block functions. The tables are
 * built at compile time from the S-box and the mixing matrices; each main
 * entry holds its 32-bit column twice, so an unaligned 32-bit read at byte
 * offset k yields the column rotated right by 8k bits. */
#include "libcrypt/aes.h"

#include <string.h>

#include <array>

namespace {

constexpr uint8_t xtime(uint8_t a) { return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0)); }

constexpr uint8_t gmul(uint8_t a, uint8_t b)
{
  uint8_t p = 0;
  for (int i = 0; i < 8; i++) {
    if (b & 1) p ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return p;
}

/* The multiplicative inverse, x^254 (0 for 0): a few products instead of a
 * search, so every compiler's constant-evaluation budget suffices. */
constexpr uint8_t ginv(uint8_t x)
{
  uint8_t r = 1;
  for (int e = 254; e != 0; e >>= 1) {
    if (e & 1) r = gmul(r, x);
    x = gmul(x, x);
  }
  return r;
}

constexpr uint8_t rotl8(uint8_t x, int n) { return static_cast<uint8_t>((x << n) | (x >> (8 - n))); }

struct Tables {
  std::array<uint8_t, 256> sbox{};
  std::array<uint8_t, 256> inv_sbox{};
  std::array<uint64_t, 256> enc{}; /* MixColumns of S(x) in byte 0's column position, twice */
  std::array<uint64_t, 256> dec{}; /* InvMixColumns of InvS(x), twice */
};

constexpr uint64_t twice(uint32_t v) { return static_cast<uint64_t>(v) | (static_cast<uint64_t>(v) << 32); }

constexpr uint32_t col(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3)
{
  return static_cast<uint32_t>(b0) | (static_cast<uint32_t>(b1) << 8) | (static_cast<uint32_t>(b2) << 16) |
         (static_cast<uint32_t>(b3) << 24);
}

constexpr Tables make_tables()
{
  Tables t{};
  for (int x = 0; x < 256; x++) {
    const uint8_t inv = ginv(static_cast<uint8_t>(x));
    const uint8_t s = static_cast<uint8_t>(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
    t.sbox[x] = s;
    t.inv_sbox[s] = static_cast<uint8_t>(x);
  }
  for (int x = 0; x < 256; x++) {
    const uint8_t s = t.sbox[x];
    t.enc[x] = twice(col(gmul(s, 2), s, s, gmul(s, 3)));
    const uint8_t i = t.inv_sbox[x];
    t.dec[x] = twice(col(gmul(i, 14), gmul(i, 9), gmul(i, 13), gmul(i, 11)));
  }
  return t;
}

constexpr Tables kT = make_tables();
static_assert(kT.sbox[0x00] == 0x63 && kT.sbox[0x53] == 0xED && kT.inv_sbox[0x63] == 0x00);

inline uint32_t load32(const uint8_t *p)
{
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

inline void store32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

/* The column of table entry x rotated right by 8 * k bits. */
inline uint32_t rot_entry(const std::array<uint64_t, 256> &tab, uint32_t x, int k)
{
  return load32(reinterpret_cast<const uint8_t *>(&tab[x]) + k);
}

inline uint32_t b(uint32_t w, int i) { return (w >> (8 * i)) & 0xFF; }

constexpr uint32_t rotr32(uint32_t v, int n) { return (v >> n) | (v << (32 - n)); }

uint32_t sub_word(uint32_t w) { return col(kT.sbox[b(w, 0)], kT.sbox[b(w, 1)], kT.sbox[b(w, 2)], kT.sbox[b(w, 3)]); }

uint32_t inv_mix_column(uint32_t w)
{
  const uint8_t a0 = static_cast<uint8_t>(b(w, 0)), a1 = static_cast<uint8_t>(b(w, 1));
  const uint8_t a2 = static_cast<uint8_t>(b(w, 2)), a3 = static_cast<uint8_t>(b(w, 3));
  return col(gmul(a0, 14) ^ gmul(a1, 11) ^ gmul(a2, 13) ^ gmul(a3, 9),
             gmul(a0, 9) ^ gmul(a1, 14) ^ gmul(a2, 11) ^ gmul(a3, 13),
             gmul(a0, 13) ^ gmul(a1, 9) ^ gmul(a2, 14) ^ gmul(a3, 11),
             gmul(a0, 11) ^ gmul(a1, 13) ^ gmul(a2, 9) ^ gmul(a3, 14));
}

constexpr int kNk = 8;
constexpr int kRounds = 14;
constexpr int kWords = 4 * (kRounds + 1);

/* FIPS-197 key expansion for Nk = 8 into w[60]. */
void expand(const uint8_t *key, uint32_t *w)
{
  uint8_t rcon = 1;
  for (int i = 0; i < kNk; i++) w[i] = load32(key + 4 * i);
  for (int i = kNk; i < kWords; i++) {
    uint32_t temp = w[i - 1];
    if (i % kNk == 0) {
      temp = sub_word(rotr32(temp, 8)) ^ rcon; /* RotWord moves byte 0 to the top */
      rcon = xtime(rcon);
    } else if (i % kNk == 4) {
      temp = sub_word(temp);
    }
    w[i] = w[i - kNk] ^ temp;
  }
}

/* Rounds for a schedule's info word, or 0 when it names none. */
int rounds_of(uint32_t info)
{
  switch (info) {
    case 160:
      return 10;
    case 192:
      return 12;
    case 224:
      return 14;
    default:
      return 0;
  }
}

void wipe(void *p, size_t n)
{
  volatile uint8_t *v = static_cast<volatile uint8_t *>(p);
  while (n-- > 0) *v++ = 0;
}

}  // namespace

extern "C" {

int aes_expand_enc_key(const uint8_t *key, aes_sched *enc)
{
  uint32_t w[kWords];
  expand(key, w);
  memcpy(enc->ks, w, sizeof w);
  enc->info = 16 * kRounds;
  wipe(w, sizeof w);
  return 0;
}

int aes_expand_dec_key(const uint8_t *key, aes_sched *dec)
{
  uint32_t w[kWords];
  expand(key, w);
  /* Equivalent inverse cipher: the last round key first, the middle ones
   * through InvMixColumns, round key 0 last. */
  for (int r = 0; r <= kRounds; r++) {
    const uint32_t *src = w + 4 * (kRounds - r);
    for (int c = 0; c < 4; c++) dec->ks[4 * r + c] = (r == 0 || r == kRounds) ? src[c] : inv_mix_column(src[c]);
  }
  dec->info = 16 * kRounds;
  wipe(w, sizeof w);
  return 0;
}

int aes_encrypt(const uint8_t in[16], uint8_t out[16], const aes_sched *enc)
{
  const int nr = rounds_of(enc->info);
  if (nr == 0) return -1;
  const uint32_t *rk = enc->ks;
  uint32_t s0 = load32(in) ^ rk[0], s1 = load32(in + 4) ^ rk[1];
  uint32_t s2 = load32(in + 8) ^ rk[2], s3 = load32(in + 12) ^ rk[3];
  /* Column c takes row r from column c + r (ShiftRows). */
  auto round_col = [](uint32_t a, uint32_t b1, uint32_t b2, uint32_t b3, uint32_t k) {
    return rot_entry(kT.enc, b(a, 0), 0) ^ rot_entry(kT.enc, b(b1, 1), 3) ^ rot_entry(kT.enc, b(b2, 2), 2) ^
           rot_entry(kT.enc, b(b3, 3), 1) ^ k;
  };
  for (int r = 1; r < nr; r++) {
    rk += 4;
    const uint32_t t0 = round_col(s0, s1, s2, s3, rk[0]);
    const uint32_t t1 = round_col(s1, s2, s3, s0, rk[1]);
    const uint32_t t2 = round_col(s2, s3, s0, s1, rk[2]);
    const uint32_t t3 = round_col(s3, s0, s1, s2, rk[3]);
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  rk += 4;
  auto last_col = [](uint32_t a, uint32_t b1, uint32_t b2, uint32_t b3, uint32_t k) {
    return col(kT.sbox[b(a, 0)], kT.sbox[b(b1, 1)], kT.sbox[b(b2, 2)], kT.sbox[b(b3, 3)]) ^ k;
  };
  store32(out, last_col(s0, s1, s2, s3, rk[0]));
  store32(out + 4, last_col(s1, s2, s3, s0, rk[1]));
  store32(out + 8, last_col(s2, s3, s0, s1, rk[2]));
  store32(out + 12, last_col(s3, s0, s1, s2, rk[3]));
  return 0;
}

int aes_decrypt(const uint8_t in[16], uint8_t out[16], const aes_sched *dec)
{
  const int nr = rounds_of(dec->info);
  if (nr == 0) return -1;
  const uint32_t *rk = dec->ks;
  uint32_t s0 = load32(in) ^ rk[0], s1 = load32(in + 4) ^ rk[1];
  uint32_t s2 = load32(in + 8) ^ rk[2], s3 = load32(in + 12) ^ rk[3];
  /* Column c takes row r from column c - r (InvShiftRows). */
  auto round_col = [](uint32_t a, uint32_t b1, uint32_t b2, uint32_t b3, uint32_t k) {
    return rot_entry(kT.dec, b(a, 0), 0) ^ rot_entry(kT.dec, b(b1, 1), 3) ^ rot_entry(kT.dec, b(b2, 2), 2) ^
           rot_entry(kT.dec, b(b3, 3), 1) ^ k;
  };
  for (int r = 1; r < nr; r++) {
    rk += 4;
    const uint32_t t0 = round_col(s0, s3, s2, s1, rk[0]);
    const uint32_t t1 = round_col(s1, s0, s3, s2, rk[1]);
    const uint32_t t2 = round_col(s2, s1, s0, s3, rk[2]);
    const uint32_t t3 = round_col(s3, s2, s1, s0, rk[3]);
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  rk += 4;
  auto last_col = [](uint32_t a, uint32_t b1, uint32_t b2, uint32_t b3, uint32_t k) {
    return col(kT.inv_sbox[b(a, 0)], kT.inv_sbox[b(b1, 1)], kT.inv_sbox[b(b2, 2)], kT.inv_sbox[b(b3, 3)]) ^ k;
  };
  store32(out, last_col(s0, s3, s2, s1, rk[0]));
  store32(out + 4, last_col(s1, s0, s3, s2, rk[1]));
  store32(out + 8, last_col(s2, s1, s0, s3, rk[2]));
  store32(out + 12, last_col(s3, s2, s1, s0, rk[3]));
  return 0;
}

}  // extern "C"
