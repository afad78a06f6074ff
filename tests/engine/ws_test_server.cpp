/*
 * Runs a small WebSocket server on loopback for the client tests. Each accepted connection is read
 * up to the blank line that ends its HTTP request. The request is then parsed and recorded under
 * mu. After that the connection is left unanswered, refused with a status, or upgraded and handed
 * to the test's script as a WSConn. WSConn writes unmasked frames and parses incoming ones,
 * unmasking client payloads, from a buffer filled by select-bounded reads. Every wait therefore
 * checks the stop flag about every 50 ms. UnderWine lets tests detect a Windows build running
 * under Wine.
 */
#include "ws_test_server.h"

#include <gcrypt.h>

#include <cctype>

#include "base/encoding.h"
#include "crypto/crypto.h"

#ifdef _WIN32
#include <winsock2.h>
using sock_t = SOCKET;
static void closeSock(sock_t s) { closesocket(s); }
static constexpr int kSendFlags = 0;
#else
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
using sock_t = int;
static void closeSock(sock_t s) { close(s); }
// MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE and
// ending the test process.
static constexpr int kSendFlags = MSG_NOSIGNAL;
#endif

namespace corvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Waits up to 50 ms for s to become readable.
bool readable(sock_t s) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval tv{0, 50000};
  // The first select argument is one more than the highest descriptor; Windows ignores it.
  return select(static_cast<int>(s) + 1, &set, nullptr, nullptr, &tv) > 0;
}

bool sendAll(sock_t s, std::string_view data) {
  while (!data.empty()) {
    int n = send(s, data.data(), static_cast<int>(data.size()), kSendFlags);
    // A send error or zero bytes written ends the loop as a failure; after a partial send the loop
    // continues with the rest.
    if (n <= 0) return false;
    data.remove_prefix(n);
  }
  return true;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Sec-WebSocket-Accept: base64 of SHA-1 over the key and the protocol's fixed GUID.
std::string acceptKey(const std::string& key) {
  (void)crypto::Init();
  std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  uint8_t digest[20];
  gcry_md_hash_buffer(GCRY_MD_SHA1, digest, in.data(), in.size());
  return Base64Encode(digest) + "=";  // 20 bytes: one padding character
}

}  // namespace

bool UnderWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports wine_get_version, which native Windows does not.
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
  return false;
#endif
}

bool WSConn::Send(uint8_t opcode, std::string_view payload, bool fin) {
  std::string f;
  // The first byte is the FIN bit 0x80 plus the opcode; no mask bit is set, as for server frames.
  f += static_cast<char>((fin ? 0x80 : 0) | opcode);
  size_t n = payload.size();
  // The length uses the shortest form: 7 bits below 126, the marker 126 plus 16 bits up to 65535,
  // or else 127 plus 64 bits, big-endian. For example, 300 bytes gives 126, 0x01, 0x2C.
  if (n < 126) {
    f += static_cast<char>(n);
  } else if (n < 65536) {
    f += static_cast<char>(126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n);
  } else {
    f += static_cast<char>(127);
    for (int i = 7; i >= 0; i--) f += static_cast<char>(static_cast<uint64_t>(n) >> (8 * i));
  }
  f += payload;
  return sendAll(static_cast<sock_t>(sock_), f);
}

bool WSConn::fill(size_t n, Clock::time_point deadline) {
  char tmp[16384];
  while (buf_.size() < n) {
    // readable waits at most 50 ms, so stop and the deadline are checked at least that often; a
    // closed or failed recv also ends the fill with false.
    if (stop_ || Clock::now() >= deadline) return false;
    if (!readable(static_cast<sock_t>(sock_))) continue;
    int got = recv(static_cast<sock_t>(sock_), tmp, sizeof tmp, 0);
    if (got <= 0) return false;
    buf_.append(tmp, got);
  }
  return true;
}

