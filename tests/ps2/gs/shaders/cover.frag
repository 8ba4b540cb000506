#version 450
// Each covering triangle adds 1 to the red channel.
layout(location = 0) out vec4 colour;
void main() { colour = vec4(1.0 / 255.0, 0.0, 0.0, 0.0); }
