# The version number is the build's time stamp (UTC):
#   major    = year
#   minor    = month * 100 + day
#   revision = hour * 100 + minute
# string(TIMESTAMP) takes its time from SOURCE_DATE_EPOCH when that is set, so
# a build can be reproduced with the same number. Run with -P, the script prints
# the number it computes.
string(TIMESTAMP _bv5_year "%Y" UTC)
string(TIMESTAMP _bv5_month "%m" UTC)
string(TIMESTAMP _bv5_day "%d" UTC)
string(TIMESTAMP _bv5_hour "%H" UTC)
string(TIMESTAMP _bv5_minute "%M" UTC)
math(EXPR BV5_VERSION_MAJOR "${_bv5_year}")
math(EXPR BV5_VERSION_MINOR "${_bv5_month} * 100 + ${_bv5_day}")
math(EXPR BV5_VERSION_REVISION "${_bv5_hour} * 100 + ${_bv5_minute}")
set(BV5_VERSION_NUMBER
  "${BV5_VERSION_MAJOR}.${BV5_VERSION_MINOR}.0.${BV5_VERSION_REVISION}")

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  message("${BV5_VERSION_NUMBER}")
endif()
