// A slice along z of a two-winding transformer: a primary wire (radius a) on the axis and a secondary wire
// (radius a2, centred at x = xs) inside a closed ring core r1 < r < r2, over a length len. The wires' end
// faces are their terminals ("in"/"out" of the primary, "in2"/"out2" of the secondary, at z = 0 and
// z = len); "air" is the rest of the inside; "skin" is every outer face other than the terminals (the
// cylinder r = r2 and the slice's end faces). Mesh size hw at the wires and hc elsewhere.
SetFactory("OpenCASCADE");
DefineConstant[ a = 0.001, a2 = 0.001, xs = 0.005, r1 = 0.01, r2 = 0.014, len = 0.0005, hw = 0.0006,
                hc = 0.0008 ];
Cylinder(1) = {0, 0, 0, 0, 0, len, a};
Cylinder(2) = {xs, 0, 0, 0, 0, len, a2};
Cylinder(3) = {0, 0, 0, 0, 0, len, r1};
Cylinder(4) = {0, 0, 0, 0, 0, len, r2};
BooleanFragments{ Volume{4}; Delete; }{ Volume{1, 2, 3}; Delete; }
eps = 1e-6;
all() = Volume{:};
primary() = Volume In BoundingBox{-a - eps, -a - eps, -eps, a + eps, a + eps, len + eps};
secondary() = Volume In BoundingBox{xs - a2 - eps, -a2 - eps, -eps, xs + a2 + eps, a2 + eps, len + eps};
inside() = Volume In BoundingBox{-r1 - eps, -r1 - eps, -eps, r1 + eps, r1 + eps, len + eps};
air() = inside();
air() -= primary();
air() -= secondary();
core() = all();
core() -= inside();
Physical Volume("primary", 1) = {primary()};
Physical Volume("secondary", 2) = {secondary()};
Physical Volume("air", 3) = {air()};
Physical Volume("core", 4) = {core()};
in1() = Surface In BoundingBox{-a - eps, -a - eps, -eps, a + eps, a + eps, eps};
out1() = Surface In BoundingBox{-a - eps, -a - eps, len - eps, a + eps, a + eps, len + eps};
in2() = Surface In BoundingBox{xs - a2 - eps, -a2 - eps, -eps, xs + a2 + eps, a2 + eps, eps};
out2() = Surface In BoundingBox{xs - a2 - eps, -a2 - eps, len - eps, xs + a2 + eps, a2 + eps, len + eps};
skin() = CombinedBoundary{ Volume{all()}; };
skin() -= in1();
skin() -= out1();
skin() -= in2();
skin() -= out2();
Physical Surface("in", 1) = {in1()};
Physical Surface("out", 2) = {out1()};
Physical Surface("in2", 3) = {in2()};
Physical Surface("out2", 4) = {out2()};
Physical Surface("skin", 5) = {skin()};
MeshSize{ PointsOf{ Volume{all()}; } } = hc;
MeshSize{ PointsOf{ Volume{primary(), secondary()}; } } = hw;
