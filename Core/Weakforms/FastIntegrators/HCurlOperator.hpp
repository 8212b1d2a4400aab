#pragma once
// Matrix-free H(curl) curl-curl plus mass operators on a 3-D space's local vector (vsize entries),
//   a(u, v) = ∫ curl u · N curl v dx + ∫ u · S v dx,
// N and S per-attribute 3 × 3 tensors (MaterialCoefficient). The operator is one composite ceed
// operator per chunk of the space's cache (one term and geometry part per sub-operator), the chunks
// applied in parallel and summed. Also: the operator's sparse and HYPRE matrices, and the exact
// diagonal of the true-dof operator Pᵀ A P, couplings between local dofs that share a true dof
// included.
#include "Core/Mesh/TimeStamp.hpp"
#include "Core/Weakforms/FastIntegrators/Coefficient.hpp"

#include "Numerics/Hypre/HypreParMatrix.hpp"

#include "Fem/fem/fespace.hpp"
#include "Fem/linalg/operator.hpp"
#include "Fem/linalg/sparsemat.hpp"

#include <memory>

namespace ostrel::Core::WeakForms::FastIntegrators {

/// A ceed::ParallelCeedOp of vsize × vsize with one ceed::SymmetricCeedOp per chunk that has
/// elements. The curl-curl term is built when `curlCurl` is set (a null `curl` is the identity);
/// the mass term when `mass` is not null. The coefficients are copied into the kernels' contexts.
std::unique_ptr<fem::Operator> buildHcurlOperator(fem::FiniteElementSpace& space, const TimeStamp& stamp,
                                                  const MaterialCoefficient* curl,
                                                  const MaterialCoefficient* mass, bool curlCurl);

/// output = M_S input for the mass term alone; input must have the space's vector size.
void hcurlMassApplyLocal(fem::FiniteElementSpace& space, const TimeStamp& stamp,
                         const MaterialCoefficient& mass, const fem::Vector& input, fem::Vector& output);

/// The matrix of buildHcurlOperator(...) in local numbering.
std::unique_ptr<fem::SparseMatrix> hcurlFullAssembleLocal(fem::FiniteElementSpace& space,
                                                          const TimeStamp& stamp,
                                                          const MaterialCoefficient* curl,
                                                          const MaterialCoefficient* mass, bool curlCurl);

/// The matrix of a ceed::ParallelCeedOp or ceed::CeedOp (local numbering) as a HYPRE matrix. The
/// space is not consulted.
std::unique_ptr<fem::HypreParMatrix> assembleHcurlOperator(const fem::Operator& op,
                                                           const fem::FiniteElementSpace& space);

/// diagonal = diag(Pᵀ A P) exactly, for A a ceed::ParallelCeedOp or ceed::CeedOp on local dofs and
/// P the local × true prolongation (not modified). Sized to P's width.
void assembleHcurlTrueDiagonal(const fem::Operator& op, const fem::HypreParMatrix& prolongation,
                               fem::Vector& diagonal);

} // namespace ostrel::Core::WeakForms::FastIntegrators
