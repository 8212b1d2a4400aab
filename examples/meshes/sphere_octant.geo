// One octant (x, y, z >= 0) of a sphere of radius R inside a cube of half-width L: volume sets
// sphere (1) and air (2); boundary sets xplane (1, x = 0), yplane (2, y = 0), zplane (3, z = 0) and
// outer (4, the faces x = L, y = L and z = L). The mesh size grows from HS on the sphere to HL at the
// outer faces. Mesh it with "-order 2" for curved elements.
SetFactory("OpenCASCADE");
DefineConstant[ R = 1, L = 10, HS = 0.25, HL = 2.5 ];
Box(1) = {0, 0, 0, L, L, L};
Sphere(2) = {0, 0, 0, R};
Box(3) = {0, 0, 0, R + 1, R + 1, R + 1};
BooleanIntersection(4) = { Volume{2}; Delete; }{ Volume{3}; Delete; };
BooleanFragments{ Volume{1}; Delete; }{ Volume{4}; Delete; }
e = 1e-6 * L;
Physical Volume("sphere", 1) = Volume In BoundingBox{-e, -e, -e, R + e, R + e, R + e};
Physical Volume("air", 2) = Volume In BoundingBox{-e, -e, -e, L + e, L + e, L + e};
Physical Volume("air", 2) -= {Physical Volume{1}};
Physical Surface("xplane", 1) = Surface In BoundingBox{-e, -e, -e, e, L + e, L + e};
Physical Surface("yplane", 2) = Surface In BoundingBox{-e, -e, -e, L + e, e, L + e};
Physical Surface("zplane", 3) = Surface In BoundingBox{-e, -e, -e, L + e, L + e, e};
Physical Surface("outer", 4) = Surface In BoundingBox{L - e, -e, -e, L + e, L + e, L + e};
Physical Surface("outer", 4) += Surface In BoundingBox{-e, L - e, -e, L + e, L + e, L + e};
Physical Surface("outer", 4) += Surface In BoundingBox{-e, -e, L - e, L + e, L + e, L + e};
ball() = Volume In BoundingBox{-e, -e, -e, R + e, R + e, R + e};
Field[1] = Distance;
Field[1].SurfacesList = {Boundary{Volume{ball()};}};
Field[2] = Threshold;
Field[2].InField = 1;
Field[2].SizeMin = HS;
Field[2].SizeMax = HL;
Field[2].DistMin = 0;
Field[2].DistMax = L;
Background Field = 2;
Mesh.MeshSizeExtendFromBoundary = 0;
Mesh.MeshSizeFromPoints = 0;
Mesh.MeshSizeFromCurvature = 0;
