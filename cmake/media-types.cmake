# Writes the table of media types by extension that src/http/media_type.cpp
# compiles in, from a mime.types file (Debian's media-types: /etc/mime.types).
# Run as a script: cmake -DSOURCE=/etc/mime.types -DOUTPUT=FILE -P media-types.cmake
#
# Each row is {"extension", "type"}, the extension in lower case (the lookup
# ignores ASCII case), sorted by extension so that the program can search it.
# An extension listed for two types keeps the later, as Apache's mod_mime and
# Python's mimetypes read the file. Extensions holding a dot ("tar" in
# "gpkg.tar") are left out: the lookup takes the part after a name's last dot.
if(NOT DEFINED SOURCE OR NOT DEFINED OUTPUT)
  message(FATAL_ERROR "media-types.cmake needs -DSOURCE=mime.types and -DOUTPUT=file")
endif()
if(NOT EXISTS "${SOURCE}")
  message(FATAL_ERROR "${SOURCE} not found: install Debian's media-types, or set ZIPCGI_MEDIA_TYPES to a mime.types file")
endif()

file(STRINGS "${SOURCE}" lines)
set(rows)
set(line_number 0)
foreach(line IN LISTS lines)
  math(EXPR line_number "${line_number} + 1")
  string(REGEX REPLACE "#.*" "" line "${line}")
  string(REGEX MATCHALL "[^ \t]+" words "${line}")
  list(LENGTH words count)
  if(count LESS 2)
    continue()
  endif()
  list(POP_FRONT words type)
  if(NOT type MATCHES "^[A-Za-z0-9!#$&^_.+-]+/[A-Za-z0-9!#$&^_.+-]+$")
    message(FATAL_ERROR "${SOURCE}:${line_number}: '${type}' is not a media type")
  endif()
  # Zero-padded, so that sorting puts an extension's rows in file order.
  string(LENGTH "${line_number}" digits)
  math(EXPR padding "6 - ${digits}")
  string(REPEAT "0" ${padding} zeros)
  foreach(extension IN LISTS words)
    if(extension MATCHES "[.\"\\\\]")
      continue()
    endif()
    string(TOLOWER "${extension}" extension)
    list(APPEND rows "${extension}\t${zeros}${line_number}\t${type}")
  endforeach()
endforeach()
list(SORT rows)

set(text "// Generated from ${SOURCE} by cmake/media-types.cmake: do not edit.\n")
# Rows of one extension are adjacent, the file's last one last: a row is
# written once the next one names another extension.
set(pending_extension "")
set(written 0)
foreach(row IN LISTS rows ITEMS "")
  string(REPLACE "\t" ";" fields "${row}")
  set(extension "")
  if(NOT row STREQUAL "")
    list(GET fields 0 extension)
  endif()
  if(NOT pending_extension STREQUAL "" AND NOT extension STREQUAL pending_extension)
    string(APPEND text "{\"${pending_extension}\", \"${pending_type}\"},\n")
    math(EXPR written "${written} + 1")
  endif()
  if(NOT extension STREQUAL "")
    set(pending_extension "${extension}")
    list(GET fields 2 pending_type)
  endif()
endforeach()
if(written EQUAL 0)
  message(FATAL_ERROR "${SOURCE} names no extension")
endif()
file(WRITE "${OUTPUT}.tmp" "${text}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
