// os_ipaddr: parsers checked against Python's ipaddress module, text forms,
// the value rules (family changes, copies), sockaddr records with their
// unix-name limits, and host-name lookup.
#include "libpal/network/os_ipaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Turns the null result of an address without a text form into "(null)", because a std::string
// cannot be built from a null pointer.
std::string ip_text(const os_ipaddr &a)
{
  char buf[OS_IPADDR_CSTR_MAXN];
  const char *r = os_ipaddr_ip_cstr(&a, buf, sizeof buf);
  return r != nullptr ? r : "(null)";
}

// Parses a text that the test expects to be valid. Family 0 takes IPv4 or IPv6 from the text
// itself, while a unix name needs 3. A failure is reported but the address is still returned.
os_ipaddr parse(const char *text, int family = 0)
{
  os_ipaddr a = {};
  EXPECT_EQ(os_ipaddr_ip_cstr_set(&a, text, family), 1) << text;
  return a;
}

// One row of the parser table. The expected text is this library's own form, with IPv6 groups
// written out in full, which is also how Python's exploded form looks.
struct ParseCase {
  const char *text;
  const char *want;  // os_ipaddr_ip_cstr of the result; nullptr: refused
  bool python;       // Python's ipaddress must give the same address
};

// Where python is false this parser is deliberately lenient or narrow:
// empty IPv4 parts read as 0, leading zeros are decimal, an embedded IPv4
// tail is only read after "::" or "::ffff:".
const ParseCase kCases[] = {
    {"1.2.3.4", "1.2.3.4", true},
    {"0.0.0.0", "0.0.0.0", true},
    {"255.255.255.255", "255.255.255.255", true},
    {"256.1.1.1", nullptr, true},
    {"1.1.1.256", nullptr, true},
    {"1.2.3.300", nullptr, true},
    {"99999999999.1.1.1", nullptr, true},
    {"1.2.3", nullptr, true},
    {"1.2.3.4.5", nullptr, true},
    {"1.2.3.4.", nullptr, true},
    {"1.2.3.-4", nullptr, true},
    {" 1.2.3.4", nullptr, true},
    {"1.2.3.4 ", nullptr, true},
    {"", nullptr, true},
    {"1..2.3", "1.0.2.3", false},
    {"01.2.3.4", "1.2.3.4", false},
    {"::", "0000:0000:0000:0000:0000:0000:0000:0000", true},
    {"::1", "0000:0000:0000:0000:0000:0000:0000:0001", true},
    {"1::", "0001:0000:0000:0000:0000:0000:0000:0000", true},
    {"1:2:3:4:5:6:7:8", "0001:0002:0003:0004:0005:0006:0007:0008", true},
    {"ABCD::ef", "abcd:0000:0000:0000:0000:0000:0000:00ef", true},
    {"1:2:3:4:5:6::8", "0001:0002:0003:0004:0005:0006:0000:0008", true},
    {"::2:3:4:5:6:7:8", "0000:0002:0003:0004:0005:0006:0007:0008", true},
    {"1:2:3:4:5:6:7::", "0001:0002:0003:0004:0005:0006:0007:0000", true},
    {"1:2:3:4:5:6:7:", nullptr, true},
    {"1:2:3:4:5:6:7", nullptr, true},
    {"1:2:3:4:5:6:7:8:9", nullptr, true},
    {"1::2:3:4:5:6:7:8", nullptr, true},
    {"1:::2", nullptr, true},
    {"1::2::3", nullptr, true},
    {":1::2", nullptr, true},
    {":", nullptr, true},
    {"1:2", nullptr, true},
    {"12345::", nullptr, true},
    {"g::", nullptr, true},
    {"::ffff:192.168.1.2", "0000:0000:0000:0000:0000:ffff:c0a8:0102", true},
    {"::FFFF:1.2.3.4", "0000:0000:0000:0000:0000:ffff:0102:0304", true},
    {"::1.2.3.4", "0000:0000:0000:0000:0000:0000:0102:0304", true},
    {"::ffff:1.2.3.256", nullptr, true},
    {"64:ff9b::1.2.3.4", nullptr, false},
    {"fe80::1%3", "fe80:0000:0000:0000:0000:0000:0000:0001%3", true},
    {"fe80::1%en0", "fe80:0000:0000:0000:0000:0000:0000:0001%0", true},
    {"fe80::%3", "fe80:0000:0000:0000:0000:0000:0000:0000%3", true},
    {"ff02::1%5", "ff02:0000:0000:0000:0000:0000:0000:0001%5", true},
    {"2001:db8::1%5", "2001:0db8:0000:0000:0000:0000:0000:0001", true},
    {"fe80::1%", nullptr, true},
    {"1:2:3:4:5:6:7%3", nullptr, true},
};

