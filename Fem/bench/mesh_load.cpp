// Loading and finalising a large tetrahedral Gmsh mesh (binary MSH 4.1), with wall time and peak
// memory, next to the Gmsh command's own handling of the same file (`gmsh -0 file -o copy.msh`:
// parse and write back) measured in the same run.
//
//   fem_bench_mesh_load [--tiny] [--n N] [--runs R] [--format msh41|msh22] [--ascii]
//
// The box is cut into N³ hexahedral cells of six tetrahedra each (N = 55 gives about 1e6). Each case
// runs once as a warm-up, then R times in child processes so that each peak resident size is its own.
// Output: one JSON line per case.
#include "Fem/mesh/mesh.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// One timed child process. peak_kb is ru_maxrss, which Linux reports in KiB, and ok is true when
// the child exited normally with status 0.
struct Sample {
    double seconds;
    long peak_kb;
    bool ok;
};

// First line of a small system file, or an empty string when it cannot be opened; MachineJson uses
// the empty case to end its list of caches.
std::string ReadSys(const std::string& path) {
    std::ifstream in(path);
    std::string s;
    std::getline(in, s);
    return s;
}

std::string CpuModel() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    return "unknown";
}

// Returns a complete JSON object, which Report inserts unquoted as the value of "machine".
std::string MachineJson() {
    std::ostringstream os;
    os << "{\"nproc\": " << std::thread::hardware_concurrency() << ", \"cpu\": \"" << CpuModel()
       << "\", \"caches\": {";
    // Stops at the first index without a size. The key joins the level and the first letter of the
    // type, so level 1, type Data and size 32K give "L1D": "32K", which keeps the data and
    // instruction caches of one level apart.
    for (int i = 0; i < 8; ++i) {
        const std::string base = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(i) + "/";
        const std::string size = ReadSys(base + "size");
        if (size.empty()) break;
        os << (i ? ", " : "") << "\"L" << ReadSys(base + "level") << ReadSys(base + "type").substr(0, 1)
           << "\": \"" << size << "\"";
    }
    os << "}}";
    return os.str();
}

