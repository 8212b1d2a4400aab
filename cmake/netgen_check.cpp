// Configure-time check of netgen: the internal mesh class, compiled with the package's definitions,
// meshes the unit cube given as 12 outward triangles; the result must be 9 points and 12 tetrahedra.
#include <meshing.hpp>
namespace nglib {
#include <nglib.h>
}
#include <cstdio>

int main() {
    nglib::Ng_Init();
    netgen::printmessage_importance = 0;
    // Stays 1, a failure, unless the check at the end passes.
    int result = 1;
    {
        // The inner block destroys the mesh before Ng_Exit runs.
        netgen::Mesh mesh;
        double const p[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
        for (auto const& q : p)
            mesh.AddPoint(netgen::Point3d(q[0], q[1], q[2]), 1);
        // Corners are numbered from 0. The winding points outward: for {0, 2, 1} the edges (1,1,0)
        // and (1,0,0) have the cross product (0,0,-1), down from the bottom face.
        int const t[12][3] = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                              {1, 2, 6}, {1, 6, 5}, {2, 3, 7}, {2, 7, 6}, {3, 0, 4}, {3, 4, 7}};
        mesh.ClearFaceDescriptors();
        netgen::FaceDescriptor fd(1, 1, 0, 0);
        fd.SetBCProperty(1);
        int const index = mesh.AddFaceDescriptor(fd);
        for (auto const& tri : t) {
            netgen::Element2d el(3);
            // Netgen counts both points and element corners from 1, so corner 0 of p is point 1.
            for (int k = 0; k < 3; ++k)
                el.PNum(k + 1) = tri[k] + 1;
            el.SetIndex(index);
            mesh.AddSurfaceElement(el);
        }
        nglib::Ng_Meshing_Parameters mp;
        mp.Reset_Parameters();
        mp.grading = 0.7;
        mp.optsteps_3d = 1;
        mp.optsurfmeshenable = 0;
        mp.closeedgeenable = 0;
        mp.optsteps_2d = 0;
        // The C interface's Ng_Mesh is an opaque handle for netgen::Mesh, hence the cast.
        int const code = nglib::Ng_GenerateVolumeMesh(reinterpret_cast<nglib::Ng_Mesh*>(&mesh), &mp);
        std::printf("code %d, %d points, %d tetrahedra\n", code, static_cast<int>(mesh.GetNP()),
                    static_cast<int>(mesh.GetNE()));
        // One added inner point makes 8 + 1 = 9, and joining it to each of the 12 triangles gives
        // 12 tetrahedra.
        if (code == 0 && mesh.GetNP() == 9 && mesh.GetNE() == 12) result = 0;
    }
    nglib::Ng_Exit();
    return result;
}
