#pragma once
// Composite ceed operators as fem operators: a CeedOp sums the sub-operators added to it (one per
// weak-form term and element group) and applies the sum to fem vectors, with its transpose (the
// sum of the transposes given) and its exact diagonal. SymmetricCeedOp applies itself as its own
// transpose.
#include <ceed.h>

#include "Core/Weakforms/FastIntegrators/CooToCsrMap.hpp"

#include "Fem/linalg/operator.hpp"
#include "Fem/linalg/vector.hpp"

#include <memory>
#include <optional>
#include <vector>

namespace ostrel::Core::WeakForms::FastIntegrators::ceed {

class CeedOp : public fem::Operator {
public:
    /// Empty composites and work vectors on `ceed`.
    CeedOp(int height, int width, Ceed ceed);
    /// On context 0 of the context set (which must be initialized).
    CeedOp(int height, int width);
    ~CeedOp() override;
    CeedOp(const CeedOp&) = delete;
    CeedOp& operator=(const CeedOp&) = delete;

    /// Takes over the caller's reference to `op` and to `op_t` (null for no transpose).
    void addSubOperator(CeedOperator op, CeedOperator op_t = nullptr);
    /// Call once after the last addSubOperator.
    void finalize();

    void Mult(const fem::Vector& x, fem::Vector& y) const override;
    void MultTranspose(const fem::Vector& x, fem::Vector& y) const override;
    /// y += A x; only a == 1 is supported.
    void AddMult(const fem::Vector& x, fem::Vector& y, const double a = 1.0) const override;
    void AddMultTranspose(const fem::Vector& x, fem::Vector& y, const double a = 1.0) const override;
    /// diag (of length height) receives the exact diagonal of A.
    void AssembleDiagonal(fem::Vector& diag) const override;

    /// Releases the assembly data the ceed layer caches in the composite.
    void destroyAssemblyData() const;

    /// The composite A (read by the full and diagonal assembly).
    CeedOperator getOperator() const { return oper; }
    CeedOperator getTransposeOperator() const { return oper_t; }

protected:
    CeedOperator oper = nullptr;
    CeedOperator oper_t = nullptr;
    CeedVector u = nullptr; ///< input work vector (length width); lent the caller's arrays only
    CeedVector v = nullptr; ///< output work vector (length height)

private:
    void construct(Ceed ceed);
};

class SymmetricCeedOp : public CeedOp {
public:
    using CeedOp::CeedOp;
    void MultTranspose(const fem::Vector& x, fem::Vector& y) const override { Mult(x, y); }
    void AddMultTranspose(const fem::Vector& x, fem::Vector& y, const double a = 1.0) const override {
        AddMult(x, y, a);
    }
};

/// The sum of one CeedOp per element chunk, each on its own context, applied on OpenMP threads
/// into private vectors that are added in chunk order (results do not depend on the thread count).
/// Treated as symmetric: the transposed products are the products.
class ParallelCeedOp : public fem::Operator {
public:
    explicit ParallelCeedOp(int n) : fem::Operator(n) {}
    ~ParallelCeedOp() override;
    ParallelCeedOp(const ParallelCeedOp&) = delete;
    ParallelCeedOp& operator=(const ParallelCeedOp&) = delete;

    void Mult(const fem::Vector& x, fem::Vector& y) const override;
    void MultTranspose(const fem::Vector& x, fem::Vector& y) const override { Mult(x, y); }
    /// y += a (sum of the chunk products), any a.
    void AddMult(const fem::Vector& x, fem::Vector& y, const double a = 1.0) const override;
    void AddMultTranspose(const fem::Vector& x, fem::Vector& y, const double a = 1.0) const override {
        AddMult(x, y, a);
    }
    void AssembleDiagonal(fem::Vector& diag) const override;

    /// One operator per chunk, in chunk order; an entry may be empty (a chunk without elements).
    std::vector<std::unique_ptr<CeedOp>> ops;
    /// Held only to be shared with the operator cache, which treats its operators as in use while
    /// the token lives.
    std::shared_ptr<const int> usage_token;
    /// One optional COO-to-CSR map per entry of ops, shared with the operator cache.
    std::shared_ptr<std::vector<std::optional<CooToCsrMap>>> coo_maps;

private:
    /// The chunks' products (one per entry of ops) and AddMult's sum, kept from one product to the
    /// next: a product allocates nothing once they have their size. Like CeedOp's work vectors they
    /// make the products of one operator unsafe to run concurrently.
    mutable std::vector<fem::Vector> partials;
    mutable fem::Vector sum;
};

/// Releases an operator's cached assembly data when its context prefers host memory.
void stripAssemblyDataOnHost(CeedOperator op);

namespace internal {
/// The context of `op`; throws "libCEED encountered a fatal error!" when it cannot be had.
Ceed operatorCeed(CeedOperator op);
} // namespace internal

} // namespace ostrel::Core::WeakForms::FastIntegrators::ceed
