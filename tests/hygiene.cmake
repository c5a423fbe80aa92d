# What the tests leave behind in /dev/shm, the temporary folder and the
# accounts of the machine.
#   cmake -DMODE=snapshot -DLIST=<file> -P hygiene.cmake   notes what is there now
#   cmake -DMODE=check -DLIST=<file> -P hygiene.cmake      fails on anything new since
# Only names of the tests' own making count: database names begin with
# "tvt_" (uniqueName, and the accounts of TestAccount) and folders with "tvt-"
# (TempDir, MemoryDir, the fuzz targets), so that another program's objects
# never fail the check. A fuzzing run of the same targets at the same time can
# make it fail.
cmake_minimum_required(VERSION 3.25)
file(GLOB present LIST_DIRECTORIES true /dev/shm/tvt_* /dev/shm/tvt-* /tmp/tvt-*)
file(STRINGS /etc/passwd accounts REGEX "^tvt_")
foreach(line IN LISTS accounts)
  string(REGEX REPLACE ":.*" "" account "${line}")
  list(APPEND present "account ${account}")
endforeach()
if(MODE STREQUAL "snapshot")
  list(JOIN present "\n" text)
  file(WRITE ${LIST} "${text}")
elseif(MODE STREQUAL "check")
  set(before)
  if(EXISTS ${LIST})
    file(STRINGS ${LIST} before)
  endif()
  set(left)
  foreach(path IN LISTS present)
    if(NOT path IN_LIST before)
      list(APPEND left ${path})
    endif()
  endforeach()
  if(left)
    list(LENGTH left n)
    list(SUBLIST left 0 20 shown)
    list(JOIN shown "\n  " text)
    message(FATAL_ERROR "The tests left ${n} shared objects, folders or accounts behind, among them:\n  ${text}")
  endif()
  message(STATUS "Nothing left behind")
else()
  message(FATAL_ERROR "MODE must be snapshot or check")
endif()
