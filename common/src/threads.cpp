/*
 * Runs a batch of tasks in parallel and falls back to the calling thread for those that got no
 * thread. Starting is attempted for the whole batch first, then the refused tasks run here one
 * after another, and the started threads are joined last.
 */
#include "threads.hpp"

#include <pthread.h>

#include <exception>
#include <utility>

namespace quenmar {

void name_this_thread(const std::string& name) {
    // The kernel keeps 15 bytes and a terminating zero; longer names are refused whole.
    (void)pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::optional<std::thread> start_thread(std::function<void()> body) {
    try {
        return std::thread(std::move(body));
    } catch (const std::exception&) {  // refused by the system, or no memory for it
        return std::nullopt;
    }
}

void run_on_threads(const std::vector<std::function<void()>>& tasks, const ThreadStarter& starter,
                    const std::string& name) {
    std::vector<std::thread> started;
    std::vector<const std::function<void()>*> left_over;
    std::size_t index = 0;
    for (const auto& task : tasks) {
        std::function<void()> body = task;
        if (!name.empty()) {
            // The task is captured by reference, so `tasks` has to stay alive until the joins
            // below. With name "init", the fourth task's thread is called "init-3".
            body = [&task, thread_name = name + "-" + std::to_string(index)] {
                name_this_thread(thread_name);
                task();
            };
        }
        ++index;
        if (auto thread = starter(std::move(body))) {
            started.push_back(std::move(*thread));
        } else {
            left_over.push_back(&task);
        }
    }
    for (const auto* task : left_over) (*task)();
    for (std::thread& thread : started) thread.join();
}

}  // namespace quenmar
