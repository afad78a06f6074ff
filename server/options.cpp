#include "server/options.h"

namespace corvane::server {

std::string Usage() {
  return "corvane-server: сервер координации Corvane с relay и STUN\n"
         "  --listen HOST:PORT   HTTP(S) API (по умолчанию 127.0.0.1:8080)\n"
         "  --tls-cert FILE      сертификат (PEM) для HTTPS, только TLS 1.3\n"
         "  --tls-key FILE       закрытый ключ (PEM) для HTTPS\n"
         "  --relay HOST:PORT    UDP relay (по умолчанию 127.0.0.1:3479)\n"
         "  --stun HOST:PORT     UDP STUN (по умолчанию 127.0.0.1:3478)\n"
         "  --public-host HOST   адрес relay и STUN, который сообщается клиентам (по умолчанию адрес relay)\n"
         "  --db FILE            база SQLite (без него данные хранятся в памяти)\n"
         "  --downloads DIR      каталог, раздаваемый под /downloads/\n"
         "  --subnets CIDR       пул подсетей /24 для сетей (по умолчанию 10.77.0.0/16)\n";
}

Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options o;
  struct Flag {
    const char* name;
    std::string* value;
  } flags[] = {{"listen", &o.Listen},   {"tls-cert", &o.TLSCert},     {"tls-key", &o.TLSKey},
               {"relay", &o.Relay},     {"stun", &o.STUN},            {"public-host", &o.PublicHost},
               {"db", &o.DB},           {"downloads", &o.Downloads},  {"subnets", &o.Subnets}};
  for (size_t i = 0; i < args.size(); i++) {
    std::string a = args[i];
    if (a == "-h" || a == "--help" || a == "-help") {
      o.Help = true;
      continue;
    }
    if (!a.starts_with("-")) return Fail("Лишний аргумент: " + a);
    a.erase(0, a.starts_with("--") ? 2 : 1);
    std::string value;
    bool inlineValue = false;
    if (size_t eq = a.find('='); eq != std::string::npos) {
      value = a.substr(eq + 1);
      a.resize(eq);
      inlineValue = true;
    }
    Flag* f = nullptr;
    for (auto& candidate : flags)
      if (a == candidate.name) f = &candidate;
    if (!f) return Fail("Неизвестный параметр: " + args[i]);
    if (!inlineValue) {
      if (i + 1 >= args.size()) return Fail("Параметру --" + a + " нужно значение");
      value = args[++i];
    }
    *f->value = value;
  }
  return o;
}

}  // namespace corvane::server
