#pragma once

#include <memory>

#include "randomx.hpp"

namespace quenmar {

// At most one RandomX context, kept across pool connections so that a new
// connection on the same seed builds nothing. Main thread only.
struct ContextSlot {
    std::shared_ptr<const RandomxContext> context;
};

}  // namespace quenmar
