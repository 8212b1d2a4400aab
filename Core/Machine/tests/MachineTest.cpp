/*
 * Checks the text that describes the host, the start-up banner and the Machine object that prints
 * both. The FakeSystem tests write small substitutes for the kernel's files below a private
 * directory and hand that directory to machine_report(), so the expected text can be spelled out;
 * the logical core count still comes from the real host, and the tests query it themselves. The
 * Machine tests run on the real host. They set or clear OSTREL_DEVICE before they construct a
 * Machine, because the constructor acts on it.
 */
#include "Core/Common/Logger.hpp"
#include "Core/Machine/Banner.hpp"
#include "Core/Machine/Machine.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace machine_test {

namespace {

using namespace ostrel::Core;
namespace fs = std::filesystem;

// A scratch tree standing in for /proc and /sys.
class FakeSystem : public testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep apart tests that run at the same time in different
        // processes.
        root = fs::temp_directory_path() / ("ostrel-machine-" + std::to_string(::getpid()) + "-" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        // A tree left behind under the same process id would add files that the test did not
        // write, so it is removed first.
        fs::remove_all(root);
        fs::create_directories(root / "proc");
        fs::create_directories(root / "sys");
    }
    void TearDown() override { fs::remove_all(root); }
    void write(const fs::path& relative, const std::string& text) {
        fs::create_directories((root / relative).parent_path());
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before report() reads it.
        std::ofstream(root / relative) << text;
    }
    // CPU, device and process count are fixed, so differences between two reports come from the
    // files below root. A test may write more files between two calls and see them in the second
    // report.
    std::string report() const {
        return machine_report(CpuInfo{CpuArch::X86_64, CpuFeature::avx2 | CpuFeature::fma}, DeviceInfo{}, 1,
                              (root / "proc").string(), (root / "sys").string());
    }
    fs::path root;
};

// The title gets a space on either side and the rest of the 80 characters is filled. "Machine
// Info" leaves 80 - 14 = 66, so 33 on each side; "Device Info" leaves 67, and the odd character
// goes to the right. A title of 90 characters leaves no room: it is neither filled nor cut.
TEST(BannerLine, CentredInEightyCharacters) {
    EXPECT_EQ(banner_line("Machine Info", '='),
              std::string(33, '=') + " Machine Info " + std::string(33, '='));
    EXPECT_EQ(banner_line("Device Info", '-'), std::string(33, '-') + " Device Info " + std::string(34, '-'));
    const std::string longTitle(90, 'x');
    EXPECT_EQ(banner_line(longTitle, '='), " " + longTitle + " ");
}

