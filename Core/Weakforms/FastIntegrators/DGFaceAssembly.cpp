/*
 * Assembles the face terms of a discontinuous Galerkin diffusion form on 3D meshes: a sparse
 * matrix for interior and selected boundary faces, and a load vector for Dirichlet data. Faces are
 * first sorted into groups that share face geometry, local face number and orientation, so one set
 * of reference tables serves a whole group. The calling thread then walks the mesh, evaluates the
 * coefficients and stores weighted point data for each group. Workers, one per ceed object, turn
 * the groups into ceed operators and collect private partial results, which are summed at the end.
 * The backend has to be initialized first, because the number of ceed objects sets the number of
 * workers.
 */
#include "Core/Weakforms/FastIntegrators/DGFaceAssembly.hpp"

#include "Core/Machine/Threads.hpp"
#include "Core/Weakforms/FastIntegrators/Assemble.hpp"
#include "Core/Weakforms/FastIntegrators/Ceed.hpp"
#include "Core/Weakforms/FastIntegrators/Operator.hpp"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/dgface_qf.h"

#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/general/error.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/mesh/mesh.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace ostrel::Core::WeakForms::FastIntegrators {

namespace ceedns = ostrel::Core::WeakForms::FastIntegrators::ceed;

namespace {

// Each string has the form file:function and must name the same kernel as the function pointer
// passed beside it, since libCEED receives both as one QFunction.
constexpr const char* kDirGradSource = "qfunctions/33/dgface_qf:f_apply_dgdir_grad";
constexpr const char* kLoadSource = "qfunctions/33/dgface_qf:f_apply_bdrload";
constexpr const char* kFluxSource = "qfunctions/33/dgface_qf:f_apply_dgflux";
constexpr const char* kPenaltySource = "qfunctions/33/dgface_qf:f_apply_dgpen";

// With no ceed objects the worker count would be 0 and no group would be given to anyone, so the
// entry points check this before doing any work.
void requireBackend(const char* operation) {
    FEM_VERIFY(!ceedns::internal::getCeedObjects().empty(),
               "FastIntegrators::initialize must be called before " << operation << ".");
}

/// Owns one ceed handle for the length of a scope, so a failing call releases what was made.
template <class H, int (*Destroy)(H*)>
struct Owned {
    // Null means nothing is owned, which makes reset and the destructor harmless on an unused or
    // handed-over handle.
    H h = nullptr;
    Owned() = default;
    explicit Owned(H handle) : h(handle) {}
    // Copying is disabled because two copies would both destroy the same handle.
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { reset(); }
    void reset() {
        if (h) Destroy(&h);
        h = nullptr;
    }
    // Hands a ceed create call the address to write to. The old handle is released first,
    // otherwise overwriting it would leak it.
    H* out() {
        reset();
        return &h;
    }
};
using OwnedBasis = Owned<CeedBasis, CeedBasisDestroy>;
using OwnedRestriction = Owned<CeedElemRestriction, CeedElemRestrictionDestroy>;
using OwnedVector = Owned<CeedVector, CeedVectorDestroy>;
using OwnedQFunction = Owned<CeedQFunction, CeedQFunctionDestroy>;
using OwnedOperator = Owned<CeedOperator, CeedOperatorDestroy>;

/// Refuses elements whose finite element differs from the first one met: a group's tables are
/// built from its first face, so another element type or order would be read with wrong tables.
class OneFiniteElement {
public:
    // Keeps a reference to the space and the bare operation pointer, so both must outlive the
    // checker.
    OneFiniteElement(const fem::FiniteElementSpace& space, const char* operation)
        : space_(space), operation_(operation) {}

