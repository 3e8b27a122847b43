/*
 * Turns the configuration and the machine's topology into a dataset placement.
 */
#include "numa_placement.hpp"

#include "node_binding.hpp"
#include "topology.hpp"

namespace quenmar {

DatasetPlacement numa_placement(const MinerConfig& config) {
    if (!config.full_mem) return {};
    auto topology = read_topology();
    if (!topology || topology.value().nodes.size() < 2) return {};
    auto binder = NodeBinder::load();
    // A binder that fails to load becomes a null pointer; the nodes are still returned.
    return {std::move(topology.value().nodes), binder ? std::move(binder.value()) : nullptr};
}

}  // namespace quenmar
