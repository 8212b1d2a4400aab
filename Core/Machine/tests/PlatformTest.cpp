/*
 * Checks signal handling, CPU and device descriptions. Signals end the process, so each signal
 * test runs its body in a forked child and then judges the wait status and the collected standard
 * error. Handlers, environment variables and the choice made by leaveInterruptsToHost() are
 * process-wide, and changes made in the child do not reach the parent or later tests.
 */
#include "Core/Machine/Machine.hpp"
#include "Core/Machine/Platform.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform_test {

namespace {

using namespace ostrel::Core;

// The status is the raw value from waitpid(), to be read with WIFEXITED, WIFSIGNALED and their
// companions.
struct ChildResult {
    int status = 0;
    std::string stderrText;
};

// Runs `body` in a forked child whose standard error is collected; the child ends by the signal
// it raises (or by _exit(99) when it survives).
ChildResult runChild(const std::function<void()>& body) {
    int pipeFds[2];
    EXPECT_EQ(::pipe(pipeFds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        ::dup2(pipeFds[1], 2);
        // Some children die from a signal on purpose; a core limit of zero keeps them from leaving
        // core files.
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        body();
        ::_exit(99);
    }
    ::close(pipeFds[1]);
    ChildResult result;
    char buffer[4096];
    ssize_t n;
    // read() returns 0 once no write end is open, so the parent has to close its own copy first or
    // this loop would not end. Reading before waitpid() also keeps a child with much output from
    // blocking on a full pipe.
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
        result.stderrText.append(buffer, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    ::waitpid(pid, &result.status, 0);
    return result;
}

// With a null new action sigaction() just reports the current one and changes nothing.
bool defaultAction(int signal_number) {
    struct sigaction current {};
    ::sigaction(signal_number, nullptr, &current);
    return current.sa_handler == SIG_DFL;
}

TEST(SignalHandlers, InterruptAndTerminateSayByeWithStatus128PlusN) {
    for (const int sig : {SIGINT, SIGTERM}) {
        for (const bool optOut : {false, true}) {
            const auto result = runChild([&] {
                if (optOut) ::setenv("OSTREL_NO_SIGNAL_HANDLER", "", 1);
                Platform::installSignalHandlers();
                ::raise(sig);
            });
            // A normal exit rather than death by signal shows that the handler ran and ended the
            // process itself: 130 for SIGINT and 143 for SIGTERM. The opt-out variable makes no
            // difference to these two.
            ASSERT_TRUE(WIFEXITED(result.status)) << sig;
            EXPECT_EQ(WEXITSTATUS(result.status), 128 + sig);
            EXPECT_EQ(result.stderrText, "\nCaught signal. Bye.\n");
        }
    }
}

TEST(SignalHandlers, MachineInstallsThemAndFatalSignalsPrintATrace) {
    for (const int sig : {SIGABRT, SIGSEGV}) {
        const auto result = runChild([&] {
            ::unsetenv("OSTREL_NO_SIGNAL_HANDLER");
            Machine machine(false, Verbosity::ERROR);
            ::raise(sig);
        });
        ASSERT_TRUE(WIFEXITED(result.status)) << sig;
        EXPECT_EQ(WEXITSTATUS(result.status), 128 + sig);
        // Just the first line is compared, because the trace after it depends on the build.
        EXPECT_TRUE(result.stderrText.starts_with("Error: fatal signal\n")) << result.stderrText;
    }
    const auto aborted = runChild([] {
        ::unsetenv("OSTREL_NO_SIGNAL_HANDLER");
        Platform::installSignalHandlers();
        // abort() would kill the process if the handler returned. The exit status 134 = 128 + 6
        // shows that the handler exits instead.
        std::abort();
    });
    ASSERT_TRUE(WIFEXITED(aborted.status));
    EXPECT_EQ(WEXITSTATUS(aborted.status), 134);
}

TEST(SignalHandlers, OptOutLeavesFatalSignalsAlone) {
    const auto result = runChild([] {
        ::setenv("OSTREL_NO_SIGNAL_HANDLER", "1", 1);
        // As in a fresh process, whatever earlier tests installed.
        ::signal(SIGSEGV, SIG_DFL);
        ::signal(SIGABRT, SIG_DFL);
        Machine machine(false, Verbosity::ERROR);
        // Exit status 98 reports a wrong set of handlers: the two fatal signals must keep the
        // default action while SIGINT still gets its handler.
        if (!defaultAction(SIGSEGV) || !defaultAction(SIGABRT) || defaultAction(SIGINT)) ::_exit(98);
        ::raise(SIGSEGV);
    });
    ASSERT_TRUE(WIFSIGNALED(result.status)) << "exit status " << WEXITSTATUS(result.status);
    EXPECT_EQ(WTERMSIG(result.status), SIGSEGV);
    EXPECT_EQ(result.stderrText, "");
}

TEST(SignalHandlers, AHostThatHandlesInterruptsKeepsItsOwnSigintHandler) {
    const auto result = runChild([] {
        ::signal(SIGINT, SIG_DFL);
        // The choice has to be made before the Machine is constructed, since the constructor
        // installs the handlers.
        Platform::leaveInterruptsToHost();
        Machine machine(false, Verbosity::ERROR);
        if (!defaultAction(SIGINT)) ::_exit(97);
        ::raise(SIGTERM);
    });
    ASSERT_TRUE(WIFEXITED(result.status));
    EXPECT_EQ(WEXITSTATUS(result.status), 128 + SIGTERM) << "SIGTERM still says goodbye";
    EXPECT_EQ(result.stderrText, "\nCaught signal. Bye.\n");
}

TEST(Platform, FeatureSummaryFollowsLabelOrder) {
    EXPECT_EQ((CpuInfo{CpuArch::X86_64, 0}).simdSummary(), "n/a");
    // The order of the words comes from the label table, not from the order in which the flags are
    // combined.
    EXPECT_EQ((CpuInfo{CpuArch::X86_64, CpuFeature::avx | CpuFeature::fma | CpuFeature::avx2}).simdSummary(),
              "avx2 avx fma");
    EXPECT_EQ((CpuInfo{CpuArch::Arm64, CpuFeature::neon | CpuFeature::sve}).simdSummary(), "sve neon");
    const std::array<std::pair<unsigned, std::string_view>, 2> labels{{{0x3, "both"}, {0x1, "one"}}};
    // A label applies when all its bits are set: 0x1 has one of the two bits of "both" and so
    // yields "one", while 0x3 satisfies both labels.
    EXPECT_EQ(bitfield_as_string(0x1, labels, "+", "-"), "one");
    EXPECT_EQ(bitfield_as_string(0x3, labels, "+", "-"), "both+one");
}

TEST(Platform, ArchitectureNamesAndSystem) {
    EXPECT_EQ((CpuInfo{CpuArch::X86_64, 0}).archName(), "x86-64");
    EXPECT_EQ((CpuInfo{CpuArch::Arm64, 0}).archName(), "arm64");
    EXPECT_THROW((CpuInfo{CpuArch::Unknown, 0}).archName(), std::out_of_range);
    EXPECT_EQ(Platform::operatingSystemName(0), "Linux");
    EXPECT_EQ(Platform::operatingSystemName(2), "macOS");
    EXPECT_EQ(Platform::operatingSystemName(7), "Unknown");
    EXPECT_NO_THROW(Platform::cpuInfo().archName());
    // Equal addresses show that the calls return the same object.
    EXPECT_EQ(&Platform::cpuInfo(), &Platform::cpuInfo());
}

TEST(Platform, DeviceDescription) {
    EXPECT_FALSE(DeviceInfo::host().available);
    EXPECT_EQ(DeviceInfo::host().format(), "");
    // Major 8 and minor 6 are joined to "8.6", and the clock rate 1.695 is shown with two decimals
    // as 1.70.
    DeviceInfo gpu{true, "cuda", "Card", 8, 6, 23.5, 82, 32, 1.695};
    EXPECT_EQ(gpu.format(),
              "  Backend            : cuda\n  Name               : Card\n  Compute capability : 8.6\n"
              "  Global memory      : 23.50 GiB\n  Multiprocessors    : 82\n  Warp size          : 32\n"
              "  Clock rate         : 1.70 GHz\n");
}

} // namespace

} // namespace platform_test
