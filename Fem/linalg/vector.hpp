// Vector: a dense array of doubles that owns its storage or views foreign storage (a view is never
// freed nor reallocated). Signed dof lists address entries with a sign: d < 0 stands for entry
// -1-d with the value negated.
#pragma once

#include "Fem/general/array.hpp"
#include "Fem/general/device.hpp"

#include <cmath>
#include <ostream>
#include <type_traits>

namespace fem {

/// Decodes a signed dof: the index it addresses.
inline int DecodeDof(int d) {
    return d >= 0 ? d : -1 - d;
}
/// Decodes a signed dof into its index and sign (+1 or -1).
inline int DecodeDof(int d, double& sign) {
    sign = d >= 0 ? 1.0 : -1.0;
    return d >= 0 ? d : -1 - d;
}

class Vector {
public:
    Vector() = default;
    explicit Vector(int n);
    Vector(int n, MemoryType) : Vector(n) {}
    /// A view of n doubles at data.
    Vector(double* data, int n) : data_(data), size_(n), capacity_(n), owns_(false) {}
    Vector(std::initializer_list<double> values);
    Vector(const Vector& v);
    Vector(Vector&& v) noexcept;

    /// Copies values; storage is kept when it fits (a view stays a view and must be large enough).
    Vector& operator=(const Vector& v);
    Vector& operator=(Vector&& v);
    Vector& operator=(const double* v);
    Vector& operator=(double value);

    virtual void UseDevice(bool) const {}
    virtual bool UseDevice() const { return false; }
    virtual ~Vector();
    virtual const double* Read(bool = true) const { return data_; }
    virtual const double* HostRead() const { return data_; }
    virtual double* Write(bool = true) { return data_; }
    virtual double* HostWrite() { return data_; }
    virtual double* ReadWrite(bool = true) { return data_; }
    virtual double* HostReadWrite() { return data_; }

    int Size() const { return size_; }
    int Capacity() const { return capacity_; }
    bool OwnsData() const { return owns_; }
    /// Storage is kept when n fits the capacity; otherwise new storage with unspecified contents.
    void SetSize(int n);
    void SetSize(int n, MemoryType) { SetSize(n); }
    void SetSize(int n, const Vector&) { SetSize(n); }
    /// Points at foreign storage, keeping the size.
    void SetData(double* d);
    /// Points at n foreign doubles.
    void SetDataAndSize(double* d, int n);
    /// Points at n doubles that this vector frees.
    void NewDataAndSize(double* d, int n);
    /// A view of n entries of base starting at offset (n = base.Size() - offset when n < 0).
    void MakeRef(Vector& base, int offset, int n = -1);
    void MakeDataOwner();
    void Destroy();
    void Swap(Vector& other) noexcept;

    double* GetData() const { return data_; }
    operator double*() { return data_; }
    operator const double*() const { return data_; }
    double* begin() { return data_; }
    double* end() { return data_ + size_; }
    const double* begin() const { return data_; }
    const double* end() const { return data_ + size_; }

    double& operator()(int i) {
        FEM_ASSERT(i >= 0 && i < size_, "index " << i << " outside [0, " << size_ << ")");
        return data_[i];
    }
    const double& operator()(int i) const {
        FEM_ASSERT(i >= 0 && i < size_, "index " << i << " outside [0, " << size_ << ")");
        return data_[i];
    }
    // Any integer type indexes without ambiguity against the pointer conversion.
    template <class Index, class = std::enable_if_t<std::is_integral_v<Index>>>
    double& operator[](Index i) {
        return data_[i];
    }
    template <class Index, class = std::enable_if_t<std::is_integral_v<Index>>>
    const double& operator[](Index i) const {
        return data_[i];
    }
    double Elem(int i) const { return data_[i]; }
    double& Elem(int i) { return data_[i]; }

    Vector& operator+=(double c);
    Vector& operator-=(double c);
    Vector& operator*=(double c);
    Vector& operator/=(double c);
    Vector& operator+=(const Vector& v);
    Vector& operator-=(const Vector& v);
    /// Entry-wise product.
    Vector& operator*=(const Vector& v);
    Vector& operator/=(const Vector& v);
    /// this += a * v
    Vector& Add(double a, const Vector& v);
    /// this = a * v
    Vector& Set(double a, const Vector& v);
    void Neg();
    void Reciprocal();
    void Abs();
    void SetVector(const Vector& v, int offset);
    void AddSubVector(const Vector& v, int offset);
    /// Dot product.
    double operator*(const Vector& v) const;
    double operator*(const double* v) const;
    double Norml2() const;
    double Normlinf() const;
    double Norml1() const;
    double Normlp(double p) const;
    double Min() const;
    double Max() const;
    double Sum() const;
    double DistanceTo(const double* p) const;
    double DistanceSquaredTo(const double* p) const;
    /// Scales to unit l2 norm (a zero vector becomes the first unit vector).
    void Normalize();
    /// Entry-wise clip to [lo, hi].
    void Clip(double lo, double hi);
    void cross3D(const Vector& v, Vector& out) const;

    /// srand(seed) (0 means time(0)), then entry i = rand()/(RAND_MAX+1.0) in index order.
    void Randomize(int seed = 0);

    /// elemvect(k) = sign * this(index of dofs[k]).
    void GetSubVector(const Array<int>& dofs, Vector& elemvect) const;
    void GetSubVector(const Array<int>& dofs, double* elem_data) const;
    /// this(index of dofs[k]) = sign * elemvect(k).
    void SetSubVector(const Array<int>& dofs, const Vector& elemvect);
    void SetSubVector(const Array<int>& dofs, const double* elem_data);
    /// this(index of dofs[k]) = value (the sign is ignored).
    void SetSubVector(const Array<int>& dofs, double value);
    /// this(index of dofs[k]) += sign * a * elemvect(k).
    void AddElementVector(const Array<int>& dofs, const Vector& elemvect);
    void AddElementVector(const Array<int>& dofs, const double* elem_data);
    void AddElementVector(const Array<int>& dofs, double a, const Vector& elemvect);
    /// Every entry not addressed by dofs becomes value.
    void SetSubVectorComplement(const Array<int>& dofs, double value);

    void Print(std::ostream& out = std::cout, int width = 8) const;
    void Print_HYPRE(std::ostream& out) const;
    /// True when no entry is NaN or infinite.
    bool CheckFinite() const;

protected:
    double* data_ = nullptr;
    int size_ = 0;
    int capacity_ = 0;
    bool owns_ = true;
};

/// c = a - b
void subtract(const Vector& a, const Vector& b, Vector& c);
/// c = alpha * (a - b)
void subtract(double alpha, const Vector& a, const Vector& b, Vector& c);
/// c = a + b
void add(const Vector& a, const Vector& b, Vector& c);
/// c = a + alpha * b
void add(const Vector& a, double alpha, const Vector& b, Vector& c);
/// c = alpha * a + beta * b
void add(double alpha, const Vector& a, double beta, const Vector& b, Vector& c);
/// c = alpha * (a + b)
void add(double alpha, const Vector& a, const Vector& b, Vector& c);
double InnerProduct(const Vector& x, const Vector& y);

} // namespace fem
