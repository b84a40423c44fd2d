# cmake -DPROGRAM=TEST_PROGRAM -DFILTER=GTEST_FILTER -P check_selection.cmake
# Fails unless every pattern of the filter, the excluded ones too, names at
# least one of the program's tests.
string(REPLACE "-" ":" patterns "${FILTER}")
string(REPLACE ":" ";" patterns "${patterns}")
set(failed FALSE)
foreach(pattern IN LISTS patterns)
  execute_process(COMMAND ${PROGRAM} --gtest_list_tests --gtest_filter=${pattern}
                  OUTPUT_VARIABLE listed RESULT_VARIABLE status)
  # Listed tests are the indented lines; a suite line ends in a dot.
  if(NOT status EQUAL 0 OR NOT listed MATCHES "\n  [^ \n]")
    message(SEND_ERROR "${pattern} matches none of the tests of ${PROGRAM}")
    set(failed TRUE)
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "the selection ${FILTER} has patterns that select nothing")
endif()
