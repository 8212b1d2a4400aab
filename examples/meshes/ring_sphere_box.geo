// A ball of radius R at the centre of a cube of half-width L, inside a coaxial ring of rectangular
// section (radii R1 to R2 about the z axis, height 2W, centred on z = 0): volume sets ball (1), air (2)
// and ring (3); boundary set outer (1, the six faces of the cube). The mesh size is HS on the ball, HC on
// the ring and grows to HL at the faces.
SetFactory("OpenCASCADE");
DefineConstant[ R = 0.01, R1 = 0.025, R2 = 0.03, W = 0.005, L = 0.05, HS = 0.004, HC = 0.006, HL = 0.02 ];
Box(1) = {-L, -L, -L, 2 * L, 2 * L, 2 * L};
Sphere(2) = {0, 0, 0, R};
Cylinder(3) = {0, 0, -W, 0, 0, 2 * W, R2};
Cylinder(4) = {0, 0, -W, 0, 0, 2 * W, R1};
BooleanDifference(5) = { Volume{3}; Delete; }{ Volume{4}; Delete; };
BooleanFragments{ Volume{1}; Delete; }{ Volume{2, 5}; Delete; }
e = 1e-3 * L;
Physical Volume("ball", 1) = Volume In BoundingBox{-R - e, -R - e, -R - e, R + e, R + e, R + e};
Physical Volume("ring", 3) = Volume In BoundingBox{-R2 - e, -R2 - e, -W - e, R2 + e, R2 + e, W + e};
Physical Volume("ring", 3) -= {Physical Volume{1}};
Physical Volume("air", 2) = Volume In BoundingBox{-L - e, -L - e, -L - e, L + e, L + e, L + e};
Physical Volume("air", 2) -= {Physical Volume{1}, Physical Volume{3}};
Physical Surface("outer", 1) = Surface In BoundingBox{-L - e, -L - e, -L - e, L + e, L + e, -L + e};
Physical Surface("outer", 1) += Surface In BoundingBox{-L - e, -L - e, L - e, L + e, L + e, L + e};
Physical Surface("outer", 1) += Surface In BoundingBox{-L - e, -L - e, -L - e, -L + e, L + e, L + e};
Physical Surface("outer", 1) += Surface In BoundingBox{L - e, -L - e, -L - e, L + e, L + e, L + e};
Physical Surface("outer", 1) += Surface In BoundingBox{-L - e, -L - e, -L - e, L + e, -L + e, L + e};
Physical Surface("outer", 1) += Surface In BoundingBox{-L - e, L - e, -L - e, L + e, L + e, L + e};
Field[1] = Distance;
Field[1].SurfacesList = {Boundary{Volume{Physical Volume{1}};}};
Field[2] = Threshold;
Field[2].InField = 1;
Field[2].SizeMin = HS;
Field[2].SizeMax = HL;
Field[2].DistMin = 0;
Field[2].DistMax = L;
Field[3] = Distance;
Field[3].SurfacesList = {Boundary{Volume{Physical Volume{3}};}};
Field[4] = Threshold;
Field[4].InField = 3;
Field[4].SizeMin = HC;
Field[4].SizeMax = HL;
Field[4].DistMin = 0;
Field[4].DistMax = L;
Field[5] = Min;
Field[5].FieldsList = {2, 4};
Background Field = 5;
Mesh.MeshSizeExtendFromBoundary = 0;
Mesh.MeshSizeFromPoints = 0;
Mesh.MeshSizeFromCurvature = 0;
