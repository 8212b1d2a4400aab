/*
 * Keeps a vector whose numbers sit in a HYPRE parallel vector while the base Vector's data pointer
 * and size mirror that storage. Vectors made by size go through init_from_size, which builds the
 * HYPRE objects, and sync_base_view then refreshes the mirror; it has to run again after every
 * change of the HYPRE vector or its buffer. A sub-range view is the exception: it has data but no
 * HYPRE objects. Release goes through destroy, and ownership moves between objects through take.
 */
#include "Numerics/Hypre/HypreParVector.hpp"

#include "Fem/fem/fespace.hpp"
#include "Numerics/Hypre/HypreRuntime.hpp"

#include <HYPRE.h>
#include <HYPRE_IJ_mv.h>
#include <_hypre_IJ_mv.h>
#include <_hypre_parcsr_mv.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <vector>

namespace fem {

HypreParVector::HypreParVector(int n) {
    init_from_size(n);
}

HypreParVector::HypreParVector(int n, double* data) {
    init_from_size(n);
    // For n < 1 there is no HYPRE vector to attach the buffer to, and SetData would fail its
    // check.
    if (par_) SetData(data);
}

HypreParVector::HypreParVector(Vector& v, int offset, int n) {
    if (n < 1) return;
    // The end may equal the size: offset 4 with n 6 fits a vector of 10, using entries 4 to 9.
    FEM_VERIFY(offset >= 0 && offset + n <= v.Size(),
               "sub-range [" << offset << ", " << offset + n << ") outside a vector of size " << v.Size());
    data_ = v.GetData() + offset;
    size_ = capacity_ = n;
    ownsHypre_ = false;
    Vector::owns_ = false;
}

HypreParVector::HypreParVector(FiniteElementSpace* space) {
    init_from_size(space ? space->GetTrueVSize() : 0);
}

HypreParVector::HypreParVector(FiniteElementSpace& space) {
    init_from_size(space.GetTrueVSize());
}

HypreParVector::HypreParVector(hypre_ParVector_struct* y) : par_(y) {
    sync_base_view();
}

HypreParVector::HypreParVector(hypre_IJVector_struct* ij, hypre_ParVector_struct* y, bool owns)
    : ij_(ij), par_(y), ownsHypre_(owns) {
    sync_base_view();
}

HypreParVector::HypreParVector(const HypreParVector& other) : Vector() {
    if (!other.par_) return;
    init_from_size(other.Size());
    std::copy(other.data_, other.data_ + other.size_, data_);
}

HypreParVector::HypreParVector(HypreParVector&& other) noexcept : Vector() {
    take(other);
}

HypreParVector::~HypreParVector() {
    destroy();
}

// Overwrites this object's handles without releasing them, so an assignment calls destroy first.
// The source is left empty, and its destructor then cannot release what moved here.
void HypreParVector::take(HypreParVector& other) noexcept {
    ij_ = other.ij_;
    par_ = other.par_;
    ownsHypre_ = other.ownsHypre_;
    data_ = other.data_;
    size_ = capacity_ = other.size_;
    Vector::owns_ = false;
    other.ij_ = nullptr;
    other.par_ = nullptr;
    other.ownsHypre_ = false;
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
}

HypreParVector& HypreParVector::operator=(const HypreParVector& other) {
    if (this == &other) return *this;
    // With equal sizes the values are copied in place, so the HYPRE vector pointer handed out
    // earlier stays the same.
    if (par_ && Size() == other.Size()) {
        std::copy(other.data_, other.data_ + other.size_, data_);
        return *this;
    }
    // Build the new vector first so that a failure leaves this one as it was.
    HypreParVector fresh(other.Size());
    if (fresh.Size() != 0) std::copy(other.data_, other.data_ + other.size_, fresh.data_);
    destroy();
    take(fresh);
    return *this;
}

HypreParVector& HypreParVector::operator=(HypreParVector&& other) noexcept {
    // Without this check a self-move would destroy the values before taking them.
    if (this == &other) return *this;
    destroy();
    take(other);
    return *this;
}

HypreParVector& HypreParVector::operator=(const Vector& other) {
    FEM_VERIFY(Size() == other.Size(), "size mismatch in HypreParVector = Vector");
    std::copy(other.GetData(), other.GetData() + other.Size(), data_);
    return *this;
}

HypreParVector& HypreParVector::operator=(double value) {
    std::fill(data_, data_ + size_, value);
    return *this;
}

void HypreParVector::SetSize(int n) {
    if (n != Size())
        FEM_ABORT("HypreParVector::SetSize called with different size — use a properly sized vector");
}

Vector* HypreParVector::GlobalVector() const {
    auto* copy = new Vector(Size());
    std::copy(data_, data_ + size_, copy->GetData());
    return copy;
}

HypreParVector HypreParVector::CreateCompatibleVector() const {
    return HypreParVector(Size());
}

void HypreParVector::WrapHypreParVector(hypre_ParVector_struct* y, bool owner) {
    FEM_VERIFY(!owner, "ownership without IJ handle is not supported");
    destroy();
    par_ = y;
    sync_base_view();
}

hypre_ParVector_struct* HypreParVector::StealParVector() {
    hypre_ParVector_struct* stolen = par_;
    // Only an owned handle is destroyed; a borrowed one is merely forgotten.
    if (ij_ && ownsHypre_) {
        // Release the bare IJ wrapper; the parallel vector it held now belongs to the caller.
        hypre_IJVectorObject(ij_) = nullptr;
        HYPRE_IJVectorDestroy(ij_);
    }
    ij_ = nullptr;
    par_ = nullptr;
    ownsHypre_ = false;
    sync_base_view();
    return stolen;
}

// Swaps the buffer under the HYPRE vector. The old values are not carried over: the vector shows
// whatever data already holds.
void HypreParVector::SetData(double* data) {
    FEM_VERIFY(par_ != nullptr, "vector is null");
    hypre_Vector* local = hypre_ParVectorLocalVector(par_);
    // The ownership flag separates HYPRE's own allocation, freed here before its pointer is lost,
    // from a caller's buffer set by an earlier call.
    if (hypre_VectorOwnsData(local)) hypre_TFree(hypre_VectorData(local), HYPRE_MEMORY_HOST);
    // The caller keeps ownership of its buffer: HYPRE must never free it.
    hypre_VectorData(local) = data;
    hypre_VectorOwnsData(local) = 0;
    sync_base_view();
}

void HypreParVector::WrapMemoryRead(const Memory<double>& memory) {
    // The cast only satisfies SetData's signature; nothing stops later writes through this vector
    // from reaching the read-only memory.
    SetData(const_cast<double*>(memory.HostRead()));
}

void HypreParVector::WrapMemoryReadWrite(Memory<double>& memory) {
    SetData(memory.HostReadWrite());
}

void HypreParVector::WrapMemoryWrite(Memory<double>& memory) {
    SetData(memory.HostWrite());
}

int HypreParVector::Randomize(int seed) {
    std::srand(static_cast<unsigned>(seed));
    // Dividing by RAND_MAX + 1.0 keeps values in [0, 1), and the double constant avoids integer
    // overflow. A seed repeats its sequence, but std::rand's global state is reset.
    for (int i = 0; i < size_; ++i)
        data_[i] = std::rand() / (RAND_MAX + 1.0);
    return 0;
}

void HypreParVector::Print(const std::string& fileName) const {
    std::ofstream out(fileName);
    FEM_VERIFY(out, "failed to open file");
    out.precision(16);
    for (int i = 0; i < size_; ++i)
        out << data_[i] << '\n';
    // Flushing first lets an error in writing buffered text show in the check below.
    out.flush();
    FEM_VERIFY(out, "failed to write file " << fileName);
}

void HypreParVector::ReadFromFile(const std::string& fileName) {
    std::ifstream in(fileName);
    FEM_VERIFY(in, "failed to open file");
    // Values are collected here and copied only after all have parsed. Text after the last needed
    // entry is not looked at.
    std::vector<double> values(static_cast<std::size_t>(size_));
    for (int i = 0; i < size_; ++i) {
        in >> values[static_cast<std::size_t>(i)];
        FEM_VERIFY(!in.fail(), "failed to read entry " << i << " of " << size_ << " from " << fileName);
    }
    std::copy(values.begin(), values.end(), data_);
}

void HypreParVector::destroy() {
    if (Vector::owns_) delete[] data_; // storage the base allocated when resized as a plain Vector
    // Destroying the IJ handle also frees the parallel vector it holds, so par_ is never freed
    // separately. A second call finds everything cleared and does nothing.
    if (ownsHypre_ && ij_) HYPRE_IJVectorDestroy(ij_);
    ij_ = nullptr;
    par_ = nullptr;
    ownsHypre_ = false;
    data_ = nullptr;
    size_ = capacity_ = 0;
    Vector::owns_ = false;
}

void HypreParVector::init_from_size(int n) {
    if (n < 1) {
        sync_base_view();
        return;
    }
    ostrel::Numerics::ensureHypreRuntime();
    HYPRE_IJVector ij = nullptr;
    // The bounds are inclusive: n = 5 gives indices 0 to 4. MPI_COMM_SELF places them all on this
    // process.
    HYPRE_IJVectorCreate(MPI_COMM_SELF, 0, n - 1, &ij);
    HYPRE_IJVectorSetObjectType(ij, HYPRE_PARCSR);
    HYPRE_IJVectorInitialize(ij);
    HYPRE_IJVectorAssemble(ij);
    void* object = nullptr;
    // This returns the IJ vector's own object, not a copy, so par_ is valid only while ij_ lives,
    // unless StealParVector detaches it.
    HYPRE_IJVectorGetObject(ij, &object);
    ij_ = ij;
    par_ = static_cast<hypre_ParVector_struct*>(object);
    ownsHypre_ = true;
    sync_base_view();
}

void HypreParVector::sync_base_view() {
    // The storage belongs to HYPRE or to a caller, so destroy must not delete[] it.
    Vector::owns_ = false;
    if (par_) {
        hypre_Vector* local = hypre_ParVectorLocalVector(par_);
        data_ = hypre_VectorData(local);
        size_ = capacity_ = hypre_VectorSize(local);
    } else {
        data_ = nullptr;
        size_ = capacity_ = 0;
    }
}

} // namespace fem
