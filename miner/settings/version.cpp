/*
 * Returns the version text the build supplies through the QUENMAR_VERSION macro.
 */
#include "version.hpp"

namespace quenmar {

const char* miner_version() { return QUENMAR_VERSION; }

}  // namespace quenmar