std::optional<Frame> WSConn::Next(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // Bytes left in buf_ by an earlier read are parsed first, and bytes beyond this frame stay there
  // for the next call.
  if (!fill(2, deadline)) return std::nullopt;
  auto byte = [&](size_t i) { return static_cast<uint8_t>(buf_[i]); };
  Frame f;
  f.fin = byte(0) & 0x80;
  f.opcode = byte(0) & 0x0f;
  f.masked = byte(1) & 0x80;
  size_t pos = 2;
  uint64_t len = byte(1) & 0x7f;
  // An extended length follows: 126 means a 16-bit length and 127 a 64-bit one, both big-endian.
  if (len >= 126) {
    size_t extra = len == 126 ? 2 : 8;
    if (!fill(pos + extra, deadline)) return std::nullopt;
    len = 0;
    for (size_t i = 0; i < extra; i++) len = len << 8 | byte(pos + i);
    pos += extra;
  }
  size_t maskAt = pos;
  // The 4-byte mask key comes before the payload; payload byte i is XORed with key byte i mod 4.
  if (f.masked) pos += 4;
  if (!fill(pos + len, deadline)) return std::nullopt;
  f.payload = buf_.substr(pos, len);
  if (f.masked)
    for (size_t i = 0; i < f.payload.size(); i++) f.payload[i] = static_cast<char>(f.payload[i] ^ buf_[maskAt + i % 4]);
  // Only this frame's bytes are removed, so a following frame that is already buffered is kept.
  buf_.erase(0, pos + len);
  return f;
}

bool WSConn::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  char tmp[4096];
  while (!stop_ && Clock::now() < deadline) {
    if (!readable(static_cast<sock_t>(sock_))) continue;
    // A zero or failing recv means the peer has closed; any data received meanwhile is discarded.
    // The result is false if stop is set or the deadline passes first.
    if (recv(static_cast<sock_t>(sock_), tmp, sizeof tmp, 0) <= 0) return true;
  }
  return false;
}

// The acceptor is given serve as its callback, taking a raw socket and a stop flag.
WSTestServer::WSTestServer(Script script, int status)
    : script_(std::move(script)),
      status_(status),
      acceptor_([this](intptr_t s, const std::atomic<bool>& stop) { serve(s, stop); }) {}

std::string WSTestServer::URL(const std::string& path) const {
  return "ws://127.0.0.1:" + std::to_string(Port()) + path;
}

std::vector<Recorded> WSTestServer::Requests() const {
  // Returns a copy taken under mu, because serve appends under the same lock from the connection
  // thread.
  std::lock_guard lk(mu);
  return requests_;
}

void WSTestServer::serve(intptr_t raw, const std::atomic<bool>& stop) {
  auto s = static_cast<sock_t>(raw);
  std::string head;
  char tmp[4096];
  // Reads until the blank line that ends the request head. If stop is set or the peer closes
  // first, the socket is closed and nothing is recorded.
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (stop) {
      closeSock(s);
      return;
    }
    if (!readable(s)) continue;
    int n = recv(s, tmp, sizeof tmp, 0);
    if (n <= 0) {
      closeSock(s);
      return;
    }
    head.append(tmp, n);
  }
  Recorded r;
  size_t lineEnd = head.find("\r\n");
  std::string line = head.substr(0, lineEnd);
  // The target is the text between the first and last spaces of the request line; for example, GET
  // /api/ws?x=1 HTTP/1.1 gives /api/ws?x=1.
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // Header lines run from after the request line up to the CRLF of the blank line. Lines without a
  // colon are skipped, and leading spaces are stripped from values.
  for (size_t pos = lineEnd + 2; pos < head.find("\r\n\r\n") + 2;) {
    size_t end = head.find("\r\n", pos);
    std::string h = head.substr(pos, end - pos);
    pos = end + 2;
    size_t colon = h.find(':');
    if (colon == std::string::npos) continue;
    std::string value = h.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(h.substr(0, colon), value);
  }
  {
    std::lock_guard lk(mu);
    requests_.push_back(r);
  }
  WSConn conn(raw, stop);
  // Status 0 waits, without answering, until the client goes or stop is set. Any other status
  // except 101 is refused and the client is given up to 2 s to close. 101 completes the handshake
  // and runs the script only when Upgrade equals websocket, ignoring case.
  if (status_ == 0) {
    conn.WaitClosed(std::chrono::hours(1));
  } else if (status_ != 101) {
    sendAll(s, "HTTP/1.1 " + std::to_string(status_) +
                   " Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    conn.WaitClosed(std::chrono::seconds(2));
  } else if (lower(r.Header("Upgrade")) == "websocket") {
    sendAll(s, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: " + acceptKey(r.Header("Sec-WebSocket-Key")) + "\r\n\r\n");
    script_(conn);
  }
  // The socket is closed here once the branch above has finished, including after the script
  // returns.
  closeSock(s);
}

}  // namespace corvane::testing
