// Misuse gives an error code and a message naming the function and the offending values, stored
// in the right context; nothing crashes and failing calls leave their objects unchanged.
#include "Fixtures.hpp"

#include <functional>
#include <string>

using namespace ceedtest;

namespace {

// Objects shared by the cases: a Q1 mesh of 2×2 quads and a complete mass operator on it.
struct World {
    // Two contexts, so that a case can show its message landing in ctx while other stays
    // untouched. Both are members and are therefore destroyed after the body of ~World has
    // released the handles created from them.
    Context ctx, other;
    TensorMesh m{2, 2, 1};
    CeedBasis basis = nullptr;
    // rstr and rstr3 describe the same 4 elements of 4 nodes and differ in the component count, 1
    // against 3. qr maps the point data, 4 elements × 9 points = 36 values.
    CeedElemRestriction rstr = nullptr, rstr3 = nullptr, qr = nullptr;
    // shortVec has length 5, which matches none of the sizes the operator works with: 9 for the
    // active vectors, 36 for the point data and 64 for the assembled values.
    CeedVector qd = nullptr, x = nullptr, y = nullptr, shortVec = nullptr;
    CeedQFunction qf = nullptr;
    CeedOperator op = nullptr;
    int one = 1;

    // The checks are EXPECT_EQ because GoogleTest's fatal ASSERT macros contain a return statement
    // and cannot be used in a constructor. A failed set-up call is therefore reported but does not
    // stop the test.
    World() {
        EXPECT_EQ(CeedBasisCreateTensorH1(ctx.ceed, 2, 1, m.P1, m.Q1, m.interp1d.data(), m.grad1d.data(),
                                          m.qx1d.data(), m.qw1d.data(), &basis),
                  0);
        EXPECT_EQ(CeedElemRestrictionCreate(ctx.ceed, m.nelem, m.P, 1, 1, m.ndofs, CEED_MEM_HOST,
                                            CEED_COPY_VALUES, m.offsets.data(), &rstr),
                  0);
        // With a component stride of ndofs = 9, component c of node n lies at n + 9·c, so the
        // vector behind this restriction needs 3 · 9 = 27 entries.
        EXPECT_EQ(CeedElemRestrictionCreate(ctx.ceed, m.nelem, m.P, 3, m.ndofs, 3 * m.ndofs, CEED_MEM_HOST,
                                            CEED_COPY_VALUES, m.offsets.data(), &rstr3),
                  0);
        EXPECT_EQ(CeedElemRestrictionCreateStrided(ctx.ceed, m.nelem, m.Q, 1, m.nelem * m.Q,
                                                   CEED_STRIDES_BACKEND, &qr),
                  0);
        // Ones as point data and ones in x make the result of an apply easy to predict. The final
        // check of ReturnsCodeAndStoresMessage depends on both staying unchanged.
        qd = makeVector(ctx.ceed, std::vector<double>(m.nelem * m.Q, 1.0));
        x = makeVector(ctx.ceed, std::vector<double>(m.ndofs, 1.0));
        y = makeVector(ctx.ceed, std::vector<double>(m.ndofs, 0.0));
        shortVec = makeVector(ctx.ceed, std::vector<double>(5, 0.0));
        qf = massQf();
        // newOp() reads the member qf, so the QFunction has to be assigned first. With a null qf
        // the operator would have nothing to take its field names from.
        op = newOp();
        EXPECT_EQ(CeedOperatorSetField(op, "qdata", qr, CEED_BASIS_NONE, qd), 0);
        EXPECT_EQ(CeedOperatorSetField(op, "u", rstr, basis, CEED_VECTOR_ACTIVE), 0);
        EXPECT_EQ(CeedOperatorSetField(op, "v", rstr, basis, CEED_VECTOR_ACTIVE), 0);
    }
    ~World() {
        CeedOperatorDestroy(&op);
        CeedQFunctionDestroy(&qf);
        for (CeedVector* v : {&qd, &x, &y, &shortVec})
            CeedVectorDestroy(v);
        for (CeedElemRestriction* r : {&rstr, &rstr3, &qr})
            CeedElemRestrictionDestroy(r);
        CeedBasisDestroy(&basis);
    }
    // The caller owns the returned handle. The field names given here are the ones later passed to
    // CeedOperatorSetField, and the order of the inputs is the order in which the kernel receives
    // its arrays.
    CeedQFunction massQf() {
        CeedQFunction q = nullptr;
        CeedQFunctionCreateInterior(ctx.ceed, 1, massKernel, "tests:mass", &q);
        CeedQFunctionAddInput(q, "qdata", 1, CEED_EVAL_NONE);
        CeedQFunctionAddInput(q, "u", 1, CEED_EVAL_INTERP);
        CeedQFunctionAddOutput(q, "v", 1, CEED_EVAL_INTERP);
        return q;
    }
    // Returns an operator on qf with none of its three fields set, owned by the caller. Cases use
    // it to leave out or spoil one field without touching the shared op.
    CeedOperator newOp() {
        CeedOperator o = nullptr;
        CeedOperatorCreate(ctx.ceed, qf, CEED_QFUNCTION_NONE, CEED_QFUNCTION_NONE, &o);
        return o;
    }
};

// One row of the table: act provokes the error, and the test body compares its return value with
// code and the stored message with words.
struct MisuseCase {
    const char* name;
    int code;
    std::vector<std::string> words;        // all must appear in the stored message
    // The Ceed& is an output. A case sets it to the context expected to hold the message, or to
    // null for a CeedInit failure, where no context exists yet.
    std::function<int(World&, Ceed&)> act; // sets the context whose message to read
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in its
// output. Without it the parameter would be shown as raw bytes.
void PrintTo(const MisuseCase& c, std::ostream* os) {
    *os << c.name;
}

// Destroys a temporary handle after the case.
template <class H, int (*Destroy)(H*)>
struct Scoped {
    // The handle starts as null because most cases expect the create call to fail, and destroying
    // a null handle succeeds. The destructor runs after the case's return value has been computed
    // but before the test reads the message, so the message has to survive these destroy calls.
    H h = nullptr;
    ~Scoped() { Destroy(&h); }
};

// Each row runs as its own test with a new World, so rows do not depend on their order. The
// lambdas capture nothing and reach the shared objects through their World argument.
const MisuseCase kCases[] = {
    {"gpu_resource",
     CEED_ERROR_UNSUPPORTED,
     {"CeedInit", "/gpu/cuda/gen", "CPU only"},
     [](World&, Ceed& c) {
         // The handle starts with a non-null dummy value so that the check below can tell whether
         // CeedInit reset it. Starting from null, a call that left it alone would pass as well.
         Ceed g = reinterpret_cast<Ceed>(1);
         const int rc = CeedInit("/gpu/cuda/gen", &g);
         EXPECT_EQ(g, nullptr);
         c = nullptr; // the per-thread CeedInit text
         return rc;
     }},
    {"unknown_resource",
     CEED_ERROR_UNSUPPORTED,
     {"CeedInit", "unknown resource", "/opt/x"},
     [](World&, Ceed& c) {
         Ceed g = nullptr;
         c = nullptr;
         return CeedInit("/opt/x", &g);
     }},
    {"device_memory",
     CEED_ERROR_UNSUPPORTED,
     {"CeedVectorSetArray", "device memory"},
     [](World& w, Ceed& c) {
         c = w.ctx.ceed;
         // Five values fit the length of shortVec, which leaves the memory type as the one thing
         // wrong with the call.
         double a[5] = {};
         return CeedVectorSetArray(w.shortVec, CEED_MEM_DEVICE, CEED_COPY_VALUES, a);
     }},
    {"own_pointer",
     CEED_ERROR_UNSUPPORTED,
     {"CeedVectorSetArray", "CEED_OWN_POINTER"},
     [](World& w, Ceed& c) {
         c = w.ctx.ceed;
         // The array lives on the stack. An implementation that accepted ownership would later try
         // to free memory that was never allocated on the heap.
         double a[5] = {};
         return CeedVectorSetArray(w.shortVec, CEED_MEM_HOST, CEED_OWN_POINTER, a);
     }},
    {"vector_length_2",
     CEED_ERROR_UNSUPPORTED,
     {"CeedQFunctionCreateInterior", "vector length 2"},
     [](World& w, Ceed& c) {
         c = w.ctx.ceed;
         // The create call should fail and leave nothing to release. The wrapper still cleans up
         // if it unexpectedly succeeds.
         Scoped<CeedQFunction, CeedQFunctionDestroy> q;
         return CeedQFunctionCreateInterior(w.ctx.ceed, 2, massKernel, "x", &q.h);
     }},
    {"composite_as_sub",
     CEED_ERROR_UNSUPPORTED,
     {"CeedOperatorCompositeAddSub", "composite"},
     [](World& w, Ceed& c) {
         c = w.ctx.ceed;
         // Both operators are empty composites, so the refusal has to come from the kind of the
         // second operator and not from a clash of lengths.
         Scoped<CeedOperator, CeedOperatorDestroy> a, b;
         CeedOperatorCreateComposite(w.ctx.ceed, &a.h);
         CeedOperatorCreateComposite(w.ctx.ceed, &b.h);
         return CeedOperatorCompositeAddSub(a.h, b.h);
     }},
    {"linearise_composite",
     CEED_ERROR_UNSUPPORTED,
     {"BuildOrUpdate", "composite"},
     [](World& w, Ceed& c) {
         c = w.ctx.ceed;
         Scoped<CeedOperator, CeedOperatorDestroy> a;
         CeedOperatorCreateComposite(w.ctx.ceed, &a.h);
         // Null D and r ask for a first build rather than an update. The expected word
         // "BuildOrUpdate" is just the tail of the long function name.
         CeedVector D = nullptr;
         CeedElemRestriction r = nullptr;
         return CeedOperatorLinearAssembleQFunctionBuildOrUpdate(a.h, &D, &r, CEED_REQUEST_IMMEDIATE);
     }},
    {"offset_out_of_range",
     CEED_ERROR_DIMENSION,
     {"CeedElemRestrictionCreate", "element 1", "node 2", "offset 99", "9)"},
     [](World& w, Ceed& c) {
         c = w.ctx.ceed;
         std::vector<CeedInt> off(8, 0);
         // Index 6 is element 1, node 2, because 6 = 1 · 4 + 2 with 4 nodes per element. The
         // offset 99 lies outside [0, 9), and the expected text "9)" matches the end of that
         // range.
         off[6] = 99;
         Scoped<CeedElemRestriction, CeedElemRestrictionDestroy> r;
         return CeedElemRestrictionCreate(w.ctx.ceed, 2, 4, 1, 1, 9, CEED_MEM_HOST, CEED_COPY_VALUES,
                                          off.data(), &r.h);
     }},
    {"strides_out_of_range",
     CEED_ERROR_DIMENSION,
     {"CeedElemRestrictionCreateStrided", "index 11", "size 10"},
     [](World& w, Ceed& c) {
         c = w.ctx.ceed;
         // The strides are for node, component and element. The largest index is 3 · 1 + 0 · 4 + 2
         // · 4 = 11, for the last node of the third element, and a vector of size 10 ends at index
         // 9.
         const CeedInt strides[3] = {1, 4, 4};
         Scoped<CeedElemRestriction, CeedElemRestrictionDestroy> r;
         return CeedElemRestrictionCreateStrided(w.ctx.ceed, 3, 4, 1, 10, strides, &r.h);
     }},
    {"wrong_input_length",
     CEED_ERROR_DIMENSION,
     {"CeedOperatorApply", "length 5", "length 9"},
     [](World& w, Ceed& c) {
         c = w.ctx.ceed;
         // The output y has the right length 9, so the message must come from the input check.
         return CeedOperatorApply(w.op, w.shortVec, w.y, CEED_REQUEST_IMMEDIATE);
     }},
    {"wrong_output_length",
     CEED_ERROR_DIMENSION,
     {"CeedOperatorApplyAdd", "length 5", "length 9"},
     [](World& w, Ceed& c) {
         c = w.ctx.ceed;
         // Here x is right and the output is wrong, the mirror image of the previous case, this
         // time through the adding variant.
         return CeedOperatorApplyAdd(w.op, w.x, w.shortVec, CEED_REQUEST_IMMEDIATE);
     }},
    {"wrong_diagonal_length",
     CEED_ERROR_DIMENSION,
     {"CeedOperatorLinearAssembleAddDiagonal", "length 5", "size 9"},
     [](World& w, Ceed& c) {
         c = w.ctx.ceed;
         return CeedOperatorLinearAssembleAddDiagonal(w.op, w.shortVec, CEED_REQUEST_IMMEDIATE);
     }},
    {"wrong_coo_values_length",
     CEED_ERROR_DIMENSION,
     {"CeedOperatorLinearAssemble", "length 5", "64"},
     [](World& w, Ceed& c) {
         c = w.ctx.ceed;
         // The COO values need one entry for each pair of nodes in each element: 4 elements · 4 ·
         // 4 = 64. Entries that fall on the same row and column are not merged.
         return CeedOperatorLinearAssemble(w.op, w.shortVec);
     }},
    {"composite_length_clash",
     CEED_ERROR_DIMENSION,
     {"CeedOperatorCompositeAddSub", "27", "9"},
     [](World& w, Ceed& c) {
         c = w.ctx.ceed;
         // These are declared before q and r and so are destroyed after them. The operator must
         // therefore cope with the caller's QFunction and restriction handles going first.
         Scoped<CeedOperator, CeedOperatorDestroy> comp, other;
         CeedOperatorCreateComposite(w.ctx.ceed, &comp.h);
         // The first sub-operator fixes the active lengths of the composite at 9. Without it the
         // second one would have nothing to clash with.
         CeedOperatorCompositeAddSub(comp.h, w.op);
         // Same form on three components: active lengths 27.
         Scoped<CeedQFunction, CeedQFunctionDestroy> q;
         CeedQFunctionCreateInterior(w.ctx.ceed, 1, massKernel, "x", &q.h);
         // The fields do not follow the layout used in massQf, but the kernel never runs here
         // because the case ends at the rejected CeedOperatorCompositeAddSub.
         CeedQFunctionAddInput(q.h, "u", 3, CEED_EVAL_NONE);
         CeedQFunctionAddOutput(q.h, "v", 3, CEED_EVAL_NONE);
         Scoped<CeedElemRestriction, CeedElemRestrictionDestroy> r;
         // Nine elements of one node with three interleaved components: the index is c + 3·e, and
         // its maximum 2 + 3 · 8 = 26 exactly fits the size 27. The restriction itself is valid,
         // so the length clash is the one error.
         const CeedInt strides[3] = {1, 1, 3};
         CeedElemRestrictionCreateStrided(w.ctx.ceed, 9, 1, 3, 27, strides, &r.h);
         CeedOperatorCreate(w.ctx.ceed, q.h, nullptr, nullptr, &other.h);
         CeedOperatorSetField(other.h, "u", r.h, CEED_BASIS_NONE, CEED_VECTOR_ACTIVE);
         CeedOperatorSetField(other.h, "v", r.h, CEED_BASIS_NONE, CEED_VECTOR_ACTIVE);
         return CeedOperatorCompositeAddSub(comp.h, other.h);
     }},
    {"read_without_data",
     CEED_ERROR_INCOMPLETE,
     {"CeedVectorGetArrayRead", "no data"},
     [](World& w, Ceed& c) {
         c = w.ctx.ceed;
         Scoped<CeedVector, CeedVectorDestroy> v;
         // The vector is created but never given values, unlike those from makeVector, so there is
         // nothing a read access could return.
         CeedVectorCreate(w.ctx.ceed, 3, &v.h);
         const double* a = nullptr;
         return CeedVectorGetArrayRead(v.h, CEED_MEM_HOST, &a);
     }},
    {"unset_field",
     CEED_ERROR_INCOMPLETE,
     {"CeedOperatorApply", "field 'v'", "not set"},
     [](World& w, Ceed& c) {
         c = w.ctx.ceed;
         Scoped<CeedOperator, CeedOperatorDestroy> o;
         o.h = w.newOp();
         // The fields 'qdata' and 'u' are set correctly and 'v' is left out, so the message has to
         // name 'v'. The check happens at apply time, since an operator may be filled field by
         // field.
         CeedOperatorSetField(o.h, "qdata", w.qr, CEED_BASIS_NONE, w.qd);
         CeedOperatorSetField(o.h, "u", w.rstr, w.basis, CEED_VECTOR_ACTIVE);
         return CeedOperatorApply(o.h, w.x, w.y, CEED_REQUEST_IMMEDIATE);
     }},
    {"passive_vector_without_data",
     CEED_ERROR_INCOMPLETE,
     {"CeedOperatorApply", "field 'qdata'", "no data"},
     [](World& w, Ceed& c) {
         c = w.ctx.ceed;
         Scoped<CeedOperator, CeedOperatorDestroy> o;
         Scoped<CeedVector, CeedVectorDestroy> empty;
         // The length 4 · 9 = 36 is right, so CeedOperatorSetField accepts the vector. The lack of
         // data shows up when the operator is applied, which also allows callers to fill a passive
         // vector after setting it.
         CeedVectorCreate(w.ctx.ceed, w.m.nelem * w.m.Q, &empty.h);
         o.h = w.newOp();
         CeedOperatorSetField(o.h, "qdata", w.qr, CEED_BASIS_NONE, empty.h);
         CeedOperatorSetField(o.h, "u", w.rstr, w.basis, CEED_VECTOR_ACTIVE);
         CeedOperatorSetField(o.h, "v", w.rstr, w.basis, CEED_VECTOR_ACTIVE);
         return CeedOperatorApply(o.h, w.x, w.y, CEED_REQUEST_IMMEDIATE);
     }},
    {"unknown_field",
     CEED_ERROR_INCOMPATIBLE,
     {"CeedOperatorSetField", "'nope'"},
     [](World& w, Ceed& c) {
         c = w.ctx.ceed;
         Scoped<CeedOperator, CeedOperatorDestroy> o;
         o.h = w.newOp();
         return CeedOperatorSetField(o.h, "nope", w.rstr, w.basis, CEED_VECTOR_ACTIVE);
     }},
    {"field_set_twice",
     CEED_ERROR_INCOMPATIBLE,
     {"CeedOperatorSetField", "field 'u'", "already set"},
     [](World& w, Ceed& c) {
         c = w.ctx.ceed;
         // The arguments are the very ones used in World's constructor. Setting a field again is
         // refused even when nothing would change.
         return CeedOperatorSetField(w.op, "u", w.rstr, w.basis, CEED_VECTOR_ACTIVE);
     }},
    {"mode_invalid_for_basis",
     CEED_ERROR_INCOMPATIBLE,
     {"CeedBasisGetNumQuadratureComponents", "DIV"},
     [](World& w, Ceed& c) {
         c = w.ctx.ceed;
         CeedInt n = 0;
         // The basis is an H1 basis, which offers values and gradients but no divergence, so the
         // mode has no component count.
         return CeedBasisGetNumQuadratureComponents(w.basis, CEED_EVAL_DIV, &n);
     }},
    {"basis_restriction_components",
     CEED_ERROR_DIMENSION,
     {"CeedOperatorSetField", "field 'u'", "basis has 1 component(s) but the restriction has 3"},
     [](World& w, Ceed& c) {
         c = w.ctx.ceed;
         Scoped<CeedOperator, CeedOperatorDestroy> o;
         o.h = w.newOp();
         // rstr3 has the 4 nodes per element that the basis expects, so the component count is the
         // one thing that differs.
         return CeedOperatorSetField(o.h, "u", w.rstr3, w.basis, CEED_VECTOR_ACTIVE);
     }},
    {"basis_restriction_nodes",
     CEED_ERROR_DIMENSION,
     {"CeedOperatorSetField", "field 'u'", "4 node(s)", "element size is 9"},
     [](World& w, Ceed& c) {
         c = w.ctx.ceed;
         Scoped<CeedOperator, CeedOperatorDestroy> o;
         Scoped<CeedElemRestriction, CeedElemRestrictionDestroy> r;
         // All nine nodes point at entry 0. Repeated offsets are valid, so the restriction is
         // created and the error comes from its element size 9 against the 4 nodes of the basis.
         std::vector<CeedInt> off(9, 0);
         CeedElemRestrictionCreate(w.ctx.ceed, 1, 9, 1, 1, 9, CEED_MEM_HOST, CEED_COPY_VALUES, off.data(),
                                   &r.h);
         o.h = w.newOp();
         return CeedOperatorSetField(o.h, "u", r.h, w.basis, CEED_VECTOR_ACTIVE);
     }},
    {"points_mismatch",
     CEED_ERROR_DIMENSION,
     {"CeedOperatorCheckReady", "field 'u'", "9 quadrature point(s)", "'qdata' has 6"},
     [](World& w, Ceed& c) {
         c = w.ctx.ceed;
         Scoped<CeedOperator, CeedOperatorDestroy> o;
         Scoped<CeedElemRestriction, CeedElemRestrictionDestroy> r;
         Scoped<CeedVector, CeedVectorDestroy> v;
         // Six points per element against the 9 of the basis. The vector below has the matching
         // length 4 · 6 = 24, so 'qdata' is consistent in itself, and the conflict appears when
         // CeedOperatorCheckReady compares it with 'u'.
         CeedElemRestrictionCreateStrided(w.ctx.ceed, w.m.nelem, 6, 1, w.m.nelem * 6, CEED_STRIDES_BACKEND,
                                          &r.h);
         CeedVectorCreate(w.ctx.ceed, w.m.nelem * 6, &v.h);
         o.h = w.newOp();
         CeedOperatorSetField(o.h, "qdata", r.h, CEED_BASIS_NONE, v.h);
         CeedOperatorSetField(o.h, "u", w.rstr, w.basis, CEED_VECTOR_ACTIVE);
         CeedOperatorSetField(o.h, "v", w.rstr, w.basis, CEED_VECTOR_ACTIVE);
         return CeedOperatorCheckReady(o.h);
     }},
    {"element_count_mismatch",
     CEED_ERROR_DIMENSION,
     {"CeedOperatorCheckReady", "field 'u'", "4 element(s)", "'qdata' has 3"},
     [](World& w, Ceed& c) {
         c = w.ctx.ceed;
         Scoped<CeedOperator, CeedOperatorDestroy> o;
         Scoped<CeedElemRestriction, CeedElemRestrictionDestroy> r;
         Scoped<CeedVector, CeedVectorDestroy> v;
         // Three elements of 9 points with a vector of length 27 agree with each other but not
         // with the 4 elements of rstr. The number of points matches, which keeps this case apart
         // from points_mismatch.
         CeedElemRestrictionCreateStrided(w.ctx.ceed, 3, w.m.Q, 1, 3 * w.m.Q, CEED_STRIDES_BACKEND, &r.h);
         CeedVectorCreate(w.ctx.ceed, 3 * w.m.Q, &v.h);
         o.h = w.newOp();
         CeedOperatorSetField(o.h, "qdata", r.h, CEED_BASIS_NONE, v.h);
         CeedOperatorSetField(o.h, "u", w.rstr, w.basis, CEED_VECTOR_ACTIVE);
         CeedOperatorSetField(o.h, "v", w.rstr, w.basis, CEED_VECTOR_ACTIVE);
         return CeedOperatorCheckReady(o.h);
     }},
    {"passive_vector_length",
     CEED_ERROR_DIMENSION,
     {"CeedOperatorSetField", "field 'qdata'", "length 5", "size is 36"},
     [](World& w, Ceed& c) {
         c = w.ctx.ceed;
         Scoped<CeedOperator, CeedOperatorDestroy> o;
         o.h = w.newOp();
         // No basis is involved, so the length of the vector, 5, is checked directly against the
         // size of the restriction, 4 · 9 = 36.
         return CeedOperatorSetField(o.h, "qdata", w.qr, CEED_BASIS_NONE, w.shortVec);
     }},
    {"other_context",
     CEED_ERROR_INCOMPATIBLE,
     {"CeedOperatorApply", "another context"},
     [](World& w, Ceed& c) {
         c = w.ctx.ceed;
         Scoped<CeedVector, CeedVectorDestroy> v;
         // The length is the right one, 9, so the owner is the sole difference. The message
         // belongs in the operator's context, and the test body checks that the vector's context,
         // other, stays empty.
         CeedVectorCreate(w.other.ceed, w.m.ndofs, &v.h);
         return CeedOperatorApply(w.op, w.x, v.h, CEED_REQUEST_IMMEDIATE);
     }},
    {"same_in_and_out",
     CEED_ERROR_INCOMPATIBLE,
     {"CeedOperatorApply", "different vectors"},
     [](World& w, Ceed& c) {
         c = w.ctx.ceed;
         return CeedOperatorApply(w.op, w.x, w.x, CEED_REQUEST_IMMEDIATE);
     }},
    {"take_owned_array",
     CEED_ERROR_INCOMPATIBLE,
     {"CeedVectorTakeArray", "owns its array"},
     [](World& w, Ceed& c) {
         c = w.ctx.ceed;
         double* a = nullptr;
         // Taking an array back is meant for memory that the caller lent to the vector. The vector
         // x holds its own storage, which must not be handed out.
         return CeedVectorTakeArray(w.x, CEED_MEM_HOST, &a);
     }},
    {"wrong_getter_kind",
     CEED_ERROR_INCOMPATIBLE,
     {"CeedElemRestrictionGetCurlOrientations", "not curl-oriented"},
     [](World& w, Ceed& c) {
         c = w.ctx.ceed;
         const CeedInt8* co = nullptr;
         return CeedElemRestrictionGetCurlOrientations(w.rstr, CEED_MEM_HOST, &co);
     }},
    {"set_during_access",
     CEED_ERROR_ACCESS,
     {"CeedVectorSetArray", "still accessed"},
     [](World& w, Ceed& c) {
         c = w.ctx.ceed;
         const double* a = nullptr;
         CeedVectorGetArrayRead(w.x, CEED_MEM_HOST, &a);
         // A read access is open, and replacing the array now would leave the pointer a dangling.
         // The code is kept in rc so that the access can be closed before returning; otherwise x
         // would still be marked as in use.
         const int rc = CeedVectorSetArray(w.x, CEED_MEM_HOST, CEED_COPY_VALUES, nullptr);
         CeedVectorRestoreArrayRead(w.x, &a);
         return rc;
     }},
    {"weight_output",
     CEED_ERROR_INCOMPATIBLE,
     {"CeedQFunctionAddOutput", "'w'", "WEIGHT"},
     [](World& w, Ceed& c) {
         c = w.ctx.ceed;
         // Quadrature weights are an input mode only. If the failed call added 'w' all the same,
         // the shared operator on this QFunction would gain an unset field and the apply at the
         // end of the test would fail.
         return CeedQFunctionAddOutput(w.qf, "w", 1, CEED_EVAL_WEIGHT);
     }},
    {"duplicate_qf_field",
     CEED_ERROR_INCOMPATIBLE,
     {"CeedQFunctionAddInput", "'u'", "already exists"},
     [](World& w, Ceed& c) {
         c = w.ctx.ceed;
         return CeedQFunctionAddInput(w.qf, "u", 1, CEED_EVAL_INTERP);
     }},
};

class Misuse : public ::testing::TestWithParam<MisuseCase> {};

// The name generator makes the case name part of the test name, so names must be unique and
// consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Errors, Misuse, ::testing::ValuesIn(kCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_P(Misuse, ReturnsCodeAndStoresMessage) {
    World w;
    Ceed where = nullptr;
    // The context is chosen inside the case. Wrapped temporaries are already gone when this call
    // returns, while the World is still alive for the checks below.
    const int rc = GetParam().act(w, where);
    EXPECT_EQ(rc, GetParam().code);
    const char* msg = nullptr;
    // The message is read before any further library call that could replace it. ASSERT is used
    // because msg stays null on failure and is turned into a string below.
    ASSERT_EQ(CeedGetErrorMessage(where, &msg), 0);
    for (const auto& word : GetParam().words)
        EXPECT_NE(std::string(msg).find(word), std::string::npos) << msg;
    // The unrelated context saw nothing.
    EXPECT_EQ(w.other.error(), "No error message stored");
    // The shared objects still work.
    EXPECT_EQ(CeedOperatorApply(w.op, w.x, w.y, CEED_REQUEST_IMMEDIATE), 0);
    // The basis functions sum to one at each point, so the entries of y add up to the sum of the
    // point data, 4 elements · 9 points · 1.0 = 36. A case that had altered x, qd or op would
    // change this number.
    EXPECT_NEAR(dot(read(w.y), std::vector<double>(w.m.ndofs, 1.0)), double(w.m.nelem * w.m.Q), 1e-12);
}

TEST(Misuse, NullHandlesAreMajorErrors) {
    Context ctx;
    // A null handle gives no context to store a message in, so the return code is the only report.
    // The context created above must therefore still be without a message at the end.
    EXPECT_EQ(CeedInit(nullptr, nullptr), CEED_ERROR_MAJOR);
    EXPECT_EQ(CeedVectorCreate(nullptr, 3, nullptr), CEED_ERROR_MAJOR);
    EXPECT_EQ(CeedOperatorApply(nullptr, nullptr, nullptr, nullptr), CEED_ERROR_MAJOR);
    EXPECT_EQ(CeedOperatorCheckReady(nullptr), CEED_ERROR_MAJOR);
    EXPECT_EQ(CeedBasisGetNumNodes(nullptr, nullptr), CEED_ERROR_MAJOR);
    EXPECT_EQ(ctx.error(), "No error message stored");
    // Destroying a null handle succeeds.
    CeedVector v = nullptr;
    CeedOperator op = nullptr;
    // World and Scoped depend on this: their destructors pass handles that may never have been
    // filled.
    EXPECT_EQ(CeedVectorDestroy(&v), 0);
    EXPECT_EQ(CeedOperatorDestroy(&op), 0);
}

// A failed SetField leaves the field unset, so it can be set correctly afterwards.
TEST(Misuse, FailedSetFieldChangesNothing) {
    World w;
    // Created outside World's own members, so it has to be destroyed by hand before w goes out of
    // scope.
    CeedOperator o = w.newOp();
    EXPECT_EQ(CeedOperatorSetField(o, "u", w.rstr3, w.basis, CEED_VECTOR_ACTIVE), CEED_ERROR_DIMENSION);
    EXPECT_EQ(CeedOperatorSetField(o, "qdata", w.qr, CEED_BASIS_NONE, w.qd), 0);
    // Had the failed call kept any part of its arguments, this one would be refused because the
    // field is already set, as in the field_set_twice case.
    EXPECT_EQ(CeedOperatorSetField(o, "u", w.rstr, w.basis, CEED_VECTOR_ACTIVE), 0);
    EXPECT_EQ(CeedOperatorSetField(o, "v", w.rstr, w.basis, CEED_VECTOR_ACTIVE), 0);
    EXPECT_EQ(CeedOperatorApply(o, w.x, w.y, CEED_REQUEST_IMMEDIATE), 0);
    CeedOperatorDestroy(&o);
}

} // namespace
