/*
 * Brings a process into its working state and describes the computer it runs on. Constructing a
 * Machine installs signal handlers, configures the finite-element device if asked to, then reads
 * the MPI rank and starts the logger. The rank also sets a file-wide optional behind the static
 * queries, so isMainProcess works only after construction. The hardware report is assembled from
 * text files under two root directories, and unreadable ones give fallbacks such as "unknown" or 0
 * instead of errors.
 */
#include "Core/Machine/Machine.hpp"

#include "Core/Common/Logger.hpp"
#include "Core/Machine/Banner.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Fem/general/device.hpp"

#include <fmt/format.h>
#include <omp.h>

#include <cfenv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {
// Empty until a Machine is constructed, which keeps "not known yet" apart from "not the main
// process".
std::optional<bool> is_main_process;

// Configures the finite-element library's device from a configuration string and reports it.
std::unique_ptr<fem::Device> configure_device(const std::string& configuration) {
    auto device = std::make_unique<fem::Device>();
    fem::Device::SetMemoryTypes(fem::MemoryType::HOST, fem::MemoryType::DEVICE);
    fem::Device::SetGPUAwareMPI(true);
    device->Configure(configuration, 0);
    // Goes straight to std::cout on each process that gets here, since the constructor sets the
    // main-process flag and the logger only afterwards.
    device->Print(std::cout);
    const auto line = [](const std::string& text) {
        std::cout << text << '\n';
        std::cout.flush();
    };
    line("============ Device Info ============");
    line(fmt::format("IsAvailable : {}", fem::Device::IsAvailable() ? 1 : 0));
    line(fmt::format("Enabled : {}", fem::Device::Allows(fem::Backend::DEVICE_MASK) ? 1 : 0));
    line(fmt::format("NumMultiprocessors : {}", fem::Device::NumMultiprocessors()));
    line(fmt::format("WarpSize : {}", fem::Device::WarpSize()));
    line(std::string(36, '='));
    return device;
}

std::string trim_left(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    return first == std::string::npos ? std::string() : text.substr(first);
}

std::string trim_right(const std::string& text) {
    const auto last = text.find_last_not_of(" \t");
    return last == std::string::npos ? std::string() : text.substr(0, last + 1);
}

// Counts distinct (physical id, core id) pairs, so hardware threads sharing a core count once:
// eight records on package 0 with core ids 0 to 3, each appearing twice, give 4. Returns 0 if the
// file can't be opened or has no such fields.
int physical_cores(const std::string& path) {
    std::ifstream in(path);
    if (!in) return 0;
    std::set<std::pair<int, int>> cores;
    std::optional<int> package, core;
    const auto number_after_colon = [](const std::string& line) {
        const auto colon = line.find(':');
        return colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
    };
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() >= 11 && line.starts_with("physical id")) {
            package = number_after_colon(line);
        } else if (line.size() >= 7 && line.starts_with("core id")) {
            // A blank line closes a processor record; the pair is stored only there, and both
            // values are reset so that none leaks into the next record.
            core = number_after_colon(line);
        } else if (line.empty() && package && core) {
            cores.emplace(*package, *core);
            package.reset();
            core.reset();
        }
    }
    return static_cast<int>(cores.size());
}

// Prefers the maximum frequency from sysfs, given in kHz: 4200000 becomes "4.20 GHz (max)".
// Otherwise it takes the first "cpu MHz" value, so 2400.000 becomes "2.40 GHz", without the suffix
// because that is not a stated maximum.
std::string max_clock(const std::string& sysRoot, const std::string& cpuinfo) {
    const auto khz =
        ostrel::Core::read_first_line(sysRoot + "/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
    if (!khz.empty()) return fmt::format("{:.2f} GHz (max)", std::atof(khz.c_str()) / 1'000'000.0);
    const auto mhz = ostrel::Core::cpuinfo_field("cpu MHz", cpuinfo);
    if (!mhz.empty()) return fmt::format("{:.2f} GHz", std::atof(mhz.c_str()) / 1000.0);
    return "unknown";
}

std::string caches(const std::string& sysRoot) {
    std::string joined;
    for (int index = 0; index < 8; ++index) {
        const auto dir = fmt::format("{}/devices/system/cpu/cpu0/cache/index{}", sysRoot, index);
        std::error_code ec;
        // Cache directories are numbered from 0 without gaps, so the first missing one ends the
        // list; the error_code overload keeps a failed lookup from throwing.
        if (!std::filesystem::is_directory(dir, ec)) break;
        const auto level = ostrel::Core::read_first_line(dir + "/level");
        const auto type = ostrel::Core::read_first_line(dir + "/type");
        const auto size = ostrel::Core::read_first_line(dir + "/size");
        if (level.empty() || size.empty()) continue;
        // Only level 1 is split by type: level 1, type Data and size 32K give "L1d 32K", while a
        // unified level 2 gives plain "L2".
        std::string label = "L" + level;
        if (level == "1" && type == "Instruction") label += "i";
        if (level == "1" && type == "Data") label += "d";
        if (!joined.empty()) joined += ", ";
        joined += label + " " + size;
    }
    return joined;
}

// Reads the label and the number at the start of the file, so it relies on the total being the
// first entry, in KiB: 16777216 gives 16.0. Failed parsing gives 0.
double memory_gib(const std::string& path) {
    std::ifstream in(path);
    std::string word;
    double kib = 0;
    if (!(in >> word >> kib)) return 0.0;
    return kib / 1048576.0;
}

int numa_nodes(const std::string& sysRoot) {
    int count = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(sysRoot + "/devices/system/node", ec), end; !ec && it != end;
         it.increment(ec)) {
        const auto name = it->path().filename().string();
        // The digit check accepts node0 or node12 and passes over other entries of the directory.
        if (name.size() >= 5 && name.starts_with("node") && name[4] >= '0' && name[4] <= '9') ++count;
    }
    // A system without this directory still counts as one node.
    return count < 1 ? 1 : count;
}
} // namespace

