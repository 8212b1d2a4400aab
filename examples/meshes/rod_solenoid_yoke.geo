// A slice of a long rod inside a long solenoid, closed by a permeable yoke: the rod (radius A, height T,
// centred on z = 0), an air gap up to the solenoid's winding (radii R1 to R2, height T), and a yoke that
// surrounds both: the cylinder of radius RY and height T + 2 TY less the rod, the gap and the winding.
// Volume sets rod (1), gap (2), winding (3), yoke (4); boundary set outer (1). A yoke of high
// permeability takes the winding's return flux and keeps the field in the bore axial up to the end
// faces, as in an infinitely long solenoid. Mesh sizes: H in the rod, HW elsewhere. Mesh it with
// "-order 2" for curved elements.
SetFactory("OpenCASCADE");
DefineConstant[ A = 0.01, R1 = 0.0125, R2 = 0.015, RY = 0.02, T = 0.002, TY = 0.004, H = 0.004, HW = 0.005 ];
Cylinder(1) = {0, 0, -T / 2, 0, 0, T, A};
Cylinder(2) = {0, 0, -T / 2, 0, 0, T, R1};
Cylinder(3) = {0, 0, -T / 2, 0, 0, T, R2};
Cylinder(4) = {0, 0, -T / 2 - TY, 0, 0, T + 2 * TY, RY};
BooleanFragments{ Volume{4}; Delete; }{ Volume{1, 2, 3}; Delete; }
e = 1e-4;
rod() = Volume In BoundingBox{-A - e, -A - e, -T / 2 - e, A + e, A + e, T / 2 + e};
inner() = Volume In BoundingBox{-R1 - e, -R1 - e, -T / 2 - e, R1 + e, R1 + e, T / 2 + e};
bore() = Volume In BoundingBox{-R2 - e, -R2 - e, -T / 2 - e, R2 + e, R2 + e, T / 2 + e};
all() = Volume{:};
Physical Volume("rod", 1) = {rod()};
Physical Volume("gap", 2) = {inner()};
Physical Volume("gap", 2) -= {rod()};
Physical Volume("winding", 3) = {bore()};
Physical Volume("winding", 3) -= {inner()};
Physical Volume("yoke", 4) = {all()};
Physical Volume("yoke", 4) -= {bore()};
Physical Surface("outer", 1) = CombinedBoundary{ Volume{all()}; };
MeshSize{:} = HW;
MeshSize{PointsOf{Volume{rod()};}} = H;
