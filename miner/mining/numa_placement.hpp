#pragma once
// Where the datasets go on this machine: one per NUMA node of the processors
// in use, in full-memory mode, when there are several.

#include "config.hpp"
#include "randomx.hpp"

namespace quenmar {

// The placement for `config`: the nodes and a binder when full-memory mode
// meets more than one node; otherwise empty (one dataset, nothing bound). A
// topology hwloc cannot read counts as one node. Reads the machine once.
DatasetPlacement numa_placement(const MinerConfig& config);

}  // namespace quenmar
