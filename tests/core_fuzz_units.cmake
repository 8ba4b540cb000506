# The core's sources that the clang-built fuzz targets compile with their
# own instrumentation: the framework's services, without the host's I/O.
set(core_fuzz_units)
foreach(s core/fmt.cpp core/settings.cpp core/compat.cpp core/heap.cpp core/snap.cpp core/snap_ops.cpp
        core/registry.cpp core/type.cpp core/watch.cpp core/coroutine.cpp core/co_switch.S core/alloc.cpp
        core/rollback.cpp core/state_codec.cpp core/state_desc.cpp core/state_file.cpp core/state_load.cpp
        core/trace.cpp core/compat_report.cpp core/compat_json.cpp core/coldsort/coldsort.cpp core/learn.cpp
        core/learnfile/learnfile.cpp)
  list(APPEND core_fuzz_units ${PROJECT_SOURCE_DIR}/${s})
endforeach()
