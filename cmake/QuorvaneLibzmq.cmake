# libzmq: Debian's source package of the installed release, built once with
# the patches in third_party/libzmq/patches (each mends an abort or a kept
# descriptor that a client or a pause can reach) into a folder that every
# build of this tree reuses.
# The library, programs, tests and benches all link it; the install carries it
# beside the library, so one libzmq serves each process.
set(QUORVANE_LIBZMQ_PREFIX "${PROJECT_SOURCE_DIR}/build-libzmq" CACHE PATH
  "Where the patched libzmq is built and kept")
execute_process(
  COMMAND bash ${PROJECT_SOURCE_DIR}/third_party/libzmq/build-libzmq.sh ${QUORVANE_LIBZMQ_PREFIX}
  RESULT_VARIABLE quorvane_libzmq_rc)
if(NOT quorvane_libzmq_rc EQUAL 0)
  message(FATAL_ERROR "building the patched libzmq failed (${quorvane_libzmq_rc})")
endif()
list(PREPEND CMAKE_PREFIX_PATH ${QUORVANE_LIBZMQ_PREFIX})
set(ENV{PKG_CONFIG_PATH} "${QUORVANE_LIBZMQ_PREFIX}/lib/pkgconfig:$ENV{PKG_CONFIG_PATH}")

file(GLOB quorvane_libzmq_files ${QUORVANE_LIBZMQ_PREFIX}/lib/libzmq.so.5*)
install(FILES ${quorvane_libzmq_files} DESTINATION ${CMAKE_INSTALL_LIBDIR})