// Python's reading of each text: "4 a.b.c.d", "6 <exploded>" (the "%scope"
// part split off first, as the module here has no scope support) or "x".
std::vector<std::string> python_reading(const std::vector<std::string> &texts)
{
  // An array and not a pointer to a literal, because mkdtemp writes the final name over the X's.
  char dir[] = "/tmp/ipaddr_testXXXXXX";
  // An empty result makes the caller's size check fail, so a missing directory is not mistaken for
  // agreement.
  if (mkdtemp(dir) == nullptr) return {};
  const std::string script = std::string(dir) + "/read.py", input = std::string(dir) + "/in.txt";
  FILE *f = fopen(script.c_str(), "w");
  // The script prints exactly one line per text, since the caller pairs them by index. Dropping
  // the last piece of the split removes what follows the final newline but keeps the empty text as
  // a row. IPv4 is tried first, and a '%' with nothing after it is refused by hand.
  fputs(
      "import ipaddress, sys\n"
      "for t in sys.stdin.read().split('\\n')[:-1]:\n"
      "    try:\n"
      "        print('4', ipaddress.IPv4Address(t)); continue\n"
      "    except ValueError: pass\n"
      "    a, pct, scope = t.partition('%')\n"
      "    try:\n"
      "        if pct and not scope: raise ValueError\n"
      "        print('6', ipaddress.IPv6Address(a).exploded)\n"
      "    except ValueError: print('x')\n",
      f);
  fclose(f);
  f = fopen(input.c_str(), "w");
  // The texts go in through a file and not the command line, so blanks and '%' need no shell
  // quoting.
  for (const auto &t : texts) fprintf(f, "%s\n", t.c_str());
  fclose(f);
  const std::string cmd = "python3 " + script + " < " + input;
  FILE *p = popen(cmd.c_str(), "r");
  std::vector<std::string> out;
  char line[256];
  // When popen fails the loop is skipped and the result stays empty.
  while (p != nullptr && fgets(line, sizeof line, p) != nullptr) {
    line[strcspn(line, "\n")] = '\0';
    out.push_back(line);
  }
  if (p != nullptr) pclose(p);
  // Both files have to go first, because rmdir removes only an empty directory.
  unlink(script.c_str());
  unlink(input.c_str());
  rmdir(dir);
  return out;
}

TEST(IpAddrParse, TableAgainstPython)
{
  std::vector<std::string> texts;
  for (const auto &c : kCases) texts.push_back(c.text);
  // Python is started once for the whole table rather than once per row.
  const auto py = python_reading(texts);
  // Stops here on a mismatch: the loop below indexes py by row and would read past its end.
  ASSERT_EQ(py.size(), texts.size()) << "python3 with its ipaddress module is needed";

  for (size_t i = 0; i < std::size(kCases); ++i) {
    const ParseCase &c = kCases[i];
    SCOPED_TRACE(c.text);
    os_ipaddr a = {};
    // Set before the parse, to show that storing an address leaves the port alone.
    os_ipaddr_port_set(&a, 4242);
    const int ok = os_ipaddr_ip_cstr_set(&a, c.text, 0);
    std::string got = ok ? ip_text(a) : "";
    EXPECT_EQ(ok, c.want != nullptr ? 1 : 0);
    if (c.want != nullptr) {
      EXPECT_EQ(got, c.want);
      EXPECT_EQ(os_ipaddr_port(&a), 4242);  // the port stays
    } else {
      EXPECT_TRUE(os_ipaddr_is_empty(&a));  // a refused text changes nothing
    }
    // These rows have been checked against the table above; only the comparison with Python is
    // left out.
    if (!c.python) continue;
    // "x" is what the script prints for a refused text, so it stands for the rows without an
    // expected address.
    std::string want_py = "x";
    if (c.want != nullptr) {
      std::string w = c.want;
      // Python was given the address without its scope, so "%3" is cut here too. Without a '%',
      // find returns npos and the whole text stays.
      w = w.substr(0, w.find('%'));
      want_py = (w.find(':') != std::string::npos ? "6 " : "4 ") + w;
    }
    EXPECT_EQ(py[i], want_py);
  }
}

