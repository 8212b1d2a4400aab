#pragma once
// Command-line arguments of the mesh benchmarks: `--name=value` options and bare flags.
#include <cstring>
#include <string>

namespace meshbench {

/// The value of `--name=value`, or the fallback when the option is absent.
inline std::string option(int argc, char** argv, const char* name, const std::string& fallback) {
    const std::string prefix = std::string("--") + name + "=";
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return argv[i] + prefix.size();
    return fallback;
}

/// Whether the flag (given with its dashes) is on the command line.
inline bool flag(int argc, char** argv, const char* name) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return true;
    return false;
}

} // namespace meshbench
