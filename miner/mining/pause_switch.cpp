/*
 * Keeps one pause state for the run and passes it to the attached board and the events.
 */
#include "pause_switch.hpp"

namespace quenmar {

bool PauseSwitch::set(bool paused) {
    std::lock_guard change(change_lock_);
    {
        std::lock_guard lock(lock_);
        if (paused_.load(std::memory_order_relaxed) == paused) return false;
        paused_.store(paused, std::memory_order_release);
        if (board_ != nullptr) board_->set_paused(paused);
    }
    events_.pause_changed(paused);
    return true;
}

// Setting the board and copying the state under one lock leaves no gap where a change could miss
// the board.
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
