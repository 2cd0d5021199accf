# Which display libraries an executable links:
#   cmake -DEXPECT=headless|gtk -P check_links.cmake <executable>...
# headless: none of GTK, GDK, WebKit, JavaScriptCore or X11 among the libraries the executable
#           was linked with (its NEEDED entries), and none of the first four among everything
#           it loads. X11 may still be loaded by Cairo, which the icon drawing links and which
#           carries an X11 surface of its own.
# gtk:      each executable links GTK and WebKit, which shows that the check sees them.
cmake_minimum_required(VERSION 3.25)

set(toolkit_pattern "lib(gtk-3|gdk-3|webkit2gtk-[0-9.]+|javascriptcoregtk-[0-9.]+)\\.so")
set(linked_pattern "lib(gtk-3|gdk-3|webkit2gtk-[0-9.]+|javascriptcoregtk-[0-9.]+|X11)\\.so")

if(NOT EXPECT MATCHES "^(headless|gtk)$")
  message(FATAL_ERROR "EXPECT must be headless or gtk, not '${EXPECT}'")
endif()
find_program(READELF readelf REQUIRED)
find_program(LDD ldd REQUIRED)

# The executables are the arguments after the script.
set(binaries)
set(after_script FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(after_script)
    list(APPEND binaries "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "-P")
    math(EXPR script_index "${i} + 1")
  elseif(DEFINED script_index AND i EQUAL script_index)
    set(after_script TRUE)
  endif()
endforeach()
if(NOT binaries)
  message(FATAL_ERROR "no executable to check")
endif()

# `out` gets the library names in `text` that match `pattern`, one each.
function(matching_libraries text pattern out)
  string(REGEX MATCHALL "${pattern}[.0-9]*" found "${text}")
  list(REMOVE_DUPLICATES found)
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

set(faults)
foreach(bin IN LISTS binaries)
  if(NOT EXISTS "${bin}")
    list(APPEND faults "${bin}: not built")
    continue()
  endif()
  execute_process(COMMAND ${READELF} --dynamic "${bin}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT dynamic MATCHES "\\(NEEDED\\)")
    list(APPEND faults "${bin}: readelf found no linked libraries")
    continue()
  endif()
  string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${dynamic}")
  list(JOIN needed "\n" needed)
  execute_process(COMMAND ${LDD} "${bin}" OUTPUT_VARIABLE loaded RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    list(APPEND faults "${bin}: ldd failed")
    continue()
  endif()

  matching_libraries("${needed}" "${linked_pattern}" linked)
  matching_libraries("${loaded}" "${toolkit_pattern}" toolkit)
  list(JOIN linked ", " linked_text)
  list(JOIN toolkit ", " toolkit_text)
  if(EXPECT STREQUAL "headless")
    if(linked)
      list(APPEND faults "${bin} links ${linked_text}")
    endif()
    if(toolkit)
      list(APPEND faults "${bin} loads ${toolkit_text}")
    endif()
  elseif(NOT linked_text MATCHES "libgtk-3" OR NOT linked_text MATCHES "libwebkit2gtk")
    list(APPEND faults "${bin} does not link GTK and WebKit (linked: ${linked_text})")
  endif()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "link check (${EXPECT}) failed:\n  ${text}")
endif()
list(LENGTH binaries count)
message(STATUS "link check (${EXPECT}): ${count} executable(s) as expected")
