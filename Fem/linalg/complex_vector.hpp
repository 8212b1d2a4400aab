// ComplexVector: contiguous std::complex<double> entries (real and imaginary parts interleaved,
// 16 bytes per entry). The companion real() and imag() vectors belong to callers that split the
// parts; fem never fills nor reads them.
#pragma once

#include "Fem/linalg/vector.hpp"

#include <complex>
#include <vector>

namespace fem {

// Storage is in host memory alone. The device style interface is kept so that callers written for
// it work, but its access methods lead to the same array.
class ComplexVector {
public:
    ComplexVector() = default;
    // Entries start at zero, since SetSize zeroes what it adds.
    explicit ComplexVector(int n) { SetSize(n); }
    ComplexVector(const ComplexVector&) = default;
    ComplexVector& operator=(const ComplexVector&) = default;
    ComplexVector(ComplexVector&&) noexcept = default;
    ComplexVector& operator=(ComplexVector&&) noexcept = default;

    // The request is ignored, and the matching query below reports false whatever was asked.
    virtual void UseDevice(bool) const {}
    virtual bool UseDevice() const { return false; }
    virtual ~ComplexVector() = default;
    // This and the five accessors after it return the same pointer, and the bool has no effect.
    // Write therefore leaves the old values readable. A pointer obtained here can become invalid
    // when SetSize grows the array.
    virtual const std::complex<double>* Read(bool = true) const { return data_.data(); }
    virtual const std::complex<double>* HostRead() const { return data_.data(); }
    virtual std::complex<double>* Write(bool = true) { return data_.data(); }
    virtual std::complex<double>* HostWrite() { return data_.data(); }
    virtual std::complex<double>* ReadWrite(bool = true) { return data_.data(); }
    virtual std::complex<double>* HostReadWrite() { return data_.data(); }

    int Size() const { return static_cast<int>(data_.size()); }
    /// Keeps the leading entries; new entries are zero.
    void SetSize(int n) {
        // A negative n would turn into a huge unsigned size in the cast below.
        FEM_VERIFY(n >= 0, "ComplexVector::SetSize: negative size " << n);
        data_.resize(static_cast<std::size_t>(n));
    }
    // Unchecked access for inner loops; operator() is the form that checks the range.
    std::complex<double>& operator[](int i) { return data_[i]; }
    const std::complex<double>& operator[](int i) const { return data_[i]; }
    std::complex<double>& operator()(int i) {
        FEM_VERIFY(i >= 0 && i < Size(), "ComplexVector: index " << i << " outside [0, " << Size() << ")");
        return data_[i];
    }
    const std::complex<double>& operator()(int i) const {
        FEM_VERIFY(i >= 0 && i < Size(), "ComplexVector: index " << i << " outside [0, " << Size() << ")");
        return data_[i];
    }
    std::complex<double>* GetData() { return data_.data(); }
    const std::complex<double>* GetData() const { return data_.data(); }

    // Fills the existing entries and keeps the size, so on an empty vector it does nothing.
    ComplexVector& operator=(std::complex<double> c) {
        for (auto& v : data_)
            v = c;
        return *this;
    }
    ComplexVector& operator*=(std::complex<double> c) {
        for (auto& v : data_)
            v *= c;
        return *this;
    }
    // A real factor scales the two parts separately, without the cross terms of a full complex
    // product.
    ComplexVector& operator*=(double c) {
        for (auto& v : data_)
            v *= c;
        return *this;
    }
    // The divisor is not tested, so c must be non-zero for finite results.
    ComplexVector& operator/=(double c) {
        for (auto& v : data_)
            v /= c;
        return *this;
    }

    /// Companion storage for callers that keep the parts apart (empty on construction).
    Vector& real() { return real_; }
    // The companions have their own sizes: SetSize, the fills and the scalings above leave them
    // alone, while copying or moving the object takes them along.
    Vector& imag() { return imag_; }
    const Vector& real() const { return real_; }
    const Vector& imag() const { return imag_; }

private:
    std::vector<std::complex<double>> data_;
    Vector real_, imag_;
};

} // namespace fem
