// The unit cube cut at x = 1/2 into two volumes, meshed by N cells per edge of each half (tetrahedra, or
// hexahedra with HEX = 1): volume sets vacuum (1, x < 1/2) and dielectric (2, x > 1/2); boundary sets
// inlet (2, x = 0), outlet (1, x = 1), walls_z (3, z = 0 and 1) and walls_y (4, y = 0 and 1).
SetFactory("OpenCASCADE");
DefineConstant[ N = 2, HEX = 0 ];
Box(1) = {0, 0, 0, 0.5, 1, 1};
Box(2) = {0.5, 0, 0, 0.5, 1, 1};
Coherence;
Transfinite Curve{:} = N + 1;
Transfinite Surface{:};
If (HEX)
  Recombine Surface{:};
EndIf
Transfinite Volume{:};
e = 1e-6;
Physical Volume("vacuum", 1) = {1};
Physical Volume("dielectric", 2) = {2};
Physical Surface("outlet", 1) = Surface In BoundingBox{1 - e, -e, -e, 1 + e, 1 + e, 1 + e};
Physical Surface("inlet", 2) = Surface In BoundingBox{-e, -e, -e, e, 1 + e, 1 + e};
Physical Surface("walls_z", 3) = {Surface In BoundingBox{-e, -e, -e, 1 + e, 1 + e, e},
                                  Surface In BoundingBox{-e, -e, 1 - e, 1 + e, 1 + e, 1 + e}};
Physical Surface("walls_y", 4) = {Surface In BoundingBox{-e, -e, -e, 1 + e, e, 1 + e},
                                  Surface In BoundingBox{-e, 1 - e, -e, 1 + e, 1 + e, 1 + e}};
