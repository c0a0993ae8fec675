# zantho_header_check(<target> LIBRARIES <library>... BASE <dir> HEADERS <file>...)
# An object library, part of every build, that compiles each header on its own: one generated
# source per header includes only it (as "<path below BASE>"), with the usage requirements of
# the LIBRARIES. A header that leans on an include it does not make, or reaches a folder that
# those libraries may not use, fails the build.
function(zantho_header_check target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "BASE" "LIBRARIES;HEADERS")
  set(sources)
  foreach(header ${arg_HEADERS})
    file(RELATIVE_PATH name ${arg_BASE} ${header})
    set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}/${name}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${name}\"\n")
    list(APPEND sources ${source})
  endforeach()
  add_library(${target} OBJECT ${sources})
  target_link_libraries(${target} PRIVATE ${arg_LIBRARIES} zantho_warnings)
endfunction()
