# Lays out the Windows app folder and packs it as the portable zip:
#   cmake -DENTRIES=a;b -DSOURCES=x;y -DSTAGE=dir -DFOLDER=name -DZIP=out.zip -P make_zip.cmake
# ENTRIES are the paths inside the folder, SOURCES the built files they are,
# pair by pair. STAGE/FOLDER is made afresh, so it holds exactly these files
# (the installer packs it too). The zip lists them in the order given, with
# one fixed time and relative names only, so the same files give the same
# bytes wherever the build folder is.
foreach(variable IN ITEMS ENTRIES SOURCES STAGE FOLDER ZIP)
  if(NOT DEFINED ${variable} OR "${${variable}}" STREQUAL "")
    message(FATAL_ERROR "make_zip.cmake: ${variable} is not given")
  endif()
endforeach()
list(LENGTH ENTRIES entry_count)
list(LENGTH SOURCES source_count)
if(NOT entry_count EQUAL source_count)
  message(FATAL_ERROR "make_zip.cmake: ${entry_count} entries but ${source_count} source files")
endif()

file(REMOVE_RECURSE ${STAGE})
set(members "")
math(EXPR last "${entry_count} - 1")
foreach(index RANGE ${last})
  list(GET ENTRIES ${index} entry)
  list(GET SOURCES ${index} source)
  if(NOT EXISTS ${source})
    message(FATAL_ERROR "make_zip.cmake: ${source} is missing; the download needs it as ${entry}")
  endif()
  get_filename_component(folder "${STAGE}/${FOLDER}/${entry}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  file(COPY_FILE ${source} "${STAGE}/${FOLDER}/${entry}")
  list(APPEND members "${FOLDER}/${entry}")
endforeach()

# Info-ZIP's zip without extra fields (-X: no Unix times, owners or
# rights) and without folder entries (-D), every file dated the same; the
# DOS time is read in UTC. Written beside the target and renamed, so an
# interrupted run leaves no half zip.
find_program(ZIP_PROGRAM zip)
find_program(TOUCH_PROGRAM touch)
if(NOT ZIP_PROGRAM OR NOT TOUCH_PROGRAM)
  message(FATAL_ERROR "make_zip.cmake: zip or touch is missing (install zip, scripts/deps)")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${TOUCH_PROGRAM} -d "2020-01-01 00:00:00" -- ${members}
  WORKING_DIRECTORY ${STAGE} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "make_zip.cmake: dating the files in ${STAGE} failed (${result})")
endif()
set(partial "${ZIP}.partial.zip")
file(REMOVE ${partial})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${ZIP_PROGRAM} -q -X -D ${partial} -- ${members}
  WORKING_DIRECTORY ${STAGE}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE ${partial})
  message(FATAL_ERROR "make_zip.cmake: packing ${ZIP} failed (${result})")
endif()
file(RENAME ${partial} ${ZIP})
