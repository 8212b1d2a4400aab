// Face terms on a six-component discontinuous space: a face integrator whose blocks carry a distinct
// weight for every (side, component; side, component) pair, on interior, boundary and internal
// boundary faces of a shuffled hexahedral mesh, through the bilinear form at LEGACY, FULL and PARTIAL
// (where such an integrator goes through its face matrices) and through the linear form. The expected
// action is built face by face in the test from the element dofs and DofToVDof, so a face matrix read
// with another layout than side 0 then side 1, each component-major, shows in the result.
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/linearform.hpp"
#include "Fem/tests/common/fem_test_meshes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace fem::test {
namespace {

constexpr int kComponents = 6;

// The weight of the block (side s, component c) × (side t, component d).
double BlockWeight(int s, int c, int t, int d) {
    return 1.0 + 1000.0 * s + 100.0 * t + 10.0 * c + d;
}

// The weight of the load entries of side s, component c.
double LoadWeight(int s, int c) {
    return 1.0 + 10.0 * s + c;
}

const IntegrationRule& FaceRule(FaceElementTransformations& Tr, int order) {
    return IntRules.Get(Tr.GetGeometryType(), 2 * order + 2);
}

// Shapes of both sides at face point ip (side 1 empty on a boundary face).
void SideShapes(const FiniteElement& el1, const FiniteElement& el2, FaceElementTransformations& Tr,
                const IntegrationPoint& ip, Vector (&shape)[2]) {
    Tr.SetAllIntPoints(&ip);
    shape[0].SetSize(el1.GetDof());
    el1.CalcShape(Tr.GetElement1IntPoint(), shape[0]);
    shape[1].SetSize(Tr.Elem2No >= 0 ? el2.GetDof() : 0);
    if (Tr.Elem2No >= 0) el2.CalcShape(Tr.GetElement2IntPoint(), shape[1]);
}

// Block (s, c; t, d) = BlockWeight(s, c, t, d) · ∫_F φ_i ψ_j.
class ToyFaceIntegrator : public BilinearFormIntegrator {
public:
    void AssembleFaceMatrix(const FiniteElement& el1, const FiniteElement& el2,
                            FaceElementTransformations& Tr, DenseMatrix& elmat) override {
        const int n[2] = {el1.GetDof(), Tr.Elem2No >= 0 ? el2.GetDof() : 0};
        const int offset[2] = {0, kComponents * n[0]};
        elmat.SetSize(kComponents * (n[0] + n[1]));
        elmat = 0.0;
        const IntegrationRule& ir = FaceRule(Tr, el1.GetOrder());
        Vector shape[2];
        for (int q = 0; q < ir.GetNPoints(); q++) {
            SideShapes(el1, el2, Tr, ir.IntPoint(q), shape);
            const double w = ir.IntPoint(q).weight * Tr.Weight();
            for (int s = 0; s < 2; s++)
                for (int t = 0; t < 2; t++)
                    for (int c = 0; c < kComponents; c++)
                        for (int d = 0; d < kComponents; d++)
                            for (int i = 0; i < n[s]; i++)
                                for (int j = 0; j < n[t]; j++)
                                    elmat(offset[s] + c * n[s] + i, offset[t] + d * n[t] + j) +=
                                        w * BlockWeight(s, c, t, d) * shape[s](i) * shape[t](j);
        }
    }
};

// Entry (s, c, i) = LoadWeight(s, c) · ∫_F φ_i.
class ToyFaceLoad : public LinearFormIntegrator {
public:
    void AssembleRHSElementVect(const FiniteElement&, ElementTransformation&, Vector&) override {
        FAIL() << "the toy load has no element term";
    }
    void AssembleRHSElementVect(const FiniteElement& el, FaceElementTransformations& Tr,
                                Vector& elvect) override {
        Assemble(el, el, Tr, elvect);
    }
    void AssembleRHSElementVect(const FiniteElement& el1, const FiniteElement& el2,
                                FaceElementTransformations& Tr, Vector& elvect) override {
        Assemble(el1, el2, Tr, elvect);
    }

private:
    static void Assemble(const FiniteElement& el1, const FiniteElement& el2, FaceElementTransformations& Tr,
                         Vector& elvect) {
        const int n[2] = {el1.GetDof(), Tr.Elem2No >= 0 ? el2.GetDof() : 0};
        const int offset[2] = {0, kComponents * n[0]};
        elvect.SetSize(kComponents * (n[0] + n[1]));
        elvect = 0.0;
        const IntegrationRule& ir = FaceRule(Tr, el1.GetOrder());
        Vector shape[2];
        for (int q = 0; q < ir.GetNPoints(); q++) {
            SideShapes(el1, el2, Tr, ir.IntPoint(q), shape);
            const double w = ir.IntPoint(q).weight * Tr.Weight();
            for (int s = 0; s < 2; s++)
                for (int c = 0; c < kComponents; c++)
                    for (int i = 0; i < n[s]; i++)
                        elvect(offset[s] + c * n[s] + i) += w * LoadWeight(s, c) * shape[s](i);
        }
    }
};

enum class Faces { Interior, Boundary, InternalBoundary };
constexpr int kInternalAttribute = 4;

// The faces a form with the toy terms on `which` visits.
std::vector<int> VisitedFaces(Mesh& mesh, Faces which) {
    std::vector<int> faces;
    if (which == Faces::Interior) {
        for (int f = 0; f < mesh.GetNumFaces(); f++)
            if (mesh.GetFaceInformation(f).IsInterior()) faces.push_back(f);
        return faces;
    }
    for (int b = 0; b < mesh.GetNBE(); b++) {
        const int f = mesh.GetBdrElementFaceIndex(b);
        const bool internal = mesh.GetBdrAttribute(b) == kInternalAttribute;
        EXPECT_EQ(internal, mesh.GetFaceInformation(f).IsInterior()) << "boundary element " << b;
        if (internal == (which == Faces::InternalBoundary)) faces.push_back(f);
    }
    return faces;
}

// The dof of component c at element dof i of element e, found without the element's vdof list.
int VDof(FiniteElementSpace& fes, int e, int i, int c) {
    Array<int> dofs;
    fes.GetElementDofs(e, dofs);
    return fes.DofToVDof(dofs[i], c);
}

// y += the toy operator (bilinear) or the toy load (x == nullptr) over the faces, face by face.
void Expected(FiniteElementSpace& fes, const std::vector<int>& faces, const Vector* x, Vector& y) {
    Mesh& mesh = *fes.GetMesh();
    for (int f : faces) {
        FaceElementTransformations& Tr = *mesh.GetFaceElementTransformations(f);
        const int elem[2] = {Tr.Elem1No, Tr.Elem2No};
        const int sides = elem[1] >= 0 ? 2 : 1;
        const FiniteElement& el1 = *fes.GetFE(elem[0]);
        const FiniteElement& el2 = sides == 2 ? *fes.GetFE(elem[1]) : el1;
        const IntegrationRule& ir = FaceRule(Tr, el1.GetOrder());
        Vector shape[2];
        for (int q = 0; q < ir.GetNPoints(); q++) {
            SideShapes(el1, el2, Tr, ir.IntPoint(q), shape);
            const double w = ir.IntPoint(q).weight * Tr.Weight();
            // The trace of every component of x on each side.
            double trace[2][kComponents] = {};
            for (int t = 0; x && t < sides; t++)
                for (int d = 0; d < kComponents; d++)
                    for (int j = 0; j < shape[t].Size(); j++)
                        trace[t][d] += (*x)(VDof(fes, elem[t], j, d)) * shape[t](j);
            for (int s = 0; s < sides; s++)
                for (int c = 0; c < kComponents; c++) {
                    double v = 0.0;
                    if (x) {
                        for (int t = 0; t < sides; t++)
                            for (int d = 0; d < kComponents; d++)
                                v += BlockWeight(s, c, t, d) * trace[t][d];
                    } else {
                        v = LoadWeight(s, c);
                    }
                    for (int i = 0; i < shape[s].Size(); i++)
                        y(VDof(fes, elem[s], i, c)) += w * v * shape[s](i);
                }
        }
    }
}

// A shuffled, distorted 2³ hex mesh with alternating element attributes and boundary elements of
// attribute 4 on the interior faces between the two attributes.
std::unique_ptr<Mesh> MeshWithInternalBoundary() {
    auto mesh = MakeBox(Geometry::CUBE, {2, 19, 0.05});
    for (int e = 0; e < mesh->GetNE(); e++)
        mesh->SetAttribute(e, 1 + e % 2);
    for (int b = 0; b < mesh->GetNBE(); b++)
        mesh->SetBdrAttribute(b, 1 + b % 3);
    for (int f = 0; f < mesh->GetNumFaces(); f++) {
        int e1, e2;
        mesh->GetFaceElements(f, &e1, &e2);
        if (e2 < 0 || mesh->GetAttribute(e1) == mesh->GetAttribute(e2)) continue;
        Element* be = mesh->GetFace(f)->Duplicate();
        be->SetAttribute(kInternalAttribute);
        mesh->AddBdrElement(be);
    }
    mesh->FinalizeTopology(false);
    mesh->Finalize();
    mesh->SetAttributes();
    return mesh;
}

TEST(VectorFaceForms, SixComponentFaceBlocksOnEveryKindOfFace) {
    auto mesh = MeshWithInternalBoundary();
    Array<int> outer({1, 1, 1, 0}), internal({0, 0, 0, 1});
    struct Case {
        const char* name;
        Faces faces;
        std::function<void(BilinearForm&)> add;
        std::function<void(LinearForm&)> add_load;
    };
    const Case cases[] = {
        {"interior faces", Faces::Interior,
         [](BilinearForm& a) { a.AddInteriorFaceIntegrator(new ToyFaceIntegrator); },
         [](LinearForm& l) { l.AddInteriorFaceIntegrator(new ToyFaceLoad); }},
        {"boundary faces", Faces::Boundary,
         [&](BilinearForm& a) { a.AddBdrFaceIntegrator(new ToyFaceIntegrator, outer); },
         [&](LinearForm& l) { l.AddBdrFaceIntegrator(new ToyFaceLoad, outer); }},
        {"internal boundary faces", Faces::InternalBoundary,
         [&](BilinearForm& a) { a.AddInternalBoundaryFaceIntegrator(new ToyFaceIntegrator, internal); },
         [&](LinearForm& l) { l.AddInternalBoundaryFaceIntegrator(new ToyFaceLoad, internal); }},
    };
    for (int order : {1, 2})
        for (int ordering : {Ordering::byNODES, Ordering::byVDIM})
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(c.name) + ", order " + std::to_string(order) + ", ordering " +
                             std::to_string(ordering));
                L2_FECollection fec(order, 3, BasisType::GaussLobatto);
                FiniteElementSpace fes(mesh.get(), &fec, kComponents, ordering);
                const std::vector<int> faces = VisitedFaces(*mesh, c.faces);
                ASSERT_FALSE(faces.empty());

                Vector x(fes.GetVSize()), want(fes.GetVSize()), got(fes.GetVSize());
                x.Randomize(order + 3 * ordering);
                want = 0.0;
                Expected(fes, faces, &x, want);
                const double scale = want.Normlinf();
                ASSERT_GT(scale, 0.0);
                for (AssemblyLevel level :
                     {AssemblyLevel::LEGACY, AssemblyLevel::FULL, AssemblyLevel::PARTIAL}) {
                    SCOPED_TRACE(level == AssemblyLevel::LEGACY ? "LEGACY"
                                 : level == AssemblyLevel::FULL ? "FULL"
                                                                : "PARTIAL");
                    BilinearForm a(&fes);
                    a.SetAssemblyLevel(level);
                    c.add(a);
                    a.Assemble();
                    a.Finalize();
                    a.Mult(x, got);
                    got -= want;
                    EXPECT_LT(got.Normlinf(), 1e-13 * scale);
                }

                LinearForm l(&fes);
                c.add_load(l);
                l.Assemble();
                want = 0.0;
                Expected(fes, faces, nullptr, want);
                got = l;
                got -= want;
                EXPECT_LT(got.Normlinf(), 1e-13 * want.Normlinf());
            }
}

} // namespace
} // namespace fem::test
