/*
 * Install for builds other than Windows: it always fails and ignores the folder.
 */
#include "update/update.h"

namespace corvane::update {

Status Install(const std::filesystem::path&) {
  return Fail("Установка обновлений поддерживается только в Windows; на Linux обновите пакет вручную");
}

}  // namespace corvane::update
