#include "update/update.h"

namespace corvane::update {

// Returns the key that the build supplies as CORVANE_UPDATE_KEY, unchanged.
std::string BuildKey() { return CORVANE_UPDATE_KEY; }

}  // namespace corvane::update
