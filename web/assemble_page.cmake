# Assembles the viewer page from its sources into the one file that ships.
#
#   cmake -DTEMPLATE=default.html.in -DPARTS="viewer.css;viewer.js" -DOUTPUT=default.html -P assemble_page.cmake
#
# Each part replaces the line of the template that holds only "@<its file
# name>@" (for example "@viewer.css@"); every other line of the template stays
# as it is, so the lines that carry the page server's placeholders come out
# unchanged. (CMake reads a CR LF line end as LF; the page server ends every
# line with CR LF whichever it finds.) It fails, writing nothing, when an input is missing, a part's
# line is not in the template exactly once, or a part holds "%%%%": the page
# server replaces its placeholders in every line, so one inside the style or
# the script would put the unescaped title there.
cmake_minimum_required(VERSION 3.25)

foreach(argument IN ITEMS TEMPLATE PARTS OUTPUT)
  if(NOT DEFINED ${argument} OR "${${argument}}" STREQUAL "")
    message(FATAL_ERROR "assemble_page.cmake: -D${argument}=... is missing")
  endif()
endforeach()

foreach(input IN LISTS TEMPLATE PARTS)
  if(NOT EXISTS "${input}" OR IS_DIRECTORY "${input}")
    message(FATAL_ERROR "assemble_page.cmake: ${input} is missing")
  endif()
endforeach()

file(READ "${TEMPLATE}" template)
# A line is found with the line ends on both sides, so the first line counts too.
set(template "\n${template}")

# Where each part goes, as "<offset of the line end before its line>:<index of
# the part>", and each part's content; all checked before anything is written.
set(places)
set(index 0)
foreach(part IN LISTS PARTS)
  get_filename_component(name "${part}" NAME)
  set(marker "@${name}@")
  set(marker_${index} "${marker}")
  string(REPLACE "${marker}" "" without "${template}")
  string(LENGTH "${template}" length)
  string(LENGTH "${without}" length_without)
  string(LENGTH "${marker}" marker_length)
  math(EXPR found "(${length} - ${length_without}) / ${marker_length}")
  string(FIND "${template}" "\n${marker}\n" at)
  if(NOT found EQUAL 1)
    message(FATAL_ERROR "assemble_page.cmake: ${TEMPLATE} must hold \"${marker}\" once; it holds it ${found} times")
  elseif(at EQUAL -1)
    message(FATAL_ERROR "assemble_page.cmake: \"${marker}\" in ${TEMPLATE} must be a line of its own")
  endif()
  list(APPEND places "${at}:${index}")

  file(READ "${part}" content)
  string(FIND "${content}" "%%%%" placeholder)
  if(NOT placeholder EQUAL -1)
    message(FATAL_ERROR
      "assemble_page.cmake: ${part} holds \"%%%%\"; the page server would replace placeholders there")
  endif()
  # The line after the part (a closing tag) starts a line of its own.
  if(NOT content MATCHES "\n$")
    string(APPEND content "\n")
  endif()
  set(content_${index} "${content}")
  math(EXPR index "${index} + 1")
endforeach()

# The template from top to bottom, each part's line replaced by the part. The
# parts' contents are not searched again, so whatever they hold lands as it is.
list(SORT places COMPARE NATURAL)
set(page "")
set(from 0)
foreach(place IN LISTS places)
  string(REPLACE ":" ";" place "${place}")
  list(GET place 0 at)
  list(GET place 1 index)
  math(EXPR keep "${at} + 1 - ${from}")
  string(SUBSTRING "${template}" ${from} ${keep} before)
  string(APPEND page "${before}${content_${index}}")
  string(LENGTH "${marker_${index}}" marker_length)
  math(EXPR from "${at} + ${marker_length} + 2")
endforeach()
string(SUBSTRING "${template}" ${from} -1 rest)
string(APPEND page "${rest}")

string(SUBSTRING "${page}" 1 -1 page)
# Written beside the target and then renamed, so a half-written page is never shipped.
file(WRITE "${OUTPUT}.part" "${page}")
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
