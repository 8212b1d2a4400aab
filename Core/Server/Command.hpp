#pragma once
// Commands that another thread can hand to the script thread through a Control queue: each one
// acts on the simulation when the consumer executes it.
#include <string>
#include <utility>

class Simulation;

class Command {
public:
    virtual ~Command() = default;
    /// Acts on the simulation; true when the command was carried out.
    virtual bool execute(Simulation& simulation) = 0;
};

namespace Commands {

/// Runs the simulation.
class RunCommand : public Command {
public:
    bool execute(Simulation& simulation) override;
};

/// Not available yet: throws std::logic_error.
class StepCommand : public Command {
public:
    bool execute(Simulation& simulation) override;
};

/// Not available yet: throws std::logic_error.
class StopCommand : public Command {
public:
    bool execute(Simulation& simulation) override;
};

/// Loads a saved simulation file into the simulation.
class LoadCommand : public Command {
public:
    explicit LoadCommand(std::string path) : path_(std::move(path)) {}
    bool execute(Simulation& simulation) override;
    const std::string& getPath() const { return path_; }

private:
    std::string path_;
};

} // namespace Commands
