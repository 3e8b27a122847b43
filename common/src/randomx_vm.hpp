#pragma once
// A RandomX VM together with the context it was made from.

#include <randomx.h>

#include <cstddef>
#include <memory>

#include "randomx.hpp"
#include "result.hpp"

namespace quenmar {

// randomx_create_vm, or a stand-in: tests pass one that fails, which the
// library cannot be made to do on demand.
using CreateVm = randomx_vm* (*)(randomx_flags, randomx_cache*, randomx_dataset*);
// randomx_destroy_vm, or a stand-in that tests use to see what the VM still
// holds at the moment it is destroyed. It must destroy the VM.
using DestroyVm = void (*)(randomx_vm*);

// Owns one VM and a reference to its context, so the VM's cache or dataset
// lives as long as the VM: the VM is always destroyed first, then the
// reference released (by the destructor, reset() and assignment alike). A VM
// computes one hash at a time: one thread uses it. Movable, not copyable.
class RandomxVm {
public:
    RandomxVm() = default;
    // A VM on `context`'s flags, cache and the dataset of node `node`
    // (RandomxContext::dataset_for). Error:
    //   "randomx_create_vm ha restituito NULL"
    static Result<RandomxVm> create(std::shared_ptr<const RandomxContext> context,
                                    CreateVm create_vm = randomx_create_vm, std::size_t node = 0,
                                    DestroyVm destroy_vm = randomx_destroy_vm);

    RandomxVm(RandomxVm&& other) noexcept;
    RandomxVm& operator=(RandomxVm&& other) noexcept;
    RandomxVm(const RandomxVm&) = delete;
    RandomxVm& operator=(const RandomxVm&) = delete;
    ~RandomxVm();

    // Destroys the VM, then lets go of the context. Leaves it empty.
    void reset() noexcept;

    explicit operator bool() const { return vm_ != nullptr; }
    randomx_vm* get() const { return vm_; }
    // The context the VM was made from; null when empty.
    const std::shared_ptr<const RandomxContext>& context() const { return context_; }

private:
    RandomxVm(randomx_vm* vm, std::shared_ptr<const RandomxContext> context, DestroyVm destroy_vm);

    randomx_vm* vm_ = nullptr;
    DestroyVm destroy_vm_ = randomx_destroy_vm;
    std::shared_ptr<const RandomxContext> context_;
};

}  // namespace quenmar
