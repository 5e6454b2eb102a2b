# A plain configure embeds Debian's interpreter even when another python3
# comes first on PATH, and a configure whose interpreter does not belong to
# the Python home the build writes fails with a message that says what to do.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

# A python3 of another installation first on PATH: a venv stands in for it.
execute_process(COMMAND /usr/bin/python3.11 -m venv --without-pip "${WORK_DIR}/other-python"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot make the stand-in interpreter")
endif()

function(configure build_dir out_rc out_text)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "PATH=${WORK_DIR}/other-python/bin:$ENV{PATH}"
            ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}/${build_dir}" -G "${GENERATOR}"
            -DQUORVANE_BUILD_TESTS=OFF -DQUORVANE_BUILD_BENCH=OFF ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${out_rc} ${rc} PARENT_SCOPE)
  set(${out_text} "${out}${err}" PARENT_SCOPE)
endfunction()

configure(plain rc text)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "a plain configure failed:\n${text}")
endif()
file(STRINGS "${WORK_DIR}/plain/CMakeCache.txt" chosen REGEX "^Python_EXECUTABLE:")
if(NOT chosen STREQUAL "Python_EXECUTABLE:FILEPATH=/usr/bin/python3.11")
  message(FATAL_ERROR "a plain configure chose '${chosen}', not /usr/bin/python3.11")
endif()

configure(other-home rc text -DQUORVANE_PYTHON_HOME_DEFAULT=${WORK_DIR}/no-such-home)
if(rc EQUAL 0)
  message(FATAL_ERROR "a configure whose interpreter does not belong to the written home succeeded")
endif()
string(FIND "${text}" "-DPython_EXECUTABLE=/usr/bin/python3.11" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the failed configure does not say what to do:\n${text}")
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
