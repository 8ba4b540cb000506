// Guest programs run on the kernel model in the interpreter.
#pragma once

#include <string>

// Runs the program until main returns or the vertical blanks are used up;
// returns what it wrote to standard error, without the interpreter's notes.
std::string run_guest(const char* name, int vblanks, bool capture = true);
// Whether main of the last run returned.
bool guest_returned();
