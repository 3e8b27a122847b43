#include "pause_switch.hpp"

#include "console.hpp"
#include "texts.hpp"

namespace quenmar {

bool PauseSwitch::set(bool paused) {
    std::lock_guard lock(lock_);
    if (paused_.load(std::memory_order_relaxed) == paused) return false;
    paused_.store(paused, std::memory_order_release);
    if (board_ != nullptr) board_->set_paused(paused);
    // Under the lock, so the lines come in the order of the changes.
    print_out(paused ? texts::hashing_paused : texts::hashing_resumed);
    return true;
}

void PauseSwitch::attach(JobBoard& board) {
    std::lock_guard lock(lock_);
    board_ = &board;
    if (paused_.load(std::memory_order_relaxed)) board.set_paused(true);
}

void PauseSwitch::detach() {
    std::lock_guard lock(lock_);
    board_ = nullptr;
}

}  // namespace quenmar