TEST(IpAddrParse, FamiliesAndScope)
{
  os_ipv6 v6;
  ASSERT_EQ(os_ipv6_cstr_set(&v6, "fe80::1%3"), 1);
  EXPECT_EQ(v6.scope_id, 3u);
  ASSERT_EQ(os_ipv6_cstr_set(&v6, "2001:db8::1%7"), 1);
  EXPECT_EQ(v6.scope_id, 7u);  // kept, though only link-local addresses print it

  os_ipaddr a = {};
  // A nonzero family restricts the parser: 1 takes IPv4 only, 2 IPv6 and 3 a unix name. A valid
  // text of another family is refused.
  EXPECT_EQ(os_ipaddr_ip_cstr_set(&a, "::1", 1), 0);  // IPv4 only
  EXPECT_EQ(os_ipaddr_ip_cstr_set(&a, "1.2.3.4", 2), 0);
  EXPECT_EQ(os_ipaddr_ip_cstr_set(&a, "/tmp/x.sock", 3), 1);
  EXPECT_EQ(os_ipaddr_family(&a), OS_IPADDR_FAMILY_UNIX);
  // A name set through the text form is a file path; an abstract name needs os_unixaddr_cstr_set
  // with its flag.
  EXPECT_EQ(a.unixaddr.abstract, 0);

  // A null text sets the family of an unset address.
  os_ipaddr_port_set(&a, 9);
  // The address still holds the unix name from above. The call reports success, drops that name
  // and leaves an empty IPv6 address with the port kept.
  EXPECT_EQ(os_ipaddr_ip_cstr_set(&a, nullptr, 2), 1);
  EXPECT_TRUE(os_ipaddr_is_empty(&a));
  EXPECT_EQ(os_ipaddr_family(&a), OS_IPADDR_FAMILY_IPV6);
  // An unset IPv6 address prints the short "::", whereas a parsed "::" prints all eight groups.
  EXPECT_EQ(ip_text(a), "::");
  EXPECT_EQ(os_ipaddr_port(&a), 9);
}

TEST(IpAddrParse, UnixNameLimitIsSunPath)
{
  os_unixaddr u;
  // One byte of the path is kept for the terminator, so a name of OS_UNIXADDR_PATH_SIZE - 1
  // characters is the longest that fits.
  const std::string fits(OS_UNIXADDR_PATH_SIZE - 1, 'p'), too_long(OS_UNIXADDR_PATH_SIZE, 'p');
  // The last argument marks the name as abstract. The flag is stored beside the path, and the path
  // itself holds just the name.
  EXPECT_EQ(os_unixaddr_cstr_set(&u, fits.c_str(), 1), 1);
  EXPECT_EQ(u.abstract, 1);
  EXPECT_EQ(std::string(u.path), fits);
  EXPECT_EQ(os_unixaddr_cstr_set(&u, too_long.c_str(), 0), 0);
}

