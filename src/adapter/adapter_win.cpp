// The Windows adapter: a Wintun interface, loaded from wintun.dll beside the executable and
// configured with one PowerShell script.
//
// Read holds the lock for one receive attempt only and waits on the session's read-wait
// event without it, at most 200 ms at a time, so a Close from another thread is seen
// promptly. Close runs under the lock and undoes exactly the steps that were reached.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "adapter/adapter.h"
#include "adapter/plan.h"
#include "adapter/powershell.h"
#include "base/encoding.h"
#include "sys/file.h"
#include "sys/paths.h"

namespace corvane::adapter {
namespace {

using adapterHandle = void*;
using sessionHandle = void*;
using openFn = adapterHandle(WINAPI*)(const wchar_t*);
using createFn = adapterHandle(WINAPI*)(const wchar_t*, const wchar_t*, const GUID*);
using closeFn = void(WINAPI*)(adapterHandle);
using luidFn = void(WINAPI*)(adapterHandle, uint64_t*);
using startFn = sessionHandle(WINAPI*)(adapterHandle, DWORD);
using endFn = void(WINAPI*)(sessionHandle);
using eventFn = HANDLE(WINAPI*)(sessionHandle);
using receiveFn = BYTE*(WINAPI*)(sessionHandle, DWORD*);
using releaseFn = void(WINAPI*)(sessionHandle, const BYTE*);
using allocateFn = BYTE*(WINAPI*)(sessionHandle, DWORD);
using sendFn = void(WINAPI*)(sessionHandle, const BYTE*);
using luidToIndexFn = DWORD(WINAPI*)(const uint64_t*, unsigned long*);

constexpr DWORD kRingCapacity = 0x400000;
constexpr DWORD kReadWaitMs = 200;

const char* const kConfigureScript =
    "$ErrorActionPreference='Stop'; $idx=%u; $sub='%s'; $other=Get-NetRoute -AddressFamily IPv4 "
    "-DestinationPrefix $sub -ErrorAction SilentlyContinue | Where-Object {$_.InterfaceIndex -ne $idx}; "
    "if($other){throw 'Virtual subnet overlaps an existing route'}; Get-NetIPAddress -InterfaceIndex $idx "
    "-AddressFamily IPv4 -ErrorAction SilentlyContinue | Remove-NetIPAddress -Confirm:$false -ErrorAction "
    "SilentlyContinue; New-NetIPAddress -InterfaceIndex $idx -IPAddress '%s' -PrefixLength 24 | Out-Null; "
    "Set-NetIPInterface -InterfaceIndex $idx -AddressFamily IPv4 -NlMtuBytes %d -InterfaceMetric 5; "
    "Set-DnsClient -InterfaceIndex $idx -RegisterThisConnectionsAddress $false; Remove-NetFirewallRule "
    "-DisplayName '%s ICMP' -ErrorAction SilentlyContinue; New-NetFirewallRule -DisplayName '%s ICMP' "
    "-Direction Inbound -Action Allow -InterfaceAlias '%s' -Protocol ICMPv4 -IcmpType 8 -RemoteAddress $sub | "
    "Out-Null";

const char* const kCleanupScript =
    "Remove-NetFirewallRule -DisplayName '%s ICMP' -ErrorAction SilentlyContinue; Get-NetIPAddress "
    "-InterfaceIndex %u -AddressFamily IPv4 -ErrorAction SilentlyContinue | Remove-NetIPAddress -Confirm:$false "
    "-ErrorAction SilentlyContinue";

template <class... A>
std::string format(const char* tmpl, A... args) {
  int n = std::snprintf(nullptr, 0, tmpl, args...);
  std::string out(static_cast<size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, tmpl, args...);
  return out;
}

// The loader's own text for what just failed.
Error lastError() { return sys::SystemError(GetLastError()); }

template <class F>
bool resolve(HMODULE dll, const char* name, F& fn) {
  fn = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
  return fn != nullptr;
}

class wintunAdapter : public Adapter {
 public:
  wintunAdapter(HMODULE dll, std::string name) : dll_(dll), name_(std::move(name)) {}
  ~wintunAdapter() override { (void)Close(); }

  Status Close() override {
    std::lock_guard lk(mu_);
    if (closed_) return Ok();
    closed_ = true;
    if (index_ != 0) (void)powerShell(format(kCleanupScript, name_.c_str(), index_));
    if (session_) end_(session_);
    if (adapter_) close_(adapter_);
    if (dll_) FreeLibrary(dll_);
    session_ = adapter_ = nullptr;
    dll_ = nullptr;
    return Ok();
  }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    for (;;) {
      HANDLE wait = nullptr;
      auto n = tryReceive(buf, wait);
      if (!n) return std::unexpected(n.error());
      if (*n) return **n;
      WaitForSingleObject(wait, kReadWaitMs);
    }
  }

  Result<size_t> ReadWaiting(std::span<uint8_t> buf) override {
    HANDLE wait = nullptr;
    auto n = tryReceive(buf, wait);
    if (!n) return std::unexpected(n.error());
    return n->value_or(0);
  }

