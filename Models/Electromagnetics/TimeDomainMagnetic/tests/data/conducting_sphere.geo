// A ball of radius R at the centre of a box of half-width L. Cells of size h in the ball growing at the
// rate g outside it up to H. Volumes: 1 ball, 2 air. Boundary: 1 the box.
SetFactory("OpenCASCADE");
If (!Exists(R)) R = 0.01; EndIf
If (!Exists(L)) L = 0.1; EndIf
If (!Exists(h)) h = 0.004; EndIf
If (!Exists(g)) g = 0.5; EndIf
If (!Exists(H)) H = 0.04; EndIf
Box(1) = {-L, -L, -L, 2 * L, 2 * L, 2 * L};
Sphere(2) = {0, 0, 0, R};
BooleanFragments{ Volume{1}; Delete; }{ Volume{2}; Delete; }
e = 1e-6 * L;
ball() = Volume In BoundingBox{-R - e, -R - e, -R - e, R + e, R + e, R + e};
all() = Volume{:};
air() = all();
air() -= ball();
Physical Volume(1) = {ball()};
Physical Volume(2) = {air()};
// Only the outer faces of the box, not the ball's surface.
Physical Surface(1) = CombinedBoundary{ Volume{:}; };
Mesh.CharacteristicLengthFromPoints = 0;
Mesh.CharacteristicLengthExtendFromBoundary = 0;
Field[1] = MathEval;
Field[1].F = Sprintf("Min(%g + %g * Max(Sqrt(x*x + y*y + z*z) - %g, 0), %g)", h, g, R, H);
Background Field = 1;