TEST(IpAddrText, Forms)
{
  char buf[OS_IPADDR_CSTR_MAXN];
  os_ipaddr a = parse("fe80::1%3");
  os_ipaddr_port_set(&a, 80);
  // The brackets keep the port's colon apart from those of the address. The scope stays inside
  // them.
  EXPECT_STREQ(os_ipaddr_cstr(&a, buf, sizeof buf), "[fe80:0000:0000:0000:0000:0000:0000:0001%3]:80");
  EXPECT_STREQ(os_ipaddr_host_cstr(&a, buf, sizeof buf), "[fe80:0000:0000:0000:0000:0000:0000:0001%3]");

  a = parse("10.1.2.3");
  os_ipaddr_port_set(&a, 8080);
  EXPECT_STREQ(os_ipaddr_cstr(&a, buf, sizeof buf), "10.1.2.3:8080");
  EXPECT_STREQ(os_ipaddr_host_cstr(&a, buf, sizeof buf), "10.1.2.3");
  // Cut, not overflowed, in a short buffer.
  char small[6];
  EXPECT_STREQ(os_ipaddr_cstr(&a, small, sizeof small), "10.1.");

  os_ipaddr unset = {};
  os_ipaddr_family_set(&unset, OS_IPADDR_FAMILY_IPV6);
  // With a port, an unset address prints as the IPv4 wildcard even when its family is IPv6. The
  // address alone, checked next, follows the family.
  EXPECT_STREQ(os_ipaddr_cstr(&unset, buf, sizeof buf), "0.0.0.0:0");
  EXPECT_EQ(ip_text(unset), "::");
  os_ipaddr_family_set(&unset, OS_IPADDR_FAMILY_NONE);
  // Without a family there is no text form, so the result is null and not an empty string.
  EXPECT_EQ(os_ipaddr_ip_cstr(&unset, buf, sizeof buf), nullptr);

  // A unix name is shown alone; its colons are not a port.
  a = parse("/run/a:b.sock", 3);
  EXPECT_STREQ(os_ipaddr_cstr(&a, buf, sizeof buf), "/run/a:b.sock");
  EXPECT_STREQ(os_ipaddr_host_cstr(&a, buf, sizeof buf), "/run/a:b.sock");
}

TEST(IpAddrValue, FamilyChangesAndCopies)
{
  os_ipaddr a = parse("10.0.0.1");
  os_ipaddr_port_set(&a, 77);
  os_ipaddr_family_set(&a, OS_IPADDR_FAMILY_IPV6);
  EXPECT_EQ(ip_text(a), "0000:0000:0000:0000:0000:ffff:0a00:0001");
  EXPECT_EQ(os_ipaddr_port(&a), 77);
  EXPECT_FALSE(os_ipaddr_is_empty(&a));

  os_ipaddr_family_set(&a, OS_IPADDR_FAMILY_NONE);
  // Dropping the family clears the whole flags field, so the address no longer counts as set
  // either.
  EXPECT_EQ(a.flags, 0);

  // An unset source hands over only its port and family.
  os_ipaddr dst = parse("1.2.3.4"), src = {};
  // A null text makes src a source with a family but no address, the case the copy below treats
  // specially.
  os_ipaddr_ip_cstr_set(&src, nullptr, OS_IPADDR_FAMILY_IPV6);
  os_ipaddr_port_set(&src, 5);
  os_ipaddr_copy(&dst, &src);
  EXPECT_FALSE(os_ipaddr_is_empty(&dst));
  EXPECT_EQ(os_ipaddr_family(&dst), OS_IPADDR_FAMILY_IPV6);
  EXPECT_EQ(os_ipaddr_port(&dst), 5);

  src = parse("fe80::9%2");
  os_ipaddr_copy(&dst, &src);
  // A source that is set replaces the address completely, scope included.
  EXPECT_EQ(ip_text(dst), ip_text(src));
  EXPECT_EQ(dst.ipv6.scope_id, 2u);

  // A null address is the way to unset it, not an error.
  os_ipaddr_ipv4_set(&dst, nullptr);
  EXPECT_TRUE(os_ipaddr_is_empty(&dst));

  // A unix name has no IPv4 form, so the change ends in an assertion. The address is made inside
  // the block, which runs in the child process.
  EXPECT_DEATH(
      {
        os_ipaddr u = parse("/tmp/s", 3);
        os_ipaddr_family_set(&u, OS_IPADDR_FAMILY_IPV4);
      },
      "assert failed");
}

