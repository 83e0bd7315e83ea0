cmake_minimum_required(VERSION 3.25)
# The package as pip installs it from a checkout with Debian's tools alone:
# into a fresh venv that sees the system's packages (pybind11, and mypy
# where it is), pip install --no-build-isolation --no-index; then the typed
# example checked by mypy and run, the version the project's, and pip
# uninstall leaving nothing to import.
foreach(var SOURCE_DIR WORK_DIR PYTHON VERSION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_pip_install: ${var} is not set")
  endif()
endforeach()
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err
                  WORKING_DIRECTORY "${WORK_DIR}")
  if(NOT status STREQUAL "0")
    message(FATAL_ERROR "${what} failed (${status}):\n${out}\n${err}")
  endif()
  set(said "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(venv "${WORK_DIR}/venv")
run("the venv" ${PYTHON} -m venv --system-site-packages "${venv}")
run("pip install" "${venv}/bin/python" -m pip install --no-build-isolation --no-index "${SOURCE_DIR}")
run("the typed example" "${venv}/bin/python" "${SOURCE_DIR}/python/examples/typed_use.py")
if(NOT said STREQUAL "${VERSION}\n")
  message(FATAL_ERROR "the installed package says version '${said}', the project ${VERSION}")
endif()
execute_process(COMMAND "${venv}/bin/python" -c "import mypy" RESULT_VARIABLE no_mypy OUTPUT_QUIET ERROR_QUIET
                WORKING_DIRECTORY "${WORK_DIR}")
if(no_mypy EQUAL 0)
  run("mypy" "${venv}/bin/python" -m mypy --strict --no-incremental "${SOURCE_DIR}/python/examples/typed_use.py")
else()
  message(STATUS "mypy is not installed (Debian: mypy): the stubs are not type-checked")
endif()
run("pip uninstall" "${venv}/bin/python" -m pip uninstall -y quorvel)
execute_process(COMMAND "${venv}/bin/python" -c "import quorvel" RESULT_VARIABLE imported OUTPUT_QUIET ERROR_QUIET
                WORKING_DIRECTORY "${WORK_DIR}")
if(imported EQUAL 0)
  message(FATAL_ERROR "quorvel still imports after pip uninstall")
endif()
message(STATUS "pip installed, checked and uninstalled quorvel ${VERSION}")
