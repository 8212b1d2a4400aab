#pragma once
// Machine: where this process runs (its rank among how many processes, the processor and any
// accelerator). Constructing it is the first thing a run does: it installs the signal handlers,
// clears the floating-point exception flags, configures a device when OSTREL_DEVICE asks for
// one, fixes the rank and creates the logger. `printInfo` prints the banner and the process
// counts; `getInfo` is the hardware report read from /proc and /sys, with fallbacks where they
// are missing.
#include "Core/Common/Verbosity.hpp"
#include "Core/Machine/Platform.hpp"

#include <memory>
#include <string>
#include <vector>

namespace fem {
class Device;
}

class Machine {
public:
    /// The flag is not consulted.
    Machine(bool flag, Verbosity verbosity);
    /// The words are not consulted; verbosity DEFAULT.
    explicit Machine(const std::vector<std::string>& arguments);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    /// Whether this is the main process; std::runtime_error before any Machine was built.
    static bool isMainProcess();
    /// Whether a Machine was built in this process.
    static bool wasCreated();
    static bool isMpiBuild() { return false; }
    int numberOfProcesses() const;
    static int getProcessId();
    /// True when a device was configured with a backend other than the processor.
    bool useGPU() const;

    /// The banner and the process counts, unless the log threshold is above DEFAULT.
    void printInfo() const;
    /// The hardware report.
    std::string getInfo() const;

private:
    int processId_ = -1;
    int numberOfProcesses_ = -1;
    std::unique_ptr<fem::Device> device_;
    ostrel::Core::CpuInfo processor_;
    ostrel::Core::DeviceInfo deviceInfo_;
};

namespace ostrel::Core {
/// The title framed by blanks and centred in a line of exactly 80 fill characters; a longer
/// title is returned as it is.
std::string banner_line(const std::string& title, char fill);
/// The value of a "/proc/cpuinfo" field of the first matching line, or the empty string.
std::string cpuinfo_field(const std::string& field, const std::string& path = "/proc/cpuinfo");
/// The first line of a file, or the empty string when it cannot be read.
std::string read_first_line(const std::string& path);
/// The report of Machine::getInfo, with the system files read below the given roots.
std::string machine_report(const CpuInfo& processor, const DeviceInfo& device, int processes,
                           const std::string& procRoot = "/proc", const std::string& sysRoot = "/sys");
} // namespace ostrel::Core
