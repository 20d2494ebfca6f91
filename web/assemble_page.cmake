# Assembles the viewer page from its sources into the one file that ships.
#
#   cmake -DTEMPLATE=default.html.in -DPARTS="viewer.css;viewer.js" -DOUTPUT=default.html -P assemble_page.cmake
#
# Each part replaces the line of the template that holds only "@<its file
# name>@" (for example "@viewer.css@"); every other byte of the template stays
# as it is, so the lines that carry the page server's placeholders come out
# unchanged. It fails, writing nothing, when an input is missing, a part's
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

file(READ "${TEMPLATE}" page)
# A line is found with the line ends on both sides, so the first line counts too.
set(page "\n${page}")

foreach(part IN LISTS PARTS)
  get_filename_component(name "${part}" NAME)
  set(marker "@${name}@")
  string(REPLACE "${marker}" "" without "${page}")
  string(LENGTH "${page}" length)
  string(LENGTH "${without}" length_without)
  string(LENGTH "${marker}" marker_length)
  math(EXPR found "(${length} - ${length_without}) / ${marker_length}")
  string(FIND "${page}" "\n${marker}\n" own_line)
  if(NOT found EQUAL 1)
    message(FATAL_ERROR "assemble_page.cmake: ${TEMPLATE} must hold \"${marker}\" once; it holds it ${found} times")
  elseif(own_line EQUAL -1)
    message(FATAL_ERROR "assemble_page.cmake: \"${marker}\" in ${TEMPLATE} must be a line of its own")
  endif()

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
  string(REPLACE "\n${marker}\n" "\n${content}" page "${page}")
endforeach()

string(SUBSTRING "${page}" 1 -1 page)
# Written beside the target and then renamed, so a half-written page is never shipped.
file(WRITE "${OUTPUT}.part" "${page}")
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
