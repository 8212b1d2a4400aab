// Threaded assembly of a bilinear form's domain integrators (OpenMP).
//
// The pattern the framework uses on fem's thread-safe ingredients: every thread works with its own
// copies of the integrators (made by the caller's copy callbacks, usually the copy constructor,
// see CopyOf), its own IsoparametricTransformation filled by Mesh::GetElementTransformation(i, T*)
// const, and writes element matrices (summed over the integrators, dof-transformed) into slots of a
// buffer that no other thread touches. The rows of the CSR matrix are then filled in parallel, each
// row by one thread, adding the element contributions in element order. Nothing on the hot path
// takes a lock, and every entry is the same sum in the same order as in BilinearForm::Assemble, so
// the result equals the serial LEGACY matrix bit for bit whatever the number of threads.
//
// Memory: all element matrices of the mesh are held at once (n_e² doubles per element), in buffers
// a ThreadedAssemblyWorkspace keeps for the next call.
#pragma once

#include "Fem/fem/bilinearform.hpp"

#include <functional>
#include <memory>
#include <vector>

namespace fem {

/// Makes a thread's own copy of an integrator (shared coefficients and rule, copied switches).
using IntegratorCopy = std::function<BilinearFormIntegrator*(const BilinearFormIntegrator&)>;

/// The copy constructor of the concrete integrator type I.
template <class I>
IntegratorCopy CopyOf() {
    return [](const BilinearFormIntegrator& b) -> BilinearFormIntegrator* {
        return new I(dynamic_cast<const I&>(b));
    };
}

/// Wall-clock seconds of the two phases of the last threaded assembly.
struct ThreadedAssemblyTimes {
    double element_matrices = 0.0; // integrator copies, transformations, element matrices
    double fill = 0.0;             // dof-to-element lists and the CSR fill
};

/// Buffers of the threaded assembly, kept between calls: a caller that assembles repeatedly (time
/// stepping, Newton iterations) passes one workspace and pays for the memory once.
class ThreadedAssemblyWorkspace {
public:
    ThreadedAssemblyWorkspace();
    ~ThreadedAssemblyWorkspace();
    ThreadedAssemblyWorkspace(const ThreadedAssemblyWorkspace&) = delete;
    ThreadedAssemblyWorkspace& operator=(const ThreadedAssemblyWorkspace&) = delete;
    /// Releases the buffers.
    void Clear();

private:
    friend class ThreadedAssembly;
    struct Buffers;
    std::unique_ptr<Buffers> buf_;
};

class ThreadedAssembly {
public:
    /// The finalised matrix of a's domain integrators (markers honoured), equal bit for bit to
    /// a.Assemble(skip_zeros); a.Finalize(skip_zeros) of a form with only those integrators.
    /// copies[k] copies domain integrator k; num_threads <= 0 uses omp_get_max_threads(). Without
    /// a workspace the buffers live for this call only.
    static std::unique_ptr<SparseMatrix> AssembleDomain(BilinearForm& a,
                                                        const std::vector<IntegratorCopy>& copies,
                                                        int skip_zeros = 1, int num_threads = 0,
                                                        ThreadedAssemblyTimes* times = nullptr,
                                                        ThreadedAssemblyWorkspace* workspace = nullptr);

    /// Assembles into the form itself (LEGACY level, no matrix yet, domain integrators only): the
    /// form then holds the finalised matrix as after Assemble and Finalize.
    static void Assemble(BilinearForm& a, const std::vector<IntegratorCopy>& copies, int skip_zeros = 1,
                         int num_threads = 0, ThreadedAssemblyTimes* times = nullptr,
                         ThreadedAssemblyWorkspace* workspace = nullptr);
};

} // namespace fem
