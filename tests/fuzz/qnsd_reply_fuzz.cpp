// The qnsd client over a connection whose server answers each request with
// the next reply of the input. Mode 0 is the client's own connect (login,
// the codec announcement, the server information) up to the round-trip
// probe, where the server closes: the probe pauses between its requests.
// Mode 1 is a session over the connection, as the client's tests make one,
// running the file requests the input lists (open, information, reads and
// writes plain and packed, seek, flush, truncate, the hash, block count and
// pattern write controls, close) and the logout.
//
// Input: mode byte, op count and op bytes, then the replies: a kind byte
// and a u32 length with that many bytes each. A framed reply gets its header
// here (frame version from the kind, the command asked, the table length);
// a raw one goes out as it is, and the server sends nothing after it.
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "fuzz_common.h"
#include "fuzz_peer.h"
#include "libqnsd/qnsd_int.h"

namespace {

uint64_t g_connect_handle = 0;

/* The transport's connect: the harness's end of the pair, once. */
uint64_t fuzz_connect(const char *, uint16_t, sock_tcp_opts *, errp_t *errp)
{
  const uint64_t h = g_connect_handle;
  g_connect_handle = 0;
  if (h == 0) ERRP_SET(errp, VERR_NET_CONNECTION_REFUSED, "no second connection");
  return h;
}

int fuzz_no_proxy(const char *, const char *, proxy_conf *, errp_t *) { return 1; }

const net_tcp_client_ops kConnectOps = {fuzz_connect, fuzz_no_proxy};

struct Reply {
  uint8_t kind;
  std::string body;
};

/* The server: a reply per request, in order, until the replies run out or
 * (connect mode) the round-trip probe comes; then it closes and drains. */
void serve(uint64_t peer, const std::vector<Reply> &replies, bool end_at_probe)
{
  const int fd = fuzz::peer_fd(peer);
  size_t next = 0;
  bool saw_info = false;
  for (;;) {
    std::string req;
    if (!fuzz::peer_read(peer, 8, req)) break;
    const uint32_t len = (uint32_t(uint8_t(req[5])) << 16) | (uint32_t(uint8_t(req[6])) << 8) | uint8_t(req[7]);
    const uint32_t rest = len < 4 ? 0 : ((len + 3) & ~3u) - 4;
    if (!fuzz::peer_read(peer, rest, req)) break;
    const uint8_t cmd = static_cast<uint8_t>(req[3]);
    if (end_at_probe && saw_info && cmd == QNSD_CMD_FCTL) break;
    if (cmd == QNSD_CMD_INFO) saw_info = true;
    if (cmd == QNSD_CMD_LOGOUT) continue; /* answered by no one */
    if (next >= replies.size()) break;
    const Reply &r = replies[next++];
    if (r.kind & 1) {
      fuzz::peer_send(peer, reinterpret_cast<const uint8_t *>(r.body.data()), r.body.size());
      break;
    }
    std::string body = r.body;
    body.resize((body.size() + 3) & ~size_t(3), '\0');
    const uint32_t top = (2u << 24) | static_cast<uint32_t>(4 + body.size());
    std::string frame = {'Q', 'N', static_cast<char>(1 + ((r.kind >> 1) & 1)),
                         static_cast<char>((r.kind & 4) ? (r.kind >> 3) : cmd)};
    for (int i = 3; i >= 0; --i) frame.push_back(static_cast<char>(top >> (8 * i)));
    frame += body;
    if (!fuzz::peer_send(peer, reinterpret_cast<const uint8_t *>(frame.data()), frame.size())) break;
  }
  shutdown(fd, SHUT_WR);
  std::string drop;
  while (fuzz::peer_read(peer, 1, drop)) drop.clear();
}

constexpr const char *kPacks[] = {"none", "lz4", "zstd", "zlib", "bogus"};

void run_connect(uint8_t pick, const std::vector<Reply> &replies)
{
  fuzz::SocketPair pair;
  if (!pair.open()) return;
  g_connect_handle = pair.code;
  std::thread peer([&] { serve(pair.peer, replies, true); });
  const std::string url = std::string("qnp://user:pw@fuzz:6688/?pack=") + kPacks[pick % 5];
  errp_t err{};
  qnsd_cli_ctx *s = qnsd_cli_connect3_imp(url.c_str(), nullptr, (pick & 0x40) ? 0 : 1, &err);
  if (s != nullptr) qnsd_cli_exit(s);
  if (g_connect_handle != 0) os_socket_exit(g_connect_handle); /* never taken */
  g_connect_handle = 0;
  peer.join();
  os_socket_exit(pair.peer);
}

void run_ops(const uint8_t *ops, size_t nops, const std::vector<Reply> &replies)
{
  fuzz::SocketPair pair;
  if (!pair.open()) return;
  qnsd_cli_ctx *s = qnsd_session_alloc();
  if (s == nullptr) {
    os_socket_exit(pair.code);
    os_socket_exit(pair.peer);
    return;
  }
  errp_t err{};
  s->errp = &err;
  s->net.handle = pair.code;
  s->net.timeout_ms = 60000; /* the peer never lets it run out */
  s->block_size = 65536;
  snprintf(s->codec.name, sizeof s->codec.name, "%s", kPacks[nops > 0 ? ops[0] % 2 : 0]);
  std::thread peer([&] { serve(pair.peer, replies, false); });
  if (zcomp_open_ex(&s->codec) == 0) {
    qnsd_apply_version(s, nops > 1 && (ops[1] & 1) ? "1.8.2" : "1.5.0");
    std::vector<uint8_t> buf(1 << 16), packed(1 << 16);
    qnsd_file_ctx *f = nullptr;
    for (size_t i = 2; i < nops; i++) {
      const uint8_t op = ops[i];
      const uint32_t len = 1u << (op >> 4);
      const int64_t off = static_cast<int64_t>(op) * 512;
      if (f == nullptr) {
        f = qnsd_cli_open(s, (op & 1) ? "/d/disk.img" : "C:\\d\\disk.img", (op & 2) ? OS_FILE_RDWR : OS_FILE_RDONLY);
        continue;
      }
      switch (op % 13) {
        case 0: {
          os_file_info_t info;
          (void)qnsd_cli_ioctl(f, 0, &info, sizeof info);
          break;
        }
        case 1:
          (void)qnsd_cli_pread(f, buf.data(), len, off);
          break;
        case 2: {
          uint32_t plain = 0, z = 0;
          (void)qnsd_cli_preadz(f, packed.data(), len, &plain, off, &z);
          break;
        }
        case 3:
          memset(buf.data(), op, len);
          (void)qnsd_cli_pwrite(f, buf.data(), len, off);
          break;
        case 4:
          (void)qnsd_cli_pwritez(f, buf.data(), len, len, off);
          break;
        case 5:
          (void)qnsd_cli_lseek(f, off, op & 3);
          break;
        case 6:
          (void)qnsd_cli_fsync(f);
          break;
        case 7:
          (void)qnsd_cli_ftruncate(f, static_cast<uint64_t>(off));
          break;
        case 8:
          (void)qnsd_cli_get_size(f);
          (void)qnsd_cli_get_offset(f);
          (void)qnsd_cli_get_pack_type(f);
          (void)qnsd_cli_srv_feature_v182(s);
          (void)qnsd_cli_last_error_str(s);
          break;
        case 9:
          /* Bit 7: the hash and block count controls the block driver's
           * ioctls pass on (init, control, the second getter). */
          if (!(op & 0x80)) {
            (void)qnsd_cli_hash_get(f, 0, len, buf.data(), buf.size());
          } else if (op & 0x40) {
            (void)qnsd_cli_hash_init(f, op & 3, off, static_cast<int8_t>(op), "sha256");
            (void)qnsd_cli_hash_ctl(f, op & 7, buf.data(), len);
            (void)qnsd_cli_hash_get2(f, buf.data(), len);
          } else {
            (void)qnsd_cli_bcount_init(f, op & 3, off, static_cast<int8_t>(op), "count");
            (void)qnsd_cli_bcount_get(f, 0, len, buf.data(), len);
          }
          break;
        case 10:
          if (op & 0x80)
            (void)qnsd_cli_cpwrite_buf(f, "req", 4, buf.data(), len);
          else
            (void)qnsd_cli_cpread_buf(f, "req", 4, buf.data(), buf.size());
          break;
        case 11: {
          uint64_t limit = 0;
          if (op & 0x80) (void)qnsd_cli_pwritex_init(f, op, len);
          (void)qnsd_cli_pwritex_max(f, &limit);
          (void)qnsd_cli_pwritex(f, op, len, off);
          break;
        }
        default:
          (void)qnsd_cli_ping(s);
          (void)qnsd_cli_close(f);
          f = nullptr;
          break;
      }
    }
  }
  qnsd_cli_exit(s); /* closes the files and the transport */
  peer.join();
  os_socket_exit(pair.peer);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
  fuzz::block_init();
  fuzz::sandbox(*argc, *argv, fuzz::mem_dir());
  qnsd_cli_init();
  net_set_tcp_client_ops(&kConnectOps);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  fuzz::Input in(data, size);
  const uint8_t mode = in.u8();
  const uint8_t nops = in.u8();
  auto [ops, got_ops] = in.bytes(nops % 32);
  std::vector<Reply> replies;
  while (in.left() > 0 && replies.size() < 64) {
    Reply r;
    r.kind = in.u8();
    auto [p, n] = in.part();
    r.body.assign(reinterpret_cast<const char *>(p), n);
    replies.push_back(std::move(r));
  }
  if (mode & 1)
    run_ops(ops, got_ops, replies);
  else
    run_connect(mode >> 1, replies);
  return 0;
}
