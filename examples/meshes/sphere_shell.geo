// A ball of radius R about the origin with a sphere of radius A inside it: volume sets air (1, between
// the spheres) and inside (2, the inner ball), boundary sets sphere (1, r = A, between the two volumes)
// and outer (2, r = R). The mesh size grows from HS on the inner sphere to HL at the outer one. Mesh it
// with "-order 2" for curved elements.
SetFactory("OpenCASCADE");
DefineConstant[ A = 0.07, R = 0.45, HS = 0.02, HL = 0.05 ];
Sphere(1) = {0, 0, 0, R};
Sphere(2) = {0, 0, 0, A};
BooleanFragments{ Volume{1}; Delete; }{ Volume{2}; Delete; }
e = 1e-3 * A;
Physical Volume("inside", 2) = Volume In BoundingBox{-A - e, -A - e, -A - e, A + e, A + e, A + e};
Physical Volume("air", 1) = Volume{:};
Physical Volume("air", 1) -= {Physical Volume{2}};
Physical Surface("sphere", 1) = Surface In BoundingBox{-A - e, -A - e, -A - e, A + e, A + e, A + e};
Physical Surface("outer", 2) = Surface{:};
Physical Surface("outer", 2) -= {Physical Surface{1}};
Field[1] = Distance;
Field[1].SurfacesList = {Physical Surface{1}};
Field[2] = Threshold;
Field[2].InField = 1;
Field[2].SizeMin = HS;
Field[2].SizeMax = HL;
Field[2].DistMin = 0;
Field[2].DistMax = R - A;
Background Field = 2;
Mesh.MeshSizeExtendFromBoundary = 0;
Mesh.MeshSizeFromPoints = 0;
Mesh.MeshSizeFromCurvature = 0;
