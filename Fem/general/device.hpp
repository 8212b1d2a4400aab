// Host-only execution: the Device records a configuration ("cpu", "omp", "debug") and memory types,
// and forall runs a loop body over [0, n), threaded with OpenMP when the "omp" backend is enabled.
// Accelerator backends are refused with a clear error.
#pragma once

#include "Fem/general/error.hpp"

#include <exception>
#include <iostream>
#include <string>

namespace fem {

/// Memory types are recorded only: every type allocates host memory.
enum class MemoryType {
    HOST = 0,
    HOST_32,
    HOST_64,
    HOST_DEBUG,
    HOST_UMP,
    HOST_PINNED,
    MANAGED,
    DEVICE = 7,
    DEVICE_DEBUG,
    DEVICE_UMP,
    DEVICE_UMP2,
    SIZE,
    PRESERVE,
    DEFAULT
};

enum class MemoryClass { HOST, HOST_32, HOST_64, DEVICE, MANAGED };

struct Backend {
    enum Id : unsigned {
        CPU = 1 << 0,
        OMP = 1 << 1,
        CUDA = 1 << 2,
        HIP = 1 << 3,
        RAJA_CPU = 1 << 4,
        RAJA_OMP = 1 << 5,
        RAJA_CUDA = 1 << 6,
        RAJA_HIP = 1 << 7,
        OCCA_CPU = 1 << 8,
        OCCA_OMP = 1 << 9,
        OCCA_CUDA = 1 << 10,
        CEED_CPU = 1 << 11,
        CEED_CUDA = 1 << 12,
        CEED_HIP = 1 << 13,
        DEBUG_DEVICE = 1 << 14
    };
    enum : unsigned {
        NUM_BACKENDS = 15,
        CPU_MASK = CPU | RAJA_CPU | OCCA_CPU | CEED_CPU,
        CUDA_MASK = 0x1444,
        HIP_MASK = 0x2088,
        OMP_MASK = OMP | RAJA_OMP | OCCA_OMP,
        DEVICE_MASK = 0x74CC,
        RAJA_MASK = RAJA_CPU | RAJA_OMP | RAJA_CUDA | RAJA_HIP,
        OCCA_MASK = OCCA_CPU | OCCA_OMP | OCCA_CUDA,
        CEED_MASK = CEED_CPU | CEED_CUDA | CEED_HIP
    };
};

/// The process-wide execution configuration. Constructing or configuring a Device changes it.
class Device {
public:
    Device() = default;
    explicit Device(const std::string& cfg, int dev = 0) { Configure(cfg, dev); }

    /// cfg is a comma list of "cpu", "omp" and "debug"; any other name throws.
    void Configure(const std::string& cfg, int dev = 0);
    void Print(std::ostream& out = std::cout) const;

    static bool IsConfigured();
    static bool IsAvailable() { return false; }
    static bool IsEnabled() { return false; }
    static bool IsDisabled() { return true; }
    static unsigned GetEnabledBackends();
    /// True when some enabled backend is in mask.
    static bool Allows(unsigned long mask) { return (GetEnabledBackends() & mask) != 0; }

    static MemoryType GetMemoryType();
    static MemoryType GetHostMemoryType();
    static MemoryType GetDeviceMemoryType();
    static MemoryClass GetMemoryClass() { return MemoryClass::HOST; }
    static MemoryClass GetDeviceMemoryClass() { return MemoryClass::HOST; }
    static void SetMemoryTypes(MemoryType h_mt, MemoryType d_mt);
    static int GetId() { return 0; }
    static int NumMultiprocessors() { return 0; }
    static int WarpSize() { return 0; }
    static void SetGPUAwareMPI(bool force = true);
    static bool GetGPUAwareMPI();
};

namespace detail {
/// True when forall should run OpenMP threads: "omp" enabled and "debug" not.
bool ForallUsesThreads();
} // namespace detail

/// Runs body(i) for i in [0, n). Iterations must write disjoint data. Under the "omp" backend the
/// loop is an OpenMP static loop; the first exception thrown by any iteration is rethrown here.
template <class Body>
void forall(int n, Body&& body) {
    if (n <= 0) return;
    if (!detail::ForallUsesThreads()) {
        for (int i = 0; i < n; i++)
            body(i);
        return;
    }
    std::exception_ptr error;
#pragma omp parallel for schedule(static)
    for (int i = 0; i < n; i++) {
        try {
            body(i);
        } catch (...) {
#pragma omp critical(fem_forall_error)
            {
                if (!error) error = std::current_exception();
            }
        }
    }
    if (error) std::rethrow_exception(error);
}

/// The same loop, kept under the name callers of the threaded kernels use.
template <class Body>
void OmpWrap(int n, Body&& body) {
    forall(n, std::forward<Body>(body));
}

} // namespace fem
