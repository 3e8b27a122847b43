#pragma once

namespace quenmar {

// The program's version, as the build names it ("X.Y.Z").
const char* miner_version();

}  // namespace quenmar