  Status Write(ByteView packet) override {
    std::lock_guard lk(mu_);
    if (closed_) return Fail(kClosedText);
    BYTE* space = allocate_(session_, static_cast<DWORD>(packet.size()));
    if (!space) return Fail(Error::Wrap("Wintun send: ", lastError()));
    std::memcpy(space, packet.data(), packet.size());
    send_(session_, space);
    return Ok();
  }

  // One packet that fits, or nullopt with the event to wait on when the ring is empty;
  // oversized packets are released and skipped.
  Result<std::optional<size_t>> tryReceive(std::span<uint8_t> buf, HANDLE& wait) {
    std::lock_guard lk(mu_);
    for (;;) {
      if (closed_) return Fail(kClosedText);
      DWORD size = 0;
      if (BYTE* packet = receive_(session_, &size)) {
        bool fits = size <= buf.size();
        if (fits) std::memcpy(buf.data(), packet, size);
        release_(session_, packet);
        if (fits) return size_t{size};
        continue;
      }
      DWORD err = GetLastError();
      if (err != ERROR_NO_MORE_ITEMS) return Fail(Error::Wrap("Wintun receive: ", sys::SystemError(err)));
      wait = event_;
      return std::nullopt;
    }
  }

  // The steps of NewAdapter after the record exists; on failure the caller closes it.
  Status setUp(const model::Network& network) {
    std::lock_guard lk(mu_);
    if (!resolve(dll_, "WintunCloseAdapter", close_) || !resolve(dll_, "WintunEndSession", end_) ||
        !resolve(dll_, "WintunReceivePacket", receive_) || !resolve(dll_, "WintunReleaseReceivePacket", release_) ||
        !resolve(dll_, "WintunAllocateSendPacket", allocate_) || !resolve(dll_, "WintunSendPacket", send_))
      return Fail(lastError());

    std::wstring wide = Widen(name_);
    openFn open = nullptr;
    createFn create = nullptr;
    if (!resolve(dll_, "WintunOpenAdapter", open)) return Fail(lastError());
    adapter_ = open(wide.c_str());
    if (!adapter_) {
      if (!resolve(dll_, "WintunCreateAdapter", create)) return Fail(lastError());
      adapter_ = create(wide.c_str(), L"Corvane", nullptr);
      if (!adapter_)
        return Fail("Не удалось создать Wintun: запустите клиент от администратора (" + lastError().Text() + ")");
    }

    luidFn getLuid = nullptr;
    if (!resolve(dll_, "WintunGetAdapterLUID", getLuid)) return Fail(lastError());
    uint64_t luid = 0;
    getLuid(adapter_, &luid);
    if (auto index = luidToIndex(luid); !index)
      return std::unexpected(index.error());
    else
      index_ = *index;

    startFn start = nullptr;
    eventFn readEvent = nullptr;
    if (!resolve(dll_, "WintunStartSession", start)) return Fail(lastError());
    session_ = start(adapter_, kRingCapacity);
    if (!session_) return Fail(Error::Wrap("Не удалось начать сеанс Wintun: ", lastError()));
    if (!resolve(dll_, "WintunGetReadWaitEvent", readEvent)) return Fail(lastError());
    event_ = readEvent(session_);

    return powerShell(format(kConfigureScript, index_, network.Subnet.c_str(), network.IP.c_str(), kMTU,
                             name_.c_str(), name_.c_str(), name_.c_str()));
  }

 private:
  static Result<uint32_t> luidToIndex(uint64_t luid) {
    const char* text = "Не удалось определить индекс адаптера";
    HMODULE iphlp = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!iphlp) return Fail(text);
    luidToIndexFn convert = nullptr;
    unsigned long index = 0;
    bool ok = resolve(iphlp, "ConvertInterfaceLuidToIndex", convert) && convert(&luid, &index) == 0;
    FreeLibrary(iphlp);
    if (!ok) return Fail(text);
    return static_cast<uint32_t>(index);
  }

  std::mutex mu_;  // guards every field below and every call into Wintun
  HMODULE dll_ = nullptr;
  adapterHandle adapter_ = nullptr;
  sessionHandle session_ = nullptr;
  HANDLE event_ = nullptr;
  receiveFn receive_ = nullptr;
  releaseFn release_ = nullptr;
  allocateFn allocate_ = nullptr;
  sendFn send_ = nullptr;
  endFn end_ = nullptr;
  closeFn close_ = nullptr;
  bool closed_ = false;
  uint32_t index_ = 0;
  const std::string name_;
};

}  // namespace

Result<std::unique_ptr<Adapter>> NewAdapter(const model::Network& network) {
  auto plan = PlanAdapter(network);
  if (!plan) return std::unexpected(plan.error());
  auto exe = sys::ExecutablePath();
  if (!exe) return std::unexpected(exe.error());
  std::wstring path = (exe->parent_path() / L"wintun.dll").wstring();
  // By full path, and its own dependencies from the system folder only.
  HMODULE dll = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!dll) return Fail(Error::Wrap("Нет wintun.dll рядом с Corvane.exe: ", lastError()));

  auto adapter = std::make_unique<wintunAdapter>(dll, "Corvane-" + plan->namePart);
  if (auto st = adapter->setUp(network); !st) {
    adapter->Close();
    return std::unexpected(st.error());
  }
  return adapter;
}

}  // namespace corvane::adapter
