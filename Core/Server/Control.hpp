#pragma once
// Control: a first-in, first-out queue of commands, safe for several producers and consumers.
// A consumer waits until a command is available.
#include "Core/Server/Command.hpp"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

class Control {
public:
    /// Appends the command and wakes one waiting consumer.
    void enqueue(std::unique_ptr<Command> command);
    /// Blocks until a command is queued, then removes and returns the oldest; always holds one.
    std::optional<std::unique_ptr<Command>> dequeue();

private:
    std::mutex mutex_;
    std::condition_variable available_;
    std::deque<std::unique_ptr<Command>> commands_;
};
