// What the display read-out and the tests reach of the band workers beyond
// the package's public procedures.
#pragma once

#include <pthread.h>

#include "ps2/gs/draw_internal.h"

namespace ps2::gs {

// Hands the display conversion of a rectangle to the bands and waits until
// each has converted its share of rows.
void band_display(const Display_Rect& r);
// How a band's thread is created; a test may stand in a creator that fails.
using Band_Thread_Create = int (*)(pthread_t* thread, const pthread_attr_t* attr, void* (*body)(void*), void* arg);
extern Band_Thread_Create band_thread_create;

}  // namespace ps2::gs
