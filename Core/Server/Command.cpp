#include "Core/Server/Command.hpp"

#include <filesystem>
#include <iostream>
#include <stdexcept>

// The simulation spine may be built without the Simulation class (framework layers built on
// their own); the commands that need it then refuse to run instead of breaking the build.
#if __has_include("Core/Simulation.hpp")
#include "Core/Simulation.hpp"
#define OSTREL_HAS_SIMULATION 1
#endif

namespace Commands {

namespace {
[[maybe_unused]] void announce(const char* name) {
    std::cout << "Command: " << name << '\n';
    std::cout.flush();
}
} // namespace

bool RunCommand::execute([[maybe_unused]] Simulation& simulation) {
#ifdef OSTREL_HAS_SIMULATION
    announce("Run");
    simulation.run();
    return true;
#else
    throw std::logic_error("Commands::RunCommand: this build has no Simulation to run.");
#endif
}

bool StepCommand::execute(Simulation& /*simulation*/) {
    throw std::logic_error("The method or operation is not implemented.");
}

bool StopCommand::execute(Simulation& /*simulation*/) {
    throw std::logic_error("The method or operation is not implemented.");
}

bool LoadCommand::execute([[maybe_unused]] Simulation& simulation) {
#ifdef OSTREL_HAS_SIMULATION
    announce("Load");
    simulation.loadFromFile(std::filesystem::path(path_));
    return true;
#else
    throw std::logic_error("Commands::LoadCommand: this build has no Simulation to load \"" + path_ +
                           "\" into.");
#endif
}

} // namespace Commands