    // The first element seen becomes the reference, and later ones must match it in geometry,
    // order and dof count. The caller has to pass each element that touches a face it groups,
    // because the table builders look only at a group's first face.
    void check(int e) {
        const fem::FiniteElement* fe = space_.GetFE(e);
        FEM_VERIFY(fe != nullptr, operation_ << ": element " << e << " has no finite element in the space");
        if (first_ < 0) {
            first_ = e;
            geom_ = fe->GetGeomType();
            order_ = fe->GetOrder();
            ndof_ = fe->GetDof();
            return;
        }
        FEM_VERIFY(fe->GetGeomType() == geom_ && fe->GetOrder() == order_ && fe->GetDof() == ndof_,
                   operation_ << ": element " << e << " (" << fem::Geometry::Name[fe->GetGeomType()]
                              << ", order " << fe->GetOrder() << ") differs from element " << first_ << " ("
                              << fem::Geometry::Name[geom_] << ", order " << order_
                              << "); every element next to the selected faces must have one finite element");
    }

private:
    const fem::FiniteElementSpace& space_;
    const char* operation_;
    // A negative first_ marks that no reference element has been recorded yet; the other three
    // fields have no meaning until then.
    int first_ = -1, geom_ = 0, order_ = 0, ndof_ = 0;
};

// The restrictions below are built with one component and take their offsets straight from the
// element dofs, which fits only one unknown per dof.
void requireScalarSpace(const fem::FiniteElementSpace& space, const char* operation) {
    FEM_VERIFY(space.GetVDim() == 1, operation << ": the space has vector dimension " << space.GetVDim()
                                               << ", expected a scalar space (1)");
}

// Attributes count from 1 and attribute a is read at flags[a - 1], so a largest attribute of 4
// needs at least 4 entries. A mesh without boundary attributes needs none.
void requireFlagsCover(const fem::Mesh& mesh, const fem::Array<int>& flags, const char* operation) {
    const int needed = mesh.bdr_attributes.Size() > 0 ? mesh.bdr_attributes.Max() : 0;
    FEM_VERIFY(flags.Size() >= needed, operation << ": the attribute flags have " << flags.Size()
                                                 << " entries but the mesh has boundary attribute "
                                                 << needed);
}

/// The boundary elements selected by `flags` that lie on a one-sided face; a boundary element on
/// an interior face has no one-sided trace and is left out, as the element-by-element forms do.
std::vector<int> selectedBoundaryFaces(const fem::Mesh& mesh, const fem::Array<int>& flags,
                                       const char* operation) {
    std::vector<int> out;
    for (int b = 0; b < mesh.GetNBE(); ++b) {
        const int a = mesh.GetBdrAttribute(b);
        // Checked for each element before the lookup, because the size test on the flags does not
        // rule out an attribute below 1, which would index before the array.
        FEM_VERIFY(a >= 1 && a <= flags.Size(), operation << ": boundary element " << b << " has attribute "
                                                          << a << " but the flags cover attributes 1 .. "
                                                          << flags.Size());
        if (!flags[a - 1]) continue;
        const int f = mesh.GetBdrElementFace(b);
        if (f < 0 || !mesh.GetFaceInformation(f).IsBoundary()) continue;
        out.push_back(b);
    }
    return out;
}

// Packs the local face number and orientation into one integer: face 2 with orientation 3 gives
// 131. Orientations from 0 to 63 cannot collide. Both parts matter because together they decide
// where a face point lands in the element's reference coordinates, and so which table values
// belong to it.
int faceKey(const fem::Mesh::FaceInformation& info, int side) {
    return 64 * info.element[side].local_face_id + info.element[side].orientation;
}

/// The sign that makes 1/J the reciprocal of the element's size whatever its orientation.
double orientationSign(double J) {
    // Zero would count as positive, but callers pass determinants that checkedWeight has already
    // accepted as nonzero.
    return J < 0.0 ? -1.0 : 1.0;
}

// Returns its argument so a coefficient evaluation can be wrapped in place. A NaN or infinity is
// stopped here with its location, before it spreads through the assembled sums. The id is a
// boundary element number for boundary faces and a face number for interior ones.
double checkedValue(double v, const char* what, const char* operation, int id, int q) {
    FEM_VERIFY(std::isfinite(v), operation << ": the " << what << " is " << v << " at point " << q
                                           << " of face " << id << ", expected a finite value");
    return v;
}

// Guards the divisions by the determinant. A negative determinant is accepted, and the callers
// deal with its sign separately.
double checkedWeight(double J, int element, const char* operation) {
    FEM_VERIFY(J != 0.0 && std::isfinite(J), operation << ": element " << element
                                                       << " has a degenerate map (Jacobian determinant " << J
                                                       << ")");
    return J;
}

/// Reference values and derivatives of fe at ip into row q of the Q × ndof and 3 × Q × ndof tables.
void tabulate(const fem::FiniteElement& fe, const fem::IntegrationPoint& ip, int q, int Q, double sign,
              int columns, int first_column, std::vector<double>* interp, std::vector<double>* grad,
              fem::Vector& shape, fem::DenseMatrix& dshape) {
    // The element may fill only part of a row: columns is the full row width and first_column is
    // where this element's dofs start, so two elements can sit side by side in one table.
    const int nd = fe.GetDof();
    shape.SetSize(nd);
    dshape.SetSize(nd, 3);
    fe.CalcShape(ip, shape);
    fe.CalcDShape(ip, dshape);
    for (int d = 0; d < nd; ++d) {
        if (interp) (*interp)[std::size_t(q) * columns + first_column + d] = sign * shape(d);
        // The derivative table runs over component first, then point, then dof. With Q = 3 and 4
        // columns, component 1 at point 2 starts at (1 * 3 + 2) * 4 = 20. A null table pointer
        // skips that table.
        if (grad)
            for (int c = 0; c < 3; ++c)
                (*grad)[(std::size_t(c) * Q + q) * columns + first_column + d] = sign * dshape(d, c);
    }
}

// Writes exactly ndof entries at target, so the size is verified before the copy to keep one face
// from running into the next face's slots.
void elementDofs(const fem::FiniteElementSpace& space, int e, int ndof, int* target, const char* operation) {
    fem::Array<int> dofs;
    space.GetElementDofs(e, dofs);
    FEM_VERIFY(dofs.Size() == ndof,
               operation << ": element " << e << " has " << dofs.Size() << " dofs, expected " << ndof);
    std::copy(dofs.begin(), dofs.end(), target);
}

/// A ceed vector holding a copy of F × Q × ncomp point values and its strided restriction
/// (point stride 1, component stride Q, element stride Q·ncomp).
void makeQData(Ceed ceed, int F, int Q, int ncomp, const std::vector<double>& data, OwnedVector& vec,
               OwnedRestriction& restr) {
    // Computed in CeedSize so that the product is not formed in plain int.
    const CeedSize n = CeedSize(F) * Q * ncomp;
    FEM_VERIFY(CeedSize(data.size()) == n, "makeQData: " << data.size() << " values, expected " << n);
    OSTREL_CEED_CALL(ceed, CeedVectorCreate(ceed, n, vec.out()));
    // The const_cast is needed only for the signature: with CEED_COPY_VALUES ceed takes its own
    // copy and the source array is not modified.
    OSTREL_CEED_CALL(
        ceed, CeedVectorSetArray(vec.h, CEED_MEM_HOST, CEED_COPY_VALUES, const_cast<double*>(data.data())));
    // Point q of component c on face f sits at q + c * Q + f * Q * ncomp. For Q = 4 and ncomp = 3,
    // point 1 of component 2 on face 1 is 1 + 8 + 12 = 21. The builders in namespace dg fill their
    // arrays in this same order.
    const CeedInt strides[3] = {1, Q, Q * ncomp};
    OSTREL_CEED_CALL(ceed, CeedElemRestrictionCreateStrided(ceed, F, Q, ncomp, n, strides, restr.out()));
}

// Maps each face's ndof local values to entries of a vector of length vsize, with dofs holding F
// consecutive runs of ndof indices. The offsets are copied, so the vector need not outlive the
// restriction.
void makeRestriction(Ceed ceed, int F, int ndof, int vsize, const std::vector<int>& dofs,
                     OwnedRestriction& r) {
    OSTREL_CEED_CALL(ceed, CeedElemRestrictionCreate(ceed, F, ndof, 1, 1, vsize, CEED_MEM_HOST,
                                                     CEED_COPY_VALUES, dofs.data(), r.out()));
}

/// Builds, applies and releases one load operator "q" (ncomp, NONE, active) -> "v" (ncomp, GRAD
/// or INTERP) and adds its result to out.
void applyLoadOp(Ceed ceed, int vsize, int F, int ndof, int Q, CeedBasis basis, int ncomp,
                 const std::vector<double>& data, const std::vector<int>& dofs, CeedQFunctionUser kernel,
                 const char* source, bool gradient, fem::Vector& out) {
    OwnedRestriction restr, data_restr;
    OwnedVector data_vec, view;
    OwnedOperator op;
    makeRestriction(ceed, F, ndof, vsize, dofs, restr);
    makeQData(ceed, F, Q, ncomp, data, data_vec, data_restr);
    {
        // The QFunction handle can go at the end of this block because the operator keeps its own
        // reference to it.
        OwnedQFunction qf;
        OSTREL_CEED_CALL(ceed, CeedQFunctionCreateInterior(ceed, 1, kernel, source, qf.out()));
        OSTREL_CEED_CALL(ceed, CeedQFunctionAddInput(qf.h, "q", ncomp, CEED_EVAL_NONE));
        // An output evaluated with GRAD or INTERP applies the transposed table, so point values
        // are summed against test derivatives or test values. No weight input is requested, since
        // the quadrature weight is already part of the data.
        OSTREL_CEED_CALL(
            ceed, CeedQFunctionAddOutput(qf.h, "v", ncomp, gradient ? CEED_EVAL_GRAD : CEED_EVAL_INTERP));
        OSTREL_CEED_CALL(ceed,
                         CeedOperatorCreate(ceed, qf.h, CEED_QFUNCTION_NONE, CEED_QFUNCTION_NONE, op.out()));
    }
    // The point data is the active input, which makes the operator rectangular: it takes F * Q *
    // ncomp values and returns vsize values.
    OSTREL_CEED_CALL(ceed,
                     CeedOperatorSetField(op.h, "q", data_restr.h, CEED_BASIS_NONE, CEED_VECTOR_ACTIVE));
    OSTREL_CEED_CALL(ceed, CeedOperatorSetField(op.h, "v", restr.h, basis, CEED_VECTOR_ACTIVE));
    OSTREL_CEED_CALL(ceed, CeedOperatorCheckReady(op.h));
    // Cleared first because the apply below adds to what the vector holds.
    fem::Vector y(vsize);
    y = 0.0;
    OSTREL_CEED_CALL(ceed, CeedVectorCreate(ceed, vsize, view.out()));
    // The ceed vector writes directly into y's memory, so y must stay alive and keep its size
    // until the array is taken back.
    OSTREL_CEED_CALL(ceed, CeedVectorSetArray(view.h, CEED_MEM_HOST, CEED_USE_POINTER, y.GetData()));
    // The error code is held back so that y is detached from the ceed vector on failure as well;
    // otherwise the view could still point at y after y is gone.
    const int ierr = CeedOperatorApplyAdd(op.h, data_vec.h, view.h, CEED_REQUEST_IMMEDIATE);
    CeedVectorTakeArray(view.h, CEED_MEM_HOST, nullptr);
    OSTREL_CEED_CALL(ceed, ierr);
    out += y;
}

/// Adds one block (trial restriction and basis against test restriction and basis, the kernel
/// combining the passive data "coeff" with "u") into out.
void assembleBlock(Ceed ceed, int vsize, CeedQFunctionUser kernel, const char* source, int ncomp,
                   bool trial_gradient, CeedElemRestriction trial_restr, CeedBasis trial_basis,
                   CeedElemRestriction test_restr, CeedBasis test_basis, CeedVector data,
                   CeedElemRestriction data_restr, fem::SparseMatrix& out) {
    OwnedOperator op;
    {
        OwnedQFunction qf;
        OSTREL_CEED_CALL(ceed, CeedQFunctionCreateInterior(ceed, 1, kernel, source, qf.out()));
        OSTREL_CEED_CALL(ceed, CeedQFunctionAddInput(qf.h, "coeff", ncomp, CEED_EVAL_NONE));
        // A gradient trial has 3 values per point for its single component, a plain value has 1.
        // The size must agree with the evaluation mode or ceed rejects the field.
        OSTREL_CEED_CALL(ceed, CeedQFunctionAddInput(qf.h, "u", trial_gradient ? 3 : 1,
                                                     trial_gradient ? CEED_EVAL_GRAD : CEED_EVAL_INTERP));
        OSTREL_CEED_CALL(ceed, CeedQFunctionAddOutput(qf.h, "v", 1, CEED_EVAL_INTERP));
        OSTREL_CEED_CALL(ceed,
                         CeedOperatorCreate(ceed, qf.h, CEED_QFUNCTION_NONE, CEED_QFUNCTION_NONE, op.out()));
    }
    // Binding a concrete vector makes the data passive, which leaves "u" as the only active input
    // and lets the operator be assembled as a matrix.
    OSTREL_CEED_CALL(ceed, CeedOperatorSetField(op.h, "coeff", data_restr, CEED_BASIS_NONE, data));
    OSTREL_CEED_CALL(ceed, CeedOperatorSetField(op.h, "u", trial_restr, trial_basis, CEED_VECTOR_ACTIVE));
    OSTREL_CEED_CALL(ceed, CeedOperatorSetField(op.h, "v", test_restr, test_basis, CEED_VECTOR_ACTIVE));
    OSTREL_CEED_CALL(ceed, CeedOperatorCheckReady(op.h));
    ceedns::CeedOp wrapper(vsize, vsize, ceed);
    wrapper.addSubOperator(op.h);
    // Without this both the wrapper and the local owner would destroy the same operator.
    op.h = nullptr; // the wrapper holds it now
    wrapper.finalize();
    const ceedns::CooTriplets coo = ceedns::ceedOperatorAssembleCooPortable(wrapper, false);
    const auto local = ceedns::cooToSparseMatrix(vsize, vsize, coo.rows, coo.cols, coo.vals);
    // Rows are test dofs and columns are trial dofs. Entries are added one at a time because
    // blocks with different sparsity patterns share one target, so out must still accept new
    // entries; the caller finalizes it after its last group.
    const int* I = local->GetI();
    const int* J = local->GetJ();
    const double* V = local->GetData();
    for (int i = 0; i < local->Height(); ++i)
        for (int p = I[i]; p < I[i + 1]; ++p)
            out.Add(i, J[p], V[p]);
}

// Builds the flux blocks, one per side with that side's gradient as trial and the jump as test,
// and one penalty block with the jump on both sides. The flux carries no sign or sigma yet;
// assembleDGDiffusionFaces applies them once to the summed matrix.
void assembleGroup(Ceed ceed, int vsize, const dg::ConfigData& g, fem::SparseMatrix& flux,
                   fem::SparseMatrix& pen) {
    const int F = g.nfaces, Q = g.nqpts;
    // The jump basis spans the dofs of both elements on an interior face, or of the one element on
    // a boundary face. It is only evaluated by value, so its derivative table is filler that the
    // basis constructor asks for.
    OwnedBasis jump(dg::makeExplicitBasis(ceed, g.ndof, Q, g.jumpInterp, g.jumpGrad));
    OwnedBasis side1(dg::makeExplicitBasis(ceed, g.ndof1, Q, g.interp1, g.grad1));
    OwnedRestriction jump_r, side1_r, flux1_r, pen_r;
    OwnedVector flux1_v, pen_v;
    makeRestriction(ceed, F, g.ndof, vsize, g.dofs, jump_r);
    makeRestriction(ceed, F, g.ndof1, vsize, g.dofs1, side1_r);
    makeQData(ceed, F, Q, 3, g.flux1, flux1_v, flux1_r);
    makeQData(ceed, F, Q, 1, g.penalty, pen_v, pen_r);
    assembleBlock(ceed, vsize, f_apply_dgflux, kFluxSource, 3, true, side1_r.h, side1.h, jump_r.h, jump.h,
                  flux1_v.h, flux1_r.h, flux);
    // Only interior groups have a second side; for boundary groups the side 2 arrays are
    // placeholders and must not be read.
    if (g.interior) {
        OwnedBasis side2(dg::makeExplicitBasis(ceed, g.ndof2, Q, g.interp2, g.grad2));
        OwnedRestriction side2_r, flux2_r;
        OwnedVector flux2_v;
        makeRestriction(ceed, F, g.ndof2, vsize, g.dofs2, side2_r);
        makeQData(ceed, F, Q, 3, g.flux2, flux2_v, flux2_r);
        assembleBlock(ceed, vsize, f_apply_dgflux, kFluxSource, 3, true, side2_r.h, side2.h, jump_r.h, jump.h,
                      flux2_v.h, flux2_r.h, flux);
    }
    // A single block covers each pairing of the two sides, because the minus sign of side 2 is
    // stored in the jump table: equal sides come out positive in weight and opposite sides
    // negative.
    assembleBlock(ceed, vsize, f_apply_dgpen, kPenaltySource, 1, false, jump_r.h, jump.h, jump_r.h, jump.h,
                  pen_v.h, pen_r.h, pen);
}

using MatrixSlot = std::unique_ptr<fem::SparseMatrix>;

// Sums the workers' matrices pairwise. A slot is null when its worker had no group, so a null
// right side is skipped and a null left side takes over the right one.
MatrixSlot reduceSlots(std::vector<MatrixSlot> slots, int vsize) {
    MatrixSlot result =
        ostrel::Threads::tree_reduce(std::move(slots), [](MatrixSlot& left, MatrixSlot& right) {
            if (!right) return;
            if (!left) {
                left = std::move(right);
                return;
            }
            // The sum is a new matrix, and the old left one is freed only after it has been read.
            left.reset(fem::Add(*left, *right));
            right.reset();
        });
    // With no faces at all there is nothing to reduce, and a finalized empty matrix of full size
    // lets the caller transpose and add without a special case.
    if (!result) {
        result = std::make_unique<fem::SparseMatrix>(vsize, vsize);
        result->Finalize(1);
    }
    return result;
}

} // namespace

