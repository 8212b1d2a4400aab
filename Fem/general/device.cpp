/*
 * Holds one device configuration for the whole process in file-level variables, which the Device
 * functions read and replace whichever object they are called on. Configure turns a
 * comma-separated list into backend bits and a matching list of names, and ForallUsesThreads
 * derives the threading choice from those bits. The last part builds the table of 1D dof and
 * quadrature limits.
 */
#include "Fem/general/device.hpp"

#include "Fem/general/dofquad_limits.hpp"
#include "Fem/general/error.hpp"

#include <atomic>
#include <sstream>
#include <vector>

namespace fem {

namespace {
// One configuration per process, as the backends of a real device would be.
std::atomic<unsigned> g_backends{Backend::CPU};
std::atomic<bool> g_configured{false};
std::atomic<bool> g_gpu_aware_mpi{false};
std::atomic<int> g_host_mt{static_cast<int>(MemoryType::HOST)};
std::atomic<int> g_device_mt{static_cast<int>(MemoryType::HOST)};
// A plain string, unlike the atomics above, so Configure must not run at the same time as Print or
// another Configure.
std::string g_names = "cpu";

std::vector<std::string> SplitList(const std::string& cfg) {
    std::vector<std::string> names;
    std::string item;
    std::istringstream in(cfg);
    // An empty cfg yields no names, while a blank item between commas yields an empty name, which
    // Configure rejects.
    while (std::getline(in, item, ',')) {
        const auto b = item.find_first_not_of(" \t");
        const auto e = item.find_last_not_of(" \t");
        names.push_back(b == std::string::npos ? std::string() : item.substr(b, e - b + 1));
    }
    return names;
}
} // namespace

// Replaces the earlier configuration rather than adding to it. Bits and names are gathered locally
// and stored once the whole list is read.
void Device::Configure(const std::string& cfg, int /*dev*/) {
    unsigned bits = 0;
    std::string list;
    for (const std::string& name : SplitList(cfg)) {
        unsigned bit = 0;
        if (name == "cpu")
            bit = Backend::CPU;
        else if (name == "omp")
            bit = Backend::OMP;
        else if (name == "debug")
            bit = Backend::DEBUG_DEVICE;
        else
            FEM_ABORT("device backend '" << name << "' is not available in this host-only build");
        // Repeats are dropped, so the name list stays in step with the bits.
        if (bits & bit) continue;
        bits |= bit;
        list += (list.empty() ? "" : ",") + name;
    }
    if (bits == 0) {
        bits = Backend::CPU;
        list = "cpu";
    }
    // The CPU backend is always enabled: "omp, omp" ends as "omp,cpu".
    if (!(bits & Backend::CPU)) {
        bits |= Backend::CPU;
        list += ",cpu";
    }
    g_backends = bits;
    g_names = list;
    g_configured = true;
}

void Device::Print(std::ostream& out) const {
    out << "Device configuration: " << g_names << "\n"
        << "Memory configuration: host-std\n";
}

bool Device::IsConfigured() {
    return g_configured;
}
unsigned Device::GetEnabledBackends() {
    return g_backends;
}
MemoryType Device::GetMemoryType() {
    return static_cast<MemoryType>(g_host_mt.load());
}
MemoryType Device::GetHostMemoryType() {
    return static_cast<MemoryType>(g_host_mt.load());
}
MemoryType Device::GetDeviceMemoryType() {
    return static_cast<MemoryType>(g_device_mt.load());
}

void Device::SetMemoryTypes(MemoryType h_mt, MemoryType d_mt) {
    g_host_mt = static_cast<int>(h_mt);
    g_device_mt = static_cast<int>(d_mt);
}

void Device::SetGPUAwareMPI(bool force) {
    g_gpu_aware_mpi = force;
}
bool Device::GetGPUAwareMPI() {
    return g_gpu_aware_mpi;
}

namespace detail {
// Reads the bits once, so both tests see the same configuration. "omp" gives true, "omp,debug"
// false.
bool ForallUsesThreads() {
    const unsigned b = g_backends;
    return (b & Backend::OMP) && !(b & Backend::DEBUG_DEVICE);
}
} // namespace detail

} // namespace fem

// ---- dof and quadrature limits ----------------------------------------------------------------------

namespace fem {

const DeviceDofQuadLimits& DeviceDofQuadLimits::Get() {
    // Created once, thread-safely, on first use (a function-local static).
    static const DeviceDofQuadLimits limits = [] {
        DeviceDofQuadLimits l;
        l.MAX_D1D = l.MAX_Q1D = 24;
        l.HCURL_MAX_D1D = l.HDIV_MAX_D1D = 24;
        l.HCURL_MAX_Q1D = l.HDIV_MAX_Q1D = 24;
        l.MAX_INTERP_1D = l.MAX_DET_1D = 24;
        return l;
    }();
    return limits;
}

} // namespace fem
