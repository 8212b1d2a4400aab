/*
 * Wraps libCEED calls into builders for geometry data, bilinear form operators and interpolators.
 * assembleCeedGeometryData runs a kernel once over the mesh nodes and checks the stored records.
 * assembleCeedOperator takes such records, or point data derived from them by a set-up kernel, and
 * builds an operator that either runs the form's kernel on each application or runs it once to
 * store quadrature data and then applies that data through a small generic kernel. The helpers
 * between them walk one table of evaluation modes, so that field sizes, names and order agree
 * between QFunction and operator.
 */
#include "Core/Weakforms/FastIntegrators/Integrator.hpp"

#include "Core/Weakforms/FastIntegrators/Ceed.hpp"
#include "Core/Weakforms/FastIntegrators/qfunctions/21/geom_21_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/22/geom_22_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/31/geom_31_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/32/geom_32_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/geom_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/apply/apply_12_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/apply/apply_13_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/apply/apply_1_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/apply/apply_21_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/apply/apply_22_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/apply/apply_2_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/apply/apply_31_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/apply/apply_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/apply/apply_3_qf.h"

#include "Fem/general/error.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

namespace ostrel::Core::WeakForms::FastIntegrators::ceed {

namespace {

// Every element's measure must be finite and non-zero: a degenerate element would hand inf/NaN
// records to every operator built on this part. The records are read where they lie: the restriction
// is strided with the backend's strides, so the stored data already has the element layout, and no
// element vector (a full copy of the geometry) is needed.
void checkMeasures(Ceed ceed, CeedVector geom_data, CeedElemRestriction geom_data_restr,
                   const std::string& group) {
    CeedInt ne = 0, Q = 0, ncomp = 0;
    OSTREL_CEED_CALL(ceed, CeedElemRestrictionGetNumElements(geom_data_restr, &ne));
    OSTREL_CEED_CALL(ceed, CeedElemRestrictionGetElementSize(geom_data_restr, &Q));
    OSTREL_CEED_CALL(ceed, CeedElemRestrictionGetNumComponents(geom_data_restr, &ncomp));
    CeedRestrictionType type = CEED_RESTRICTION_STANDARD;
    OSTREL_CEED_CALL(ceed, CeedElemRestrictionGetType(geom_data_restr, &type));
    CeedSize lsize = 0, length = 0;
    OSTREL_CEED_CALL(ceed, CeedElemRestrictionGetLVectorSize(geom_data_restr, &lsize));
    OSTREL_CEED_CALL(ceed, CeedVectorGetLength(geom_data, &length));
    // The cast comes first so that the product is formed in CeedSize: 10,000,000 elements × 27
    // points × 11 components is 2.97 billion, beyond a 32-bit CeedInt.
    const CeedSize esize = CeedSize(ne) * Q * ncomp;
    // Direct indexing is valid just for a strided restriction that covers the vector exactly,
    // without shared or spare entries; otherwise the loop below would read other values than the
    // element ones.
    FEM_VERIFY(type == CEED_RESTRICTION_STRIDED && lsize == esize && length == esize,
               "geometry data of group '" << group << "' must be a strided vector of " << esize
                                          << " values (backend strides); its restriction's L-size is "
                                          << lsize << " and the vector holds " << length);
    // The layout gives the strides for point, component and element. With strides 1, 8 and 88 (8
    // points, 11 components), point 3 of component 1 in element 2 is at 3 + 8 + 176 = 187.
    CeedInt layout[3] = {0, 0, 0};
    OSTREL_CEED_CALL(ceed, CeedElemRestrictionGetELayout(geom_data_restr, layout));
    const CeedScalar* e = nullptr;
    OSTREL_CEED_CALL(ceed, CeedVectorGetArrayRead(geom_data, CEED_MEM_HOST, &e));
    const auto at = [&](CeedInt el, CeedInt c, CeedInt q) {
        return e[CeedSize(q) * layout[0] + CeedSize(c) * layout[1] + CeedSize(el) * layout[2]];
    };
    int bad_elem = -1, bad_point = -1;
    double bad_value = 0.0;
    // Stops at the first bad element; the inner break and the test on bad_elem end both loops.
    for (CeedInt el = 0; el < ne && bad_elem < 0; ++el) {
        for (CeedInt q = 0; q < Q; ++q) {
            // Component 1 is weight × measure and must be finite and non-zero. The components from
            // 2 on need only be finite, as zeros are normal in them; component 0 isn't examined.
            const CeedScalar wm = at(el, 1, q);
            bool finite = std::isfinite(wm) && wm != 0.0;
            for (CeedInt c = 2; c < ncomp && finite; ++c)
                finite = std::isfinite(at(el, c, q));
            if (!finite) {
                bad_elem = el;
                bad_point = q;
                bad_value = wm;
                break;
            }
        }
    }
    // Read access is given back before the check, so a failure doesn't leave the vector locked.
    CeedVectorRestoreArrayRead(geom_data, &e);
    FEM_VERIFY(bad_elem < 0, "degenerate element in geometry group '"
                                 << group << "': element " << bad_elem
                                 << " (position in the group) has weight x measure " << bad_value
                                 << " at quadrature point " << bad_point
                                 << "; expected a finite, non-zero measure");
}

} // namespace

// Fills geom_data by applying a one-time operator whose active input is the node vector. The
// kernel is chosen from the dimensions of mesh_basis, and the result is checked before returning.
// The caller keeps ownership of the handles passed in and must have sized geom_data and its
// restriction for the kernel's output; group is used in error messages.
void assembleCeedGeometryData(Ceed ceed, CeedElemRestriction mesh_restr, CeedBasis mesh_basis,
                              CeedVector mesh_nodes, CeedElemRestriction attr_restr, CeedBasis attr_basis,
                              CeedVector attr, CeedVector geom_data, CeedElemRestriction geom_data_restr,
                              const std::string& group) {
    CeedInt dim = 0, space_dim = 0;
    OSTREL_CEED_CALL(ceed, CeedBasisGetDimension(mesh_basis, &dim));
    // The mesh basis has one component per space coordinate, so its component count is the space
    // dimension.
    OSTREL_CEED_CALL(ceed, CeedBasisGetNumComponents(mesh_basis, &space_dim));
    CeedQFunctionUser f = nullptr;
    const char* source = nullptr;
    // The key reads as space dimension, then element dimension: a surface element in 3-D gives 10
    // · 3 + 2 = 32.
    switch (10 * space_dim + dim) {
    case 21:
        f = f_build_geom_factor_21;
        source = "qfunctions/21/geom_21_qf.h:f_build_geom_factor_21";
        break;
    case 22:
        f = f_build_geom_factor_22;
        source = "qfunctions/22/geom_22_qf.h:f_build_geom_factor_22";
        break;
    case 31:
        f = f_build_geom_factor_31;
        source = "qfunctions/31/geom_31_qf.h:f_build_geom_factor_31";
        break;
    case 32:
        f = f_build_geom_factor_32;
        source = "qfunctions/32/geom_32_qf.h:f_build_geom_factor_32";
        break;
    case 33:
        f = f_build_geom_factor_33;
        source = "qfunctions/33/geom_33_qf.h:f_build_geom_factor_33";
        break;
    default:
        FEM_ABORT("Invalid value of (dim, space_dim) = (" << dim << ", " << space_dim
                                                          << ") for geometry factor quadrature data!");
    }
    CeedInt geom_data_size = 0;
    OSTREL_CEED_CALL(ceed, CeedElemRestrictionGetNumComponents(geom_data_restr, &geom_data_size));
    // Two values plus the space_dim × dim matrix entries: 11 for key 33, 8 for 32, 4 for 21.
    // ceedGeometryDataGetSpaceDimension inverts this formula.
    FEM_VERIFY(geom_data_size == 2 + space_dim * dim, "Insufficient storage for geometry quadrature data!");

    CeedQFunction qf = nullptr;
    OSTREL_CEED_CALL(ceed, CeedQFunctionCreateInterior(ceed, 1, f, source, &qf));
    // The order of the inputs is the order in which the kernel finds them in its input array.
    OSTREL_CEED_CALL(ceed, CeedQFunctionAddInput(qf, "attr", 1, CEED_EVAL_INTERP));
    OSTREL_CEED_CALL(ceed, CeedQFunctionAddInput(qf, "q_w", 1, CEED_EVAL_WEIGHT));
    OSTREL_CEED_CALL(ceed, CeedQFunctionAddInput(qf, "grad_x", space_dim * dim, CEED_EVAL_GRAD));
    OSTREL_CEED_CALL(ceed, CeedQFunctionAddOutput(qf, "geom_data", geom_data_size, CEED_EVAL_NONE));

    CeedOperator op = nullptr;
    OSTREL_CEED_CALL(ceed, CeedOperatorCreate(ceed, qf, CEED_QFUNCTION_NONE, CEED_QFUNCTION_NONE, &op));
    // The operator holds its own reference to the QFunction, so the local handle can go right
    // after creation.
    OSTREL_CEED_CALL(ceed, CeedQFunctionDestroy(&qf));
    OSTREL_CEED_CALL(ceed, CeedOperatorSetField(op, "attr", attr_restr, attr_basis, attr));
    OSTREL_CEED_CALL(
        ceed, CeedOperatorSetField(op, "q_w", CEED_ELEMRESTRICTION_NONE, mesh_basis, CEED_VECTOR_NONE));
    // The active input is supplied by CeedOperatorApply below as mesh_nodes; attr is bound to its
    // vector here and stays passive.
    OSTREL_CEED_CALL(ceed, CeedOperatorSetField(op, "grad_x", mesh_restr, mesh_basis, CEED_VECTOR_ACTIVE));
    OSTREL_CEED_CALL(
        ceed, CeedOperatorSetField(op, "geom_data", geom_data_restr, CEED_BASIS_NONE, CEED_VECTOR_ACTIVE));
    OSTREL_CEED_CALL(ceed, CeedOperatorCheckReady(op));
    OSTREL_CEED_CALL(ceed, CeedOperatorApply(op, mesh_nodes, geom_data, CEED_REQUEST_IMMEDIATE));
    OSTREL_CEED_CALL(ceed, CeedOperatorDestroy(&op));
    checkMeasures(ceed, geom_data, geom_data_restr, group);
}

namespace {

// Links one bit of an EvalMode mask to libCEED's evaluation mode and to the prefix of the field
// name.
struct ActiveMode {
    std::uint32_t bit;
    CeedEvalMode mode;
    const char* prefix;
};
// The table order is the order of active fields wherever a mask is expanded: sizes, QFunction
// fields and operator fields. Kernels read their arguments by position, so reordering rows would
// hand them the wrong arrays. The prefixes tell fields of one side apart, as in "u" and "curl_u".
constexpr ActiveMode kActiveModes[] = {{EvalMode::None, CEED_EVAL_NONE, ""},
                                       {EvalMode::Interp, CEED_EVAL_INTERP, ""},
                                       {EvalMode::Grad, CEED_EVAL_GRAD, "grad_"},
                                       {EvalMode::Div, CEED_EVAL_DIV, "div_"},
                                       {EvalMode::Curl, CEED_EVAL_CURL, "curl_"}};

// Size of the active field of `m` on `basis`: components × quadrature components of the mode
// (NONE: the components alone).
CeedInt activeSize(Ceed ceed, CeedBasis basis, const ActiveMode& m) {
    CeedInt ncomp = 0, qcomp = 1;
    OSTREL_CEED_CALL(ceed, CeedBasisGetNumComponents(basis, &ncomp));
    // For a one-component H(curl) basis in 3-D, Interp and Curl both give 1 · 3 = 3; a scalar
    // basis gives 1 for Interp and 3 for Grad.
    if (m.mode != CEED_EVAL_NONE)
        OSTREL_CEED_CALL(ceed, CeedBasisGetNumQuadratureComponents(basis, m.mode, &qcomp));
    return ncomp * qcomp;
}

// Creates the empty quadrature-data vector with its strided restriction and returns the active
// field sizes in table order. Both handles belong to the caller, which releases them once the
// final operator holds its own references.
std::vector<CeedInt> quadratureDataSetup(const unsigned int ops, Ceed ceed, CeedElemRestriction restr,
                                         CeedBasis basis, CeedVector* q_data,
                                         CeedElemRestriction* q_data_restr) {
    std::vector<CeedInt> sizes;
    for (const auto& m : kActiveModes)
        if (ops & m.bit) sizes.push_back(activeSize(ceed, basis, m));
    CeedInt ne = 0, Q = 0, S = 0;
    // Each active field gets a full square block and no block couples two fields: sizes 1 and 3
    // need 1 + 9 = 10 values per point.
    for (CeedInt s : sizes)
        S += s * s;
    OSTREL_CEED_CALL(ceed, CeedElemRestrictionGetNumElements(restr, &ne));
    OSTREL_CEED_CALL(ceed, CeedBasisGetNumQuadraturePoints(basis, &Q));
    const CeedSize len = CeedSize(ne) * Q * S;
    OSTREL_CEED_CALL(ceed, CeedVectorCreate(ceed, len, q_data));
    OSTREL_CEED_CALL(
        ceed, CeedElemRestrictionCreateStrided(ceed, ne, Q, S, len, CEED_STRIDES_BACKEND, q_data_restr));
    return sizes;
}

// Declares the trial fields selected by ops on the QFunction. Names and sizes have to match what
// addOperatorActiveFields binds later.
void addQFunctionActiveInputs(const unsigned int ops, Ceed ceed, CeedBasis basis, CeedQFunction qf,
                              std::string name) {
    for (const auto& m : kActiveModes)
        if (ops & m.bit)
            OSTREL_CEED_CALL(ceed, CeedQFunctionAddInput(qf, (m.prefix + name).c_str(),
                                                         activeSize(ceed, basis, m), m.mode));
}

// Counterpart for the test side; an output is declared under the same prefix rule, so "v" in Curl
// mode becomes "curl_v".
void addQFunctionActiveOutputs(const unsigned int ops, Ceed ceed, CeedBasis basis, CeedQFunction qf,
                               std::string name) {
    for (const auto& m : kActiveModes)
        if (ops & m.bit)
            OSTREL_CEED_CALL(ceed, CeedQFunctionAddOutput(qf, (m.prefix + name).c_str(),
                                                          activeSize(ceed, basis, m), m.mode));
}

// Binds the same fields on the operator, using the names built from the same table. Mode None
// takes no basis, since its values go from the restriction to the kernel unchanged.
void addOperatorActiveFields(const unsigned int ops, Ceed ceed, CeedElemRestriction restr, CeedBasis basis,
                             CeedOperator op, const std::string& name, CeedVector vec) {
    for (const auto& m : kActiveModes)
        if (ops & m.bit)
            OSTREL_CEED_CALL(ceed,
                             CeedOperatorSetField(op, (m.prefix + name).c_str(), restr,
                                                  m.mode == CEED_EVAL_NONE ? CEED_BASIS_NONE : basis, vec));
}

// Replaces the operator in *op. On entry it is the one that computes quadrature data; it is
// applied once into q_data and destroyed, and on return *op is the operator that applies the
// stored data to trial fields.
void quadratureDataAssembly(const std::vector<CeedInt>& qf_active_sizes, const CeedQFunctionInfo& info,
                            Ceed ceed, CeedElemRestriction trial_restr, CeedElemRestriction test_restr,
                            CeedBasis trial_basis, CeedBasis test_basis, CeedVector q_data,
                            CeedElemRestriction q_data_restr, CeedOperator* op) {
    // The inputs of this operator are passive, so there is no active input vector; the active
    // output is q_data.
    OSTREL_CEED_CALL(ceed, CeedOperatorApply(*op, CEED_VECTOR_NONE, q_data, CEED_REQUEST_IMMEDIATE));
    OSTREL_CEED_CALL(ceed, CeedOperatorDestroy(op));
    FEM_VERIFY(!qf_active_sizes.empty() && qf_active_sizes.size() <= 2,
               "Invalid number of active QFunction input/output fields (" << qf_active_sizes.size() << ")!");
    // A missing second field is size 0, which keeps the key below unique: one field of size 3
    // gives 30, sizes 3 and 1 give 31.
    const CeedInt s1 = qf_active_sizes[0], s2 = qf_active_sizes.size() > 1 ? qf_active_sizes[1] : 0;
    CeedQFunctionUser f = nullptr;
    const char* source = nullptr;
    switch (10 * s1 + s2) {
// Pastes the key into the kernel's name and its source path, so the two can't drift apart.
#define OSTREL_APPLY_CASE(key)                                                                               \
    case key:                                                                                                \
        f = f_apply_##key;                                                                                   \
        source = "qfunctions/apply/apply_" #key "_qf.h:f_apply_" #key;                                       \
        break;
        OSTREL_APPLY_CASE(12)
        OSTREL_APPLY_CASE(13)
        OSTREL_APPLY_CASE(21)
        OSTREL_APPLY_CASE(22)
        OSTREL_APPLY_CASE(31)
        OSTREL_APPLY_CASE(33)
#undef OSTREL_APPLY_CASE
    default:
        // Leaves f null, so that the one-field test and then the error below decide.
        break;
    }
    // Keys 10, 20, 30 are the one-field kernels (s2 = 0).
    if (!f && s2 == 0 && s1 >= 1 && s1 <= 3) {
        static const CeedQFunctionUser one[] = {f_apply_1, f_apply_2, f_apply_3};
        static const char* const one_src[] = {"qfunctions/apply/apply_1_qf.h:f_apply_1",
                                              "qfunctions/apply/apply_2_qf.h:f_apply_2",
                                              "qfunctions/apply/apply_3_qf.h:f_apply_3"};
        f = one[s1 - 1];
        source = one_src[s1 - 1];
    }
    if (!f) FEM_ABORT("Invalid number of QFunction input/output components (" << s1 << ", " << s2 << ")!");
    // The kernels write v_k with the size of u_k: a test side of other sizes would overrun its arrays.
    std::vector<CeedInt> test_sizes;
    // Collected in table order like the trial sizes, so the comparison covers both the number of
    // fields and their order.
    for (const auto& m : kActiveModes)
        if (info.test_ops & m.bit) test_sizes.push_back(activeSize(ceed, test_basis, m));
    FEM_VERIFY(test_sizes == qf_active_sizes,
               "the quadrature-data path needs test fields of the trial sizes ("
                   << s1 << ", " << s2 << "), got " << test_sizes.size() << " test field(s) of other sizes");
    CeedInt S = 0;
    OSTREL_CEED_CALL(ceed, CeedElemRestrictionGetNumComponents(q_data_restr, &S));
    CeedQFunction qf = nullptr;
    OSTREL_CEED_CALL(ceed, CeedQFunctionCreateInterior(ceed, 1, f, source, &qf));
    // The stored data comes first, then the trial fields, in the order the operator binds them
    // below.
    OSTREL_CEED_CALL(ceed, CeedQFunctionAddInput(qf, "q_data", S, CEED_EVAL_NONE));
    addQFunctionActiveInputs(info.trial_ops, ceed, trial_basis, qf, "u");
    addQFunctionActiveOutputs(info.test_ops, ceed, test_basis, qf, "v");
    OSTREL_CEED_CALL(ceed, CeedOperatorCreate(ceed, qf, CEED_QFUNCTION_NONE, CEED_QFUNCTION_NONE, op));
    OSTREL_CEED_CALL(ceed, CeedQFunctionDestroy(&qf));
    OSTREL_CEED_CALL(ceed, CeedOperatorSetField(*op, "q_data", q_data_restr, CEED_BASIS_NONE, q_data));
    addOperatorActiveFields(info.trial_ops, ceed, trial_restr, trial_basis, *op, "u", CEED_VECTOR_ACTIVE);
    addOperatorActiveFields(info.test_ops, ceed, test_restr, test_basis, *op, "v", CEED_VECTOR_ACTIVE);
    OSTREL_CEED_CALL(ceed, CeedOperatorCheckReady(*op));
}

// The operator's own point data: `info.setup_qf` run element by element on the geometry records
// (stored with the backend's strides, so each element's record is one block of Q points), into a
// new strided vector of `info.setup_size` components per point. The caller owns both handles.
void buildPointData(const CeedQFunctionInfo& info, Ceed ceed, CeedVector geom_data,
                    CeedElemRestriction geom_data_restr, CeedVector* data, CeedElemRestriction* data_restr) {
    // The shape of the records is read from the restriction, as the loop below addresses raw
    // arrays and has no libCEED checks to rely on.
    CeedInt ne = 0, Q = 0, ncomp = 0;
    OSTREL_CEED_CALL(ceed, CeedElemRestrictionGetNumElements(geom_data_restr, &ne));
    OSTREL_CEED_CALL(ceed, CeedElemRestrictionGetElementSize(geom_data_restr, &Q));
    OSTREL_CEED_CALL(ceed, CeedElemRestrictionGetNumComponents(geom_data_restr, &ncomp));
    CeedRestrictionType type = CEED_RESTRICTION_STANDARD;
    OSTREL_CEED_CALL(ceed, CeedElemRestrictionGetType(geom_data_restr, &type));
    CeedInt layout[3] = {0, 0, 0};
    OSTREL_CEED_CALL(ceed, CeedElemRestrictionGetELayout(geom_data_restr, layout));
    CeedSize length = 0;
    OSTREL_CEED_CALL(ceed, CeedVectorGetLength(geom_data, &length));
    const CeedSize esize = CeedSize(ne) * Q * ncomp;
    // 11 is 2 + 3 · 3, the record size of three-dimensional elements in 3-D space.
    FEM_VERIFY(ncomp == 11, "the set-up kernel '" << info.setup_qf_path
                                                  << "' reads solid geometry records of 11 components, got "
                                                  << ncomp);
    // Stricter than checkMeasures, which accepts other strides: the kernel gets a pointer to a
    // block in which points run fastest, then components, and in which the next element follows
    // directly.
    FEM_VERIFY(type == CEED_RESTRICTION_STRIDED && length == esize && layout[0] == 1 && layout[1] == Q &&
                   layout[2] == Q * ncomp,
               "the set-up kernel '" << info.setup_qf_path
                                     << "' needs geometry records stored with the backend's strides ("
                                     << esize << " values), got a vector of " << length);
    FEM_VERIFY(info.setup_size > 0, "the set-up kernel '" << info.setup_qf_path << "' has no output size");
    const CeedInt S = info.setup_size;
    const CeedSize len = CeedSize(ne) * Q * S;
    OSTREL_CEED_CALL(ceed, CeedVectorCreate(ceed, len, data));
    OSTREL_CEED_CALL(ceed, CeedElemRestrictionCreateStrided(ceed, ne, Q, S, len, CEED_STRIDES_BACKEND, data_restr));
    // Without a source array this just gives the vector host storage of its own, which
    // CeedVectorGetArray needs below.
    OSTREL_CEED_CALL(ceed, CeedVectorSetArray(*data, CEED_MEM_HOST, CEED_COPY_VALUES, nullptr));
    const CeedScalar* g = nullptr;
    CeedScalar* d = nullptr;
    OSTREL_CEED_CALL(ceed, CeedVectorGetArrayRead(geom_data, CEED_MEM_HOST, &g));
    OSTREL_CEED_CALL(ceed, CeedVectorGetArray(*data, CEED_MEM_HOST, &d));
    int ierr = 0;
    // Runs the kernel as a plain function, one element at a time, and stops at the first error
    // code. With Q = 8, element 2 reads from 2 · 8 · 11 = 176 and writes from 2 · 8 · S. No
    // context is passed, so the result depends on the geometry records alone.
    for (CeedInt e = 0; e < ne && !ierr; ++e) {
        const CeedScalar* in[1] = {g + CeedSize(e) * Q * ncomp};
        CeedScalar* out[1] = {d + CeedSize(e) * Q * S};
        ierr = info.setup_qf(nullptr, Q, in, out);
    }
    // Both arrays are restored before the handles may be destroyed and before the error is raised.
    CeedVectorRestoreArray(*data, &d);
    CeedVectorRestoreArrayRead(geom_data, &g);
    // On failure the new handles are released here, since the caller won't get to use them.
    if (ierr) {
        CeedVectorDestroy(data);
        CeedElemRestrictionDestroy(data_restr);
    }
    FEM_VERIFY(ierr == 0, "the set-up kernel '" << info.setup_qf_path << "' returned error code " << ierr);
}

} // namespace

// Builds the operator for one term on one geometry part. The kernel's inputs are declared in a
// fixed order: geometry or point data, coefficient if present, quadrature weight if requested,
// then trial fields. A kernel must read its input array in that order. With assemble_q_data the
// first operator writes quadrature data instead of test fields and is then swapped for one that
// applies this data. The caller owns *op.
void assembleCeedOperator(const CeedQFunctionInfo& info, void* ctx, const std::size_t ctx_size, Ceed ceed,
                          CeedElemRestriction trial_restr, CeedElemRestriction test_restr,
                          CeedBasis trial_basis, CeedBasis test_basis, CeedVector geom_data,
                          CeedElemRestriction geom_data_restr, CeedOperator* op) {
    std::vector<CeedInt> qf_active_sizes;
    CeedVector q_data = nullptr;
    CeedElemRestriction q_data_restr = nullptr;
    // The sizes and the storage come first, because the QFunction's output size is read from the
    // new restriction.
    if (info.assemble_q_data)
        qf_active_sizes =
            quadratureDataSetup(info.trial_ops, ceed, trial_restr, trial_basis, &q_data, &q_data_restr);

    CeedQFunction qf = nullptr;
    OSTREL_CEED_CALL(ceed,
                     CeedQFunctionCreateInterior(ceed, 1, info.apply_qf, info.apply_qf_path.c_str(), &qf));
    // The context is copied, so ctx may be released or shared once the call returns; a null or
    // empty one leaves the kernel without context.
    if (ctx && ctx_size > 0) {
        CeedQFunctionContext qf_ctx = nullptr;
        OSTREL_CEED_CALL(ceed, CeedQFunctionContextCreate(ceed, &qf_ctx));
        OSTREL_CEED_CALL(ceed,
                         CeedQFunctionContextSetData(qf_ctx, CEED_MEM_HOST, CEED_COPY_VALUES, ctx_size, ctx));
        OSTREL_CEED_CALL(ceed, CeedQFunctionSetContext(qf, qf_ctx));
        OSTREL_CEED_CALL(ceed, CeedQFunctionContextDestroy(&qf_ctx));
    }
    // With a set-up kernel the operator reads its own point data in place of the geometry records.
    CeedVector point_data = nullptr;
    CeedElemRestriction point_data_restr = nullptr;
    if (info.setup_qf) {
        buildPointData(info, ceed, geom_data, geom_data_restr, &point_data, &point_data_restr);
        // Redirects just the local parameters, so the rest of the function treats both sources
        // alike and the caller's geometry data stays as it was.
        geom_data = point_data;
        geom_data_restr = point_data_restr;
    }
    const char* geom_name = info.setup_qf ? "point_data" : "geom_data";
    // Must be read after the redirection: point data has setup_size components, not those of the
    // geometry records.
    CeedInt geom_size = 0;
    OSTREL_CEED_CALL(ceed, CeedElemRestrictionGetNumComponents(geom_data_restr, &geom_size));
    OSTREL_CEED_CALL(ceed, CeedQFunctionAddInput(qf, geom_name, geom_size, CEED_EVAL_NONE));
    if (info.coeff_vec) {
        CeedInt coeff_size = 0;
        OSTREL_CEED_CALL(ceed, CeedElemRestrictionGetNumComponents(info.coeff_restr, &coeff_size));
        OSTREL_CEED_CALL(ceed, CeedQFunctionAddInput(qf, "coeff", coeff_size, CEED_EVAL_NONE));
    }
    if (info.trial_ops & EvalMode::Weight)
        OSTREL_CEED_CALL(ceed, CeedQFunctionAddInput(qf, "q_w", 1, CEED_EVAL_WEIGHT));
    FEM_VERIFY(!(info.test_ops & EvalMode::Weight), "CeedOperator should not have quadrature weight output!");
    if (info.assemble_q_data) {
        CeedInt S = 0;
        // The quadrature data takes the place of the trial and test fields, so this operator has
        // no active input.
        OSTREL_CEED_CALL(ceed, CeedElemRestrictionGetNumComponents(q_data_restr, &S));
        OSTREL_CEED_CALL(ceed, CeedQFunctionAddOutput(qf, "q_data", S, CEED_EVAL_NONE));
    } else {
        addQFunctionActiveInputs(info.trial_ops, ceed, trial_basis, qf, "u");
        addQFunctionActiveOutputs(info.test_ops, ceed, test_basis, qf, "v");
    }
    OSTREL_CEED_CALL(ceed, CeedOperatorCreate(ceed, qf, CEED_QFUNCTION_NONE, CEED_QFUNCTION_NONE, op));
    OSTREL_CEED_CALL(ceed, CeedQFunctionDestroy(&qf));
    OSTREL_CEED_CALL(ceed, CeedOperatorSetField(*op, geom_name, geom_data_restr, CEED_BASIS_NONE, geom_data));
    // The operator holds its own references to the point data.
    if (point_data) {
        // Dropping the local handles here leaves the operator as owner of the point data, which
        // then lives as long as the operator does.
        OSTREL_CEED_CALL(ceed, CeedVectorDestroy(&point_data));
        OSTREL_CEED_CALL(ceed, CeedElemRestrictionDestroy(&point_data_restr));
    }
    if (info.coeff_vec)
        OSTREL_CEED_CALL(
            ceed, CeedOperatorSetField(*op, "coeff", info.coeff_restr, CEED_BASIS_NONE, info.coeff_vec));
    // The weight comes from the trial basis alone, so its field has neither a restriction nor a
    // vector.
    if (info.trial_ops & EvalMode::Weight)
        OSTREL_CEED_CALL(
            ceed, CeedOperatorSetField(*op, "q_w", CEED_ELEMRESTRICTION_NONE, trial_basis, CEED_VECTOR_NONE));
    if (!info.assemble_q_data) {
        addOperatorActiveFields(info.trial_ops, ceed, trial_restr, trial_basis, *op, "u", CEED_VECTOR_ACTIVE);
        addOperatorActiveFields(info.test_ops, ceed, test_restr, test_basis, *op, "v", CEED_VECTOR_ACTIVE);
    } else {
        // The output is marked active so that CeedOperatorApply can direct it into q_data in the
        // next step.
        OSTREL_CEED_CALL(
            ceed, CeedOperatorSetField(*op, "q_data", q_data_restr, CEED_BASIS_NONE, CEED_VECTOR_ACTIVE));
    }
    OSTREL_CEED_CALL(ceed, CeedOperatorCheckReady(*op));
    if (info.assemble_q_data) {
        // From here on *op is the operator that reads q_data. It holds references to the vector
        // and the restriction, so the local handles can be released.
        quadratureDataAssembly(qf_active_sizes, info, ceed, trial_restr, test_restr, trial_basis, test_basis,
                               q_data, q_data_restr, op);
        OSTREL_CEED_CALL(ceed, CeedElemRestrictionDestroy(&q_data_restr));
        OSTREL_CEED_CALL(ceed, CeedVectorDestroy(&q_data));
    }
}

// Builds a pair of operators around identity kernels. op restricts a source vector to elements,
// evaluates the basis at its points and writes the values through target_restr; op_t runs the same
// steps transposed, from target back to source. Both outputs add up element contributions, so a
// target entry shared by two elements receives the sum of both values, not their mean. The caller
// owns both operators.
void assembleCeedInterpolator(Ceed ceed, CeedElemRestriction source_restr, CeedElemRestriction target_restr,
                              CeedBasis basis, CeedOperator* op, CeedOperator* op_t) {
    CeedQFunction qf = nullptr, qf_t = nullptr;
    OSTREL_CEED_CALL(ceed, CeedQFunctionCreateIdentity(ceed, 1, CEED_EVAL_INTERP, CEED_EVAL_NONE, &qf));
    OSTREL_CEED_CALL(ceed, CeedQFunctionCreateIdentity(ceed, 1, CEED_EVAL_NONE, CEED_EVAL_INTERP, &qf_t));
    OSTREL_CEED_CALL(ceed, CeedOperatorCreate(ceed, qf, CEED_QFUNCTION_NONE, CEED_QFUNCTION_NONE, op));
    OSTREL_CEED_CALL(ceed, CeedQFunctionDestroy(&qf));
    // "input" and "output" are the field names that libCEED gives its identity QFunction.
    OSTREL_CEED_CALL(ceed, CeedOperatorSetField(*op, "input", source_restr, basis, CEED_VECTOR_ACTIVE));
    OSTREL_CEED_CALL(ceed,
                     CeedOperatorSetField(*op, "output", target_restr, CEED_BASIS_NONE, CEED_VECTOR_ACTIVE));
    OSTREL_CEED_CALL(ceed, CeedOperatorCheckReady(*op));
    OSTREL_CEED_CALL(ceed, CeedOperatorCreate(ceed, qf_t, CEED_QFUNCTION_NONE, CEED_QFUNCTION_NONE, op_t));
    OSTREL_CEED_CALL(ceed, CeedQFunctionDestroy(&qf_t));
    OSTREL_CEED_CALL(ceed,
                     CeedOperatorSetField(*op_t, "input", target_restr, CEED_BASIS_NONE, CEED_VECTOR_ACTIVE));
    // The basis sits on the output here, which makes libCEED apply its transpose before the source
    // restriction adds up the element values.
    OSTREL_CEED_CALL(ceed, CeedOperatorSetField(*op_t, "output", source_restr, basis, CEED_VECTOR_ACTIVE));
    OSTREL_CEED_CALL(ceed, CeedOperatorCheckReady(*op_t));
}

// Recovers the space dimension from the record size 2 + space_dim · dim: 11 values with dim = 3
// and 8 values with dim = 2 both give 3. dim has to be the non-zero element dimension the records
// were built with. A null space_dim makes the call do nothing.
int ceedGeometryDataGetSpaceDimension(CeedElemRestriction geom_data_restr, const CeedInt dim,
                                      CeedInt* space_dim) {
    if (!space_dim) return 0;
    Ceed ceed = nullptr;
    // Checked by hand because the error macro needs the Ceed handle that is being fetched here.
    if (CeedElemRestrictionGetCeed(geom_data_restr, &ceed) != CEED_ERROR_SUCCESS || !ceed)
        FEM_ABORT("libCEED encountered a fatal error!");
    CeedInt geom_data_size = 0;
    OSTREL_CEED_CALL(ceed, CeedElemRestrictionGetNumComponents(geom_data_restr, &geom_data_size));
    *space_dim = (geom_data_size - 2) / dim;
    // 0 is the sole return value; libCEED failures go through the error macros instead.
    return 0;
}

} // namespace ostrel::Core::WeakForms::FastIntegrators::ceed
