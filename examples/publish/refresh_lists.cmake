# Signs the sample's server lists anew when their signed metadata is missing or runs out within
# two days, so that a build tree older than the metadata's validity (7 days) still serves lists
# a client takes. The lists (and the server's patch index) are written again from the same
# bundles, byte for byte the same; only the metadata's times change. Run by every build and by scripts/demo.sh.
#   cmake -DPUBLISH=<publish> -DEXAMPLES=<build>/examples [-DEXPIRY=7d] -P refresh_lists.cmake
foreach(var PUBLISH EXAMPLES)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "refresh_lists.cmake needs -D${var}=...")
  endif()
endforeach()
if(NOT DEFINED EXPIRY)
  set(EXPIRY 7d)
endif()
set(margin 172800)
string(TIMESTAMP now "%s" UTC)

# refresh(<folder> <list name> <bundles> [more options of publish lists, as the build gave them])
function(refresh folder name bundles)
  set(list ${EXAMPLES}/${folder}/${name})
  if(NOT EXISTS ${list})
    return()  # not published yet: the build's own command writes it
  endif()
  set(expires 0)
  if(EXISTS ${list}.sig)
    file(STRINGS ${list}.sig lines REGEX "^expires [0-9]+$" LIMIT_COUNT 1)
    if(lines)
      string(REGEX REPLACE "^expires " "" expires "${lines}")
    endif()
  endif()
  math(EXPR left "${expires} - ${now}")
  if(left GREATER ${margin})
    return()
  endif()
  file(STRINGS ${list} versions REGEX "^version,")
  list(GET versions -1 version)
  string(REGEX REPLACE "^version,|\r$" "" version "${version}")
  message(STATUS "Signing ${folder}/${name} (version ${version}) anew: its metadata runs out in ${left} s")
  execute_process(COMMAND ${PUBLISH} lists --resources ${EXAMPLES}/bundles/${bundles} --version ${version}
                          --server-out ${EXAMPLES}/${folder} --server-list-name ${name} --lists-only
                          --list-key ${EXAMPLES}/keys/list-signing.pem --expires-in ${EXPIRY} ${ARGN}
                  RESULT_VARIABLE status OUTPUT_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "publish lists failed for ${folder}/${name} (${status})")
  endif()
endfunction()

refresh(server Version.txt server --previous ${EXAMPLES}/packaged)
refresh(server_async Version_async.txt on_demand)
