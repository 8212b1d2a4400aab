// One octant (x, y, z >= 0) of a ball of radius R at the centre of a box of half-width L.
// Volumes: 1 ball, 2 air. Boundaries: 1 plane x = 0, 2 plane y = 0, 3 plane z = 0, 4 outer faces.
SetFactory("OpenCASCADE");
If (!Exists(R)) R = 1; EndIf
If (!Exists(L)) L = 10; EndIf
If (!Exists(h)) h = 0.35; EndIf
If (!Exists(H)) H = 3.0; EndIf
Box(1) = {0, 0, 0, L, L, L};
Sphere(2) = {0, 0, 0, R, 0, Pi/2, Pi/2};
BooleanFragments{ Volume{1}; Delete; }{ Volume{2}; Delete; }
e = 1e-6;
ball() = Volume In BoundingBox{-e, -e, -e, R + e, R + e, R + e};
all() = Volume{:};
air() = all();
air() -= ball();
Physical Volume(1) = {ball()};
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
Field[1].F = Sprintf("Min(%g + 0.3 * Max(Sqrt(x*x + y*y + z*z) - %g, 0), %g)", h, R, H);
Background Field = 1;
