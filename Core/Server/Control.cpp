/*
 * Passes ownership of commands between threads through a deque touched only under the mutex.
 */
#include "Core/Server/Control.hpp"

void Control::enqueue(std::unique_ptr<Command> command) {
    {
        std::lock_guard guard(mutex_);
        commands_.push_back(std::move(command));
    }
    available_.notify_one();
}

std::optional<std::unique_ptr<Command>> Control::dequeue() {
    std::unique_lock guard(mutex_);
    // Rechecked on every wakeup: it may be spurious, or another consumer may have emptied the
    // queue first.
    available_.wait(guard, [&] { return !commands_.empty(); });
    auto command = std::move(commands_.front());
    commands_.pop_front();
    return command;
}
