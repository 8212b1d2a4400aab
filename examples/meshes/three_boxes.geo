// Three unit cubes in a row along x: volume sets Coil (1), Coil2 (2) and Air (3); boundary sets
// inlet (11, x = 0), outlet (12, x = 3) and walls (13, z = 0).
SetFactory("OpenCASCADE");
Box(1) = {0, 0, 0, 1, 1, 1};
Box(2) = {1, 0, 0, 1, 1, 1};
Box(3) = {2, 0, 0, 1, 1, 1};
Coherence;
Physical Volume("Coil", 1) = {1};
Physical Volume("Coil2", 2) = {2};
Physical Volume("Air", 3) = {3};
Physical Surface("inlet", 11) = Surface In BoundingBox{-0.1, -0.1, -0.1, 0.1, 1.1, 1.1};
Physical Surface("outlet", 12) = Surface In BoundingBox{2.9, -0.1, -0.1, 3.1, 1.1, 1.1};
Physical Surface("walls", 13) = Surface In BoundingBox{-0.1, -0.1, -0.1, 3.1, 1.1, 0.1};
Mesh.CharacteristicLengthMax = 0.5;
