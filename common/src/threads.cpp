#include "threads.hpp"

#include <exception>
#include <utility>

namespace quenmar {

std::optional<std::thread> start_thread(std::function<void()> body) {
    try {
        return std::thread(std::move(body));
    } catch (const std::exception&) {  // refused by the system, or no memory for it
        return std::nullopt;
    }
}

void run_on_threads(const std::vector<std::function<void()>>& tasks, const ThreadStarter& starter) {
    std::vector<std::thread> started;
    std::vector<const std::function<void()>*> left_over;
    for (const auto& task : tasks) {
        if (auto thread = starter(task)) {
            started.push_back(std::move(*thread));
        } else {
            left_over.push_back(&task);
        }
    }
    for (const auto* task : left_over) (*task)();
    for (std::thread& thread : started) thread.join();
}

}  // namespace quenmar