namespace ostrel::Core {

// Centres the title in 80 columns, with any odd column going to the right: "Device Info" is 13
// wide with its spaces, leaving 33 fill characters before and 34 after. A framed title of 80 or
// more is returned unfilled, which also keeps the unsigned subtraction from wrapping.
std::string banner_line(const std::string& title, char fill) {
    const std::string framed = " " + title + " ";
    if (framed.size() >= 80) return framed;
    const std::size_t before = (80 - framed.size()) / 2;
    return std::string(before, fill) + framed + std::string(80 - framed.size() - before, fill);
}

std::string cpuinfo_field(const std::string& field, const std::string& path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        // Keys are padded with tabs before the colon, hence the trim before the exact comparison.
        // The first match wins, so a per-processor field comes from the first processor listed.
        if (trim_right(line.substr(0, colon)) == field) return trim_left(line.substr(colon + 1));
    }
    return {};
}

std::string read_first_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return {};
    return line;
}

std::string machine_report(const CpuInfo& processor, const DeviceInfo& device, int processes,
                           const std::string& procRoot, const std::string& sysRoot) {
    const std::string cpuinfo = procRoot + "/cpuinfo";
    std::ostringstream out;
    out << banner_line("Machine Info", '=') << "\n";
    const auto model = cpuinfo_field("model name", cpuinfo);
    out << fmt::format("  CPU                : {}\n", model.empty() ? "unknown" : model);
    out << fmt::format("  Architecture       : {}\n", processor.archName());
    // The physical count follows procRoot, but the logical count comes from the running host and
    // may be 0 when the library can't determine it.
    out << fmt::format("  Cores              : {} physical / {} logical\n", physical_cores(cpuinfo),
                       std::thread::hardware_concurrency());
    out << fmt::format("  Max clock          : {}\n", max_clock(sysRoot, cpuinfo));
    out << fmt::format("  SIMD               : {}\n", processor.simdSummary());
    if (const auto cache = caches(sysRoot); !cache.empty())
        out << fmt::format("  Cache              : {}\n", cache);
    out << fmt::format("  Memory             : {:.1f} GiB\n", memory_gib(procRoot + "/meminfo"));
    out << fmt::format("  NUMA nodes         : {}\n", numa_nodes(sysRoot));
    out << fmt::format("  MPI processes      : {}\n", processes);
    // No newline is added after the block, so it has to end with its own for the closing rule to
    // start a fresh line.
    if (const auto block = device.format(); !block.empty())
        out << banner_line("Device Info", '-') << "\n" << block;
    out << std::string(80, '=') << "\n";
    return out.str();
}

} // namespace ostrel::Core

Machine::Machine(bool /*flag*/, Verbosity verbosity)
    : processor_(ostrel::Core::Platform::cpuInfo()), deviceInfo_(ostrel::Core::DeviceInfo::host()) {
    ostrel::Core::Platform::installSignalHandlers();
    // Floating-point exception flags are sticky; clearing them here means later checks don't see
    // those raised during earlier start-up.
    std::feclearexcept(FE_ALL_EXCEPT);
    if (const char* configuration = std::getenv("OSTREL_DEVICE")) device_ = configure_device(configuration);
    numberOfProcesses_ = Parallel::GetNumProcesses();
    processId_ = Parallel::GetRank();
    // From here on isMainProcess and Banner::print can be called; earlier in this constructor they
    // would throw on the first Machine.
    is_main_process = processId_ == 0;
    Logger::createInstance(processId_ == 0, verbosity);
}

// The arguments are ignored; construction is delegated with default verbosity.
Machine::Machine(const std::vector<std::string>& /*arguments*/) : Machine(false, Verbosity::DEFAULT) {}

// The file-wide flag is not reset, so isMainProcess keeps answering after the object is gone.
Machine::~Machine() = default;

bool Machine::isMainProcess() {
    if (!is_main_process)
        throw std::runtime_error("isMainProcess() called before Machine object was created");
    return *is_main_process;
}

bool Machine::wasCreated() {
    return is_main_process.has_value();
}

int Machine::numberOfProcesses() const {
    return Parallel::GetNumProcesses();
}

int Machine::getProcessId() {
    return Parallel::GetRank();
}

// Only host backends exist in this build, so a configured device never enables an accelerator.
bool Machine::useGPU() const {
    return false;
}

void Machine::printInfo() const {
    // Compares the levels by numeric value: any level above DEFAULT suppresses both the banner and
    // the process counts.
    if (static_cast<unsigned>(Logger::getLogLevel()) > static_cast<unsigned>(Verbosity::DEFAULT)) return;
    Banner::print();
    if (!isMainProcess()) return;
    std::cout << "Total processes: " << numberOfProcesses_ << '\n';
    std::cout.flush();
    std::cout << "Threads per process: " << omp_get_max_threads() << '\n';
    std::cout.flush();
}

// Returns the report on whichever process calls it, with no check of rank or verbosity, using the
// process count stored at construction.
std::string Machine::getInfo() const {
    return ostrel::Core::machine_report(processor_, deviceInfo_, numberOfProcesses_);
}