TEST(IpAddrValue, AnyAndLinkLocal)
{
  // The cases differ where it matters: "::1" has a single bit set and is not a wildcard, and a
  // unix name is not one either.
  struct {
    const char *text;
    int family;
    int any;
  } rows[] = {{"0.0.0.0", 0, 1}, {"1.2.3.4", 0, 0}, {"::", 0, 1}, {"::1", 0, 0}, {"/tmp/x", 3, 0}};
  for (const auto &r : rows) {
    const os_ipaddr a = parse(r.text, r.family);
    EXPECT_EQ(os_ipaddr_ip_is_any(&a), r.any) << r.text;
  }
  os_ipaddr unset = {};
  os_ipaddr_family_set(&unset, OS_IPADDR_FAMILY_IPV4);
  // An address with a family but no value counts as the wildcard, in line with the way it is
  // loaded into a sockaddr.
  EXPECT_EQ(os_ipaddr_ip_is_any(&unset), 1);

  // Link-local is fe80::/10, so the first ten bits decide: febf is inside and fec0 just outside.
  // For multicast the fourth hex digit is the scope, so ff02 and ff12 both match and ff05 does
  // not.
  struct {
    const char *text;
    int ll, mcll;
  } ll[] = {{"fe80::1", 1, 0}, {"febf::1", 1, 0}, {"fec0::1", 0, 0},
            {"ff02::1", 0, 1}, {"ff12::1", 0, 1}, {"ff05::1", 0, 0}};
  for (const auto &r : ll) {
    os_ipv6 v6;
    ASSERT_EQ(os_ipv6_cstr_set(&v6, r.text), 1);
    EXPECT_EQ(os_ipv6_is_linklocal(&v6), r.ll) << r.text;
    EXPECT_EQ(os_ipv6_is_mc_linklocal(&v6), r.mcll) << r.text;
  }
}

TEST(SockAddr, RoundTrips)
{
  // sockaddr_storage is large enough for the record of either IP family, so one buffer serves all
  // the loads below.
  struct sockaddr_storage ss;
  os_ipaddr a = parse("192.168.7.9"), back;
  os_ipaddr_port_set(&a, 1234);
  // The result is the length of the record written, ready to be passed to a socket call.
  ASSERT_EQ(os_sockaddr_load(&ss, &a), (int)sizeof(sockaddr_in));
  const auto *in = reinterpret_cast<const sockaddr_in *>(&ss);
  EXPECT_EQ(ntohs(in->sin_port), 1234);
  EXPECT_EQ(in->sin_addr.s_addr, htonl(0xc0a80709));
  ASSERT_EQ(os_sockaddr_save(&back, reinterpret_cast<sockaddr *>(&ss)), (int)sizeof(sockaddr_in));
  EXPECT_EQ(ip_text(back), "192.168.7.9");
  EXPECT_EQ(os_ipaddr_port(&back), 1234);

  // The scope travels only with link-local addresses.
  a = parse("fe80::5%4");
  ASSERT_EQ(os_sockaddr_load(&ss, &a), (int)sizeof(sockaddr_in6));
  EXPECT_EQ(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_scope_id, 4u);
  os_sockaddr_save(&back, reinterpret_cast<sockaddr *>(&ss));
  EXPECT_EQ(back.ipv6.scope_id, 4u);
  a = parse("2001:db8::5%4");
  os_sockaddr_load(&ss, &a);
  // The address was given scope 4 but is not link-local, so the record gets 0.
  EXPECT_EQ(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_scope_id, 0u);
  // Puts a scope into the record by hand to check the other direction: saving must drop it as
  // well.
  reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_scope_id = 9;
  os_sockaddr_save(&back, reinterpret_cast<sockaddr *>(&ss));
  EXPECT_EQ(back.ipv6.scope_id, 0u);

  // An unset address is the family's wildcard.
  os_ipaddr any = {};
  os_ipaddr_family_set(&any, OS_IPADDR_FAMILY_IPV6);
  os_ipaddr_port_set(&any, 99);
  ASSERT_EQ(os_sockaddr_load(&ss, &any), (int)sizeof(sockaddr_in6));
  // No value was ever set, so the address bytes of the record must come out as zeros.
  EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_addr));
}

