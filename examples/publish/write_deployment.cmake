# Writes the example deployment files from the templates and the keys of the build tree:
#   settings.template.json              the deployment settings, version checks on
#   settings-no-version.template.json   the same with is_version false
#   host-profiles/*.json                the host profiles, with the host's secrets
# The settings keep "__GAME_SERVER__" for whoever starts the game server to fill in.
#   cmake -DTEMPLATES=<examples/deploy> -DKEYS=<dir> -DPACKAGED=<dir> -DOUT=<dir> -P write_deployment.cmake
foreach(var TEMPLATES KEYS PACKAGED OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "write_deployment.cmake needs -D${var}=...")
  endif()
endforeach()

function(read_first_line file var)
  file(STRINGS ${file} lines LIMIT_COUNT 1)
  if(NOT lines)
    message(FATAL_ERROR "${file} is empty")
  endif()
  list(GET lines 0 line)
  set(${var} "${line}" PARENT_SCOPE)
endfunction()

read_first_line(${KEYS}/bundle.key BUNDLE_KEY)
read_first_line(${KEYS}/request.salt REQUEST_SALT)
read_first_line(${KEYS}/signing.pub SIGNING_PUBLIC_KEY)
read_first_line(${KEYS}/list-signing.pub LIST_SIGNING_PUBLIC_KEY)
read_first_line(${KEYS}/host-cipher.key HOST_CIPHER_KEY)
read_first_line(${KEYS}/host-ngister.secret HOST_NGISTER_SECRET)
set(PACKAGED_DIR ${PACKAGED})

# Files holding secrets are readable by their owner only.
function(write_private template output)
  configure_file(${template} ${output} @ONLY)
  file(CHMOD ${output} PERMISSIONS OWNER_READ OWNER_WRITE)
endfunction()

file(MAKE_DIRECTORY ${OUT}/host-profiles)
set(IS_VERSION true)
write_private(${TEMPLATES}/settings.json.in ${OUT}/settings.template.json)
set(IS_VERSION false)
write_private(${TEMPLATES}/settings.json.in ${OUT}/settings-no-version.template.json)

file(GLOB profiles ${TEMPLATES}/host-profiles/*.json.in)
foreach(profile IN LISTS profiles)
  get_filename_component(name ${profile} NAME)
  string(REGEX REPLACE "\\.in$" "" name ${name})
  write_private(${profile} ${OUT}/host-profiles/${name})
endforeach()
