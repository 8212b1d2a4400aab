// Array<T>: contiguous storage that either owns its entries or views foreign ones, and Array2D<T>,
// a row-major table. Indices are 32-bit ints throughout fem.
#pragma once

#include "Fem/general/error.hpp"
#include "Fem/general/globals.hpp"

#include <algorithm>
#include <initializer_list>
#include <ostream>
#include <type_traits>
#include <utility>

namespace fem {

template <class T>
class Array {
public:
    Array() = default;
    explicit Array(int n) { SetSize(n); }
    Array(int n, const T& init) { SetSize(n, init); }
    /// A view of n entries at data: never freed nor reallocated by this object while it stays a view.
    Array(T* data, int n) : data_(data), size_(n), capacity_(n), owns_(false) {}
    Array(std::initializer_list<T> list) {
        SetSize(static_cast<int>(list.size()));
        std::copy(list.begin(), list.end(), data_);
    }
    Array(const Array& other) { other.Copy(*this); }
    Array(Array&& other) noexcept { Swap(other); }
    ~Array() { Free(); }

    /// Deep copy of the entries; a view that is large enough stays a view.
    Array& operator=(const Array& other) {
        if (this != &other) {
            SetSize(other.size_);
            std::copy(other.data_, other.data_ + other.size_, data_);
        }
        return *this;
    }
    /// Takes other's entries; other is left empty and this object's old storage is released.
    Array& operator=(Array&& other) noexcept {
        if (this != &other) {
            Array taken(std::move(other));
            Swap(taken);
        }
        return *this;
    }
    /// Fills every entry with value.
    Array& operator=(const T& value) {
        std::fill(data_, data_ + size_, value);
        return *this;
    }

    int Size() const { return size_; }
    bool IsEmpty() const { return size_ == 0; }
    int Capacity() const { return capacity_; }
    bool OwnsData() const { return owns_; }

    /// New entries are value-initialised; storage is kept when n fits the capacity.
    void SetSize(int n) {
        FEM_VERIFY(n >= 0, "Array::SetSize: negative size " << n);
        if (n > capacity_) Grow(n);
        for (int i = size_; i < n; i++)
            data_[i] = T();
        size_ = n;
    }
    void SetSize(int n, const T& init) {
        FEM_VERIFY(n >= 0, "Array::SetSize: negative size " << n);
        if (n > capacity_) Grow(n);
        for (int i = size_; i < n; i++)
            data_[i] = init;
        size_ = n;
    }
    void Reserve(int capacity) {
        if (capacity > capacity_) Grow(capacity);
    }
    /// Appends x and returns its index.
    int Append(const T& x) {
        if (size_ >= capacity_) Grow(std::max(2 * capacity_, size_ + 1));
        data_[size_] = x;
        return size_++;
    }
    /// Appends all entries of other and returns the index of its first entry.
    int Append(const Array& other) {
        const int old = size_;
        const int n = other.size_;
        if (size_ + n > capacity_) Grow(std::max(2 * capacity_, size_ + n));
        std::copy(other.data_, other.data_ + n, data_ + size_);
        size_ += n;
        return old;
    }
    int Prepend(const T& x) {
        Append(x);
        std::rotate(data_, data_ + size_ - 1, data_ + size_);
        return 0;
    }
    void Insert(int pos, const T& x) {
        FEM_VERIFY(pos >= 0 && pos <= size_,
                   "Array::Insert: position " << pos << " outside [0, " << size_ << "]");
        Append(x);
        std::rotate(data_ + pos, data_ + size_ - 1, data_ + size_);
    }
    T& Last() {
        FEM_VERIFY(size_ > 0, "Array::Last: the array is empty");
        return data_[size_ - 1];
    }
    const T& Last() const {
        FEM_VERIFY(size_ > 0, "Array::Last: the array is empty");
        return data_[size_ - 1];
    }
    void DeleteLast() {
        if (size_ > 0) size_--;
    }
    /// Removes the first entry equal to x, if any.
    void DeleteFirst(const T& x) {
        const int k = Find(x);
        if (k < 0) return;
        std::copy(data_ + k + 1, data_ + size_, data_ + k);
        size_--;
    }
    /// Empties the array and releases owned storage.
    void DeleteAll() {
        Free();
        data_ = nullptr;
        size_ = capacity_ = 0;
        owns_ = true;
    }

    // Any integer type indexes without ambiguity against the pointer conversion.
    template <class Index, class = std::enable_if_t<std::is_integral_v<Index>>>
    T& operator[](Index i) {
        FEM_ASSERT(i >= 0 && i < size_, "index " << i << " outside [0, " << size_ << ")");
        return data_[i];
    }
    template <class Index, class = std::enable_if_t<std::is_integral_v<Index>>>
    const T& operator[](Index i) const {
        FEM_ASSERT(i >= 0 && i < size_, "index " << i << " outside [0, " << size_ << ")");
        return data_[i];
    }
    T* GetData() { return data_; }
    const T* GetData() const { return data_; }
    operator T*() { return data_; }
    operator const T*() const { return data_; }

    T* begin() { return data_; }
    T* end() { return data_ + size_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }

    /// Host memory is the only memory: these return the entries.
    const T* Read(bool = true) const { return data_; }
    const T* HostRead() const { return data_; }
    T* Write(bool = true) { return data_; }
    T* HostWrite() { return data_; }
    T* ReadWrite(bool = true) { return data_; }
    T* HostReadWrite() { return data_; }
    void UseDevice(bool) const {}
    bool UseDevice() const { return false; }

