# Windows only. A std::string or char path handed to std::filesystem, a file
# stream or the C library is read in the ANSI code page there, not as the
# UTF-8 every path of this code is: in a folder named "Zoë" or "Анна" it
# names another file. So each shipped program is linked with a map of its
# symbols, and the build fails when one of its own objects defines or uses a
# narrow way in (cmake/check-narrow-paths.sh says which and where).

# The map of `target`'s symbols and who uses them, named NAME.map in the
# current build folder; its path in `out_map`.
function(pelvar_link_map target out_map)
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  target_link_options(${target} PRIVATE "LINKER:-Map=${map},--cref,--no-demangle")
  set(${out_map} ${map} PARENT_SCOPE)
endfunction()

# The check of `target` after every link of it; the build fails with the
# narrow uses it finds.
function(pelvar_check_narrow_paths target)
  pelvar_link_map(${target} map)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.narrow-paths-checked)
  add_custom_command(OUTPUT ${stamp}
    COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/check-narrow-paths.sh ${map} $<TARGET_FILE_NAME:${target}>
            ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${target} ${PROJECT_SOURCE_DIR}/cmake/check-narrow-paths.sh
    COMMENT "Checking ${target} for paths handed to the system as narrow text"
    VERBATIM)
  add_custom_target(${target}_narrow_paths ALL DEPENDS ${stamp})
endfunction()
