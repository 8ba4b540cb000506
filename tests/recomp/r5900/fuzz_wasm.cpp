// Random words through wasm32 emission and the module writer: no invariant
// stop may fire (fuzz_wasm.h).
#include "fuzz_wasm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_wasm::module_of(data, size);
    return 0;
}
