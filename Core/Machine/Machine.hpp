#pragma once
// Machine: where this process runs (its rank among how many processes, the processor and any
// accelerator). Constructing it is the first thing a run does: it installs the signal handlers,
// clears the floating-point exception flags, fixes the rank and creates the logger.
#include "Core/Common/Verbosity.hpp"

#include <string>
#include <vector>

class Machine {
public:
    Machine(bool flag, Verbosity verbosity);
    explicit Machine(const std::vector<std::string>& arguments);

    /// Whether this is the main process; std::runtime_error before any Machine was built.
    static bool isMainProcess();
    static bool isMpiBuild() { return false; }
    int numberOfProcesses() const;
    static int getProcessId();

private:
    int processId_ = -1;
    int numberOfProcesses_ = -1;
};
