#include "Core/Machine/Machine.hpp"

#include "Core/Common/Logger.hpp"
#include "Core/Machine/Parallel.hpp"

#include <optional>
#include <stdexcept>

namespace {
std::optional<bool> is_main_process;
} // namespace

Machine::Machine(bool /*flag*/, Verbosity verbosity) {
    numberOfProcesses_ = Parallel::GetNumProcesses();
    processId_ = Parallel::GetRank();
    is_main_process = processId_ == 0;
    Logger::createInstance(processId_ == 0, verbosity);
}

Machine::Machine(const std::vector<std::string>& /*arguments*/) : Machine(false, Verbosity::DEFAULT) {}

bool Machine::isMainProcess() {
    if (!is_main_process)
        throw std::runtime_error("isMainProcess() called before Machine object was created");
    return *is_main_process;
}

int Machine::numberOfProcesses() const {
    return Parallel::GetNumProcesses();
}

int Machine::getProcessId() {
    return Parallel::GetRank();
}
