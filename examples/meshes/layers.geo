// L slabs of width 1/L stacked along x over [X0, X0 + 1] × [0, 1]²: volume sets layer1 … layerL
// (1 … L); boundary sets left (1, x = X0), right (2, x = X0 + 1) and sides (5). With Glue = 0 the
// slabs share no nodes: the faces between slab 1 and slab 2 are two coincident boundaries, side0 (3)
// on slab 1 and side1 (4) on slab 2.
SetFactory("OpenCASCADE");
DefineConstant[ L = 2, H = 0.25, Glue = 1, X0 = 0 ];
For i In {1:L}
  Box(i) = {X0 + (i - 1) / L, 0, 0, 1 / L, 1, 1};
EndFor
If (Glue == 1 && L > 1)
  Coherence;
EndIf
For i In {1:L}
  Physical Volume(Sprintf("layer%g", i), i) = {i};
EndFor
e = 1e-3;
Physical Surface("left", 1) = Surface In BoundingBox{X0 - e, -e, -e, X0 + e, 1 + e, 1 + e};
Physical Surface("right", 2) = Surface In BoundingBox{X0 + 1 - e, -e, -e, X0 + 1 + e, 1 + e, 1 + e};
If (Glue == 0)
  // The two faces of the interface get the same triangles, so that their nodes coincide.
  Periodic Surface{7} = {2} Translate{0, 0, 0};
  Physical Surface("side0", 3) = {2};
  Physical Surface("side1", 4) = {7};
EndIf
s() = Surface In BoundingBox{X0 - e, -e, -e, X0 + 1 + e, e, 1 + e};
s() += Surface In BoundingBox{X0 - e, 1 - e, -e, X0 + 1 + e, 1 + e, 1 + e};
s() += Surface In BoundingBox{X0 - e, -e, -e, X0 + 1 + e, 1 + e, e};
s() += Surface In BoundingBox{X0 - e, -e, 1 - e, X0 + 1 + e, 1 + e, 1 + e};
Physical Surface("sides", 5) = {s()};
MeshSize{:} = H;
