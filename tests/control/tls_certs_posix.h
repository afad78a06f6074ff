// A test CA with a server certificate for corvane.test, localhost and 127.0.0.1, and a way to
// trust it for one thread (and what it starts) without touching the system store: a copy of
// the bundle with the CA added, mounted over the bundle in a mount namespace of the
// thread's own (root only). Linux only.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace corvane::testing::tls {

namespace fs = std::filesystem;

inline const fs::path kBundle = "/etc/ssl/certs/ca-certificates.crt";

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool run(const std::string& command) { return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0; }

// A test CA and a server certificate for corvane.test, localhost and 127.0.0.1.
class Certificates {
 public:
  Certificates() {
    char tmpl[] = "/tmp/corvane-tls-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::string d = dir_.string();
    ok_ = run("cd " + d +
              " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt"
              " -days 2 -subj '/CN=Corvane Test CA' -addext basicConstraints=critical,CA:TRUE"
              " -addext keyUsage=critical,keyCertSign"
              " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key -out srv.csr"
              " -subj /CN=corvane.test"
              " && printf 'subjectAltName=DNS:corvane.test,DNS:localhost,IP:127.0.0.1\\n' > ext.cnf"
              " && openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out srv.crt -days 2"
              " -extfile ext.cnf");
  }
  ~Certificates() { fs::remove_all(dir_); }
  bool ok() const { return ok_; }
  fs::path path(const char* name) const { return dir_ / name; }

 private:
  fs::path dir_;
  bool ok_ = false;
};

// The test CA trusted by the system bundle as this thread (and what it starts) sees it: a
// copy with the CA added, mounted over the bundle in a mount namespace of the thread's own.
// The real store is never written, and a killed test leaves nothing behind.
class TrustedCA {
 public:
  TrustedCA(const fs::path& ca, const fs::path& bundle) {
    std::ofstream(bundle, std::ios::binary) << readFile(kBundle) << readFile(ca);
    ok_ = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
          mount(bundle.c_str(), kBundle.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  ~TrustedCA() {
    if (ok_) umount(kBundle.c_str());
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

}  // namespace corvane::testing::tls
