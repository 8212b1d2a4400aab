// One eighth of a pair of coaxial spheres of radius R whose centres lie at z = ±c on the z axis, in a
// box of half-width L: the part x, y, z >= 0, holding one quarter of the upper sphere.
// Volumes: 1 sphere, 2 air. Boundaries: 1 plane x = 0, 2 plane y = 0, 3 midplane z = 0, 4 outer faces.
// Cells are of size h in and near the sphere and grow with the distance from its centre up to H.
SetFactory("OpenCASCADE");
If (!Exists(R)) R = 0.1; EndIf
If (!Exists(c)) c = 0.25; EndIf
If (!Exists(L)) L = 4; EndIf
If (!Exists(h)) h = 0.03; EndIf
If (!Exists(H)) H = 1; EndIf
If (!Exists(g)) g = 0.3; EndIf
Box(1) = {0, 0, 0, L, L, L};
Sphere(2) = {0, 0, c, R, -Pi/2, Pi/2, Pi/2};
BooleanFragments{ Volume{1}; Delete; }{ Volume{2}; Delete; }
e = 1e-6;
sphere() = Volume In BoundingBox{-e, -e, c - R - e, R + e, R + e, c + R + e};
all() = Volume{:};
air() = all();
air() -= sphere();
Physical Volume(1) = {sphere()};
Physical Volume(2) = {air()};
Physical Surface(1) = Surface In BoundingBox{-e, -e, -e, e, L + e, L + e};
Physical Surface(2) = Surface In BoundingBox{-e, -e, -e, L + e, e, L + e};
Physical Surface(3) = Surface In BoundingBox{-e, -e, -e, L + e, L + e, e};
outer() = Surface In BoundingBox{L - e, -e, -e, L + e, L + e, L + e};
outer() += Surface In BoundingBox{-e, L - e, -e, L + e, L + e, L + e};
outer() += Surface In BoundingBox{-e, -e, L - e, L + e, L + e, L + e};
Physical Surface(4) = {outer()};
Mesh.CharacteristicLengthFromPoints = 0;
Mesh.CharacteristicLengthExtendFromBoundary = 0;
Field[1] = MathEval;
Field[1].F = Sprintf("Min(%g + %g * Max(Sqrt(x*x + y*y + (z - %g)*(z - %g)) - %g, 0), %g)", h, g, c, c, R, H);
Background Field = 1;
