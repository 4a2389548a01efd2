// RC4: published key-stream vectors, in-place use, the per-call restart of the
// stream indices that stored data relies on, and keys that cannot schedule.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "libpal/hash/hash.h"

namespace {

// Encrypts known texts and compares the bytes with published results, then pins how the state
// behaves across calls. rc4_init builds the permutation from the key and rc4_crypt changes it as
// it runs, so a state has to be initialised again before the same stream can be repeated.
// Encrypting and decrypting are the same operation.
std::vector<uint8_t> unhex(const std::string &h)
{
  std::vector<uint8_t> v;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    v.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  return v;
}

TEST(Rc4, PublishedVectors)
{
  struct Case {
    std::string key, plain, cipher_hex;
  } cases[] = {
      {"Key", "Plaintext", "bbf316e8d940af0ad3"},
      {"Wiki", "pedia", "1021bf0420"},
      {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"},
      {std::string("\x01\x02\x03\x04\x05", 5), std::string(16, '\0'), "b2396305f03dc027ccc3524a0a1118a8"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.plain);
    rc4_state st;
    ASSERT_EQ(rc4_init(&st, c.key.data(), static_cast<uint32_t>(c.key.size())), 0);
    std::vector<uint8_t> out(c.plain.size());
    rc4_crypt(&st, c.plain.data(), out.data(), out.size());
    EXPECT_EQ(out, unhex(c.cipher_hex));

    // In place, on the same buffer.
    std::vector<uint8_t> buf(c.plain.begin(), c.plain.end());
    // The first pass has already altered the permutation, so the key is scheduled again.
    ASSERT_EQ(rc4_init(&st, c.key.data(), static_cast<uint32_t>(c.key.size())), 0);
    rc4_crypt(&st, buf.data(), buf.data(), buf.size());
    EXPECT_EQ(buf, unhex(c.cipher_hex));
  }
}

TEST(Rc4, EachCallRestartsTheStreamIndices)
{
  const std::string key = "Secret";
  // Constant plain text means that a difference in the output comes from the key stream.
  std::vector<uint8_t> plain(64, 0x5a), one(64), two(64), back(64);
  rc4_state st;
  rc4_init(&st, key.data(), static_cast<uint32_t>(key.size()));
  rc4_crypt(&st, plain.data(), one.data(), 64);

  rc4_init(&st, key.data(), static_cast<uint32_t>(key.size()));
  rc4_crypt(&st, plain.data(), two.data(), 32);
  rc4_crypt(&st, plain.data() + 32, two.data() + 32, 32);
  EXPECT_EQ(0, memcmp(one.data(), two.data(), 32));
  // The second call begins with fresh indices but with the permutation left by the first 32 bytes,
  // so its output departs from the single 64-byte call.
  EXPECT_NE(0, memcmp(one.data() + 32, two.data() + 32, 32)) << "second call continued the stream";

  // The same pieces from a fresh schedule decrypt it.
  rc4_init(&st, key.data(), static_cast<uint32_t>(key.size()));
  // Decryption must cut the data at the same place, 32 bytes, for the restarts to line up.
  rc4_crypt(&st, two.data(), back.data(), 32);
  rc4_crypt(&st, two.data() + 32, back.data() + 32, 32);
  EXPECT_EQ(back, plain);
}

TEST(Rc4, EmptyKeyIsRefused)
{
  rc4_state st;
  // The fill shows that a refused key still leaves a defined state: the identity permutation and
  // zero indices.
  memset(&st, 0xcc, sizeof st);
  EXPECT_EQ(rc4_init(&st, "x", 0), -1);
  EXPECT_EQ(rc4_init(&st, nullptr, 4), -1);
  for (int n = 0; n < 256; n++) ASSERT_EQ(st.perm[n], n);
  EXPECT_EQ(st.i, 0);
  EXPECT_EQ(st.j, 0);
}

}  // namespace