namespace dg {

// Wraps ready-made tables in a ceed basis, which the caller must destroy. The points lie on an
// element face, so the tables carry all the information, and the tetrahedron topology serves to
// give three reference dimensions. Reference points and weights are left at zero because no kernel
// field here asks ceed for weights.
CeedBasis makeExplicitBasis(Ceed ceed, int ndof, int Q, const std::vector<double>& interp,
                            const std::vector<double>& grad) {
    FEM_VERIFY(interp.size() == std::size_t(Q) * ndof && grad.size() == 3 * std::size_t(Q) * ndof,
               "makeExplicitBasis: tables of " << interp.size() << " and " << grad.size()
                                               << " values, expected " << std::size_t(Q) * ndof << " and "
                                               << 3 * std::size_t(Q) * ndof);
    const std::vector<double> qref(std::size_t(Q) * 3, 0.0), qweight(Q, 0.0);
    CeedBasis basis = nullptr;
    OSTREL_CEED_CALL(ceed, CeedBasisCreateH1(ceed, CEED_TOPOLOGY_TET, 1, ndof, Q, interp.data(), grad.data(),
                                             qref.data(), qweight.data(), &basis));
    return basis;
}

// For each group this produces two data sets: a vector for the test gradient, scaled by sigma, and
// a scalar for the test value, scaled by kappa. Both already contain the quadrature weight, the
// boundary value and the diffusion coefficient.
std::vector<DirCfg> buildDirichletData(fem::FiniteElementSpace& space, fem::Coefficient& g,
                                       fem::Coefficient& k, double sigma, double kappa,
                                       const fem::Array<int>& flags) {
    static constexpr const char* op = "assembleDGDirichletLoad";
    fem::Mesh& mesh = *space.GetMesh();
    requireFlagsCover(mesh, flags, op);
    std::map<FaceConfig, std::vector<int>> groups;
    OneFiniteElement one_fe(space, op);
    for (const int b : selectedBoundaryFaces(mesh, flags, op)) {
        const int f = mesh.GetBdrElementFace(b);
        const fem::Mesh::FaceInformation info = mesh.GetFaceInformation(f);
        one_fe.check(info.element[0].index);
        // The -1 and false mark a key without a second side. The stored ids are boundary element
        // numbers, not face numbers.
        groups[FaceConfig{mesh.GetFaceGeometry(f), faceKey(info, 0), -1, false}].push_back(b);
    }

    std::vector<DirCfg> out;
    out.reserve(groups.size());
    fem::Vector shape, nor(3), ni(3), nh(3);
    fem::DenseMatrix dshape, adj(3);
    fem::Array<int> dofs;
    for (const auto& [key, ids] : groups) {
        DirCfg cfg;
        fem::FaceElementTransformations* T = mesh.GetBdrFaceTransformations(ids.front());
        FEM_VERIFY(T != nullptr,
                   op << ": boundary element " << ids.front() << " has no face transformations");
        const fem::FiniteElement& fe = *space.GetFE(T->Elem1No);
        const int ndof = fe.GetDof(), p = fe.GetOrder();
        // Degree 2p integrates the product of two order p functions; order 2 elements use a rule
        // of degree 4.
        const fem::IntegrationRule& ir = fem::IntRules.Get(key.geom, 2 * p);
        const int Q = ir.GetNPoints(), F = static_cast<int>(ids.size());
        cfg.ndof = ndof;
        cfg.nqpts = Q;
        cfg.nfaces = F;
        cfg.interp.assign(std::size_t(Q) * ndof, 0.0);
        cfg.grad.assign(3 * std::size_t(Q) * ndof, 0.0);
        cfg.gradData.assign(std::size_t(F) * 3 * Q, 0.0);
        cfg.valueData.assign(std::size_t(F) * Q, 0.0);
        cfg.dofs.assign(std::size_t(F) * ndof, 0);
        // Tables come from the group's first face alone. The others share its local face number
        // and orientation, so their face points land on the same element reference points.
        for (int q = 0; q < Q; ++q) {
            T->SetAllIntPoints(&ir.IntPoint(q));
            tabulate(fe, T->GetElement1IntPoint(), q, Q, 1.0, ndof, 0, &cfg.interp, &cfg.grad, shape, dshape);
        }
        for (int fi = 0; fi < F; ++fi) {
            const int b = ids[std::size_t(fi)];
            // T is fetched again for each face, since the one used for the tables describes only
            // the first.
            T = mesh.GetBdrFaceTransformations(b);
            FEM_VERIFY(T != nullptr, op << ": boundary element " << b << " has no face transformations");
            elementDofs(space, T->Elem1No, ndof, cfg.dofs.data() + std::size_t(fi) * ndof, op);
            for (int q = 0; q < Q; ++q) {
                const fem::IntegrationPoint& ip = ir.IntPoint(q);
                // The points must be set before the Jacobians, weights and element points below
                // are read, because those are evaluated at the current point.
                T->SetAllIntPoints(&ip);
                // The normal is not normalized: its length is the surface area factor, so the area
                // is included without a separate multiplication.
                fem::CalcOrtho(T->Jacobian(), nor);
                const double gv = checkedValue(g.Eval(*T, ip), "boundary value", op, b, q);
                const double J1 = checkedWeight(T->Elem1->Weight(), T->Elem1No, op);
                const double kv = checkedValue(k.Eval(*T->Elem1, T->GetElement1IntPoint()),
                                               "diffusion coefficient", op, b, q);
                ni.Set(((ip.weight * gv) / J1) * kv, nor);
                // The adjugate divided by the determinant is the inverse Jacobian, and ni already
                // holds the 1/J1 factor. Applying it to the normal here lets the kernel work with
                // reference gradients. The signed J1 is right for this product, since the adjugate
                // carries the matching sign.
                fem::CalcAdjugate(T->Elem1->Jacobian(), adj);
                adj.Mult(ni, nh);
                for (int c = 0; c < 3; ++c)
                    cfg.gradData[std::size_t(fi) * 3 * Q + std::size_t(c) * Q + q] = sigma * nh(c);
                // Squared normal length over volume factor gives area divided by element size. For
                // a cube of edge 0.5 mapped from the unit cube it is 0.25 * 0.25 / 0.125 = 0.5,
                // which is area 0.25 times 1/0.5. The sign factor keeps the term positive for an
                // inverted element, where J1 would be -0.125.
                cfg.valueData[std::size_t(fi) * Q + q] = kappa * (ni * nor) * orientationSign(J1);
            }
        }
        out.push_back(std::move(cfg));
    }
    return out;
}

// Builds the tables and point data of one group. The ids are face numbers when interior is true
// and boundary element numbers otherwise, and they must share one face configuration.
ConfigData buildConfigData(fem::FiniteElementSpace& space, fem::Coefficient& k, double kappa,
                           const std::vector<int>& ids, bool interior) {
    static constexpr const char* op = "assembleDGDiffusionFaces";
    fem::Mesh& mesh = *space.GetMesh();
    FEM_VERIFY(!ids.empty(), op << ": a face group without faces");
    const auto transformations = [&](int id) {
        fem::FaceElementTransformations* T =
            interior ? mesh.GetInteriorFaceTransformations(id) : mesh.GetBdrFaceTransformations(id);
        FEM_VERIFY(T != nullptr, op << ": " << (interior ? "face " : "boundary element ") << id
                                    << " has no face transformations");
        return T;
    };
    ConfigData cfg;
    cfg.interior = interior;
    fem::FaceElementTransformations* T = transformations(ids.front());
    const fem::FiniteElement& fe1 = *space.GetFE(T->Elem1No);
    const fem::FiniteElement* fe2 = interior ? space.GetFE(T->Elem2No) : nullptr;
    cfg.ndof1 = fe1.GetDof();
    cfg.ndof2 = fe2 ? fe2->GetDof() : 0;
    cfg.ndof = cfg.ndof1 + cfg.ndof2;
    // The larger of the two orders sets the rule so that neither side is under-integrated.
    const int p = fe2 ? std::max(fe1.GetOrder(), fe2->GetOrder()) : fe1.GetOrder();
    const fem::IntegrationRule& ir = fem::IntRules.Get(T->GetGeometryType(), 2 * p);
    const int Q = ir.GetNPoints(), F = static_cast<int>(ids.size());
    // On a boundary face side 2 has no dofs, and m = 1 keeps its arrays nonempty. On an interior
    // face m equals ndof2, so the strides below are exact.
    const int n1 = cfg.ndof1, n = cfg.ndof, m = std::max(cfg.ndof2, 1);
    cfg.nqpts = Q;
    cfg.nfaces = F;
    cfg.jumpInterp.assign(std::size_t(Q) * n, 0.0);
    cfg.jumpGrad.assign(3 * std::size_t(Q) * n, 0.0);
    cfg.interp1.assign(std::size_t(Q) * n1, 0.0);
    cfg.grad1.assign(3 * std::size_t(Q) * n1, 0.0);
    cfg.interp2.assign(std::size_t(Q) * m, 0.0);
    cfg.grad2.assign(3 * std::size_t(Q) * m, 0.0);
    cfg.flux1.assign(std::size_t(F) * 3 * Q, 0.0);
    cfg.flux2.assign(std::size_t(F) * 3 * Q, 0.0);
    cfg.penalty.assign(std::size_t(F) * Q, 0.0);
    cfg.dofs.assign(std::size_t(F) * n, 0);
    cfg.dofs1.assign(std::size_t(F) * n1, 0);
    cfg.dofs2.assign(std::size_t(F) * m, 0);

    fem::Vector shape, nor(3), ni(3), nh(3);
    fem::DenseMatrix dshape, adj(3);
    for (int q = 0; q < Q; ++q) {
        T->SetAllIntPoints(&ir.IntPoint(q));
        tabulate(fe1, T->GetElement1IntPoint(), q, Q, 1.0, n1, 0, &cfg.interp1, &cfg.grad1, shape, dshape);
        // Side 1 is tabulated twice: above with its own n1 columns for the flux, here into the
        // first n1 columns of the wider jump rows.
        tabulate(fe1, T->GetElement1IntPoint(), q, Q, 1.0, n, 0, &cfg.jumpInterp, nullptr, shape, dshape);
        if (fe2) {
            tabulate(*fe2, T->GetElement2IntPoint(), q, Q, 1.0, m, 0, &cfg.interp2, &cfg.grad2, shape,
                     dshape);
            // Side 2 enters the jump with a minus sign after side 1's columns, giving side 1 minus
            // side 2. With 4 dofs each, side 1 uses columns 0 to 3 and side 2 columns 4 to 7.
            tabulate(*fe2, T->GetElement2IntPoint(), q, Q, -1.0, n, n1, &cfg.jumpInterp, nullptr, shape,
                     dshape);
        }
    }
    for (int fi = 0; fi < F; ++fi) {
        const int id = ids[std::size_t(fi)];
        T = transformations(id);
        elementDofs(space, T->Elem1No, n1, cfg.dofs1.data() + std::size_t(fi) * n1, op);
        // The jump's dof list must follow the column order of the jump table: side 1 first, then
        // side 2 from position n1.
        std::copy_n(cfg.dofs1.begin() + std::size_t(fi) * n1, n1, cfg.dofs.begin() + std::size_t(fi) * n);
        if (interior) {
            elementDofs(space, T->Elem2No, cfg.ndof2, cfg.dofs2.data() + std::size_t(fi) * m, op);
            std::copy_n(cfg.dofs2.begin() + std::size_t(fi) * m, cfg.ndof2,
                        cfg.dofs.begin() + std::size_t(fi) * n + n1);
        }
        for (int q = 0; q < Q; ++q) {
            const fem::IntegrationPoint& ip = ir.IntPoint(q);
            T->SetAllIntPoints(&ip);
            fem::CalcOrtho(T->Jacobian(), nor);
            // Start of component 0 for this point; component c follows at c * Q. For face 1, point
            // 2 and Q = 6 this is 20, and component 2 is at 32.
            const std::size_t at = std::size_t(fi) * 3 * Q + q;
            const double J1 = checkedWeight(T->Elem1->Weight(), T->Elem1No, op);
            const double k1 =
                checkedValue(k.Eval(*T->Elem1, T->GetElement1IntPoint()), "diffusion coefficient", op, id, q);
            // An interior flux is the average of both sides, hence the half; a boundary flux is
            // taken whole. With weight 0.2, J1 = 0.5 and k1 = 3 the factor is 0.6 inside and 1.2
            // on the boundary.
            ni.Set((interior ? (ip.weight / J1) * 0.5 : ip.weight / J1) * k1, nor);
            fem::CalcAdjugate(T->Elem1->Jacobian(), adj);
            adj.Mult(ni, nh);
            for (int c = 0; c < 3; ++c)
                cfg.flux1[at + std::size_t(c) * Q] = nh(c);
            // Has to be taken before ni is overwritten for side 2.
            double s = (ni * nor) * orientationSign(J1);
            if (interior) {
                const double J2 = checkedWeight(T->Elem2->Weight(), T->Elem2No, op);
                const double k2 = checkedValue(k.Eval(*T->Elem2, T->GetElement2IntPoint()),
                                               "diffusion coefficient", op, id, q);
                // The normal is the same one used for side 1 and is not flipped, because the
                // change of side is already expressed by the sign in the jump table.
                ni.Set(((ip.weight * 0.5) / J2) * k2, nor);
                fem::CalcAdjugate(T->Elem2->Jacobian(), adj);
                adj.Mult(ni, nh);
                for (int c = 0; c < 3; ++c)
                    cfg.flux2[at + std::size_t(c) * Q] = nh(c);
                // The penalty adds both half-weighted sides, so it follows the average of
                // coefficient over element size across the face.
                s += (ni * nor) * orientationSign(J2);
            }
            cfg.penalty[std::size_t(fi) * Q + q] = kappa * s;
        }
    }
    return cfg;
}

} // namespace dg