TEST_F(FakeSystem, ReportReadsTheSystemFiles) {
    // Three processors share two distinct pairs of physical id and core id, (0, 0) and (0, 1),
    // which gives "2 physical". The clock of 2999.5 MHz is rounded to 3.00 GHz.
    write("proc/cpuinfo",
          "processor\t: 0\nmodel name\t: Test CPU @ 3.00GHz\nphysical id\t: 0\ncore id\t\t: 0\n"
          "cpu MHz\t\t: 2999.5\n\nprocessor\t: 1\nmodel name\t: Test CPU @ 3.00GHz\n"
          "physical id\t: 0\ncore id\t\t: 1\n\nprocessor\t: 2\nphysical id\t: 0\ncore id\t\t: 1\n\n");
    // 16777216 kB divided by 1024 twice is 16.0 GiB.
    write("proc/meminfo", "MemTotal:       16777216 kB\nMemFree: 1 kB\n");
    write("sys/devices/system/cpu/cpu0/cache/index0/level", "1\n");
    write("sys/devices/system/cpu/cpu0/cache/index0/type", "Data\n");
    write("sys/devices/system/cpu/cpu0/cache/index0/size", "48K\n");
    write("sys/devices/system/cpu/cpu0/cache/index1/level", "1\n");
    write("sys/devices/system/cpu/cpu0/cache/index1/type", "Instruction\n");
    write("sys/devices/system/cpu/cpu0/cache/index1/size", "32K\n");
    // This entry has a level but no type and no usable size. It is left out of the Cache line, yet
    // the scan goes on to index3.
    write("sys/devices/system/cpu/cpu0/cache/index2/level", "2\n");
    write("sys/devices/system/cpu/cpu0/cache/index2/size", "");
    write("sys/devices/system/cpu/cpu0/cache/index3/level", "3\n");
    write("sys/devices/system/cpu/cpu0/cache/index3/type", "Unified\n");
    write("sys/devices/system/cpu/cpu0/cache/index3/size", "32768K\n");
    write("sys/devices/system/cpu/cpu0/cache/index5/level", "4\n"); // after a gap: not read
    // write() creates the parent directories, so the file x is there just to make each directory
    // exist. node0 and node1 count as NUMA nodes; "nodes" and "possible" share the prefix but have
    // no number after it.
    write("sys/devices/system/node/node0/x", "");
    write("sys/devices/system/node/node1/x", "");
    write("sys/devices/system/node/nodes/x", "");
    write("sys/devices/system/node/possible", "0-1\n");

    const std::string expected =
        std::string(33, '=') + " Machine Info " + std::string(33, '=') + "\n" +
        "  CPU                : Test CPU @ 3.00GHz\n" + "  Architecture       : x86-64\n" +
        "  Cores              : 2 physical / " + std::to_string(std::thread::hardware_concurrency()) +
        " logical\n" + "  Max clock          : 3.00 GHz\n" + "  SIMD               : avx2 fma\n" +
        "  Cache              : L1d 48K, L1i 32K, L3 32768K\n" + "  Memory             : 16.0 GiB\n" +
        "  NUMA nodes         : 2\n" + "  MPI processes      : 1\n" + std::string(80, '=') + "\n";
    EXPECT_EQ(report(), expected);

    // The value is in kHz, so 4700000 becomes 4.70 GHz. It takes precedence over the "cpu MHz"
    // entry that is still in cpuinfo, and the report marks it with "(max)".
    write("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "4700000\n");
    EXPECT_NE(report().find("  Max clock          : 4.70 GHz (max)\n"), std::string::npos);
}

TEST_F(FakeSystem, MissingFilesGiveTheFallbacks) {
    const std::string text = report();
    EXPECT_NE(text.find("  CPU                : unknown\n"), std::string::npos);
    EXPECT_NE(text.find("  Cores              : 0 physical / " +
                        std::to_string(std::thread::hardware_concurrency())),
              std::string::npos);
    EXPECT_NE(text.find("  Max clock          : unknown\n"), std::string::npos);
    // The other missing values get a placeholder, but the Cache line is dropped altogether.
    EXPECT_EQ(text.find("Cache"), std::string::npos);
    EXPECT_NE(text.find("  Memory             : 0.0 GiB\n"), std::string::npos);
    EXPECT_NE(text.find("  NUMA nodes         : 1\n"), std::string::npos);
}

TEST_F(FakeSystem, CpuinfoFieldMatchesTheTrimmedName) {
    // "model" is a prefix of "model name", so a prefix match would return the wrong entry. The
    // first "model name" has no value and still wins over the later one, which shows that the
    // search stops at the first matching name.
    write("proc/cpuinfo", "model name : \nflags\t\t: fpu vme\nmodel\t: 85\nmodel name\t: late\n");
    const auto path = (root / "proc/cpuinfo").string();
    EXPECT_EQ(cpuinfo_field("model name", path), "");
    EXPECT_EQ(cpuinfo_field("flags", path), "fpu vme");
    EXPECT_EQ(cpuinfo_field("model", path), "85");
    EXPECT_EQ(cpuinfo_field("absent", path), "");
    EXPECT_EQ(cpuinfo_field("model", (root / "nothing").string()), "");
    EXPECT_EQ(read_first_line((root / "nothing").string()), "");
}

TEST(Machine, ReportOfThisHostHasEveryLine) {
    ::unsetenv("OSTREL_DEVICE");
    Machine machine(false, Verbosity::ERROR);
    const auto info = machine.getInfo();
    for (const char* label : {"  CPU                : ", "  Architecture       : ", "  Cores              : ",
                              "  Max clock          : ", "  SIMD               : ", "  Memory             : ",
                              "  NUMA nodes         : ", "  MPI processes      : 1\n"})
        EXPECT_NE(info.find(label), std::string::npos) << label;
    // Without a device the report has no device section at all.
    EXPECT_EQ(info.find("Device Info"), std::string::npos);
    EXPECT_FALSE(machine.useGPU());
    EXPECT_EQ(machine.numberOfProcesses(), 1);
    EXPECT_EQ(Machine::getProcessId(), 0);
    EXPECT_TRUE(Machine::isMainProcess());
}

TEST(Machine, PrintInfoDependsOnVerbosity) {
    ::unsetenv("OSTREL_DEVICE");
    // The thread count is taken from OpenMP at run time, as it differs between hosts.
    const std::string counts =
        "Total processes: 1\nThreads per process: " + std::to_string(omp_get_max_threads()) + "\n";
    for (const auto level : {Verbosity::DEBUG, Verbosity::INFO, Verbosity::DEFAULT}) {
        // The capture starts before the Machine is constructed, so the exact comparison also
        // covers output from the constructor.
        testing::internal::CaptureStdout();
        Machine machine(false, level);
        machine.printInfo();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), Banner::text() + counts);
    }
    for (const auto level : {Verbosity::WARNING, Verbosity::ERROR}) {
        testing::internal::CaptureStdout();
        Machine machine(false, level);
        machine.printInfo();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
}

