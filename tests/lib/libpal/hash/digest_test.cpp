// SHA-1, MD5 and XXH3-128: published vectors, streaming in odd pieces, and
// files of many sizes hashed by openssl, Python's hashlib and xxhsum.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "libpal/hash/hash.h"

namespace {

// Computes digests with the library and compares them as lowercase hex with fixed vectors, with
// streamed results and with the output of command-line tools. The small helpers turn a one-shot
// digest into text, and run_digests collects one word per output line so that a whole batch of
// files is compared as one vector. File order therefore has to be the same in the command line and
// in the expected lists.
std::string hex(const uint8_t *d, size_t n)
{
  std::string s;
  // Two hex digits and the terminator.
  char b[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof b, "%02x", d[i]);
    s += b;
  }
  return s;
}

std::string sha1_hex(const std::string &m)
{
  uint8_t d[20];
  sha1_buf(m.data(), m.size(), d);
  return hex(d, 20);
}
std::string md5_hex(const std::string &m)
{
  uint8_t d[16];
  md5_buf(m.data(), m.size(), d);
  return hex(d, 16);
}
std::string xxh3_hex(const void *p, size_t n)
{
  uint8_t d[16];
  hash_xxh3_128(p, n, d);
  return hex(d, 16);
}

// One line per file: the first word of each line of a tool's output.
std::vector<std::string> run_digests(const std::string &cmd)
{
  std::vector<std::string> words;
  FILE *f = popen((cmd + " 2>/dev/null").c_str(), "r");
  // An empty result cannot equal the non-empty expected list, so a command that fails to start
  // shows up as a failed comparison. A tool that is not installed prints nothing and ends the same
  // way.
  if (!f) return words;
  char line[1024];
  while (fgets(line, sizeof line, f)) {
    std::string s(line);
    // The tools print the digest before the file name; with no separator found, the whole line is
    // taken.
    words.push_back(s.substr(0, s.find_first_of(" \t\n")));
  }
  pclose(f);
  return words;
}

TEST(Digest, PublishedVectors)
{
  const std::string million_a(1000000, 'a');
  struct Case {
    std::string msg, sha1, md5;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d", "900150983cd24fb0d6963f7d28e17f72"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
       "8215ef0796a20bcaaae116d3876c664a"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "50abf5706a150990a08b2c5ea40fa0e585554732", "57edf4a22be3c955ac49da2e2107b67a"},
      {million_a, "34aa973cd4c4daa4f61eeb2bdbad27316534016f", "7707d6ae4e027c70eea2a935c2296f21"},
  };
  for (const Case &c : cases) {
    // Cuts the trace text so that a failure does not print a million letters.
    SCOPED_TRACE(c.msg.substr(0, 20));
    EXPECT_EQ(sha1_hex(c.msg), c.sha1);
    EXPECT_EQ(md5_hex(c.msg), c.md5);
  }
}

TEST(Digest, StreamingInPiecesEqualsOneShot)
{
  std::mt19937 rng(7);
  std::vector<uint8_t> buf(5000);
  for (auto &b : buf) b = static_cast<uint8_t>(rng());
  uint8_t one_sha[20], one_md5[16];
  sha1_buf(buf.data(), buf.size(), one_sha);
  md5_buf(buf.data(), buf.size(), one_md5);

  // The generator is not reseeded between rounds, so the pieces fall differently each time.
  for (int round = 0; round < 20; round++) {
    sha1_ctx s;
    md5_ctx m;
    sha1_init(&s);
    md5_init(&m);
    size_t off = 0;
    while (off < buf.size()) {
      // Pieces run from 0 to 149 bytes, so some stay inside a 64-byte block and others cross one
      // or two boundaries. A piece of 0 leaves off unchanged and the loop draws again.
      size_t n = std::min<size_t>(rng() % 150, buf.size() - off);  // pieces of 0 included
      sha1_update(&s, buf.data() + off, static_cast<uint32_t>(n));
      md5_update(&m, buf.data() + off, static_cast<uint32_t>(n));
      off += n;
    }
    uint8_t d_sha[20], d_md5[16];
    sha1_final(&s, d_sha);
    md5_final(&m, d_md5);
    EXPECT_EQ(0, memcmp(d_sha, one_sha, 20));
    EXPECT_EQ(0, memcmp(d_md5, one_md5, 16));
    // The final step wipes the context.
    static const sha1_ctx zero_s{};
    static const md5_ctx zero_m{};
    // Compares the whole object, so leftover message bytes or chaining state would be seen.
    EXPECT_EQ(0, memcmp(&s, &zero_s, sizeof s));
    EXPECT_EQ(0, memcmp(&m, &zero_m, sizeof m));
  }
}

// A null pointer with length 0 must hash like the empty string.
TEST(Digest, Xxh3CanonicalForm)
{
  // The canonical 128-bit form is the high half first, each half big-endian.
  EXPECT_EQ(xxh3_hex("", 0), "99aa06d3014798d86001c324468d497f");
  EXPECT_EQ(xxh3_hex(nullptr, 0), "99aa06d3014798d86001c324468d497f");
}

// Files whose sizes straddle the block and padding edges, and larger than
// XXH3's internal stripes, hashed here and by three outside tools.
TEST(Digest, AgreesWithOutsideToolsOnFiles)
{
  char dir[] = "/tmp/digest_test_XXXXXX";
  // mkdtemp fills in the X characters of dir itself.
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::mt19937 rng(11);
  std::string paths;
  std::vector<std::string> sha, md5, xxh;
  // SHA-1 and MD5 append at least 9 bytes, a marker and a 64-bit length: 55 + 9 = 64 fills one
  // block, while 56 needs a second, and 119 and 120 repeat this one block later. XXH3 changes to
  // its long-input method above 240 bytes.
  for (size_t size : {0, 1, 3, 16, 55, 56, 57, 63, 64, 65, 119, 120, 128, 240, 241, 1024, 4097, 100003}) {
    std::vector<uint8_t> data(size);
    for (auto &b : data) b = static_cast<uint8_t>(rng());
    std::string path = std::string(dir) + "/f" + std::to_string(size);
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // The data pointer of an empty vector may be null, so nothing is written for size 0.
    if (size) {
      ASSERT_EQ(fwrite(data.data(), 1, size, f), size);
    }
    fclose(f);
    paths += " " + path;

    uint8_t d_sha[20], d_md5[16];
    sha1_buf(data.data(), size, d_sha);
    md5_buf(data.data(), size, d_md5);
    sha.push_back(hex(d_sha, 20));
    md5.push_back(hex(d_md5, 16));
    xxh.push_back(xxh3_hex(data.data(), size));
  }
  std::vector<std::string> sha_md5;
  // The Python script prints both digests as one word of 40 + 32 = 72 digits, so the expected
  // texts are joined in the same order.
  for (size_t i = 0; i < sha.size(); i++) sha_md5.push_back(sha[i] + md5[i]);

  EXPECT_EQ(run_digests("openssl dgst -sha1 -r" + paths), sha);
  EXPECT_EQ(run_digests("openssl dgst -md5 -r" + paths), md5);
  EXPECT_EQ(run_digests("python3 -c \"import hashlib,sys\n"
                        "for p in sys.argv[1:]:\n"
                        " d=open(p,'rb').read();print(hashlib.sha1(d).hexdigest()+hashlib.md5(d).hexdigest())\"" +
                        paths),
            sha_md5);
  EXPECT_EQ(run_digests("xxhsum -H2" + paths), xxh);
  std::string cleanup = std::string("rm -rf ") + dir;
  EXPECT_EQ(system(cleanup.c_str()), 0);
}

}  // namespace
