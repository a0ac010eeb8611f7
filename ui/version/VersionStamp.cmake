# The version number is the build's time stamp (UTC):
#   major    = year
#   minor    = month * 100 + day
#   revision = hour * 100 + minute
# The time stamped is, the first that applies:
#   1. SOURCE_DATE_EPOCH, so that a build can be reproduced with the same number;
#   2. the last commit's time, when the sources are a git checkout;
#   3. the time of the first configure of the build folder, kept in the cache
#      (BV5_BUILD_EPOCH; set it to stamp another time).
# The number thus changes only with the sources, and a rebuild with nothing
# changed compiles nothing. Run with -P, the script prints the number it computes.
if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(_bv5_epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
  set(_bv5_epoch "")
  find_program(BV5_GIT_EXECUTABLE git)
  if(BV5_GIT_EXECUTABLE)
    execute_process(
      COMMAND ${BV5_GIT_EXECUTABLE} -C ${CMAKE_CURRENT_LIST_DIR} log -1 --format=%ct
      OUTPUT_VARIABLE _bv5_epoch
      OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET
      RESULT_VARIABLE _bv5_git_result)
    if(NOT _bv5_git_result EQUAL 0 OR NOT _bv5_epoch MATCHES "^[0-9]+$")
      set(_bv5_epoch "")
    endif()
  endif()
  if(_bv5_epoch STREQUAL "")
    string(TIMESTAMP _bv5_now "%s" UTC)
    if(CMAKE_SCRIPT_MODE_FILE)
      set(_bv5_epoch "${_bv5_now}")
    else()
      set(BV5_BUILD_EPOCH "${_bv5_now}" CACHE STRING
        "Build time stamp (seconds since 1970) used when neither SOURCE_DATE_EPOCH nor git gives one")
      set(_bv5_epoch "${BV5_BUILD_EPOCH}")
    endif()
  endif()
endif()

# string(TIMESTAMP) reads SOURCE_DATE_EPOCH: give it the chosen time.
set(_bv5_saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} "${_bv5_epoch}")
string(TIMESTAMP _bv5_year "%Y" UTC)
string(TIMESTAMP _bv5_month "%m" UTC)
string(TIMESTAMP _bv5_day "%d" UTC)
string(TIMESTAMP _bv5_hour "%H" UTC)
string(TIMESTAMP _bv5_minute "%M" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${_bv5_saved_epoch}")
math(EXPR BV5_VERSION_MAJOR "${_bv5_year}")
math(EXPR BV5_VERSION_MINOR "${_bv5_month} * 100 + ${_bv5_day}")
math(EXPR BV5_VERSION_REVISION "${_bv5_hour} * 100 + ${_bv5_minute}")
set(BV5_VERSION_NUMBER
  "${BV5_VERSION_MAJOR}.${BV5_VERSION_MINOR}.0.${BV5_VERSION_REVISION}")

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  message("${BV5_VERSION_NUMBER}")
endif()
