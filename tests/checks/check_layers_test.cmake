# The layering check's own test (ctest "checks.layers_refuses_a_wrong_include"): the check runs
# over small planted trees. A tree whose includes keep to the layers passes; the same tree with
# one include from a higher layer fails, names the file and counts that include alone.
#   cmake -DCHECK=<cmake/CheckLayers.cmake> -DWORK=<scratch folder> -P check_layers_test.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT CHECK OR NOT WORK)
  message(FATAL_ERROR "check_layers_test.cmake: pass -DCHECK=<CheckLayers.cmake> -DWORK=<scratch folder>")
endif()

# Every layer including from itself and every layer it may use, in both include spellings.
set(clean_files
    "engine/core/Clock.h|#include <vector>\n#include \"engine/core/Time.h\"\n"
    "engine/core/Clock.cpp|#include \"engine/core/Clock.h\"\n"
    "sdk/Bridge.h|#include \"engine/core/Clock.h\"\n#include \"sdk/Channel.h\"\n"
    "game/launch/Start.cpp|#include \"game/launch/Start.h\"\n#include <sdk/Bridge.h>\n#include \"engine/core/Clock.h\"\n"
    "host/java/Host.cpp|#include \"engine/core/Clock.h\"\n#include \"host/java/Host.h\"\n"
    "tools/publish/Main.cpp|#include \"game/launch/Start.h\"\n#include \"host/java/Host.h\"\n#include \"tools/publish/Io.h\"\n"
    "app/Runner.cpp|#include \"game/launch/Start.h\"\n#include \"sdk/Bridge.h\"\n#include \"host/java/Host.h\"\n")

# One wrong include each: the file that holds it, and its line.
set(wrong_includes
    "engine/core/Scheduler.h|#include \"game/launch/Launcher.h\""
    "engine/core/Loop.inl|  #  include <sdk/SdkMgr.h>"
    "sdk/Channel.cpp|#include \"game/net/NetUrl.h\""
    "host/java/Bridge.cpp|#include \"sdk/SdkMgr.h\""
    "game/util/Paths.hpp|#include \"tools/publish/Io.h\""
    "game/launch/Runner.cpp|#include \"app/Runner.h\"")

function(plant tree entries)
  file(REMOVE_RECURSE ${tree})
  foreach(entry IN LISTS entries)
    string(FIND "${entry}" "|" bar)
    string(SUBSTRING "${entry}" 0 ${bar} path)
    math(EXPR start "${bar} + 1")
    string(SUBSTRING "${entry}" ${start} -1 text)
    file(WRITE ${tree}/${path} "${text}")
  endforeach()
endfunction()

function(run_check tree out_result out_text)
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${tree} -P ${CHECK}
                  RESULT_VARIABLE result OUTPUT_VARIABLE text ERROR_VARIABLE text)
  set(${out_result} ${result} PARENT_SCOPE)
  set(${out_text} "${text}" PARENT_SCOPE)
endfunction()

set(failures 0)

plant(${WORK}/clean "${clean_files}")
run_check(${WORK}/clean result text)
if(NOT result EQUAL 0)
  message(SEND_ERROR "a tree that keeps to the layers failed the check:\n${text}")
  math(EXPR failures "${failures} + 1")
endif()

set(index 0)
foreach(wrong IN LISTS wrong_includes)
  math(EXPR index "${index} + 1")
  string(FIND "${wrong}" "|" bar)
  string(SUBSTRING "${wrong}" 0 ${bar} path)
  math(EXPR start "${bar} + 1")
  string(SUBSTRING "${wrong}" ${start} -1 line)
  set(tree ${WORK}/wrong${index})
  plant(${tree} "${clean_files};${path}|${line}\n")
  run_check(${tree} result text)
  string(FIND "${text}" "${path}:" named)
  string(FIND "${text}" " 1 include(s) from a higher layer" counted)
  if(result EQUAL 0)
    message(SEND_ERROR "${path}: '${line}' passed the check")
    math(EXPR failures "${failures} + 1")
  elseif(named EQUAL -1 OR counted EQUAL -1)
    message(SEND_ERROR "${path}: '${line}' failed the check without naming that file alone:\n${text}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK})
if(failures GREATER 0)
  message(FATAL_ERROR "the layering check misjudged ${failures} planted tree(s)")
endif()
list(LENGTH wrong_includes count)
message(STATUS "layering check: the clean tree passes, each of ${count} wrong includes fails and is named")