// Runs fn in a child process; returns its wall time and peak resident size.
template <class F>
Sample InChild(F fn) {
    // Taken before the fork, so the time includes starting the child, its exit and the wait for
    // it, for both sides alike.
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    // _exit skips the exit handlers and does not flush stdio buffers copied from the parent, which
    // could otherwise be printed twice.
    if (pid == 0) _exit(fn() ? 0 : 1);
    int status = 0;
    rusage ru{};
    // wait4 reports the usage of this child and of the descendants it has waited for. That matters
    // for the Gmsh case, where the child starts gmsh as a process of its own through RunCommand.
    wait4(pid, &status, 0, &ru);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return {s, ru.ru_maxrss, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// Runs a program found through PATH, without a shell, so arguments need no quoting. Returns its
// exit status, 127 when it could not be started, or -1 when a signal ended it.
int RunCommand(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which must stay unchanged until execvp; the list
    // has to end with a null pointer.
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Redirected in the child alone, so Gmsh's messages do not mix with the JSON lines of the
        // parent.
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        // Returns just on failure, in which case the child must end here and not carry on as a
        // second copy of the benchmark.
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Takes the samples by value because it sorts them. There must be at least one; main ensures this
// by raising --runs to 1 or more.
void Report(const std::string& name, long size, std::vector<Sample> s, const std::string& machine) {
    std::sort(s.begin(), s.end(), [](const Sample& a, const Sample& b) { return a.seconds < b.seconds; });
    // With five runs the median is index 2; an even number gives the upper of the two middle
    // values.
    const double median = s[s.size() / 2].seconds, best = s.front().seconds;
    long peak = 0;
    for (const Sample& x : s)
        peak = std::max(peak, x.peak_kb);
    std::cout << "{\"case\": \"" << name << "\", \"size\": " << size
              << ", \"threads\": 1, \"runs\": " << s.size() << ", \"median_s\": " << median
              << ", \"min_s\": " << best << ", \"elements_per_s\": " << size / median
              << ", \"peak_rss_mb\": " << peak / 1024.0 << ", \"machine\": " << machine << "}" << std::endl;
}

} // namespace

int main(int argc, char** argv) {
    int n = 55, runs = 5;
    std::string format = "msh41";
    bool binary = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Options apply in the order given, so "--tiny --n 8" runs once with n = 8, while "--n 8
        // --tiny" goes back to n = 4.
        if (a == "--tiny")
            n = 4, runs = 1;
        else if (a == "--n" && i + 1 < argc)
            n = std::atoi(argv[++i]);
        else if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--format" && i + 1 < argc)
            format = argv[++i];
        else if (a == "--ascii")
            binary = false;
        else {
            std::cerr << "usage: " << argv[0]
                      << " [--tiny] [--n N] [--runs R] [--format msh41|msh22] [--ascii]\n";
            return 2;
        }
    }
    // mkdtemp replaces the X characters in place and returns a pointer to this same array, so it
    // must be writable and outlive dir.
    char dir_template[] = "/tmp/fem_bench_mesh_XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (!dir) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string geo = std::string(dir) + "/box.geo", msh = std::string(dir) + "/box.msh",
                      copy = std::string(dir) + "/copy.msh";
    {
        // The enclosing block closes the stream, and so writes the file out, before gmsh reads it.
        std::ofstream g(geo);
        // n + 1 points on each edge give n intervals, so the square has 2n² triangles. Extruding
        // through n layers makes 2n³ prisms of three tetrahedra each, the 6n³ expected below. In
        // the list Extrude returns, out[1] is the volume.
        g << "n = " << n << ";\n"
          << "Point(1) = {0,0,0}; Point(2) = {1,0,0}; Point(3) = {1,1,0}; Point(4) = {0,1,0};\n"
          << "Line(1) = {1,2}; Line(2) = {2,3}; Line(3) = {3,4}; Line(4) = {4,1};\n"
          << "Curve Loop(1) = {1,2,3,4}; Plane Surface(1) = {1};\n"
          << "Transfinite Curve{1,2,3,4} = n+1; Transfinite Surface{1};\n"
          << "out[] = Extrude {0,0,1} { Surface{1}; Layers{n}; };\n"
          << "Physical Volume(\"box\", 1) = {out[1]};\n"
          << "Physical Surface(\"bottom\", 1) = {1};\n";
    }
    std::vector<std::string> gen = {"gmsh", "-3", geo, "-format", format, "-o", msh};
    if (binary) gen.push_back("-bin");
    if (RunCommand(gen) != 0) {
        std::cout << "{\"case\": \"mesh_load\", \"error\": \"gmsh could not generate the mesh\"}"
                  << std::endl;
        return 1;
    }
    // The long factor comes first so that the whole product is computed in long. For n = 55 it is
    // 998,250.
    const long ntets = 6L * n * n * n;
    const std::string machine = MachineJson();
    const std::string tag = format + (binary ? "_bin" : "_ascii");

    // Runs inside the child, so the mesh and its memory vanish with that process. A wrong element
    // count or an exception becomes false, hence a nonzero exit status and a failed sample.
    auto ours = [&] {
        try {
            fem::Mesh m(msh);
            return m.GetNE() == ntets;
        } catch (const std::exception& e) {
            std::cerr << e.what() << '\n';
            return false;
        }
    };
    auto theirs = [&] { return RunCommand({"gmsh", "-0", msh, "-o", copy}) == 0; };

    std::vector<Sample> a, b;
    InChild(ours); // warm-up: file cache and page faults of the library
    InChild(theirs);
    // The two sides alternate, so a change in machine load during the benchmark affects both.
    for (int r = 0; r < runs; ++r) {
        a.push_back(InChild(ours));
        b.push_back(InChild(theirs));
        if (!a.back().ok || !b.back().ok) {
            std::cout << "{\"case\": \"mesh_load\", \"error\": \"a run failed\"}" << std::endl;
            return 1;
        }
    }
    // Both reports use the same element count, which makes their elements_per_s directly
    // comparable.
    Report("fem_mesh_load_finalize_" + tag, ntets, a, machine);
    Report("gmsh_-0_parse_and_write_" + tag, ntets, b, machine);
    // rmdir removes just an empty directory, so the three files have to go first.
    std::remove(geo.c_str());
    std::remove(msh.c_str());
    std::remove(copy.c_str());
    rmdir(dir);
    return 0;
}
