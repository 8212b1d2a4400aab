// Memory<T>: a host pointer with a size, an owner flag and a recorded memory type. fem allocates host
// memory for every type, so the read/write accessors all return the host pointer; the class exists
// so that code written for device-aware containers has the same vocabulary.
#pragma once

#include "Fem/general/device.hpp"
#include "Fem/general/globals.hpp"

#include <algorithm>

namespace fem {

template <class T>
class Memory {
public:
    Memory() = default;
    /// Value-initialised storage of size entries, owned.
    explicit Memory(int size) { New(size); }
    Memory(int size, MemoryType mt) { New(size, mt); }
    /// Wraps p (owned when own is true; then it must come from new[]).
    Memory(T* p, int size, bool own) { Wrap(p, size, own); }
    /// A shallow copy: both objects refer to the same storage; only one may own it.
    Memory(const Memory&) = default;
    Memory& operator=(const Memory&) = default;

    void New(int size, MemoryType mt = MemoryType::HOST) {
        FEM_VERIFY(size >= 0, "Memory::New: negative size " << size);
        h_ptr_ = size > 0 ? new T[size]() : nullptr;
        capacity_ = size;
        own_ = true;
        type_ = mt;
    }
    void Wrap(T* p, int size, bool own) {
        h_ptr_ = p;
        capacity_ = size;
        own_ = own;
        type_ = MemoryType::HOST;
    }
    void Wrap(T* p, int size, MemoryType mt, bool own) {
        Wrap(p, size, own);
        type_ = mt;
    }
    /// An alias of base[offset, offset + size) that never owns.
    void MakeAlias(const Memory& base, int offset, int size) {
        FEM_VERIFY(offset >= 0 && offset + size <= base.capacity_,
                   "Memory::MakeAlias: [" << offset << ", " << offset + size << ") outside a block of "
                                          << base.capacity_);
        Wrap(base.h_ptr_ + offset, size, false);
        type_ = base.type_;
    }
    /// Frees owned storage and forgets the pointer.
    void Delete() {
        if (own_) delete[] h_ptr_;
        Reset();
    }
    void Reset() {
        h_ptr_ = nullptr;
        capacity_ = 0;
        own_ = true;
        type_ = MemoryType::HOST;
    }
    void ClearOwnerFlags() { own_ = false; }
    void SetHostPtrOwner(bool own) { own_ = own; }

    int Capacity() const { return capacity_; }
    bool Empty() const { return h_ptr_ == nullptr; }
    bool OwnsHostPtr() const { return own_; }
    MemoryType GetMemoryType() const { return type_; }
    MemoryType GetHostMemoryType() const { return MemoryType::HOST; }
    MemoryType GetDeviceMemoryType() const { return type_; }
    bool UseDevice() const { return false; }
    void UseDevice(bool) const {}

    T* HostWrite() { return h_ptr_; }
    const T* HostRead() const { return h_ptr_; }
    T* HostReadWrite() { return h_ptr_; }
    const T* Read(MemoryClass, int) const { return h_ptr_; }
    T* Write(MemoryClass, int) { return h_ptr_; }
    T* ReadWrite(MemoryClass, int) { return h_ptr_; }
    operator T*() { return h_ptr_; }
    operator const T*() const { return h_ptr_; }
    T& operator[](int i) { return h_ptr_[i]; }
    const T& operator[](int i) const { return h_ptr_[i]; }

    /// Copies size entries from src (host to host).
    void CopyFrom(const Memory& src, int size) { std::copy(src.h_ptr_, src.h_ptr_ + size, h_ptr_); }
    void CopyFromHost(const T* src, int size) { std::copy(src, src + size, h_ptr_); }
    void CopyToHost(T* dest, int size) const { std::copy(h_ptr_, h_ptr_ + size, dest); }
    /// Nothing to synchronise with host-only memory.
    void Sync(const Memory&) const {}
    void SyncAlias(const Memory&, int) const {}

private:
    T* h_ptr_ = nullptr;
    int capacity_ = 0;
    bool own_ = true;
    MemoryType type_ = MemoryType::HOST;
};

} // namespace fem
