# Makes the example deployment's keys in the build tree, once: the code-signing key pair, the
# list-signing key pair and the secrets of example-secrets. Kept when present, so a rebuilt tool never changes a deployment's
# keys under published files.
#   cmake -DPUBLISH=<publish> -DSECRETS=<example-secrets> -DKEYS=<dir> -P make_keys.cmake
foreach(var PUBLISH SECRETS KEYS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "make_keys.cmake needs -D${var}=...")
  endif()
endforeach()

file(MAKE_DIRECTORY ${KEYS})
file(CHMOD ${KEYS} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
if(NOT EXISTS ${KEYS}/signing.pem OR NOT EXISTS ${KEYS}/signing.pub)
  execute_process(COMMAND ${PUBLISH} keygen --out-private ${KEYS}/signing.pem --out-public ${KEYS}/signing.pub --force
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "publish keygen failed (${status})")
  endif()
endif()
if(NOT EXISTS ${KEYS}/list-signing.pem OR NOT EXISTS ${KEYS}/list-signing.pub)
  execute_process(COMMAND ${PUBLISH} keygen --purpose lists --out-private ${KEYS}/list-signing.pem
                          --out-public ${KEYS}/list-signing.pub --force
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "publish keygen --purpose lists failed (${status})")
  endif()
endif()
execute_process(COMMAND ${SECRETS} --out ${KEYS} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "example-secrets failed (${status})")
endif()
