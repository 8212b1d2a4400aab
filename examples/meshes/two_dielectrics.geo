// Two halves of the unit cube split at x = 1/2, tags numbered from 1 as Gmsh numbers them, so that
// boundary and volume numbers coincide: volume sets "dielectric" (x < 1/2) and "vacuum", numbered 2 and
// 1 (Swap = 1 numbers them 1 and 2); boundary sets "left" (1, x = 0), "right" (2, x = 1), "sides" (3)
// and "interface" (4, x = 1/2). H is the largest element size.
SetFactory("OpenCASCADE");
If (!Exists(Swap)) Swap = 0; EndIf
If (!Exists(H)) H = 0.25; EndIf
Box(1) = {0, 0, 0, 0.5, 1, 1};
Box(2) = {0.5, 0, 0, 0.5, 1, 1};
Coherence;
left() = Surface In BoundingBox{-1e-6, -1e-6, -1e-6, 1e-6, 1 + 1e-6, 1 + 1e-6};
right() = Surface In BoundingBox{1 - 1e-6, -1e-6, -1e-6, 1 + 1e-6, 1 + 1e-6, 1 + 1e-6};
mid() = Surface In BoundingBox{0.5 - 1e-6, -1e-6, -1e-6, 0.5 + 1e-6, 1 + 1e-6, 1 + 1e-6};
sides() = Surface{:};
sides() -= left();
sides() -= right();
sides() -= mid();
If (Swap == 0)
  Physical Volume("dielectric", 2) = {1};
  Physical Volume("vacuum", 1) = {2};
Else
  Physical Volume("dielectric", 1) = {1};
  Physical Volume("vacuum", 2) = {2};
EndIf
Physical Surface("left", 1) = {left()};
Physical Surface("right", 2) = {right()};
Physical Surface("sides", 3) = {sides()};
Physical Surface("interface", 4) = {mid()};
Mesh.MeshSizeMax = H;
