# The installed library declares what its public headers need: every header
# from outside the system libraries that an installed header includes belongs
# to a dependency named in quorvane.pc "Requires" and found by the CMake
# package (find_dependency), and both files load in an outside project.
# A program must build wherever the declared packages are installed, not only
# where the others happen to be.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
# The library alone: its folder's install script without the programs below.
execute_process(COMMAND ${CMAKE_COMMAND} -DCMAKE_INSTALL_LOCAL_ONLY=ON "-DCMAKE_INSTALL_PREFIX=${prefix}"
                        -P "${BUILD_DIR}/src/cmake_install.cmake"
  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "installing the library failed:\n${err}")
endif()

# Outside header (the start of its path) = pkg-config module | CMake package.
# <zmq.h> comes with libzmq, which cppzmq's CMake package finds for itself.
set(owners
  "zmq.hpp=cppzmq|cppzmq"
  "zmq.h=libzmq|cppzmq"
  "nlohmann/=nlohmann_json|nlohmann_json"
  "fmt/=fmt|fmt"
  "sodium=libsodium|"
  "msgpack=msgpack-cxx|msgpack-cxx"
  "lua=luajit|")

# A header of the C or C++ system library: no extension (C++), or a file of
# the C library's or the kernel's headers package.
function(is_system_header name out)
  if(NOT name MATCHES "\\.")
    set(${out} TRUE PARENT_SCOPE)
    return()
  endif()
  foreach(dir /usr/include /usr/include/${ARCH_DIR})
    if(EXISTS "${dir}/${name}")
      execute_process(COMMAND dpkg-query -S "${dir}/${name}" OUTPUT_VARIABLE owner ERROR_QUIET)
      if(owner MATCHES "^(libc6-dev|linux-libc-dev)[:,]")
        set(${out} TRUE PARENT_SCOPE)
        return()
      endif()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

set(include_root "${prefix}/include/quorvane")
file(GLOB_RECURSE headers RELATIVE "${include_root}" "${include_root}/*.h" "${include_root}/*.hpp")
if(NOT headers)
  message(FATAL_ERROR "no headers installed under ${include_root}")
endif()
set(needed_pc "")
set(needed_cmake "")
set(outside "")
foreach(header ${headers})
  file(STRINGS "${include_root}/${header}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line ${lines})
    string(REGEX MATCH "[<\"]([^>\"]+)[>\"]" _ "${line}")
    set(name "${CMAKE_MATCH_1}")
    if(line MATCHES "\"")
      # Our own headers must be installed too.
      if(NOT EXISTS "${include_root}/${name}")
        message(FATAL_ERROR "${header} includes \"${name}\", which is not installed")
      endif()
      continue()
    endif()
    set(owner "")
    foreach(entry ${owners})
      string(REGEX REPLACE "=.*" "" start "${entry}")
      string(FIND "${name}" "${start}" at)
      if(at EQUAL 0)
        string(REGEX REPLACE "^[^=]*=" "" owner "${entry}")
        break()
      endif()
    endforeach()
    if(owner STREQUAL "")
      is_system_header("${name}" system)
      if(NOT system)
        message(FATAL_ERROR "${header} includes <${name}>, which belongs to no known dependency")
      endif()
      continue()
    endif()
    list(APPEND outside "<${name}>")
    string(REGEX REPLACE "\\|.*" "" pc "${owner}")
    string(REGEX REPLACE ".*\\|" "" cm "${owner}")
    list(APPEND needed_pc "${pc}")
    if(cm STREQUAL "")
      message(FATAL_ERROR "${header} includes <${name}>, whose library has no CMake package to declare")
    endif()
    list(APPEND needed_cmake "${cm}")
  endforeach()
endforeach()
list(REMOVE_DUPLICATES outside)
list(REMOVE_DUPLICATES needed_pc)
list(REMOVE_DUPLICATES needed_cmake)
message(STATUS "outside headers of the public headers: ${outside}")

file(STRINGS "${prefix}/${LIBDIR}/pkgconfig/quorvane.pc" requires REGEX "^Requires:")
string(REGEX REPLACE "^Requires:" "" requires "${requires}")
string(REGEX REPLACE "[<>=]+[ \t]*[0-9.]+" "" requires "${requires}") # version bounds
string(REGEX REPLACE "[ ,\t]+" ";" requires "${requires}")
file(READ "${prefix}/${LIBDIR}/cmake/quorvane/quorvaneConfig.cmake" config)
string(REGEX MATCHALL "find_dependency\\([A-Za-z0-9_+-]+" found "${config}")
string(REPLACE "find_dependency(" "" found "${found}")
foreach(pc ${needed_pc})
  if(NOT pc IN_LIST requires)
    message(FATAL_ERROR "quorvane.pc does not require '${pc}' (Requires: ${requires})")
  endif()
endforeach()
foreach(cm ${needed_cmake})
  if(NOT cm IN_LIST found)
    message(FATAL_ERROR "quorvaneConfig.cmake does not find_dependency(${cm}) (it finds: ${found})")
  endif()
endforeach()

# Both files load in an outside project.
execute_process(COMMAND ${CMAKE_COMMAND} -E env "PKG_CONFIG_PATH=${prefix}/${LIBDIR}/pkgconfig"
                        pkg-config --print-errors --cflags --libs quorvane
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config cannot resolve quorvane: ${err}")
endif()
file(WRITE "${WORK_DIR}/consumer/CMakeLists.txt" [=[
cmake_minimum_required(VERSION 3.25)
project(consumer CXX)
find_package(quorvane REQUIRED)
get_target_property(links quorvane::utils-stable INTERFACE_LINK_LIBRARIES)
message(STATUS "quorvane links: ${links}")
]=])
execute_process(COMMAND ${CMAKE_COMMAND} -S "${WORK_DIR}/consumer" -B "${WORK_DIR}/consumer/build"
                        "-DCMAKE_PREFIX_PATH=${prefix}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "find_package(quorvane) failed in an outside project:\n${out}${err}")
endif()
