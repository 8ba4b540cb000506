// The draw pipelines' vertex stage until the draw shaders land: every vertex
// at the origin, so a batch recorded through it covers nothing.
#version 460
void main() { gl_Position = vec4(0.0, 0.0, 0.0, 1.0); }
