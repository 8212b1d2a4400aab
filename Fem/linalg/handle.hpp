// OperatorHandle: a pointer to an Operator with optional ownership and a recorded storage type.
#pragma once

#include "Fem/linalg/operator.hpp"

namespace fem {

class OperatorHandle {
public:
    OperatorHandle() = default;
    explicit OperatorHandle(Operator::Type tid) : type_id_(tid) {}
    /// Takes op (owned when own is true); the type is read from op.
    explicit OperatorHandle(Operator* op, bool own = true) { Reset(op, own); }
    OperatorHandle(const OperatorHandle&) = delete;
    OperatorHandle& operator=(const OperatorHandle&) = delete;
    OperatorHandle(OperatorHandle&& other) noexcept { Swap(other); }
    OperatorHandle& operator=(OperatorHandle&& other) noexcept {
        if (this != &other) {
            Clear();
            Swap(other);
        }
        return *this;
    }
    ~OperatorHandle() { Clear(); }

    Operator* Ptr() const { return oper_; }
    Operator* operator->() const { return oper_; }
    Operator& operator*() { return *oper_; }
    const Operator& operator*() const { return *oper_; }

    Operator::Type Type() const { return type_id_; }
    /// Sets the type of operators this handle holds; drops the held operator when it changes.
    void SetType(Operator::Type tid) {
        if (tid != type_id_) Clear();
        type_id_ = tid;
    }
    bool OwnsOperator() const { return own_oper_; }
    void SetOperatorOwner(bool own = true) { own_oper_ = own; }

    /// The held operator cast to T (nullptr when it is not one).
    template <class T>
    T* As() const {
        return dynamic_cast<T*>(oper_);
    }
    template <class T>
    T* Is() const {
        return dynamic_cast<T*>(oper_);
    }

    /// Holds op from now on (deleting a previously owned operator first).
    template <class T>
    void Reset(T* op, bool own = true) {
        if (oper_ != op) Clear();
        oper_ = op;
        own_oper_ = own && op != nullptr;
        type_id_ = op ? op->GetType() : Operator::ANY_TYPE;
    }
    void Clear() {
        if (own_oper_) delete oper_;
        oper_ = nullptr;
        own_oper_ = false;
    }
    void Swap(OperatorHandle& other) noexcept {
        std::swap(oper_, other.oper_);
        std::swap(type_id_, other.type_id_);
        std::swap(own_oper_, other.own_oper_);
    }

private:
    Operator* oper_ = nullptr;
    Operator::Type type_id_ = Operator::ANY_TYPE;
    bool own_oper_ = false;
};

} // namespace fem