TEST(Banner, FrameAndVersion) {
    EXPECT_EQ(Banner::getVersionString(), "0.7.3");
    const std::string text = Banner::text();
    const std::string rule(78, '~');
    EXPECT_TRUE(text.starts_with("\n" + rule + "\n\nWelcome to ostrel (0.7.3)"));
    EXPECT_NE(text.find("\n             ostrel - a finite element application framework\n"),
              std::string::npos);
    EXPECT_TRUE(
        text.ends_with("\nUse this software at your own risk. No warranty provided.\n\n" + rule + "\n"));
}

// ostrel has no web site and no contact address: the banner promises neither, and what it points at exists.
TEST(Banner, PointsOnlyAtWhatTheRepositoryHolds) {
    const std::string text = Banner::text();
    EXPECT_NE(text.find("\nBuild, run and test: see README.md; example scripts are in examples/.\n"),
              std::string::npos)
        << text;
    for (const char* promise : {"contact", "http", "www", "@", "questions"})
        EXPECT_EQ(text.find(promise), std::string::npos) << promise;
    std::size_t start = 0;
    // The assignment inside find() moves start to the character after the newline just found, and
    // end then becomes the next newline. Each difference is therefore the length of one line
    // without its newline; 78 is the width of the banner's rule.
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start = end + 1))
        EXPECT_LE(end - start, 78u) << text.substr(start, end - start);
}

TEST(Machine, DeviceVariableConfiguresTheHostDevice) {
    ::setenv("OSTREL_DEVICE", "cpu", 1);
    // The device block is printed during construction, even at Verbosity::ERROR, so the capture
    // must already be running.
    testing::internal::CaptureStdout();
    Machine machine(false, Verbosity::ERROR);
    const auto out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("============ Device Info ============\nIsAvailable : 0\nEnabled : 0\n"
                       "NumMultiprocessors : 0\nWarpSize : 0\n" +
                       std::string(36, '=') + "\n"),
              std::string::npos)
        << out;
    EXPECT_FALSE(machine.useGPU());
    ::setenv("OSTREL_DEVICE", "cuda", 1);
    // The constructor reads the variable again for each Machine, and a request for "cuda" is
    // refused here by an exception.
    EXPECT_THROW(Machine(false, Verbosity::ERROR), std::runtime_error);
    ::unsetenv("OSTREL_DEVICE");
}

} // namespace

} // namespace machine_test
