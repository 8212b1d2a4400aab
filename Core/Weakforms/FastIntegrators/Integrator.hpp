#pragma once
// Geometric factors at quadrature points: one record per point, computed once per mesh part and
// rule and read by every operator on that part as its passive input "geom_data".
//
// Record (2 + space_dim·dim reals): attribute; weight × measure m; then J(JᵀJ)^{-1} column-major,
// which is J^{-T} when dim = space_dim. m is det J (sign kept) for planar and solid elements and
// the length or area (never negative) for lines and surfaces.
#include <ceed.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace ostrel::Core::WeakForms::FastIntegrators::ceed {

/// Bits naming the values of a field that a quadrature function reads or writes.
struct EvalMode {
    enum : std::uint32_t { Weight = 1, None = 2, Interp = 4, Grad = 8, Div = 16, Curl = 32 };
};

/// Description of one weak-form term. Owns nothing but its identifier: the caller keeps and
/// releases the coefficient vector and restriction.
struct CeedQFunctionInfo {
    CeedQFunctionUser apply_qf = nullptr;
    std::string apply_qf_path; ///< "<source path relative to the qfunction root>:<function>"
    std::uint32_t trial_ops = 0;
    std::uint32_t test_ops = 0; ///< never EvalMode::Weight
    bool assemble_q_data = false;
    /// With a set-up kernel, the operator stores its own point data: the set-up kernel maps each
    /// point's geometry record to `setup_size` values once, when the operator is built, and the
    /// apply kernel reads those as its first input "point_data" in place of "geom_data".
    CeedQFunctionUser setup_qf = nullptr;
    std::string setup_qf_path;
    int setup_size = 0;
    CeedVector coeff_vec = nullptr;
    CeedElemRestriction coeff_restr = nullptr;
};

/// Applies a one-shot operator that writes the geometry records of all elements into
/// `geom_data` (through `geom_data_restr`, strided with the backend's strides and with 2 +
/// space_dim·dim components). The mesh-node basis gives dim, space_dim and the quadrature points
/// and weights. An element of zero or non-finite measure is refused, naming `group`, the element
/// and the point.
void assembleCeedGeometryData(Ceed ceed, CeedElemRestriction mesh_restr, CeedBasis mesh_basis,
                              CeedVector mesh_nodes, CeedElemRestriction attr_restr, CeedBasis attr_basis,
                              CeedVector attr, CeedVector geom_data, CeedElemRestriction geom_data_restr,
                              const std::string& group = std::string());

/// Builds in `*op` (owned by the caller) the ready operator of one term on one mesh part: inputs
/// "geom_data" (or, with a set-up kernel, the operator's own "point_data" computed from it), "coeff"
/// (with a coefficient vector), "q_w" (trial Weight bit), then the trial
/// fields "u", "grad_u", "div_u", "curl_u" of the trial bits; outputs "v", "grad_v", ... of the
/// test bits. Context bytes (when `ctx` is not null and `ctx_size` > 0) are copied. With
/// assemble_q_data the description's function runs once to store one s×s matrix per point and
/// trial field, and the returned operator applies those with the generic kernels f_apply_*.
void assembleCeedOperator(const CeedQFunctionInfo& info, void* ctx, const std::size_t ctx_size, Ceed ceed,
                          CeedElemRestriction trial_restr, CeedElemRestriction test_restr,
                          CeedBasis trial_basis, CeedBasis test_basis, CeedVector geom_data,
                          CeedElemRestriction geom_data_restr, CeedOperator* op);

/// Builds the interpolation operator (source L-vector to target L-vector; values that several
/// elements interpolate to one target dof are added) and its exact transpose, both owned by the
/// caller. `basis` maps source element values to the target element's nodes.
void assembleCeedInterpolator(Ceed ceed, CeedElemRestriction source_restr, CeedElemRestriction target_restr,
                              CeedBasis basis, CeedOperator* op, CeedOperator* op_t);

/// space_dim = (components of a geometry-record restriction − 2) / dim. A null output returns 0.
int ceedGeometryDataGetSpaceDimension(CeedElemRestriction geom_data_restr, const CeedInt dim,
                                      CeedInt* space_dim);

} // namespace ostrel::Core::WeakForms::FastIntegrators::ceed
