#version 450
// Framebuffer pixel positions to clip space; with a power-of-two size every
// step is exact.
layout(location = 0) in vec2 pos;
layout(push_constant) uniform Size { vec2 size; } p;
void main() { gl_Position = vec4(pos / p.size * 2.0 - 1.0, 0.0, 1.0); }
