#pragma once
// HypreParVector: a fem::Vector whose entries live in a single-process HYPRE ParCSR vector, the
// true-dof vector of the framework's HYPRE matrices and solvers. The base vector is a view of the
// HYPRE vector's local data and never owns it.
#include "Fem/general/mem_manager.hpp"
#include "Fem/linalg/vector.hpp"

#include <string>

struct hypre_IJVector_struct;
struct hypre_ParVector_struct;

namespace fem {

class FiniteElementSpace;

class HypreParVector : public Vector {
public:
    HypreParVector() = default;
    /// n entries, zero; n < 1 gives an empty vector without HYPRE objects.
    explicit HypreParVector(int n);
    /// n entries stored in the caller's buffer, which must outlive the vector; never released by it.
    HypreParVector(int n, double* data);
    /// A view of n entries of v from offset on; no HYPRE objects.
    HypreParVector(Vector& v, int offset, int n);
    /// The space's true size (0 for a null space).
    explicit HypreParVector(FiniteElementSpace* space);
    explicit HypreParVector(FiniteElementSpace& space);
    /// Wraps y without owning it.
    explicit HypreParVector(hypre_ParVector_struct* y);
    /// Wraps y and its IJ handle; owns both when owns is set.
    HypreParVector(hypre_IJVector_struct* ij, hypre_ParVector_struct* y, bool owns);
    HypreParVector(const HypreParVector& other);
    HypreParVector(HypreParVector&& other) noexcept;
    ~HypreParVector() override;

    HypreParVector& operator=(const HypreParVector& other);
    HypreParVector& operator=(HypreParVector&& other) noexcept;
    /// Copies values of equal size into the existing storage.
    HypreParVector& operator=(const Vector& other);
    HypreParVector& operator=(double value);

    /// Only the current size is accepted: a HYPRE vector is never resized through this class.
    void SetSize(int n);

    operator hypre_ParVector_struct*() const { return par_; }
    hypre_ParVector_struct* GetHypreParVector() const { return par_; }
    bool OwnsHypreObjects() const { return ownsHypre_; }
    int GlobalSize() const { return Size(); }
    /// A new vector with a copy of the values; the caller owns it.
    Vector* GlobalVector() const;
    HypreParVector CreateCompatibleVector() const;

    /// Wraps y without ownership (ownership without IJ handle is refused).
    void WrapHypreParVector(hypre_ParVector_struct* y, bool owner);
    /// Hands the HYPRE vector over to the caller (release it with HYPRE_ParVectorDestroy); this
    /// vector becomes empty.
    hypre_ParVector_struct* StealParVector();
    /// Makes data (of at least Size() entries, owned by the caller) the storage of the vector.
    void SetData(double* data);
    void WrapMemoryRead(const Memory<double>& memory);
    void WrapMemoryReadWrite(Memory<double>& memory);
    void WrapMemoryWrite(Memory<double>& memory);
    int Randomize(int seed);

    /// Writes every entry with 16 significant digits, one a line.
    void Print(const std::string& fileName) const;
    /// Reads exactly Size() entries written by Print; a missing or malformed entry is an error and
    /// leaves the vector unchanged.
    void ReadFromFile(const std::string& fileName);

    void destroy();

private:
    void init_from_size(int n);
    void sync_base_view();
    void take(HypreParVector& other) noexcept;

    hypre_IJVector_struct* ij_ = nullptr;
    hypre_ParVector_struct* par_ = nullptr;
    bool ownsHypre_ = false;
};

} // namespace fem