std::unique_ptr<fem::Vector> assembleDGDirichletLoad(fem::FiniteElementSpace& space, fem::Coefficient& g,
                                                     fem::Coefficient& k, double sigma, double kappa,
                                                     const fem::Array<int>& flags) {
    requireBackend("assembleDGDirichletLoad");
    const fem::Mesh* mesh = space.GetMesh();
    FEM_VERIFY(mesh->Dimension() == 3, "assembleDGDirichletLoad: only 3D supported.");
    requireScalarSpace(space, "assembleDGDirichletLoad");
    // Done before the workers start, so the coefficients and the mesh transformations are used
    // only by the calling thread.
    const std::vector<dg::DirCfg> groups = dg::buildDirichletData(space, g, k, sigma, kappa, flags);

    const int vsize = space.GetVSize();
    const auto& ceeds = ceedns::internal::getCeedObjects();
    const int W = static_cast<int>(ceeds.size());
    const int G = static_cast<int>(groups.size());
    // One vector per worker avoids locking when faces from different groups add to the same dofs.
    std::vector<fem::Vector> partial(static_cast<std::size_t>(W));
    ostrel::Threads::for_each_chunk(W, [&](int t) {
        Ceed ceed = ceeds[std::size_t(t)];
        fem::Vector& mine = partial[std::size_t(t)];
        mine.SetSize(vsize);
        mine = 0.0;
        // Groups are dealt out in turn: with 4 workers and 10 groups, worker 1 takes groups 1, 5
        // and 9. A worker without a group leaves its vector at zero.
        for (int gi = t; gi < G; gi += W) {
            const dg::DirCfg& cfg = groups[std::size_t(gi)];
            // Both loads of a group use the same basis, one through its derivative table and the
            // other through its value table.
            OwnedBasis basis(dg::makeExplicitBasis(ceed, cfg.ndof, cfg.nqpts, cfg.interp, cfg.grad));
            applyLoadOp(ceed, vsize, cfg.nfaces, cfg.ndof, cfg.nqpts, basis.h, 3, cfg.gradData, cfg.dofs,
                        f_apply_dgdir_grad, kDirGradSource, true, mine);
            applyLoadOp(ceed, vsize, cfg.nfaces, cfg.ndof, cfg.nqpts, basis.h, 1, cfg.valueData, cfg.dofs,
                        f_apply_bdrload, kLoadSource, false, mine);
        }
    });
    auto result = std::make_unique<fem::Vector>(vsize);
    *result = 0.0;
    for (const fem::Vector& v : partial)
        if (v.Size() == vsize) *result += v;
    return result;
}

