// Two straight bars of square section s × s along x from 0 to len, centred at y = ±d, in a box over the
// same length: the bars' end faces ("in1", "out1", "in2", "out2") are on the box's boundary, the other
// box faces are "outer".
SetFactory("OpenCASCADE");
DefineConstant[ len = 0.1, s = 0.01, d = 0.015, w = 0.03, h = 0.025 ];
Box(1) = {0, -d - s / 2, -s / 2, len, s, s};
Box(2) = {0, d - s / 2, -s / 2, len, s, s};
Box(3) = {0, -w, -w, len, 2 * w, 2 * w};
BooleanFragments{ Volume{3}; Delete; }{ Volume{1, 2}; Delete; }
e = 1e-6;
b1() = Volume In BoundingBox{-e, -d - s / 2 - e, -s / 2 - e, len + e, -d + s / 2 + e, s / 2 + e};
b2() = Volume In BoundingBox{-e, d - s / 2 - e, -s / 2 - e, len + e, d + s / 2 + e, s / 2 + e};
all() = Volume{:};
air() = all();
air() -= b1();
air() -= b2();
Physical Volume("bar1", 1) = {b1()};
Physical Volume("air", 2) = {air()};
Physical Volume("bar2", 3) = {b2()};
in1() = Surface In BoundingBox{-e, -d - s / 2 - e, -s / 2 - e, e, -d + s / 2 + e, s / 2 + e};
out1() = Surface In BoundingBox{len - e, -d - s / 2 - e, -s / 2 - e, len + e, -d + s / 2 + e, s / 2 + e};
in2() = Surface In BoundingBox{-e, d - s / 2 - e, -s / 2 - e, e, d + s / 2 + e, s / 2 + e};
out2() = Surface In BoundingBox{len - e, d - s / 2 - e, -s / 2 - e, len + e, d + s / 2 + e, s / 2 + e};
outer() = CombinedBoundary{ Volume{all()}; };
outer() -= in1();
outer() -= out1();
outer() -= in2();
outer() -= out2();
Physical Surface("in1", 1) = {in1()};
Physical Surface("out1", 2) = {out1()};
Physical Surface("outer", 3) = {outer()};
Physical Surface("in2", 4) = {in2()};
Physical Surface("out2", 5) = {out2()};
MeshSize{ PointsOf{ Volume{all()}; } } = h;
