# The Claude Code plug-in beside the executable, the install layout and the Debian package.
#
# quorlane finds its plug-in as "claude-plugin" in the directory of the executable, with
# symbolic links resolved. So the executable and the plug-in live together in
# PREFIX/lib/quorlane, and PREFIX/bin/quorlane is a link to it. In the build tree the
# plug-in is copied beside build/src/app/quorlane, so tests and scripts/run use it too.

set(QUORLANE_PLUGIN_SOURCE ${PROJECT_SOURCE_DIR}/claude-plugin)

# The plug-in's manifest carries the project's version; a release that bumps one must bump both.
file(READ ${QUORLANE_PLUGIN_SOURCE}/.claude-plugin/plugin.json plugin_manifest)
string(JSON plugin_version GET "${plugin_manifest}" version)
if(NOT plugin_version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "claude-plugin/.claude-plugin/plugin.json has version ${plugin_version}, "
                      "the project ${PROJECT_VERSION}")
endif()

file(GLOB_RECURSE plugin_files CONFIGURE_DEPENDS ${QUORLANE_PLUGIN_SOURCE}/*)
set(plugin_stamp ${CMAKE_CURRENT_BINARY_DIR}/claude-plugin.stamp)
add_custom_command(
  OUTPUT ${plugin_stamp}
  COMMAND ${CMAKE_COMMAND} -E rm -rf $<TARGET_FILE_DIR:quorlane>/claude-plugin
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${QUORLANE_PLUGIN_SOURCE} $<TARGET_FILE_DIR:quorlane>/claude-plugin
  COMMAND ${CMAKE_COMMAND} -E touch ${plugin_stamp}
  DEPENDS ${plugin_files}
  COMMENT "Copying the Claude Code plug-in beside quorlane")
add_custom_target(quorlane_plugin ALL DEPENDS ${plugin_stamp})
add_dependencies(quorlane quorlane_plugin)

set(QUORLANE_INSTALL_DIR lib/quorlane)
install(TARGETS quorlane RUNTIME DESTINATION ${QUORLANE_INSTALL_DIR})
install(DIRECTORY ${QUORLANE_PLUGIN_SOURCE}/ DESTINATION ${QUORLANE_INSTALL_DIR}/claude-plugin)
# A relative link, so the tree can be moved or staged (DESTDIR, the package) as a whole.
set(bin_link ${CMAKE_CURRENT_BINARY_DIR}/install-links/quorlane)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/install-links)
file(CREATE_LINK ../${QUORLANE_INSTALL_DIR}/quorlane ${bin_link} SYMBOLIC)
install(FILES ${bin_link} DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/quorlane)

# cpack -G DEB: the same layout under /usr. libcurl and libzip are opened on first use rather
# than linked, so dpkg-shlibdeps cannot see them: they are named here with the programs
# quorlane runs (tmux, git, curl in the key bindings) and the certificates its TLS checks use.
set(CPACK_PACKAGE_NAME quorlane)
set(CPACK_PACKAGE_VENDOR "quorlane")
set(CPACK_PACKAGE_CONTACT "quorlane developers <quorlane-dev@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Broadcast a Claude Code session live to viewers")
set(CPACK_PACKAGE_DESCRIPTION
    "quorlane runs Claude Code in tmux and streams its terminal live to a web service: viewers watch, chat, type with a PIN, answer the agent's questions and vote on its permission requests. Includes the Claude Code plug-in that forwards the agent's events.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "tmux, git, curl, ca-certificates, libcurl4, libzip4")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
include(CPack)
