/*
 * Forwards each supported command to the simulation on the calling thread, printing the command's
 * name first, so the line appears even when the simulation call then throws.
 */
#include "Core/Server/Command.hpp"

#include "Core/Simulation.hpp"

#include <filesystem>
#include <iostream>
#include <stdexcept>

namespace Commands {

namespace {
void announce(const char* name) {
    std::cout << "Command: " << name << '\n';
    // Flushed at once, since a newline alone may leave the text buffered while the simulation call
    // runs.
    std::cout.flush();
}
} // namespace

bool RunCommand::execute(Simulation& simulation) {
    announce("Run");
    simulation.run();
    return true;
}

bool StepCommand::execute(Simulation& /*simulation*/) {
    throw std::logic_error("The method or operation is not implemented.");
}

bool StopCommand::execute(Simulation& /*simulation*/) {
    throw std::logic_error("The method or operation is not implemented.");
}

bool LoadCommand::execute(Simulation& simulation) {
    announce("Load");
    simulation.loadFromFile(std::filesystem::path(path_));
    return true;
}

} // namespace Commands
