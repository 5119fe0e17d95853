# The layering check (ctest "checks.layers"): a library's files include headers of their own
# layer and of the layers below it, never of a layer above.
#   engine <- sdk <- game       the system's host bridge uses the engine; the system uses both
#   host -> engine              the hosts know the engine only
#   tools, app                  on top: they may use every library below them
# The include roots make the compiler refuse most of these already; this check also covers
# headers no file compiles yet, and names the rule that was broken.
#   cmake -DROOT=<source folder> -P cmake/CheckLayers.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT ROOT)
  message(FATAL_ERROR "CheckLayers.cmake: pass -DROOT=<source folder>")
endif()

set(layers engine sdk game host tools app)
set(allowed_engine engine)
set(allowed_sdk sdk engine)
set(allowed_game game sdk engine)
set(allowed_host host engine)
set(allowed_tools tools game sdk host engine)
set(allowed_app app game sdk host engine)

set(include_pattern "^[ \t]*#[ \t]*include[ \t]*[\"<]([A-Za-z0-9_]+)/")
set(violations 0)
set(scanned 0)
foreach(layer IN LISTS layers)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${ROOT}
       ${ROOT}/${layer}/*.h ${ROOT}/${layer}/*.hpp ${ROOT}/${layer}/*.cpp ${ROOT}/${layer}/*.inl)
  foreach(file IN LISTS files)
    math(EXPR scanned "${scanned} + 1")
    file(STRINGS ${ROOT}/${file} lines REGEX "${include_pattern}")
    foreach(line IN LISTS lines)
      string(REGEX MATCH "${include_pattern}" _ "${line}")
      set(top ${CMAKE_MATCH_1})
      if(top IN_LIST layers AND NOT top IN_LIST allowed_${layer})
        string(STRIP "${line}" line)
        string(REPLACE ";" ", " below "${allowed_${layer}}")
        message(SEND_ERROR "${file}: ${line}: the ${layer} layer includes from ${below} only")
        math(EXPR violations "${violations} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()

if(scanned EQUAL 0)
  message(FATAL_ERROR "CheckLayers.cmake: no source files below ${ROOT}")
endif()
if(violations GREATER 0)
  message(FATAL_ERROR "${violations} include(s) from a higher layer in ${scanned} files")
endif()
message(STATUS "layers: ${scanned} files, every include from its own layer or one below")
