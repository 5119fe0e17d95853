# cmake --install: the SDK a game team builds its modules against, find_package(Torva).
#   bin/              publish, dev-server, game-runner
#   lib/              the engine (and its libcurl client), sdk, game and host libraries (and the
#                     Java bridge), the tools' and the runner's libraries the programs load;
#                     lib/cmake/Torva/ the package
#   include/torva/    the headers of engine/, sdk/, game/ and host/ ("engine/core/Engine.h")
#   share/            the runner's first scene
# The programs find the libraries beside them ($ORIGIN/../lib), as in the build tree.
include(CMakePackageConfigHelpers)

set(torva_sdk_libraries engine engine_http_curl sdk game host)
set(TORVA_EXPORTS_JNI OFF)
if(TARGET engine_jni)
  list(APPEND torva_sdk_libraries engine_jni)
  set(TORVA_EXPORTS_JNI ON)
endif()
install(TARGETS ${torva_sdk_libraries} publish dev-server game-runner EXPORT TorvaTargets
        LIBRARY DESTINATION lib RUNTIME DESTINATION bin)
install(TARGETS tools game_runner LIBRARY DESTINATION lib)
foreach(folder engine sdk game host)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${folder}/ DESTINATION include/torva/${folder}
          FILES_MATCHING PATTERN "*.h")
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/app/scenes/first_scene.json DESTINATION share)

install(EXPORT TorvaTargets NAMESPACE Torva:: DESTINATION lib/cmake/Torva)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/TorvaConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/TorvaConfig.cmake INSTALL_DESTINATION lib/cmake/Torva)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TorvaConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TorvaConfig.cmake ${PROJECT_BINARY_DIR}/TorvaConfigVersion.cmake
        DESTINATION lib/cmake/Torva)
