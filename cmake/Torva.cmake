# Shared helpers: warnings per target, and the glob-per-folder library convention.

function(torva_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                         -Wno-missing-field-initializers)
  if(TORVA_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# The include root of a folder of the repository: <build>/include-roots/<folder>/ holds one link,
# <folder> -> the folder itself, so "engine/core/Engine.h" is found through it. A target that
# gets the roots of its own folder and of the libraries it links sees no other folder's headers.
#   torva_include_root(<target> <PUBLIC|PRIVATE> <folder>...)
function(torva_include_root target scope)
  foreach(folder IN LISTS ARGN)
    set(root ${PROJECT_BINARY_DIR}/include-roots/${folder})
    if(NOT IS_SYMLINK ${root}/${folder})
      file(MAKE_DIRECTORY ${root})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
    endif()
    target_include_directories(${target} ${scope} $<BUILD_INTERFACE:${root}>)
  endforeach()
endfunction()

# One shared library per top-level folder, made of every .cpp below it except
# the files that define programs (*_main.cpp), the folders listed in EXCLUDE and the files
# listed in EXCLUDE_FILES (relative to the folder; built elsewhere and linked in).
# A shared library's calls to its own functions go straight to them, not through the loader's
# tables, which a program's start would otherwise fill symbol by symbol (the runner loads six
# of these libraries before its first frame). Data is still shared the usual way.
function(torva_direct_calls name)
  target_compile_options(${name} PRIVATE -fno-semantic-interposition)
  target_link_options(${name} PRIVATE -Wl,-Bsymbolic-functions)
endfunction()

function(torva_folder_library name)
  cmake_parse_arguments(ARG "" "" "EXCLUDE;EXCLUDE_FILES" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_main\\.cpp$")
  foreach(dir IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${dir}/")
  endforeach()
  foreach(file IN LISTS ARG_EXCLUDE_FILES)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  endforeach()
  if(NOT sources)
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${stub} "namespace { [[maybe_unused]] int empty_${name}; }\n")
    set(sources ${stub})
  endif()
  add_library(${name} SHARED ${sources})
  torva_include_root(${name} PUBLIC ${name})
  # Installed, every library's headers are below include/torva/ ("engine/...", "game/...").
  target_include_directories(${name} INTERFACE $<INSTALL_INTERFACE:include/torva>)
  torva_warnings(${name})
  torva_direct_calls(${name})
  torva_pch(${name})
endfunction()

# Every *_main.cpp in a folder becomes a program named after it: dev_server_main.cpp -> dev-server.
function(torva_folder_programs)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  file(GLOB_RECURSE mains CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_main.cpp)
  foreach(main IN LISTS mains)
    get_filename_component(stem ${main} NAME_WE)
    string(REGEX REPLACE "_main$" "" stem ${stem})
    string(REPLACE "_" "-" program ${stem})
    add_executable(${program} ${main})
    target_link_libraries(${program} PRIVATE ${ARG_LINK})
    torva_warnings(${program})
  endforeach()
endfunction()

# Precompiled headers: the standard library pieces and the JSON library nearly every file uses.
# They cut a cold build (what CI does on every run) by a large factor.
option(TORVA_PCH "Use precompiled headers" ON)
set(TORVA_PCH_HEADERS <algorithm> <chrono> <cstdint> <functional> <map> <memory> <optional> <string>
    <string_view> <vector> <nlohmann/json.hpp>)

function(torva_pch target)
  if(TORVA_PCH)
    target_precompile_headers(${target} PRIVATE ${TORVA_PCH_HEADERS})
  endif()
endfunction()

# Test programs share one precompiled header made for test_support.
function(torva_test_pch target)
  # The shared header is only valid with the same code-model flags, so neither side asks for
  # position-independent code explicitly (the compiler's default applies to both).
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  if(TORVA_PCH AND TARGET test_support)
    target_precompile_headers(${target} REUSE_FROM test_support)
  endif()
endfunction()
