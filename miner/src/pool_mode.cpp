#include "pool_mode.hpp"

#include <cstdlib>

void run_pool_mode(const MinerConfig&) { std::abort(); }
