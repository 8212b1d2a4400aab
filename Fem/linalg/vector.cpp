/*
 * Implements dense vector storage, arithmetic, norms and signed-dof access on one set of shared
 * fields: pointer, size, capacity and ownership flag. Buffers that must start at zero come from
 * NewZeros, and a buffer is freed only while the ownership flag is set, which is what lets the
 * same methods serve views. Operations on two vectors compare sizes before touching data, and
 * several of them hand their loop to Loop, which picks threads for long vectors. The sub-vector
 * methods turn each signed dof into an index through DecodeDof and apply the sign to the value.
 */
#include "Fem/linalg/vector.hpp"

#include "Fem/general/huge_pages.hpp"

#include <omp.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <limits>

namespace fem {

namespace {
void CheckSameSize(int a, int b, const char* what) {
    FEM_VERIFY(a == b, what << ": sizes differ (" << a << " vs " << b << ")");
}

// Long vectors are processed by forall (threaded under the "omp" backend); short ones stay on the
// calling thread, where a fork/join would cost more than the loop.
constexpr int kThreadedSize = 1 << 15;

// Runs body once for each index in [0, n). Since the order is not fixed for n of 32768 or more,
// body may write only the entry of its own index.
template <class Body>
void Loop(int n, Body&& body) {
    if (n >= kThreadedSize) {
        forall(n, body);
    } else {
        for (int i = 0; i < n; i++)
            body(i);
    }
}

/// n zeros. A large array (a mesh's node field, say) is first touched on the OpenMP threads, from huge
/// pages where the kernel has them: a page fault per 4 KiB page on one thread is most of the time of
/// filling it on a virtual machine. Inside a parallel region it is filled by the calling thread alone.
double* NewZeros(int n) {
    // 1 << 20 doubles take 8 MiB; smaller arrays are zeroed by the new expression itself.
    constexpr int kThreadedZeros = 1 << 20;
    if (n < kThreadedZeros) return new double[n]();
    // Without the trailing () the memory stays unwritten, so the parallel loop below is the first
    // to touch it. The page advice has to come before that loop, while the pages are still
    // untouched.
    double* d = new double[n];
    AdviseHugePages(d, static_cast<std::size_t>(n) * sizeof(double));
#pragma omp parallel for schedule(static) if (!omp_in_parallel())
    for (int i = 0; i < n; i++)
        d[i] = 0.0;
    return d;
}

// The threaded sum adds partial sums per thread, so its last digits can depend on the number of
// threads. Shorter vectors are summed in index order.
double DotProduct(const double* a, const double* b, int n) {
    double s = 0.0;
    if (n >= kThreadedSize && detail::ForallUsesThreads()) {
#pragma omp parallel for schedule(static) reduction(+ : s)
        for (int i = 0; i < n; i++)
            s += a[i] * b[i];
        return s;
    }
    for (int i = 0; i < n; i++)
        s += a[i] * b[i];
    return s;
}
} // namespace

// For n = 0 nothing is allocated and the fields keep their defaults: a null pointer, zero sizes
// and ownership set.
Vector::Vector(int n) {
    FEM_VERIFY(n >= 0, "Vector: negative size " << n);
    if (n > 0) {
        data_ = NewZeros(n);
        size_ = capacity_ = n;
    }
}

Vector::Vector(std::initializer_list<double> values) : Vector(static_cast<int>(values.size())) {
    std::copy(values.begin(), values.end(), data_);
}

// The copy owns its storage even when v is a view, and its capacity is v's size rather than v's
// capacity.
Vector::Vector(const Vector& v) : Vector(v.size_) {
    std::copy(v.data_, v.data_ + v.size_, data_);
}

// Swapping with the default fields leaves v empty. Moving from a view gives another view of the
// same foreign storage, with no values copied.
Vector::Vector(Vector&& v) noexcept {
    Swap(v);
}

Vector::~Vector() {
    if (owns_) delete[] data_;
}

// Assigning to a view writes through to the foreign storage. The limit is the view's capacity, not
// its current size, so a view shrunk earlier can grow back.
Vector& Vector::operator=(const Vector& v) {
    if (this == &v) return *this;
    if (!owns_) {
        FEM_VERIFY(v.size_ <= capacity_,
                   "Vector: a view of " << capacity_ << " entries cannot take " << v.size_ << " values");
        size_ = v.size_;
    } else {
        SetSize(v.size_);
    }
    std::copy(v.data_, v.data_ + v.size_, data_);
    return *this;
}

Vector& Vector::operator=(Vector&& v) {
    if (this == &v) return *this;
    // Buffers change hands only when both sides own theirs: tmp takes v's buffer, the swap passes
    // it on, and tmp frees the old one on leaving the block, with v left empty. If either side is
    // a view the values are copied instead; the cast to const Vector& selects the copy assignment,
    // as this overload would otherwise call itself.
    if (owns_ && v.owns_) {
        Vector tmp(std::move(v));
        Swap(tmp);
    } else {
        *this = static_cast<const Vector&>(v);
    }
    return *this;
}

// The size does not change, so v must point to at least size_ values.
Vector& Vector::operator=(const double* v) {
    if (v != data_) std::copy(v, v + size_, data_);
    return *this;
}

Vector& Vector::operator=(double value) {
    double* d = data_;
    // The pointer is captured by value, so the loop body does not go through this object for each
    // entry.
    Loop(size_, [=](int i) { d[i] = value; });
    return *this;
}

// Within the capacity only size_ changes: going from 5 to 3 and back to 5 shows the same five
// values again. Beyond the capacity the old values are lost, and a view lets go of its foreign
// storage, without freeing it, and becomes an owner.
void Vector::SetSize(int n) {
    FEM_VERIFY(n >= 0, "Vector::SetSize: negative size " << n);
    if (n <= capacity_) {
        size_ = n;
        return;
    }
    if (owns_) delete[] data_;
    data_ = NewZeros(n);
    size_ = capacity_ = n;
    owns_ = true;
}

// d must hold at least size_ doubles and stay alive while this vector uses it. Any spare capacity
// is given up, since nothing is known about the memory past size_.
void Vector::SetData(double* d) {
    if (owns_) delete[] data_;
    data_ = d;
    capacity_ = size_;
    owns_ = false;
}

void Vector::SetDataAndSize(double* d, int n) {
    if (owns_) delete[] data_;
    data_ = d;
    size_ = capacity_ = n;
    owns_ = false;
}

// d must come from new double[], because it is released with delete[].
void Vector::NewDataAndSize(double* d, int n) {
    SetDataAndSize(d, n);
    owns_ = true;
}

// With a base of size 10, offset 4 and n = -1 the view covers the 6 entries from 4 to 9. The view
// does not keep base alive, and it dangles once base reallocates, for instance in a SetSize beyond
// its capacity.
void Vector::MakeRef(Vector& base, int offset, int n) {
    if (n < 0) n = base.Size() - offset;
    FEM_VERIFY(offset >= 0 && offset + n <= base.Size(), "Vector::MakeRef: range ["
                                                             << offset << ", " << offset + n
                                                             << ") outside a vector of size " << base.Size());
    SetDataAndSize(base.GetData() + offset, n);
}

// Copies the viewed values into a new buffer; the old pointer is not freed because it belongs to
// someone else. Later writes no longer reach the foreign storage.
void Vector::MakeDataOwner() {
    if (owns_) return;
    double* p = data_;
    data_ = size_ > 0 ? new double[size_] : nullptr;
    std::copy(p, p + size_, data_);
    capacity_ = size_;
    owns_ = true;
}

// Ownership is set again even after a view, so the empty vector can allocate and free its own
// storage from here on.
void Vector::Destroy() {
    if (owns_) delete[] data_;
    data_ = nullptr;
    size_ = capacity_ = 0;
    owns_ = true;
}

// Exchanges the fields without copying values, so pointers and views taken earlier follow the
// buffer, not the vector object.
void Vector::Swap(Vector& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(owns_, other.owns_);
}

Vector& Vector::operator+=(double c) {
    for (int i = 0; i < size_; i++)
        data_[i] += c;
    return *this;
}
Vector& Vector::operator-=(double c) {
    for (int i = 0; i < size_; i++)
        data_[i] -= c;
    return *this;
}
Vector& Vector::operator*=(double c) {
    for (int i = 0; i < size_; i++)
        data_[i] *= c;
    return *this;
}
Vector& Vector::operator/=(double c) {
    // One division and n products; the result can differ in the last bit from dividing each entry
    // by c.
    const double m = 1.0 / c;
    for (int i = 0; i < size_; i++)
        data_[i] *= m;
    return *this;
}
Vector& Vector::operator+=(const Vector& v) {
    CheckSameSize(size_, v.size_, "Vector::operator+=");
    double* d = data_;
    const double* w = v.data_;
    Loop(size_, [=](int i) { d[i] += w[i]; });
    return *this;
}
Vector& Vector::operator-=(const Vector& v) {
    CheckSameSize(size_, v.size_, "Vector::operator-=");
    double* d = data_;
    const double* w = v.data_;
    Loop(size_, [=](int i) { d[i] -= w[i]; });
    return *this;
}
Vector& Vector::operator*=(const Vector& v) {
    CheckSameSize(size_, v.size_, "Vector::operator*=");
    for (int i = 0; i < size_; i++)
        data_[i] *= v.data_[i];
    return *this;
}
Vector& Vector::operator/=(const Vector& v) {
    CheckSameSize(size_, v.size_, "Vector::operator/=");
    for (int i = 0; i < size_; i++)
        data_[i] /= v.data_[i];
    return *this;
}
// v may be this vector itself, since each index reads and writes only its own entry.
Vector& Vector::Add(double a, const Vector& v) {
    CheckSameSize(size_, v.size_, "Vector::Add");
    double* d = data_;
    const double* w = v.data_;
    Loop(size_, [=](int i) { d[i] += a * w[i]; });
    return *this;
}
Vector& Vector::Set(double a, const Vector& v) {
    CheckSameSize(size_, v.size_, "Vector::Set");
    double* d = data_;
    const double* w = v.data_;
    Loop(size_, [=](int i) { d[i] = a * w[i]; });
    return *this;
}
void Vector::Neg() {
    for (int i = 0; i < size_; i++)
        data_[i] = -data_[i];
}
void Vector::Reciprocal() {
    for (int i = 0; i < size_; i++)
        data_[i] = 1.0 / data_[i];
}
void Vector::Abs() {
    for (int i = 0; i < size_; i++)
        data_[i] = std::abs(data_[i]);
}
// The whole of v must fit: 3 entries at offset 2 need a size of at least 5. The size is not
// changed.
void Vector::SetVector(const Vector& v, int offset) {
    FEM_VERIFY(offset >= 0 && offset + v.size_ <= size_,
               "Vector::SetVector: " << v.size_ << " entries at offset " << offset << " exceed size "
                                     << size_);
    std::copy(v.data_, v.data_ + v.size_, data_ + offset);
}
void Vector::AddSubVector(const Vector& v, int offset) {
    FEM_VERIFY(offset >= 0 && offset + v.size_ <= size_,
               "Vector::AddSubVector: " << v.size_ << " entries at offset " << offset << " exceed size "
                                        << size_);
    for (int i = 0; i < v.size_; i++)
        data_[offset + i] += v.data_[i];
}

double Vector::operator*(const Vector& v) const {
    CheckSameSize(size_, v.size_, "Vector dot product");
    return (*this) * v.data_;
}
double Vector::operator*(const double* v) const {
    return DotProduct(data_, v, size_);
}

// Keeps the norm as scale * sqrt(sum), with scale the largest magnitude so far. For (3, 4): after
// 3, scale = 3 and sum = 1; at 4, sum becomes 1 + 9/16 = 1.5625 and scale 4, giving 4 * 1.25 = 5.
double Vector::Norml2() const {
    // Scaled sum of squares: no overflow or underflow for extreme entries.
    double scale = 0.0, sum = 1.0;
    for (int i = 0; i < size_; i++) {
        const double a = std::abs(data_[i]);
        // Zeros add nothing, and skipping them keeps a / scale from becoming 0 / 0 while scale is
        // still zero.
        if (a == 0.0) continue;
        if (std::isnan(a)) return a;
        if (scale < a) {
            // The new entry becomes the unit of the sum, so the earlier terms are rescaled from
            // the old scale to it.
            sum = 1.0 + sum * (scale / a) * (scale / a);
            scale = a;
        } else {
            sum += (a / scale) * (a / scale);
        }
    }
    return scale * std::sqrt(sum);
}
double Vector::Normlinf() const {
    double m = 0.0;
    for (int i = 0; i < size_; i++)
        m = std::max(m, std::abs(data_[i]));
    return m;
}
double Vector::Norml1() const {
    double s = 0.0;
    for (int i = 0; i < size_; i++)
        s += std::abs(data_[i]);
    return s;
}
// Values 1, 2 and infinity go to their own methods. Other p sum plain powers without scaling: for
// (3, 4, 5) and p = 3 the sum is 27 + 64 + 125 = 216, and the result 6.
double Vector::Normlp(double p) const {
    if (p == 1.0) return Norml1();
    if (p == 2.0) return Norml2();
    if (std::isinf(p)) return Normlinf();
    double s = 0.0;
    for (int i = 0; i < size_; i++)
        s += std::pow(std::abs(data_[i]), p);
    return std::pow(s, 1.0 / p);
}
double Vector::Min() const {
    FEM_VERIFY(size_ > 0, "Vector::Min: the vector is empty");
    return *std::min_element(data_, data_ + size_);
}
double Vector::Max() const {
    FEM_VERIFY(size_ > 0, "Vector::Max: the vector is empty");
    return *std::max_element(data_, data_ + size_);
}
double Vector::Sum() const {
    double s = 0.0;
    for (int i = 0; i < size_; i++)
        s += data_[i];
    return s;
}
// p must point to at least size_ values, as a raw pointer carries no length to check.
double Vector::DistanceSquaredTo(const double* p) const {
    double s = 0.0;
    for (int i = 0; i < size_; i++)
        s += (data_[i] - p[i]) * (data_[i] - p[i]);
    return s;
}
double Vector::DistanceTo(const double* p) const {
    return std::sqrt(DistanceSquaredTo(p));
}

// (3, 4) becomes (0.6, 0.8). An empty vector stays empty.
void Vector::Normalize() {
    const double n = Norml2();
    if (n > 0.0) {
        *this /= n;
    } else if (size_ > 0) {
        *this = 0.0;
        data_[0] = 1.0;
    }
}

// The lower bound is applied first, so hi wins if lo is greater than hi.
void Vector::Clip(double lo, double hi) {
    for (int i = 0; i < size_; i++)
        data_[i] = std::min(hi, std::max(lo, data_[i]));
}

// out must be a different vector from both operands, because its first entry is written while
// theirs are still needed.
void Vector::cross3D(const Vector& v, Vector& out) const {
    FEM_VERIFY(size_ == 3 && v.size_ == 3,
               "Vector::cross3D: needs two 3-vectors, got sizes " << size_ << " and " << v.size_);
    out.SetSize(3);
    out(0) = data_[1] * v.data_[2] - data_[2] * v.data_[1];
    out(1) = data_[2] * v.data_[0] - data_[0] * v.data_[2];
    out(2) = data_[0] * v.data_[1] - data_[1] * v.data_[0];
}

// Values lie in [0, 1), since the divisor is one more than the largest rand() result. The call
// reseeds the generator shared by the whole program, so it also changes what other users of rand()
// get next.
void Vector::Randomize(int seed) {
    std::srand(seed == 0 ? static_cast<unsigned>(std::time(nullptr)) : static_cast<unsigned>(seed));
    for (int i = 0; i < size_; i++)
        data_[i] = std::rand() / (RAND_MAX + 1.0);
}

void Vector::GetSubVector(const Array<int>& dofs, Vector& elemvect) const {
    elemvect.SetSize(dofs.Size());
    GetSubVector(dofs, elemvect.GetData());
}

// elem_data must have room for dofs.Size() values. From (5, 6, 7) the dofs (1, -3) give (6, -7),
// because -3 addresses entry 2 with its sign flipped.
void Vector::GetSubVector(const Array<int>& dofs, double* elem_data) const {
    for (int k = 0; k < dofs.Size(); k++) {
        const int d = dofs[k];
        const int j = DecodeDof(d);
        // Testing the upper bound is enough, as DecodeDof returns no negative index.
        FEM_VERIFY(j < size_, "Vector::GetSubVector: dof " << d << " addresses entry " << j
                                                           << " of a vector of size " << size_);
        elem_data[k] = d >= 0 ? data_[j] : -data_[j];
    }
}

// elemvect may be longer than dofs; the extra values are ignored.
void Vector::SetSubVector(const Array<int>& dofs, const Vector& elemvect) {
    FEM_VERIFY(elemvect.Size() >= dofs.Size(),
               "Vector::SetSubVector: " << dofs.Size() << " dofs but " << elemvect.Size() << " values");
    SetSubVector(dofs, elemvect.GetData());
}

// If two dofs address the same entry, the later one in the list wins.
void Vector::SetSubVector(const Array<int>& dofs, const double* elem_data) {
    for (int k = 0; k < dofs.Size(); k++) {
        const int d = dofs[k];
        const int j = DecodeDof(d);
        FEM_VERIFY(j < size_, "Vector::SetSubVector: dof " << d << " addresses entry " << j
                                                           << " of a vector of size " << size_);
        data_[j] = d >= 0 ? elem_data[k] : -elem_data[k];
    }
}

// Dofs 2 and -3 both set entry 2 to value itself.
void Vector::SetSubVector(const Array<int>& dofs, double value) {
    for (int k = 0; k < dofs.Size(); k++) {
        const int j = DecodeDof(dofs[k]);
        FEM_VERIFY(j < size_, "Vector::SetSubVector: dof " << dofs[k] << " addresses entry " << j
                                                           << " of a vector of size " << size_);
        data_[j] = value;
    }
}

void Vector::AddElementVector(const Array<int>& dofs, const Vector& elemvect) {
    AddElementVector(dofs, 1.0, elemvect);
}

// Dofs that address the same entry add up, in contrast to SetSubVector, where the last one
// replaces the others.
void Vector::AddElementVector(const Array<int>& dofs, const double* elem_data) {
    for (int k = 0; k < dofs.Size(); k++) {
        const int d = dofs[k];
        const int j = DecodeDof(d);
        FEM_VERIFY(j < size_, "Vector::AddElementVector: dof " << d << " addresses entry " << j
                                                               << " of a vector of size " << size_);
        data_[j] += d >= 0 ? elem_data[k] : -elem_data[k];
    }
}

void Vector::AddElementVector(const Array<int>& dofs, double a, const Vector& elemvect) {
    FEM_VERIFY(elemvect.Size() >= dofs.Size(),
               "Vector::AddElementVector: " << dofs.Size() << " dofs but " << elemvect.Size() << " values");
    for (int k = 0; k < dofs.Size(); k++) {
        const int d = dofs[k];
        const int j = DecodeDof(d);
        FEM_VERIFY(j < size_, "Vector::AddElementVector: dof " << d << " addresses entry " << j
                                                               << " of a vector of size " << size_);
        data_[j] += d >= 0 ? a * elemvect[k] : -a * elemvect[k];
    }
}

// Fills the whole vector and then puts the listed entries back from a copy. That avoids marking
// which entries are listed, and repeated dofs do no harm.
void Vector::SetSubVectorComplement(const Array<int>& dofs, double value) {
    Vector kept(*this);
    *this = value;
    for (int k = 0; k < dofs.Size(); k++) {
        const int j = DecodeDof(dofs[k]);
        FEM_VERIFY(j < size_, "Vector::SetSubVectorComplement: dof " << dofs[k] << " addresses entry " << j
                                                                     << " of a vector of size " << size_);
        data_[j] = kept[j];
    }
}

// Ends a line after width entries and after the last one: 10 entries at width 8 make lines of 8
// and 2. An empty vector prints nothing at all, not even a newline.
void Vector::Print(std::ostream& out, int width) const {
    if (size_ == 0) return;
    std::ios_base::fmtflags flags = out.flags();
    for (int i = 0; i < size_; i++) {
        out << data_[i];
        out << (((i + 1) % width == 0 || i + 1 == size_) ? '\n' : ' ');
    }
    out.flags(flags);
}

// Writes the size on the first line, then one entry per line in scientific form with 14 digits
// after the point.
void Vector::Print_HYPRE(std::ostream& out) const {
    std::ios_base::fmtflags flags = out.flags();
    out << std::scientific << std::setprecision(14);
    out << size_ << '\n';
    for (int i = 0; i < size_; i++)
        out << data_[i] << '\n';
    out.flags(flags);
}

// Stops at the first NaN or infinity; an empty vector counts as finite.
bool Vector::CheckFinite() const {
    for (int i = 0; i < size_; i++)
        if (!std::isfinite(data_[i])) return false;
    return true;
}

void subtract(const Vector& a, const Vector& b, Vector& c) {
    CheckSameSize(a.Size(), b.Size(), "subtract");
    c.SetSize(a.Size());
    // The pointers are taken after SetSize, which may reallocate c. c may also be a or b: its size
    // then already fits, so the storage stays, and each index is read before it is written.
    const double *ap = a.GetData(), *bp = b.GetData();
    double* cp = c.GetData();
    Loop(a.Size(), [=](int i) { cp[i] = ap[i] - bp[i]; });
}
void subtract(double alpha, const Vector& a, const Vector& b, Vector& c) {
    CheckSameSize(a.Size(), b.Size(), "subtract");
    c.SetSize(a.Size());
    for (int i = 0; i < a.Size(); i++)
        c[i] = alpha * (a[i] - b[i]);
}
void add(const Vector& a, const Vector& b, Vector& c) {
    CheckSameSize(a.Size(), b.Size(), "add");
    c.SetSize(a.Size());
    for (int i = 0; i < a.Size(); i++)
        c[i] = a[i] + b[i];
}
void add(const Vector& a, double alpha, const Vector& b, Vector& c) {
    CheckSameSize(a.Size(), b.Size(), "add");
    c.SetSize(a.Size());
    const double *ap = a.GetData(), *bp = b.GetData();
    double* cp = c.GetData();
    Loop(a.Size(), [=](int i) { cp[i] = ap[i] + alpha * bp[i]; });
}
// Runs on the calling thread at any length, unlike the a + alpha * b form above, which goes
// through Loop.
void add(double alpha, const Vector& a, double beta, const Vector& b, Vector& c) {
    CheckSameSize(a.Size(), b.Size(), "add");
    c.SetSize(a.Size());
    for (int i = 0; i < a.Size(); i++)
        c[i] = alpha * a[i] + beta * b[i];
}
void add(double alpha, const Vector& a, const Vector& b, Vector& c) {
    CheckSameSize(a.Size(), b.Size(), "add");
    c.SetSize(a.Size());
    for (int i = 0; i < a.Size(); i++)
        c[i] = alpha * (a[i] + b[i]);
}
// Goes through the size check and DotProduct, so long vectors may be summed on threads.
double InnerProduct(const Vector& x, const Vector& y) {
    return x * y;
}

} // namespace fem
