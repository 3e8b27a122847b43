#include "randomx_vm.hpp"

#include <utility>

#include "texts.hpp"

namespace quenmar {

Result<RandomxVm> RandomxVm::create(std::shared_ptr<const RandomxContext> context, CreateVm create_vm,
                                    std::size_t node, DestroyVm destroy_vm) {
    randomx_vm* vm = create_vm(context->flags(), context->cache(), context->dataset_for(node));
    if (vm == nullptr) return Error{texts::vm_create_failed};
    return RandomxVm(vm, std::move(context), destroy_vm);
}

RandomxVm::RandomxVm(randomx_vm* vm, std::shared_ptr<const RandomxContext> context, DestroyVm destroy_vm)
    : vm_(vm), destroy_vm_(destroy_vm), context_(std::move(context)) {}

RandomxVm::RandomxVm(RandomxVm&& other) noexcept
    : vm_(std::exchange(other.vm_, nullptr)), destroy_vm_(other.destroy_vm_), context_(std::move(other.context_)) {}

RandomxVm& RandomxVm::operator=(RandomxVm&& other) noexcept {
    if (this != &other) {
        reset();
        vm_ = std::exchange(other.vm_, nullptr);
        destroy_vm_ = other.destroy_vm_;
        context_ = std::move(other.context_);
    }
    return *this;
}

RandomxVm::~RandomxVm() { reset(); }

void RandomxVm::reset() noexcept {
    // The VM reads the context's cache or dataset until it is gone.
    if (vm_ != nullptr) destroy_vm_(std::exchange(vm_, nullptr));
    context_.reset();
}

}  // namespace quenmar