std::unique_ptr<fem::SparseMatrix> assembleDGDiffusionFaces(fem::FiniteElementSpace& space,
                                                            fem::Coefficient& k, double sigma, double kappa,
                                                            bool interior_faces,
                                                            const fem::Array<int>* bdr_flags) {
    static constexpr const char* op = "assembleDGDiffusionFaces";
    requireBackend(op);
    const int vsize = space.GetVSize();
    fem::Mesh* mesh = space.GetMesh();
    FEM_VERIFY(mesh->Dimension() == 3, "assembleDGDiffusionFaces: only 3D supported.");
    requireScalarSpace(space, op);

    // One checker covers interior and boundary faces together, so the two sets must also agree
    // with each other.
    OneFiniteElement one_fe(space, op);
    std::map<dg::FaceConfig, std::vector<int>> interior_groups, boundary_groups;
    if (interior_faces) {
        for (int f = 0; f < mesh->GetNumFaces(); ++f) {
            const fem::Mesh::FaceInformation info = mesh->GetFaceInformation(f);
            if (!info.IsInterior()) continue;
            one_fe.check(info.element[0].index);
            one_fe.check(info.element[1].index);
            // Both sides go into the key, because two faces that agree on side 1 may still meet
            // side 2 through a different local face or orientation.
            interior_groups[dg::FaceConfig{mesh->GetFaceGeometry(f), faceKey(info, 0), faceKey(info, 1),
                                           true}]
                .push_back(f);
        }
    }
    // A null or empty flag array means that no boundary faces take part.
    if (bdr_flags && bdr_flags->Size() > 0) {
        requireFlagsCover(*mesh, *bdr_flags, op);
        for (const int b : selectedBoundaryFaces(*mesh, *bdr_flags, op)) {
            const int f = mesh->GetBdrElementFace(b);
            const fem::Mesh::FaceInformation info = mesh->GetFaceInformation(f);
            one_fe.check(info.element[0].index);
            boundary_groups[dg::FaceConfig{mesh->GetFaceGeometry(f), faceKey(info, 0), -1, false}].push_back(
                b);
        }
    }
    std::vector<dg::ConfigData> groups;
    groups.reserve(interior_groups.size() + boundary_groups.size());
    for (const auto& [key, ids] : interior_groups)
        groups.push_back(dg::buildConfigData(space, k, kappa, ids, true));
    for (const auto& [key, ids] : boundary_groups)
        groups.push_back(dg::buildConfigData(space, k, kappa, ids, false));

    const auto& ceeds = ceedns::internal::getCeedObjects();
    const int W = static_cast<int>(ceeds.size());
    const int G = static_cast<int>(groups.size());
    std::vector<MatrixSlot> flux_slots(static_cast<std::size_t>(W)),
        penalty_slots(static_cast<std::size_t>(W));
    ostrel::Threads::for_each_chunk(W, [&](int t) {
        // Leaves both slots null, which reduceSlots accepts, and saves allocating matrices that
        // would stay empty.
        if (t >= G) return;
        Ceed ceed = ceeds[std::size_t(t)];
        auto flux = std::make_unique<fem::SparseMatrix>(vsize, vsize);
        auto pen = std::make_unique<fem::SparseMatrix>(vsize, vsize);
        for (int gi = t; gi < G; gi += W)
            assembleGroup(ceed, vsize, groups[std::size_t(gi)], *flux, *pen);
        // Finalized only after the worker's last group, since adding blocks needs an open matrix
        // while the later sums and the transpose work on compressed rows.
        flux->Finalize(1);
        pen->Finalize(1);
        flux_slots[std::size_t(t)] = std::move(flux);
        penalty_slots[std::size_t(t)] = std::move(pen);
    });
    const MatrixSlot F = reduceSlots(std::move(flux_slots), vsize);
    const MatrixSlot P = reduceSlots(std::move(penalty_slots), vsize);
    // F pairs the trial flux with the test jump, so its transpose pairs the test flux with the
    // trial jump and no second assembly is needed.
    const MatrixSlot Ft(fem::Transpose(*F));
    // With sigma = -1 the flux part is symmetric: entries 2 and 0.5 across the diagonal both
    // become -2.5. Other values of sigma scale only the transposed part.
    const MatrixSlot consistency(fem::Add(-1.0, *F, sigma, *Ft));
    // The penalty is added unscaled, as kappa is already in its point data and sigma does not
    // apply to it.
    MatrixSlot A(fem::Add(*consistency, *P));
    if (!A->Finalized()) A->Finalize(1);
    return A;
}

} // namespace ostrel::Core::WeakForms::FastIntegrators
