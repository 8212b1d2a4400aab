#pragma once
// Platform services: the few places where the framework touches the operating system directly
// (signal handlers, the environment, the processor description), plus the description of an
// accelerator device, of which this host-only build never finds one.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::Core {

enum class CpuArch : std::uint8_t { Unknown = 0, X86_64 = 1, Arm64 = 2 };

/// Instruction-set extensions, as bits.
enum CpuFeature : std::uint64_t {
    sse4_2 = 0x1,
    avx = 0x2,
    avx2 = 0x4,
    fma = 0x8,
    avx512f = 0x10,
    avx512dq = 0x20,
    neon = 0x40,
    sve = 0x80,
};

struct CpuInfo {
    CpuArch arch = CpuArch::Unknown;
    std::uint64_t features = 0;

    /// "x86-64" or "arm64"; std::out_of_range for any other architecture.
    std::string archName() const;
    /// The extensions present, e.g. "avx2 avx fma", or "n/a".
    std::string simdSummary() const;
};

struct DeviceInfo {
    bool available = false;
    std::string backend;
    std::string name;
    int computeMajor = 0;
    int computeMinor = 0;
    double globalMemoryGiB = 0.0;
    int multiprocessors = 0;
    int warpSize = 0;
    double clockGHz = 0.0;

    /// A description of the device found; this build finds none.
    static DeviceInfo detect();
    /// The host's device, determined once per process.
    static const DeviceInfo& host();
    /// The report block of an available device, or the empty string.
    std::string format() const;
};

/// Waits for queued device work; there is none in this build.
void synchronizeDevice();

/// The labels whose flags are all set in `bits`, in label order, joined by the separator.
template <class Flag, std::size_t N>
std::string bitfield_as_string(std::uint64_t bits,
                               const std::array<std::pair<Flag, std::string_view>, N>& labels,
                               std::string_view separator, std::string_view none) {
    std::string text;
    for (const auto& [flag, label] : labels) {
        const auto mask = static_cast<std::uint64_t>(flag);
        if ((bits & mask) != mask) continue;
        if (!text.empty()) text += separator;
        text += label;
    }
    return text.empty() ? std::string(none) : text;
}

namespace Platform {
/// 0 Linux, 1 Windows, 2 macOS: the system this library was built for.
int operatingSystem();
/// "Linux", "Windows", "macOS", or "Unknown" for any other kind.
std::string_view operatingSystemName(int kind = operatingSystem());
/// The processor description, detected once per process.
const CpuInfo& cpuInfo();
/// Reads the architecture and extensions of the processor this process runs on.
CpuInfo detectCpuInfo();
/// Fatal signals print a backtrace (unless OSTREL_NO_SIGNAL_HANDLER is set); SIGINT and SIGTERM
/// print a goodbye line; each ends the process with status 128 plus the signal number. SIGINT is left
/// alone once a host took over interrupts.
void installSignalHandlers();
/// For a host that handles Ctrl-C itself (the Python module turns it into KeyboardInterrupt, which the
/// runners let through between steps): installSignalHandlers no longer touches SIGINT.
void leaveInterruptsToHost();
/// The symbolised return addresses of the calling thread.
std::vector<std::string> stackTrace();
} // namespace Platform

} // namespace ostrel::Core
