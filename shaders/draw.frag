// The draw pipelines' fragment stage until the draw shaders land: it writes
// nothing. Constant 0 says texture packs are on, 1 selects the variant.
#version 460
layout(constant_id = 0) const bool TEX_PACKS = false;
layout(constant_id = 1) const bool VARIANT = false;
void main() {}
