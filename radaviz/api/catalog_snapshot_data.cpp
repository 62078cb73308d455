// The model catalog document built into the program (radaviz/api/data/models_snapshot.json).
#include "radaviz/api/catalog_snapshot.hpp"

#ifndef RDZ_MODEL_SNAPSHOT_PATH
#error "RDZ_MODEL_SNAPSHOT_PATH must name the snapshot file"
#endif

__asm__(".section .rodata\n"
        ".balign 16\n"
        ".globl rdz_model_snapshot_begin\n"
        "rdz_model_snapshot_begin:\n"
        ".incbin \"" RDZ_MODEL_SNAPSHOT_PATH "\"\n"
        ".globl rdz_model_snapshot_end\n"
        "rdz_model_snapshot_end:\n"
        ".previous\n");

extern "C" const char rdz_model_snapshot_begin[];
extern "C" const char rdz_model_snapshot_end[];

namespace radaviz::api {

std::string_view builtin_snapshot_bytes() {
    return {rdz_model_snapshot_begin, static_cast<std::size_t>(rdz_model_snapshot_end - rdz_model_snapshot_begin)};
}

}  // namespace radaviz::api
