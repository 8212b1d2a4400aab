/*
 * Describes the host and installs the process's signal handling. cpuInfo() and DeviceInfo::host()
 * detect on their first call and answer from a function-local static afterwards. The signal
 * handlers write straight to descriptor 2 and leave through _exit, so neither destructors nor
 * atexit functions run. leaveInterruptsToHost() must come before installSignalHandlers(), because
 * the flag it sets is read only there and a handler already installed stays.
 */
#include "Core/Machine/Platform.hpp"

#include <fmt/format.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <execinfo.h>
#include <memory>
#include <unistd.h>
#include <unordered_map>

namespace ostrel::Core {

namespace {
// This order, not the bit order of CpuFeature, decides how simdSummary() lists the names: features
// 0xE gives "avx2 avx fma".
constexpr std::array<std::pair<CpuFeature, std::string_view>, 8> feature_labels{{
    {avx512f, "avx512f"},
    {avx512dq, "avx512dq"},
    {avx2, "avx2"},
    {avx, "avx"},
    {fma, "fma"},
    {sse4_2, "sse4_2"},
    {sve, "sve"},
    {neon, "neon"},
}};

void write_text(std::string_view text) {
    // Only async-signal-safe calls from here on.
    [[maybe_unused]] const auto written = ::write(2, text.data(), text.size());
}

// backtrace_symbols_fd writes to the descriptor without calling malloc, which matters when the
// signal arrived inside the allocator. SIGSEGV, 11 on Linux, ends with status 139.
extern "C" void handler_backtrace(int signal_number) {
    void* addresses[32];
    const int count = ::backtrace(addresses, 32);
    write_text("Error: fatal signal\n");
    ::backtrace_symbols_fd(addresses, count, 2);
    ::_exit(128 + signal_number);
}

extern "C" void handler_bye(int signal_number) {
    write_text("\nCaught signal. Bye.\n");
    ::_exit(128 + signal_number);
}

void install(int signal_number, void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    ::sigaction(signal_number, &action, nullptr);
}
} // namespace

std::string CpuInfo::archName() const {
    static const std::unordered_map<CpuArch, std::string> names{{CpuArch::X86_64, "x86-64"},
                                                                {CpuArch::Arm64, "arm64"}};
    return names.at(arch);
}

std::string CpuInfo::simdSummary() const {
    return bitfield_as_string(features, feature_labels, " ", "n/a");
}

DeviceInfo DeviceInfo::detect() {
    return DeviceInfo{};
}

const DeviceInfo& DeviceInfo::host() {
    static const DeviceInfo info = detect();
    return info;
}

std::string DeviceInfo::format() const {
    if (!available) return {};
    return fmt::format(
        "  Backend            : {}\n  Name               : {}\n  Compute capability : {}.{}\n"
        "  Global memory      : {:.2f} GiB\n  Multiprocessors    : {}\n  Warp size          : {}\n"
        "  Clock rate         : {:.2f} GHz\n",
        backend, name, computeMajor, computeMinor, globalMemoryGiB, multiprocessors, warpSize, clockGHz);
}

void synchronizeDevice() {}

namespace Platform {

int operatingSystem() {
#if defined(__APPLE__)
    return 2;
#elif defined(_WIN32)
    return 1;
#else
    return 0;
#endif
}

std::string_view operatingSystemName(int kind) {
    switch (kind) {
    case 0:
        return "Linux";
    case 1:
        return "Windows";
    case 2:
        return "macOS";
    default:
        return "Unknown";
    }
}

const CpuInfo& cpuInfo() {
    static const CpuInfo info = detectCpuInfo();
    return info;
}

CpuInfo detectCpuInfo() {
    CpuInfo info;
#if defined(__x86_64__)
    info.arch = CpuArch::X86_64;
    // Fills the data that __builtin_cpu_supports reads, in case detection runs from a static
    // initializer before the runtime has done so.
    __builtin_cpu_init();
    const std::pair<bool, CpuFeature> present[] = {
        {__builtin_cpu_supports("sse4.2") != 0, sse4_2},
        {__builtin_cpu_supports("avx") != 0, avx},
        {__builtin_cpu_supports("avx2") != 0, avx2},
        {__builtin_cpu_supports("fma") != 0, fma},
        {__builtin_cpu_supports("avx512f") != 0, avx512f},
        {__builtin_cpu_supports("avx512dq") != 0, avx512dq},
    };
    for (const auto& [has, feature] : present)
        if (has) info.features |= feature;
#elif defined(__aarch64__)
    info.arch = CpuArch::Arm64;
    // Neon belongs to the AArch64 baseline, so it needs no test; the sve bit follows the target
    // the code is compiled for.
    info.features = neon;
#if defined(__ARM_FEATURE_SVE)
    info.features |= sve;
#endif
#endif
    return info;
}

namespace {
std::atomic<bool> interrupts_left_to_host{false};
} // namespace

void installSignalHandlers() {
    // Being set is enough, even to an empty value, and it affects only these two signals; SIGINT
    // and SIGTERM are handled below regardless.
    if (std::getenv("OSTREL_NO_SIGNAL_HANDLER") == nullptr) {
        // SA_RESETHAND restores the default action on entry, so the same signal raised again does
        // not come back to the handler.
        install(SIGABRT, handler_backtrace, SA_RESETHAND);
        install(SIGSEGV, handler_backtrace, SA_RESETHAND);
    }
    if (!interrupts_left_to_host) install(SIGINT, handler_bye, 0);
    install(SIGTERM, handler_bye, 0);
}

void leaveInterruptsToHost() {
    interrupts_left_to_host = true;
}

std::vector<std::string> stackTrace() {
    void* addresses[64];
    const int count = ::backtrace(addresses, 64);
    std::vector<std::string> frames;
    // backtrace_symbols returns one malloc'd block holding both the pointers and the strings, so a
    // single free releases it all once the strings are copied into frames. On failure it returns
    // null and the list stays empty.
    std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(addresses, count), &std::free);
    if (!symbols) return frames;
    for (int i = 0; i < count; ++i)
        frames.emplace_back(symbols.get()[i]);
    return frames;
}

} // namespace Platform
} // namespace ostrel::Core