TEST(SockAddr, UnixNames)
{
  struct sockaddr_storage ss;
  os_ipaddr a = {}, back;
  os_unixaddr u;
  // An abstract name is passed with its exact length: no trailing zeros.
  ASSERT_EQ(os_unixaddr_cstr_set(&u, "qnbd-abs", 1), 1);
  os_ipaddr_unix_set(&a, &u);
  const int len = os_sockaddr_load(&ss, &a);
  // The leading zero byte and the 8 characters are counted and nothing more. On Linux the length
  // is part of an abstract name, so extra zeros would make it a different one.
  EXPECT_EQ(len, (int)(offsetof(sockaddr_un, sun_path) + 1 + 8));
  // This pointer looks into ss and is used again below, after the second load has replaced the
  // contents.
  const auto *un = reinterpret_cast<const sockaddr_un *>(&ss);
  EXPECT_EQ(un->sun_path[0], '\0');
  EXPECT_EQ(memcmp(un->sun_path + 1, "qnbd-abs", 8), 0);
  // The call gets no length, so the end of the name has to be found from the zero bytes that
  // follow it in ss.
  EXPECT_EQ(os_sockaddr_save(&back, reinterpret_cast<const sockaddr *>(&ss)), len);
  EXPECT_EQ(back.unixaddr.abstract, 1);
  EXPECT_STREQ(back.unixaddr.path, "qnbd-abs");

  ASSERT_EQ(os_unixaddr_cstr_set(&u, "/tmp/qnbd.sock", 0), 1);
  os_ipaddr_unix_set(&a, &u);
  // A path ends at its terminator, so here the length of the full structure is returned.
  ASSERT_EQ(os_sockaddr_load(&ss, &a), (int)sizeof(sockaddr_un));
  EXPECT_STREQ(un->sun_path, "/tmp/qnbd.sock");

  // Names that fill sun_path cannot be held with their terminator: refused.
  sockaddr_un big = {};
  big.sun_family = AF_UNIX;
  // Byte 0 stays zero, which makes this an abstract name, and the rest is filled without a
  // terminator.
  memset(big.sun_path + 1, 'n', sizeof big.sun_path - 1);
  EXPECT_EQ(os_sockaddr_save(&back, reinterpret_cast<const sockaddr *>(&big)), 0);
  // The same limit for a path: every byte is used, so no zero marks its end.
  memset(big.sun_path, 'n', sizeof big.sun_path);
  EXPECT_EQ(os_sockaddr_save(&back, reinterpret_cast<const sockaddr *>(&big)), 0);
  // With the last byte zero the path is one character shorter, and that longest form is accepted.
  big.sun_path[sizeof big.sun_path - 1] = '\0';
  EXPECT_EQ(os_sockaddr_save(&back, reinterpret_cast<const sockaddr *>(&big)), (int)sizeof(sockaddr_un));
  EXPECT_EQ(strlen(back.unixaddr.path), sizeof big.sun_path - 1);
}

TEST(AddrInfo, ResolvesWithinTheFamily)
{
  os_ipaddr a = {};
  // The lookup fills in just the address, so a port set beforehand must still be there afterwards.
  os_ipaddr_port_set(&a, 8080);
  ASSERT_EQ(os_addrinfo_addr("127.0.0.1", &a), 1);
  EXPECT_EQ(ip_text(a), "127.0.0.1");
  EXPECT_EQ(os_ipaddr_port(&a), 8080);

  os_ipaddr v6 = {};
  os_ipaddr_family_set(&v6, OS_IPADDR_FAMILY_IPV6);
  // An IPv6 address was asked for, and the IPv4 literal is refused rather than converted to its
  // mapped form.
  EXPECT_EQ(os_addrinfo_addr("127.0.0.1", &v6), 0);

  os_ipaddr v4 = {};
  os_ipaddr_family_set(&v4, OS_IPADDR_FAMILY_IPV4);
  ASSERT_EQ(os_addrinfo_addr("localhost", &v4), 1);
  EXPECT_EQ(ip_text(v4), "127.0.0.1");

  // The .invalid domain is reserved and never resolves, so this name is certain to fail.
  EXPECT_EQ(os_addrinfo_addr("nonexistent.invalid", &a), 0);
}

}  // namespace
