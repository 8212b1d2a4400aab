// Face-interior dof transformations of Nedelec elements of order p >= 2 with triangular faces.
//
// At each point of a triangular face an ND element carries two dofs, the tangential components
// along t1 = s1 - s0 and t2 = s2 - s0 of the vertex list (s0, s1, s2) that lays the face. The pair
// laid in an element's local face list and the pair laid in the face's frame satisfy
// local = B_o · frame, o the element's orientation on the face. T is block diagonal over an
// element's dofs with B_o^{-1} on every face pair and 1 elsewhere:
//   TransformPrimal     v <- T v        (element values -> frame values)
//   InvTransformPrimal  v <- T^{-1} v   (gathered values -> element values)
//   TransformDual       f <- T^{-T} f   (element load vector -> global), A <- T^{-T} A T^{-1}
//   InvTransformDual    f <- T^T f
#pragma once

#include "Fem/general/array.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/linalg/vector.hpp"

namespace fem {

/// A transformation that depends only on the face orientations Fo it is given.
class StatelessDofTransformation {
public:
    virtual ~StatelessDofTransformation() = default;
    int Size() const { return size_; }
    virtual bool IsIdentity() const { return false; }
    virtual void TransformPrimal(const Array<int>& Fo, double* v) const = 0;
    virtual void InvTransformPrimal(const Array<int>& Fo, double* v) const = 0;
    virtual void TransformDual(const Array<int>& Fo, double* v) const = 0;
    virtual void InvTransformDual(const Array<int>& Fo, double* v) const = 0;

protected:
    explicit StatelessDofTransformation(int size) : size_(size) {}
    int size_;
};

/// The 2×2 blocks of the triangular faces of an ND element of order p: nfaces faces whose
/// p(p-1) dofs each follow `offset` leading (edge) dofs, face by face.
class ND_FaceBlockDofTransformation : public StatelessDofTransformation {
public:
    ND_FaceBlockDofTransformation(int size, int p, int offset, int nfaces);
    void TransformPrimal(const Array<int>& Fo, double* v) const override;
    void InvTransformPrimal(const Array<int>& Fo, double* v) const override;
    void TransformDual(const Array<int>& Fo, double* v) const override;
    void InvTransformDual(const Array<int>& Fo, double* v) const override;

    /// B_o of the design notes, row-major {b00, b01, b10, b11}.
    static const double* B(int o);
    /// B_o^{-1}, row-major.
    static const double* InvB(int o);

private:
    int order_, offset_, nfaces_;
    void Apply(const Array<int>& Fo, double* v, bool inverse, bool transpose) const;
};

/// ND triangle (a face element of a 3-D mesh): the face block after the 3p edge dofs.
class ND_TriDofTransformation : public ND_FaceBlockDofTransformation {
public:
    explicit ND_TriDofTransformation(int p);
};

/// ND tetrahedron: the blocks of faces 0-3 after the 6p edge dofs.
class ND_TetDofTransformation : public ND_FaceBlockDofTransformation {
public:
    explicit ND_TetDofTransformation(int p);
};

/// ND prism: the blocks of the triangular faces 0 and 1 after the 9p edge dofs (the orientations of
/// the quadrilateral faces 2-4 are not read).
class ND_WedgeDofTransformation : public ND_FaceBlockDofTransformation {
public:
    explicit ND_WedgeDofTransformation(int p);
};

/// An element's transformation: a stateless one plus the element's face orientations, applied to
/// each component block of a vector space. With no stateless transformation it is the identity.
class DofTransformation {
public:
    DofTransformation() = default;
    DofTransformation(int vdim, int ordering) : vdim_(vdim), ordering_(ordering) {}

    void SetDofTransformation(const StatelessDofTransformation* t) { t_ = t; } // not owned
    void SetDofTransformation(const StatelessDofTransformation& t) { t_ = &t; }
    const StatelessDofTransformation* GetDofTransformation() const { return t_; }
    void SetFaceOrientations(const Array<int>& Fo) { Fo.Copy(Fo_); }
    const Array<int>& GetFaceOrientations() const { return Fo_; }
    void SetVDim(int vdim = 1, int ordering = 0) {
        vdim_ = vdim;
        ordering_ = ordering;
    }
    int GetVDim() const { return vdim_; }
    bool IsIdentity() const { return t_ == nullptr; }
    void Clear() {
        t_ = nullptr;
        Fo_.SetSize(0);
    }

    void TransformPrimal(double* v) const;
    void TransformPrimal(Vector& v) const { TransformPrimal(v.GetData()); }
    void TransformPrimal(DenseMatrix& V) const; // column by column
    void InvTransformPrimal(double* v) const;
    void InvTransformPrimal(Vector& v) const { InvTransformPrimal(v.GetData()); }
    void InvTransformPrimal(DenseMatrix& V) const;
    void TransformDual(double* v) const;
    void TransformDual(Vector& v) const { TransformDual(v.GetData()); }
    /// A <- T^{-T} A T^{-1} (an element matrix to the global frame).
    void TransformDual(DenseMatrix& A) const;
    void TransformDualRows(DenseMatrix& A) const; // A <- A T^{-1}
    void TransformDualCols(DenseMatrix& A) const; // A <- T^{-T} A
    void InvTransformDual(double* v) const;
    void InvTransformDual(Vector& v) const { InvTransformDual(v.GetData()); }
    void InvTransformDual(DenseMatrix& V) const; // column by column

private:
    const StatelessDofTransformation* t_ = nullptr;
    Array<int> Fo_;
    int vdim_ = 1;
    int ordering_ = 0;
    enum Kind { PRIMAL, INV_PRIMAL, DUAL, INV_DUAL };
    void Apply(Kind kind, double* v) const;
};

} // namespace fem
