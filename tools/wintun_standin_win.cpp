// A wintun.dll look-alike for tests, never shipped. It keeps the packet ring in memory and
// carries packets over a UDP bridge on 127.0.0.1: what Corvane sends goes to the peer port,
// what arrives on the listening port is handed to Corvane. Controlled by environment
// variables read when they matter:
//
//   CORVANE_WINTUN_DIR     folder for the adapters that exist (one file each) and calls.log,
//                          one line per call, so that tests see what was asked
//   CORVANE_WINTUN_BRIDGE  "LISTEN:PEER", two UDP ports on 127.0.0.1
//   CORVANE_WINTUN_LACK    an entry point this copy pretends not to have (read at load)
//   CORVANE_WINTUN_REFUSE  when set, WintunCreateAdapter fails with access denied
//   CORVANE_WINTUN_BAD_LUID when set, the LUID names no interface
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string env(const char* name) {
  char buf[1024];
  DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
  return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string();
}

std::string narrow(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

std::mutex logMu;
void note(const std::string& line) {
  std::string dir = env("CORVANE_WINTUN_DIR");
  if (dir.empty()) return;
  std::lock_guard lk(logMu);
  std::ofstream(dir + "\\calls.log", std::ios::app | std::ios::binary) << line << "\n";
}

std::string adapterFile(const std::string& name) { return env("CORVANE_WINTUN_DIR") + "\\" + name + ".adapter"; }

struct adapter {
  std::string name;
};

struct session {
  std::mutex mu;  // guards the ring and the sizes
  std::deque<std::vector<BYTE>> ring;
  std::map<const BYTE*, DWORD> sent;  // allocated, not yet sent
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SOCKET sock = INVALID_SOCKET;
  sockaddr_in peer{};
  std::thread bridge;
};

void carryIn(session* s) {
  std::vector<BYTE> buf(65536);
  for (;;) {
    int n = recv(s->sock, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0);
    if (n < 0) return;
    std::lock_guard lk(s->mu);
    s->ring.emplace_back(buf.begin(), buf.begin() + n);
    SetEvent(s->event);
  }
}

void openBridge(session* s) {
  std::string ports = env("CORVANE_WINTUN_BRIDGE");
  size_t colon = ports.find(':');
  if (colon == std::string::npos) return;
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  s->sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  local.sin_port = htons(static_cast<u_short>(std::stoi(ports.substr(0, colon))));
  s->peer = local;
  s->peer.sin_port = htons(static_cast<u_short>(std::stoi(ports.substr(colon + 1))));
  if (bind(s->sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    note("bridge bind failed " + std::to_string(WSAGetLastError()));
    closesocket(s->sock);
    s->sock = INVALID_SOCKET;
    return;
  }
  s->bridge = std::thread(carryIn, s);
}

// Renames one entry in our own export table so that GetProcAddress no longer finds it. Only
// the last letter changes, which keeps the names in the sorted order the loader searches.
void hideExport(HMODULE self, const std::string& name) {
  auto* base = reinterpret_cast<BYTE*>(self);
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  auto& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  auto* exp = reinterpret_cast<IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
  auto* names = reinterpret_cast<DWORD*>(base + exp->AddressOfNames);
  for (DWORD i = 0; i < exp->NumberOfNames; i++) {
    char* n = reinterpret_cast<char*>(base + names[i]);
    if (name != n) continue;
    DWORD old = 0;
    VirtualProtect(n, name.size(), PAGE_READWRITE, &old);
    n[name.size() - 1] = '_';
    VirtualProtect(n, name.size(), old, &old);
  }
}

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, void*) {
  if (reason == DLL_PROCESS_ATTACH) {
    std::string lack = env("CORVANE_WINTUN_LACK");
    if (!lack.empty()) hideExport(self, lack);
    note("load");
  }
  return TRUE;
}

__declspec(dllexport) void* WINAPI WintunOpenAdapter(const wchar_t* name) {
  std::string n = narrow(name);
  bool exists = GetFileAttributesA(adapterFile(n).c_str()) != INVALID_FILE_ATTRIBUTES;
  note("open " + n + (exists ? " found" : " missing"));
  if (!exists) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  return new adapter{n};
}

__declspec(dllexport) void* WINAPI WintunCreateAdapter(const wchar_t* name, const wchar_t* type, const GUID* guid) {
  std::string n = narrow(name);
  note("create " + n + " " + narrow(type) + (guid ? " guid" : " no-guid"));
  if (!env("CORVANE_WINTUN_REFUSE").empty()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  std::ofstream(adapterFile(n)) << narrow(type) << "\n";
  return new adapter{n};
}

__declspec(dllexport) void WINAPI WintunCloseAdapter(void* a) {
  note("close " + static_cast<adapter*>(a)->name);
  delete static_cast<adapter*>(a);
}

__declspec(dllexport) void WINAPI WintunGetAdapterLUID(void*, NET_LUID* luid) {
  luid->Value = ~0ull;
  if (!env("CORVANE_WINTUN_BAD_LUID").empty()) return;
  // Stands in with an interface that exists, so that the IP helper can name its index.
  for (NET_IFINDEX i = 1; i < 256; i++) {
    if (ConvertInterfaceIndexToLuid(i, luid) == NO_ERROR) {
      note("luid of index " + std::to_string(i));
      return;
    }
  }
}

__declspec(dllexport) void* WINAPI WintunStartSession(void* a, DWORD capacity) {
  note("start " + static_cast<adapter*>(a)->name + " " + std::to_string(capacity));
  auto* s = new session;
  openBridge(s);
  return s;
}

__declspec(dllexport) void WINAPI WintunEndSession(void* p) {
  auto* s = static_cast<session*>(p);
  note("end");
  if (s->sock != INVALID_SOCKET) closesocket(s->sock);
  if (s->bridge.joinable()) s->bridge.join();
  CloseHandle(s->event);
  delete s;
}

__declspec(dllexport) HANDLE WINAPI WintunGetReadWaitEvent(void* p) { return static_cast<session*>(p)->event; }

__declspec(dllexport) BYTE* WINAPI WintunReceivePacket(void* p, DWORD* size) {
  auto* s = static_cast<session*>(p);
  std::lock_guard lk(s->mu);
  if (s->ring.empty()) {
    ResetEvent(s->event);
    SetLastError(ERROR_NO_MORE_ITEMS);
    return nullptr;
  }
  std::vector<BYTE>& front = s->ring.front();
  *size = static_cast<DWORD>(front.size());
  BYTE* out = new BYTE[front.size() + 1];
  std::memcpy(out, front.data(), front.size());
  s->ring.pop_front();
  return out;
}

__declspec(dllexport) void WINAPI WintunReleaseReceivePacket(void*, const BYTE* packet) { delete[] packet; }

__declspec(dllexport) BYTE* WINAPI WintunAllocateSendPacket(void* p, DWORD size) {
  auto* s = static_cast<session*>(p);
  if (size > 0xFFFF) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  BYTE* out = new BYTE[size + 1];
  std::lock_guard lk(s->mu);
  s->sent[out] = size;
  return out;
}

__declspec(dllexport) void WINAPI WintunSendPacket(void* p, const BYTE* packet) {
  auto* s = static_cast<session*>(p);
  DWORD size = 0;
  {
    std::lock_guard lk(s->mu);
    size = s->sent[packet];
    s->sent.erase(packet);
  }
  if (s->sock != INVALID_SOCKET)
    sendto(s->sock, reinterpret_cast<const char*>(packet), static_cast<int>(size), 0,
           reinterpret_cast<const sockaddr*>(&s->peer), sizeof s->peer);
  delete[] packet;
}

}  // extern "C"