    void Sort() { std::sort(begin(), end()); }
    template <class Compare>
    void Sort(Compare cmp) {
        std::sort(begin(), end(), cmp);
    }
    bool IsSorted() const { return std::is_sorted(begin(), end()); }
    /// Removes repeated neighbours; on sorted input every value is then unique.
    void Unique() { size_ = static_cast<int>(std::unique(begin(), end()) - begin()); }
    void Abs() {
        for (int i = 0; i < size_; i++)
            data_[i] = data_[i] < T(0) ? -data_[i] : data_[i];
    }
    /// In-place prefix sums.
    void PartialSum() {
        for (int i = 1; i < size_; i++)
            data_[i] += data_[i - 1];
    }

    T Max() const {
        FEM_VERIFY(size_ > 0, "Array::Max: the array is empty");
        return *std::max_element(begin(), end());
    }
    T Min() const {
        FEM_VERIFY(size_ > 0, "Array::Min: the array is empty");
        return *std::min_element(begin(), end());
    }
    T Sum() const {
        T s = T(0);
        for (int i = 0; i < size_; i++)
            s += data_[i];
        return s;
    }
    /// Index of the first entry equal to x, or -1.
    int Find(const T& x) const {
        for (int i = 0; i < size_; i++)
            if (data_[i] == x) return i;
        return -1;
    }
    /// Index of x in a sorted array, or -1.
    int FindSorted(const T& x) const {
        const T* p = std::lower_bound(begin(), end(), x);
        return (p != end() && *p == x) ? static_cast<int>(p - begin()) : -1;
    }

    /// Deep copy into copy (which becomes owning).
    void Copy(Array& copy) const {
        if (&copy == this) return;
        copy.DeleteAll();
        copy.SetSize(size_);
        std::copy(data_, data_ + size_, copy.data_);
    }
    void Assign(const T* p) { std::copy(p, p + size_, data_); }
    void CopyTo(T* p) const { std::copy(data_, data_ + size_, p); }

    /// Turns this array into a view of n entries at p.
    void MakeRef(T* p, int n) {
        Free();
        data_ = p;
        size_ = capacity_ = n;
        owns_ = false;
    }
    void MakeRef(const Array& master) { MakeRef(const_cast<T*>(master.data_), master.size_); }
    /// A view becomes owning by copying its entries.
    void MakeDataOwner() {
        if (owns_) return;
        T* p = data_;
        const int n = size_;
        data_ = nullptr;
        size_ = capacity_ = 0;
        owns_ = true;
        SetSize(n);
        std::copy(p, p + n, data_);
    }
    void Swap(Array& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
        std::swap(owns_, other.owns_);
    }

    bool operator==(const Array& other) const {
        return size_ == other.size_ && std::equal(begin(), end(), other.begin());
    }
    bool operator!=(const Array& other) const { return !(*this == other); }

    /// Writes the entries, `width` per line.
    void Print(std::ostream& out, int width = 4) const {
        for (int i = 0; i < size_; i++) {
            out << data_[i];
            out << (((i + 1) % width == 0 || i + 1 == size_) ? '\n' : ' ');
        }
    }

private:
    void Grow(int n) {
        T* p = new T[n]();
        std::move(data_, data_ + size_, p);
        Free();
        data_ = p;
        capacity_ = n;
        owns_ = true;
    }
    void Free() {
        if (owns_) delete[] data_;
    }

    T* data_ = nullptr;
    int size_ = 0;
    int capacity_ = 0;
    bool owns_ = true;
};

template <class T>
inline void Swap(Array<T>& a, Array<T>& b) {
    a.Swap(b);
}

/// A row-major m x n table. Entries start value-initialised, so pointer entries start null.
template <class T>
class Array2D {
public:
    Array2D() = default;
    Array2D(int m, int n) { SetSize(m, n); }

    void SetSize(int m, int n) {
        FEM_VERIFY(m >= 0 && n >= 0, "Array2D::SetSize: negative size " << m << " x " << n);
        M_ = m;
        N_ = n;
        array1d_.DeleteAll();
        array1d_.SetSize(m * n);
    }
    int NumRows() const { return M_; }
    int NumCols() const { return N_; }

    T& operator()(int i, int j) {
        FEM_ASSERT(i >= 0 && i < M_ && j >= 0 && j < N_,
                   "entry (" << i << ", " << j << ") outside the table");
        return array1d_[i * N_ + j];
    }
    const T& operator()(int i, int j) const {
        FEM_ASSERT(i >= 0 && i < M_ && j >= 0 && j < N_,
                   "entry (" << i << ", " << j << ") outside the table");
        return array1d_[i * N_ + j];
    }
    T* operator[](int i) { return array1d_.GetData() + i * N_; }
    const T* operator[](int i) const { return array1d_.GetData() + i * N_; }
    T* GetRow(int i) { return array1d_.GetData() + i * N_; }
    const T* GetRow(int i) const { return array1d_.GetData() + i * N_; }

    void GetRow(int i, Array<T>& row) const {
        row.SetSize(N_);
        for (int j = 0; j < N_; j++)
            row[j] = (*this)(i, j);
    }
    Array2D& operator=(const T& value) {
        array1d_ = value;
        return *this;
    }
    void DeleteAll() {
        array1d_.DeleteAll();
        M_ = N_ = 0;
    }

private:
    Array<T> array1d_;
    int M_ = 0, N_ = 0;
};

} // namespace fem
