// A permanent magnet under an iron pole piece in an air box closed by an iron yoke plate, with a target
// region in the air gap between the pole face and the yoke. Box [-L, L]² × [0, 2L]; magnet
// [-a, a]² × [0, hm]; pole [-a, a]² × [hm, hm + hp]; target [-t, t]² × [zt, zt + ht]; yoke
// [-L, L]² × [zy, 2L]. Volume sets air (1), magnet (2), pole (3), target (4), yoke (5); boundary sets
// outer (1, the six faces of the box), pole_face (2, the top face of the pole, inside the air) and
// target_faces (3, the faces of the target). Mesh size H (HP near the pole face and the target).
SetFactory("OpenCASCADE");
DefineConstant[ L = 1.0, a = 0.5, hm = 0.4, hp = 0.4, t = 0.3, zt = 1.0, ht = 0.2, zy = 1.4, H = 0.3, HP = 0.12 ];
Box(1) = {-L, -L, 0, 2 * L, 2 * L, 2 * L};
Box(2) = {-a, -a, 0, 2 * a, 2 * a, hm};
Box(3) = {-a, -a, hm, 2 * a, 2 * a, hp};
Box(4) = {-t, -t, zt, 2 * t, 2 * t, ht};
Box(5) = {-L, -L, zy, 2 * L, 2 * L, 2 * L - zy};
BooleanFragments{ Volume{1}; Delete; }{ Volume{2, 3, 4, 5}; Delete; }
e = 1e-6 * L;
Physical Volume("magnet", 2) = Volume In BoundingBox{-a - e, -a - e, -e, a + e, a + e, hm + e};
Physical Volume("pole", 3) = Volume In BoundingBox{-a - e, -a - e, hm - e, a + e, a + e, hm + hp + e};
Physical Volume("target", 4) = Volume In BoundingBox{-t - e, -t - e, zt - e, t + e, t + e, zt + ht + e};
Physical Volume("yoke", 5) = Volume In BoundingBox{-L - e, -L - e, zy - e, L + e, L + e, 2 * L + e};
Physical Volume("air", 1) = Volume In BoundingBox{-L - e, -L - e, -e, L + e, L + e, 2 * L + e};
Physical Volume("air", 1) -= {Physical Volume{2}, Physical Volume{3}, Physical Volume{4}, Physical Volume{5}};
Physical Surface("outer", 1) = Surface In BoundingBox{-L - e, -L - e, -e, L + e, L + e, e};
Physical Surface("outer", 1) += Surface In BoundingBox{-L - e, -L - e, 2 * L - e, L + e, L + e, 2 * L + e};
Physical Surface("outer", 1) += Surface In BoundingBox{-L - e, -L - e, -e, -L + e, L + e, 2 * L + e};
Physical Surface("outer", 1) += Surface In BoundingBox{L - e, -L - e, -e, L + e, L + e, 2 * L + e};
Physical Surface("outer", 1) += Surface In BoundingBox{-L - e, -L - e, -e, L + e, -L + e, 2 * L + e};
Physical Surface("outer", 1) += Surface In BoundingBox{-L - e, L - e, -e, L + e, L + e, 2 * L + e};
Physical Surface("pole_face", 2) = Surface In BoundingBox{-a - e, -a - e, hm + hp - e, a + e, a + e, hm + hp + e};
Physical Surface("target_faces", 3) = Boundary{Volume{Physical Volume{4}};};
Field[1] = Distance;
Field[1].SurfacesList = {Physical Surface{2}, Physical Surface{3}};
Field[2] = Threshold;
Field[2].InField = 1;
Field[2].SizeMin = HP;
Field[2].SizeMax = H;
Field[2].DistMin = 0.05;
Field[2].DistMax = 0.6;
Background Field = 2;
Mesh.MeshSizeExtendFromBoundary = 0;
Mesh.MeshSizeFromPoints = 0;
Mesh.MeshSizeFromCurvature = 0;
