// A plate [0, 1]² × [0, 0.2] (volume 1) under a block [0, 1]² × [0.2, 1.2] (volume 2), meshed with size H.
// Boundary sets: the plate's outer faces plate_skin (1), the block's outer faces block_skin (2), and the
// face between them, contact (3), an internal interface. With PLATE_ONLY = 1 only the plate's elements and
// faces are saved: the same plate mesh, with contact (3) on its boundary.
SetFactory("OpenCASCADE");
DefineConstant[ H = 0.25, PLATE_ONLY = 0 ];
Box(1) = {0, 0, 0, 1, 1, 0.2};
Box(2) = {0, 0, 0.2, 1, 1, 1};
Coherence;
Physical Volume("plate", 1) = {1};
If (PLATE_ONLY == 0)
Physical Volume("block", 2) = {2};
EndIf
e = 1e-6;
contact() = Surface In BoundingBox{-e, -e, 0.2 - e, 1 + e, 1 + e, 0.2 + e};
plate() = Abs(Boundary{ Volume{1}; });
plate() -= contact();
block() = Abs(Boundary{ Volume{2}; });
block() -= contact();
Physical Surface("plate_skin", 1) = {plate()};
If (PLATE_ONLY == 0)
Physical Surface("block_skin", 2) = {block()};
EndIf
Physical Surface("contact", 3) = {contact()};
MeshSize{:} = H;
