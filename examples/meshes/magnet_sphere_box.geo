// A sphere of radius R inside a concentric spherical shell of outer radius RS, at the centre of a cube of
// half-width L: volume sets magnet (1), shell (3, the air that turns with the magnet) and air (2);
// boundary set outer (1, the six faces of the cube). The mesh size grows from HS on the shell's outer
// surface to HL at the faces. Mesh it with "-order 2" for curved elements.
SetFactory("OpenCASCADE");
DefineConstant[ R = 0.05, RS = 0.08, L = 0.5, HS = 0.0125, HL = 0.15 ];
Box(1) = {-L, -L, -L, 2 * L, 2 * L, 2 * L};
Sphere(2) = {0, 0, 0, R};
Sphere(3) = {0, 0, 0, RS};
BooleanFragments{ Volume{1}; Delete; }{ Volume{2, 3}; Delete; }
e = 1e-6 * L;
Physical Volume("magnet", 1) = Volume In BoundingBox{-R - e, -R - e, -R - e, R + e, R + e, R + e};
Physical Volume("shell", 3) = Volume In BoundingBox{-RS - e, -RS - e, -RS - e, RS + e, RS + e, RS + e};
Physical Volume("shell", 3) -= {Physical Volume{1}};
Physical Volume("air", 2) = Volume In BoundingBox{-L - e, -L - e, -L - e, L + e, L + e, L + e};
Physical Volume("air", 2) -= {Physical Volume{1}, Physical Volume{3}};
Physical Surface("outer", 1) = Surface In BoundingBox{-L - e, -L - e, -L - e, L + e, L + e, -L + e};
Physical Surface("outer", 1) += Surface In BoundingBox{-L - e, -L - e, L - e, L + e, L + e, L + e};
Physical Surface("outer", 1) += Surface In BoundingBox{-L - e, -L - e, -L - e, -L + e, L + e, L + e};
Physical Surface("outer", 1) += Surface In BoundingBox{L - e, -L - e, -L - e, L + e, L + e, L + e};
Physical Surface("outer", 1) += Surface In BoundingBox{-L - e, -L - e, -L - e, L + e, -L + e, L + e};
Physical Surface("outer", 1) += Surface In BoundingBox{-L - e, L - e, -L - e, L + e, L + e, L + e};
Field[1] = Distance;
Field[1].SurfacesList = {Boundary{Volume{Physical Volume{3}};}};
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
