# quorvane_check_python_home(<interpreter> <home>): fails the configure when
# the interpreter's installation (sys.base_prefix) is not <home>, the Python
# home the build writes for the embedded interpreter. A relative home is
# taken under the installation prefix at run time and cannot be checked here.
function(quorvane_check_python_home interpreter home)
  if(NOT IS_ABSOLUTE "${home}")
    return()
  endif()
  execute_process(COMMAND "${interpreter}" -c "import sys; print(sys.base_prefix)"
    OUTPUT_VARIABLE found_home OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "quorvane: cannot run the Python interpreter ${interpreter} to read its home")
  endif()
  file(REAL_PATH "${found_home}" found_real)
  file(REAL_PATH "${home}" home_real)
  if(NOT found_real STREQUAL home_real)
    message(FATAL_ERROR
      "quorvane: the Python interpreter ${interpreter} belongs to ${found_home}, but the build writes "
      "python_home \"${home}\" into config/quorvane.json: quorvane-producer would link that interpreter's "
      "libpython and start it with another home's standard library. Configure with "
      "-DPython_EXECUTABLE=/usr/bin/python3.11 (Debian's python3.11-dev), or with "
      "-DQUORVANE_PYTHON_HOME_DEFAULT=${found_home} to embed that interpreter.")
  endif()
endfunction()
